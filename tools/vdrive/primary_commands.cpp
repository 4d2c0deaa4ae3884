// SPC commands every device answers, and the tray: INQUIRY, TEST UNIT READY,
// REQUEST SENSE, START STOP UNIT, PREVENT ALLOW MEDIUM REMOVAL, GET EVENT
// STATUS NOTIFICATION.
#include <cstring>

#include "vdrive/drive.h"

namespace vdrive {

namespace {

void PutPadded(uint8_t* dst, const std::string& s, size_t width) {
  std::memset(dst, ' ', width);
  std::memcpy(dst, s.data(), std::min(width, s.size()));
}

// SPC-4 6.6: standard data (96 bytes, or as configured down to the 36 that
// hold vendor, product and revision) or the vital product data pages 00h and 80h.
void Inquiry(Cmd& c) {
  const bool evpd = c.cdb[1] & 0x01;
  const uint8_t page = c.cdb[2];
  const uint16_t alloc = c.U16(3);
  std::vector<uint8_t> d;
  if (!evpd) {
    if (page != 0) return c.InvalidField();
    d.assign(c.cfg.inquiryLength, 0);
    d[0] = c.cfg.deviceType;
    d[1] = 0x80;  // removable medium
    d[2] = 0x05;  // SPC-3
    d[3] = 0x02;  // response data format 2
    d[4] = uint8_t(d.size() - 5);
    PutPadded(&d[8], c.cfg.vendor, 8);
    PutPadded(&d[16], c.cfg.product, 16);
    PutPadded(&d[32], c.cfg.revision, 4);
  } else if (page == 0x00) {
    d = {c.cfg.deviceType, 0x00, 0x00, 0x02, 0x00, 0x80};
  } else if (page == 0x80) {
    std::string serial = "VD" + DriveKey(c.cfg.ha, c.cfg.target, c.cfg.lun);
    d = {c.cfg.deviceType, 0x80, 0x00, uint8_t(serial.size())};
    d.insert(d.end(), serial.begin(), serial.end());
  } else {
    return c.InvalidField();
  }
  c.DataIn(std::move(d), alloc);
}

// The readiness checks of the dispatcher are the whole command.
void TestUnitReady(Cmd&) {}

// Fixed-format sense describing the unit now (SPC-4 6.29): a pending unit
// attention (reported once), a background operation with its progress, the
// medium's absence, or no sense.
void RequestSense(Cmd& c) {
  if (c.cdb[1] & 0x01) return c.InvalidField();  // descriptor format is not supported
  Sense s = Sense::Of(kNoSense, 0, 0);
  if (c.st.uaAsc) {
    s = Sense::Of(kUnitAttention, c.st.uaAsc, c.st.uaAscq);
    c.st.uaAsc = c.st.uaAscq = 0;
  } else {
    c.NotReady(s, true);
  }
  std::vector<uint8_t> d(kSenseBytes);
  s.Build(d.data(), c.cfg.senseCode);
  c.DataIn(std::move(d), c.cdb[4]);
}

// MMC-5 6.38: LoEj with Start loads (closes the tray), without it ejects.
void StartStopUnit(Cmd& c) {
  const uint8_t b4 = c.cdb[4];
  if (b4 & 0xF0) return c.InvalidField();  // power conditions are not supported
  if (!(b4 & 0x02)) return;                // spin up or down: nothing to model
  if (b4 & 0x01) {
    if (c.st.trayOpen) {
      c.st.trayOpen = false;
      if (c.st.medium.Present()) {
        c.st.mediaEvent = 2;  // NewMedia
        c.st.uaAsc = 0x28;    // NOT READY TO READY CHANGE, MEDIUM MAY HAVE CHANGED
        c.st.uaAscq = 0x00;
      }
    }
  } else {
    if (c.st.locked) return c.Fail(kIllegalRequest, 0x53, 0x02);       // MEDIUM REMOVAL PREVENTED
    if (!c.st.trayOpen && c.st.medium.Present()) c.st.mediaEvent = 3;  // MediaRemoval
    c.st.trayOpen = true;
    c.st.busyAscq = 0;
  }
}

void PreventAllow(Cmd& c) { c.st.locked = c.cdb[4] & 0x01; }

// MMC-6 6.6, polled only (Immed = 1; the asynchronous form is refused). The
// media class (10h) is the one class supported: its descriptor carries the
// event not yet reported (once, then NoChg) and the tray and medium bits.
// Asked for other classes only, the header alone says none is available.
void GetEventStatusNotification(Cmd& c) {
  if (!(c.cdb[1] & 0x01)) return c.InvalidField();
  constexpr uint8_t kMediaClass = 0x10;
  std::vector<uint8_t> d(4);
  d[3] = kMediaClass;  // supported event classes
  if (!(c.cdb[4] & kMediaClass)) {
    d[1] = 2;
    d[2] = 0x80;  // NEA: no event of the classes asked for
  } else {
    d[1] = 6;
    d[2] = 0x04;  // notification class 4: media
    const bool open = c.st.trayOpen;
    const bool present = !open && c.st.medium.Present();
    d.insert(d.end(), {uint8_t(c.st.mediaEvent & 0x0F), uint8_t((open ? 0x01 : 0) | (present ? 0x02 : 0)), 0, 0});
    c.st.mediaEvent = 0;
  }
  c.DataIn(std::move(d), c.U16(7));
}

}  // namespace

void RegisterPrimaryCommands(HandlerTable& t) {
  Add(t, OP_INQUIRY, Inquiry, 0x08, kRunsWhileBusy | kNoAttention, {0xFF, 0x01, 0xFF, 0xFF, 0xFF, 0xC0});
  Add(t, OP_TEST_UNIT_READY, TestUnitReady, 0, kNeedsMedium, {0xFF, 0x00, 0x00, 0x00, 0x00, 0xC0});
  Add(t, OP_REQUEST_SENSE, RequestSense, 0x08, kRunsWhileBusy | kNoAttention, {0xFF, 0x01, 0x00, 0x00, 0xFF, 0xC0});
  Add(t, OP_START_STOP_UNIT, StartStopUnit, 0, 0, {0xFF, 0x01, 0x00, 0x00, 0xF3, 0xC0});
  Add(t, OP_GET_EVENT_STATUS_NOTIFICATION, GetEventStatusNotification, 0x08, kRunsWhileBusy | kNoAttention,
      {0xFF, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0xFF, 0xFF, 0xC0});
  Add(t, OP_PREVENT_ALLOW_REMOVAL, PreventAllow, 0, 0, {0xFF, 0x00, 0x00, 0x00, 0x03, 0xC0});
}

}  // namespace vdrive
