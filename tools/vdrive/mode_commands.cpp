// Mode pages and speeds: MODE SENSE (10), MODE SELECT (10), SET CD SPEED,
// GET PERFORMANCE (write speeds).
// Pages: 05h write parameters (changeable), 2Ah capabilities (MMC-3 layout
// with write speed descriptors), 30h vendor page (optional), 3Fh all pages.
#include <algorithm>

#include "vdrive/disc_layout.h"
#include "vdrive/drive.h"

namespace vdrive {

namespace {

enum PageControl { kCurrent = 0, kChangeable = 1, kDefault = 2, kSaved = 3 };

uint32_t Max(const std::vector<uint32_t>& v) { return v.empty() ? 0 : v.back(); }

// The page's speed fields are 16 bits wide: a faster speed (a BD above
// 14x) reads as the largest they hold.
uint32_t Field(uint32_t kbps) { return std::min<uint32_t>(kbps, 0xFFFF); }

// The speeds are those of the medium in the drive; the current values show
// the speeds chosen by SET CD SPEED or SET STREAMING, the default values the
// maximum.
std::vector<uint8_t> CapabilitiesPage(const Cmd& c, int pc) {
  const auto& w = WriteSpeeds(c.cfg, c.st);
  const auto& r = ReadSpeeds(c.cfg, c.st);
  std::vector<uint8_t> p(32 + 4 * w.size(), 0);
  p[0] = 0x2A;
  p[1] = uint8_t(p.size() - 2);
  if (pc == kChangeable) return p;
  const bool current = pc == kCurrent;
  p[2] = uint8_t(c.cfg.reads & 0x3F);  // CD-R, CD-RW, method 2, DVD-ROM, DVD-R, DVD-RAM
  p[3] = uint8_t((c.cfg.writes & 0x33) | (c.cfg.testWrite ? 0x04 : 0));  // CD-R, CD-RW, test, DVD-R, DVD-RAM
  p[4] = uint8_t(0x70 | (c.cfg.underrunProtection ? 0x80 : 0));          // multisession, mode 2 forms
  p[6] = uint8_t(0x29 | (current && c.st.locked ? 0x02 : 0));            // tray, eject, lock
  const uint32_t maxRead = Max(r), maxWrite = Max(w);
  const uint32_t curRead = current ? ChooseSpeed(r, c.st.readSpeed) : maxRead;
  const uint32_t curWrite = current ? ChooseSpeed(w, c.st.writeSpeed) : maxWrite;
  Put16(&p[8], Field(maxRead));
  Put16(&p[10], 256);  // volume levels
  Put16(&p[12], c.cfg.bufferKB);
  Put16(&p[14], Field(curRead));
  Put16(&p[18], Field(maxWrite));
  Put16(&p[20], Field(curWrite));
  Put16(&p[28], Field(curWrite));
  Put16(&p[30], uint32_t(w.size()));
  for (size_t i = 0; i < w.size(); ++i) Put16(&p[32 + 4 * i + 2], Field(w[w.size() - 1 - i]));  // fastest first
  return p;
}

// Bits of page 05h an initiator may change.
std::array<uint8_t, 52> WritePageMask(const DriveConfig& cfg) {
  std::array<uint8_t, 52> m{};
  m[2] = uint8_t(0x2F | (cfg.testWrite ? 0x10 : 0) | (cfg.underrunProtection ? 0x40 : 0));
  m[3] = 0xFF;
  m[4] = 0x0F;
  for (int i : {5, 7, 8, 10, 11, 12, 13, 14, 15}) m[i] = 0xFF;
  for (int i = 16; i < 52; ++i) m[i] = 0xFF;  // catalog number, ISRC, sub-header
  return m;
}

std::vector<uint8_t> WritePage(const Cmd& c, int pc) {
  std::array<uint8_t, 52> p = pc == kDefault      ? DefaultWritePage()
                              : pc == kChangeable ? WritePageMask(c.cfg)
                                                  : c.st.writePage;
  p[0] = 0x05;
  p[1] = 0x32;
  return {p.begin(), p.end()};
}

std::vector<uint8_t> VendorPage(int pc) {
  std::vector<uint8_t> p(16, 0);
  p[0] = 0x30;
  p[1] = 14;
  if (pc != kChangeable) p[2] = 0x01;
  return p;
}

// MMC-5 / SPC-4 MODE SENSE (10): 8-byte header, an optional 8-byte block
// descriptor (a drive option: the library must find the page either way).
void ModeSense(Cmd& c) {
  const bool dbd = c.cdb[1] & 0x08;
  const int pc = c.cdb[2] >> 6;
  const uint8_t page = c.cdb[2] & 0x3F;
  if (pc == kSaved) return c.Fail(kIllegalRequest, 0x39, 0x00);  // SAVING PARAMETERS NOT SUPPORTED
  if (pc == kDefault && c.cfg.refuseDefaultPage) return c.InvalidField();
  std::vector<uint8_t> pages;
  auto add = [&](const std::vector<uint8_t>& p) { pages.insert(pages.end(), p.begin(), p.end()); };
  if (page == 0x05 || page == 0x3F) add(WritePage(c, pc));
  if (page == 0x2A || page == 0x3F) add(CapabilitiesPage(c, pc));
  if (c.cfg.vendorPage30 && (page == 0x30 || page == 0x3F)) add(VendorPage(pc));
  if (pages.empty()) return c.InvalidField();
  std::vector<uint8_t> d(8, 0);
  if (c.cfg.blockDescriptor && !dbd) {
    d[7] = 8;
    d.insert(d.end(), {0, 0, 0, 0, 0, 0, 0x08, 0x00});  // density 0, block length 2048
  }
  d.insert(d.end(), pages.begin(), pages.end());
  Put16(&d[0], uint32_t(d.size() - 2));
  c.DataIn(std::move(d), c.U16(7));
}

bool SelectWritePage(Cmd& c, const uint8_t* p) {
  if (p[1] != 0x32) return false;
  const auto mask = WritePageMask(c.cfg);
  for (int i = 2; i < 52; ++i)
    if ((p[i] ^ c.st.writePage[i]) & ~mask[i]) return false;
  const uint8_t writeType = p[2] & 0x0F, multi = p[3] >> 6, blockType = p[4] & 0x0F;
  if (writeType > 3 || multi == 2) return false;
  if (blockType > 13 || (blockType > 3 && blockType < 7)) return false;
  // A test write the medium cannot simulate (DVD+R, DVD-R DL, BD, the
  // overwritable kinds) is refused rather than written for real.
  const Medium& m = c.st.medium;
  if ((p[2] & 0x10) && m.Present() && !m.IsRom() && !m.Simulates()) return false;
  std::copy(p, p + 52, c.st.writePage.begin());
  c.st.writePage[0] = 0x05;
  return true;
}

// MODE SELECT (10) with page format: the header's mode data length and medium
// type must be 0; page 05h takes what is changeable, page 2Ah only itself.
void ModeSelect(Cmd& c) {
  if (!(c.cdb[1] & 0x10) || (c.cdb[1] & 0x01)) return c.InvalidField();  // page format only, no saving
  const uint32_t len = c.U16(7);
  if (len == 0) return;
  if (!c.NeedOut(len)) return;
  const uint8_t* d = c.out.data();
  auto lengthError = [&] { c.Fail(kIllegalRequest, 0x1A, 0x00); };  // PARAMETER LIST LENGTH ERROR
  if (len < 8) return lengthError();
  const uint32_t bdl = uint32_t(d[6] << 8 | d[7]);
  if (d[0] || d[1] || d[2] || (bdl != 0 && bdl != 8)) return c.InvalidParameter();
  if (8 + bdl > len) return lengthError();
  auto st = c.st.writePage;
  for (uint32_t off = 8 + bdl; off < len;) {
    if (off + 2 > len || off + 2 + d[off + 1] > len) {
      c.st.writePage = st;
      return lengthError();
    }
    const uint8_t code = d[off] & 0x3F;
    bool ok = false;
    if (code == 0x05) ok = SelectWritePage(c, d + off);
    else if (code == 0x2A) {
      auto cur = CapabilitiesPage(c, kCurrent);
      ok = d[off + 1] == cur[1] && std::equal(cur.begin() + 2, cur.end(), d + off + 2);
    }
    if (!ok) {
      c.st.writePage = st;  // a rejected list changes nothing
      return c.InvalidParameter();
    }
    off += 2 + d[off + 1];
  }
}

// MMC-5 6.37: speeds in kB/s, FFFFh for the maximum; the drive rounds down to a
// speed it really has for the medium (the request is kept: another medium
// rounds it to its own table).
void SetCdSpeed(Cmd& c) {
  if ((c.cdb[1] & 0x03) > 1) return c.InvalidField();  // rotational control: CLV or CAV
  c.st.readSpeed = c.U16(2);
  c.st.writeSpeed = c.U16(4);
}

// MMC-6 6.8, type 03h: a write speed descriptor for each speed of the
// medium's table, fastest first, each to the last sector of the medium, with
// the fastest read speed; at most as many as the CDB allows. Other types
// (performance, unusable areas, defect status) are not kept.
void GetPerformance(Cmd& c) {
  const uint8_t type = c.cdb[10];
  const uint32_t most = c.U16(8);
  if (type != 0x03) return c.InvalidField();
  const Medium& m = c.st.medium;
  std::vector<uint8_t> d(8, 0);
  {
    const auto& w = WriteSpeeds(c.cfg, c.st);
    const uint32_t read = Max(ReadSpeeds(c.cfg, c.st));
    for (size_t i = 0; i < w.size() && i < most; ++i) {
      uint8_t e[16] = {};
      e[0] = 0x02;  // Exact: the speed holds over the whole medium
      Put32(&e[4], m.capacity - 1);
      Put32(&e[8], read);
      Put32(&e[12], w[w.size() - 1 - i]);
      d.insert(d.end(), e, e + 16);
    }
  }
  Put32(&d[0], uint32_t(d.size() - 4));
  c.DataIn(std::move(d), uint32_t(8 + 16 * most));
}

}  // namespace

void RegisterModeCommands(HandlerTable& t) {
  Add(t, OP_GET_PERFORMANCE, GetPerformance, 0x08, kNeedsMedium,
      {0xFF, 0x1F, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0xFF, 0xFF, 0xC0});
  Add(t, OP_MODE_SENSE_10, ModeSense, 0x08, kRunsWhileBusy, {0xFF, 0x18, 0xFF, 0x00, 0, 0, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_MODE_SELECT_10, ModeSelect, 0x10, 0, {0xFF, 0x11, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xC0});
  Add(t, OP_SET_CD_SPEED, SetCdSpeed, 0, 0, {0xFF, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0xC0});
}

}  // namespace vdrive
