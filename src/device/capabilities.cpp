// What the drive can do (MMC capabilities page 2Ah), its speeds, and the
// write parameters page (05h) sent before a write or an erase.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "platform/ByteOrder.h"

namespace vrlb {

namespace {

// The kB/s of one of the library's CD multiples.
constexpr double kLibraryCDUnit = 176.46;

// Offsets of the words of page 2Ah (MMC-3 5.5.10) that are kept in host order.
constexpr size_t kMaxReadSpeed = 8;
constexpr size_t kBufferSize = 12;
constexpr size_t kCurReadSpeed = 14;
constexpr size_t kMaxWriteSpeed = 18;
constexpr size_t kCurWriteSpeed = 20;

uint16_t HostWord(const uint8_t* page, size_t off) {
  uint16_t v;
  std::memcpy(&v, page + off, 2);
  return v;
}

void SetHostWord(uint8_t* page, size_t off, uint16_t v) { std::memcpy(page + off, &v, 2); }

// Moves the page found at `offset` to the start of the 255-byte read area.
void MovePageToStart(uint8_t* data, uint32_t offset) { std::memmove(data, data + offset, 255 - offset); }

}  // namespace

uint16_t KBpsToX(uint32_t KBps) {
  // nearbyint rounds halves to even in the default rounding mode.
  return static_cast<uint16_t>(std::nearbyint(KBps / kLibraryCDUnit));
}

uint32_t LocateModePage(const uint8_t* Data, uint8_t PageCode, uint32_t Default) {
  // After the 8-byte header the page may follow directly, behind one 8-byte
  // block descriptor, or (on some drives) one byte early.
  if (Data[16] == PageCode) return 16;
  if (Data[8] == PageCode) return 8;
  if (Data[7] == PageCode) return 7;
  return Default;
}

bool TSCSIDevice::IsJustLinkCapable() {
  std::memset(buf3, 0, 128);
  if (!ModeSense10(0x30, buf3, 255, 128, false)) return false;
  return buf3[16] == 0x30 || buf3[8] == 0x30 || buf3[7] == 0x30;
}

bool TSCSIDevice::GetDeviceCapabilities(bool) {
  FCapabilities = {};
  FDeviceMaxWriteSpeed = 0;
  FDeviceMaxReadSpeed = 0;
  uint32_t offset = 15;

  // The capability set comes from the default values of the page. Some ATAPI
  // drives refuse the default values (page control 10b) but answer the current
  // ones, which carry the same capability bits; those stand in for them.
  std::memset(buf3, 0, 255);
  bool haveCaps = ModeSense10(0x2A, buf3, 255, 128, true);
  if (haveCaps) {
    offset = LocateModePage(buf3, 0x2A, 8);
  } else {
    std::memset(buf3, 0, 255);
    haveCaps = ModeSense10(0x2A, buf3, 255, 128, false);
    if (haveCaps) offset = LocateModePage(buf3, 0x2A, offset);
  }
  if (haveCaps) {
    MovePageToStart(buf3, offset);
    std::memcpy(FCapsPage, buf3, sizeof FCapsPage);

    static constexpr struct {
      uint8_t byte, bit;
      TScsiDeviceCapabilities cap;
    } kBits[] = {
        {2, 0, dcReadCDR},   {2, 1, dcReadCDRW},   {2, 2, dcReadMethod2}, {2, 3, dcReadDVD},
        {2, 4, dcReadDVDR},  {2, 5, dcReadDVDRAM}, {3, 0, dcWriteCDR},    {3, 1, dcWriteCDRW},
        {3, 2, dcWriteTest}, {3, 4, dcWriteDVDR},  {3, 5, dcWriteDVDRAM}, {4, 7, dcUnderrunProtection},
    };
    for (const auto& b : kBits)
      if ((buf3[b.byte] >> b.bit) & 1) FCapabilities.Include(b.cap);
    if (IsJustLinkCapable() || FDVRWriter) FCapabilities.Include(dcUnderrunProtection);

    // The vendor-page probe reuses buf3, so the speeds come from the copy in FCapsPage.
    const uint16_t maxWrite = GetBE16(FCapsPage + kMaxWriteSpeed);
    if (maxWrite == 0) {
      if (FCapabilities.Contains(dcWriteDVDRAM)) FDeviceMaxWriteSpeed = 1;
    } else {
      FDeviceMaxWriteSpeed = KBpsToX(maxWrite);
    }
    const uint16_t maxRead = GetBE16(FCapsPage + kMaxReadSpeed);
    if (maxRead == 0) {
      if (FCapabilities.Contains(dcWriteDVDRAM)) FDeviceMaxReadSpeed = 1;
    } else {
      FDeviceMaxReadSpeed = KBpsToX(maxRead);
    }
    FDeviceBufferSize.store(GetBE16(FCapsPage + kBufferSize), std::memory_order_relaxed);
  }

  std::memset(buf3, 0, 255);
  FReportedWriteSpeed = 0;
  if (!ModeSense10(0x2A, buf3, 255, 128, false)) return false;
  offset = LocateModePage(buf3, 0x2A, offset);
  MovePageToStart(buf3, offset);
  std::memcpy(FCapsPage, buf3, sizeof FCapsPage);
  FReportedWriteSpeed = GetBE16(buf3 + kCurWriteSpeed);
  if (FReportedWriteSpeed == 0 && buf3[1] >= 28) FReportedWriteSpeed = GetBE16(buf3 + 28);

  if (FCapabilities.Contains(dcWriteDVDRAM)) {
    // DVD-RAM writers report no CD write speed; one unit stands for "1X".
    SetHostWord(FCapsPage, kCurWriteSpeed, 177);
    SetHostWord(FCapsPage, kMaxWriteSpeed, 177);
  } else {
    SetHostWord(FCapsPage, kCurWriteSpeed, GetBE16(FCapsPage + kCurWriteSpeed));
    SetHostWord(FCapsPage, kMaxWriteSpeed, GetBE16(FCapsPage + kMaxWriteSpeed));
  }
  for (size_t off : {kCurReadSpeed, kMaxReadSpeed, kBufferSize}) SetHostWord(FCapsPage, off, GetBE16(FCapsPage + off));
  std::memset(buf3, 0, 255);

  const uint16_t curMaxWrite = KBpsToX(HostWord(FCapsPage, kMaxWriteSpeed));
  if (curMaxWrite > FDeviceMaxWriteSpeed) FDeviceMaxWriteSpeed = curMaxWrite;
  const uint16_t curMaxRead = KBpsToX(HostWord(FCapsPage, kMaxReadSpeed));
  if (curMaxRead > FDeviceMaxReadSpeed) FDeviceMaxReadSpeed = curMaxRead;
  return true;
}

uint16_t TSCSIDevice::MaxWriteSpeed() {
  return GetDeviceCapabilities(false) ? KBpsToX(HostWord(FCapsPage, kMaxWriteSpeed)) : 0;
}

uint16_t TSCSIDevice::MaxReadSpeed() {
  return GetDeviceCapabilities(false) ? KBpsToX(HostWord(FCapsPage, kMaxReadSpeed)) : 0;
}

uint32_t TSCSIDevice::CurrentWriteKBps() {
  const bool read = GetDeviceCapabilities(false);
  if (FStreamingWriteKBps != 0) return FStreamingWriteKBps;
  return read ? HostWord(FCapsPage, kCurWriteSpeed) : 0;
}

uint16_t TSCSIDevice::CurrentWriteSpeed() { return KBpsToX(CurrentWriteKBps()); }

double TSCSIDevice::WriteSpeedForLog(uint16_t Speed, double Unit) const {
  // The speed sent by SET STREAMING is one of the drive's own: exact, also
  // where the page's 16-bit field cannot hold it.
  if (FStreamingWriteKBps != 0) return FStreamingWriteKBps / kLibraryCDUnit / Unit;
  const uint16_t reported = KBpsToX(FReportedWriteSpeed);
  return reported == 0 ? Speed : reported / Unit;
}

uint16_t TSCSIDevice::CurrentReadSpeed() {
  return GetDeviceCapabilities(false) ? KBpsToX(HostWord(FCapsPage, kCurReadSpeed)) : 0;
}

void TSCSIDevice::SetWriteSpeed(uint16_t Value) {
  FWriteSpeed = Value;
  ApplySpeeds();
}

std::vector<TWriteSpeedDescriptor> TSCSIDevice::MediumWriteSpeeds() {
  std::vector<TWriteSpeedDescriptor> speeds;
  if (!MediumRules().SpeedByStreaming() || !GetWriteSpeedDescriptors(speeds)) speeds.clear();
  return speeds;
}

bool TSCSIDevice::ApplySpeeds() {
  FStreamingWriteKBps = 0;
  const std::vector<TWriteSpeedDescriptor> speeds = MediumWriteSpeeds();
  if (!speeds.empty()) {
    // Fastest first: the first not above the request, else the slowest.
    const double asked = FWriteSpeed * kLibraryCDUnit;
    const TWriteSpeedDescriptor* chosen = &speeds.back();
    if (FWriteSpeed == 0) chosen = &speeds.front();
    else
      for (const TWriteSpeedDescriptor& s : speeds)
        if (s.WriteKBps <= asked) {
          chosen = &s;
          break;
        }
    const uint32_t read = FReadSpeed != 0 ? FReadSpeed * 177u : chosen->ReadKBps;
    if (SetWriteStreaming(*chosen, read)) {
      FStreamingWriteKBps = chosen->WriteKBps;
      return true;
    }
  }
  return SetCDSpeed(FReadSpeed, FWriteSpeed);
}

uint16_t TSCSIDevice::MediumMaxWriteSpeed() {
  const std::vector<TWriteSpeedDescriptor> speeds = MediumWriteSpeeds();
  if (!speeds.empty()) return KBpsToX(speeds.front().WriteKBps);
  GetDeviceCapabilities(false);
  return FDeviceMaxWriteSpeed;
}

bool TSCSIDevice::WritesDVDIncrementally(int16_t DiscType) {
  if (!FIncrementalDVD || DiscType == dtDVDRWReserved) return false;
  if (RulesOfCode(static_cast<unsigned>(DiscType)).Strategy != TWriteStrategy::DvdMinus) return false;
  uint8_t feature[16] = {};
  if (!GetConfiguration(2, 0x0021, feature, sizeof feature)) return false;
  return GetBE16(feature + 8) == 0x0021 && (feature[10] & 0x01) != 0;
}

bool TSCSIDevice::SetWriteParams(bool TestWrite, bool UnderrunProtection, bool, int16_t DiscType) {
  // DVD-RAM, DVD+R/RW and BD are written without a write parameters page:
  // nothing to set.
  if (!RulesOfCode(static_cast<unsigned>(DiscType)).UsesWritePage()) return true;

  static uint8_t a[512];
  static uint8_t b[512];
  std::memset(a, 0, sizeof a);
  std::memset(b, 0, sizeof b);
  if (!ModeSense10(0x05, a, 511, 512, false)) return false;

  const uint32_t offset = LocateModePage(a, 0x05, 8);
  std::memcpy(b, a + offset, sizeof a - offset);
  std::memcpy(FWritePage, b, sizeof FWritePage);

  uint8_t* p = FWritePage;
  p[1] = 0x32;
  p[2] = 0x01;                   // track at once
  p[4] = 0x08;                   // mode 1, 2048-byte blocks
  p[3] = 0x04;                   // data track, uninterrupted
  if (FCRXWriter) p[2] |= 0x20;  // these drives refuse the page without LS_V
  if (!TestWrite && !FFinalizeDisc) p[3] |= 0xC0;
  if (FCapabilities.Contains(dcUnderrunProtection) && UnderrunProtection) p[2] |= 0x40;
  else p[2] &= ~0x40;
  if (WritesDVDIncrementally(DiscType)) {
    // Incremental recording in variable packets; the multi-session field
    // leaves room for a next session unless the disc is to be closed.
    p[2] = UnderrunProtection ? 0x40 : 0x00;
    p[3] = static_cast<uint8_t>(FFinalizeDisc ? 0x05 : 0xC5);
    p[4] = 0x08;
  } else if (RulesOfCode(static_cast<unsigned>(DiscType)).Strategy == TWriteStrategy::DvdMinus) {
    // Sequential DVD: session at once, incremental data track, closed after writing.
    p[3] = 0x05;
    p[2] = UnderrunProtection ? 0x42 : 0x02;
    p[4] = 0x08;
  } else if (FDVRWriter) {
    p[2] = 0x41;
    p[3] = static_cast<uint8_t>((p[3] & 0x3F) | (FFinalizeDisc ? 0x00 : 0xC0));
  }
  if (FCapabilities.Contains(dcWriteTest) && TestWrite) p[2] |= 0x10;
  else p[2] &= ~0x10;
  std::memset(p + 5, 0, 9);  // link size, reserved, application code, session format, packet size

  // Parameter list: an all-zero 8-byte header without block descriptor, then
  // the page; when it was found behind a block descriptor its last bytes are
  // not in the copy and go out as zeros.
  std::memset(a, 0, 64);
  std::memcpy(a + 8, FWritePage, std::min<size_t>(61 - offset, sizeof FWritePage));
  return ModeSelect10(a, p[1] + 10u);
}

}  // namespace vrlb
