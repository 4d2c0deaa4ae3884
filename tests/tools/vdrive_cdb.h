// CDBs and fixtures shared by the emulated drive's command tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vdrive/sense.h"
#include "vdrive/testing.h"

namespace vdrive::cdb {

using Bytes = std::vector<uint8_t>;

inline Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

inline Bytes Read10(uint32_t lba, uint16_t n) {
  auto a = Be32(lba);
  return {0x28, 0, a[0], a[1], a[2], a[3], 0, uint8_t(n >> 8), uint8_t(n), 0};
}
inline Bytes Write10(uint32_t lba, uint16_t n) {
  auto a = Be32(lba);
  return {0x2A, 0, a[0], a[1], a[2], a[3], 0, uint8_t(n >> 8), uint8_t(n), 0};
}
inline Bytes TrackInfo(uint32_t track) {
  auto a = Be32(track);
  return {0x52, 0x01, a[0], a[1], a[2], a[3], 0, 0, 48, 0};
}
inline Bytes DiscInfo() { return {0x51, 0, 0, 0, 0, 0, 0, 0, 34, 0}; }
inline Bytes Toc(uint8_t format, bool msf, uint8_t track = 0, uint8_t alloc = 255) {
  return {0x43, uint8_t(msf ? 2 : 0), format, 0, 0, 0, track, 0, alloc, 0};
}
inline Bytes GetConfig() { return {0x46, 0x02, 0, 0, 0, 0, 0, 0, 114, 0}; }
inline Bytes Sync(bool immediate) { return {0x35, uint8_t(immediate ? 2 : 0), 0, 0, 0, 0, 0, 0, 0, 0}; }
inline Bytes CloseSession(bool immediate) { return {0x5B, uint8_t(immediate ? 1 : 0), 0x02, 0, 0, 0, 0, 0, 0, 0}; }
inline Bytes ModeSense(uint8_t page, uint8_t pc = 0, uint16_t alloc = 255) {
  return {0x5A, 0, uint8_t(pc << 6 | page), 0, 0, 0, 0, uint8_t(alloc >> 8), uint8_t(alloc), 0};
}
inline Bytes ModeSelect(uint16_t len) { return {0x55, 0x10, 0, 0, 0, 0, 0, uint8_t(len >> 8), uint8_t(len), 0}; }
inline Bytes Tur() { return {0, 0, 0, 0, 0, 0}; }

// Expect a check condition with the given key/ASC/ASCQ.
inline void ExpectSense(const testing::Result& r, uint8_t key, uint8_t asc, uint8_t ascq,
                        const std::string& what = "") {
  EXPECT_EQ(r.status, 0x04) << what;
  EXPECT_EQ(r.targStat, 0x02) << what;
  EXPECT_EQ(r.Key(), key) << what;
  EXPECT_EQ(r.Asc(), asc) << what;
  EXPECT_EQ(r.Ascq(), ascq) << what;
}

// A drive at 1:0:0 holding `medium`, with a fresh state in a scratch folder.
class DriveTest : public ::testing::Test {
 protected:
  void Use(const std::string& medium, void (*tweak)(DriveConfig&) = nullptr) { scratch.Use(Setup(medium, tweak)); }
  // The same drive set up anew with its state kept: another medium text is another disc.
  void Change(const std::string& medium, void (*tweak)(DriveConfig&) = nullptr) {
    vdrive::Config c = Setup(medium, tweak);
    c.statePath = scratch.File("state");
    Configure(scratch.File("vdrive.conf"), c);
  }
  static vdrive::Config Setup(const std::string& medium, void (*tweak)(DriveConfig&)) {
    DriveConfig d;
    d.ha = 1;
    d.medium = medium;
    if (tweak) tweak(d);
    vdrive::Config c;
    c.drives = {d};
    return c;
  }
  testing::Result Do(const Bytes& cdb, uint8_t dir = 0, uint32_t len = 0, const Bytes& out = {}) {
    return testing::Exec(at, cdb, dir, len, out);
  }
  testing::Result In(const Bytes& cdb, uint32_t len) { return Do(cdb, 0x08, len); }
  testing::Result Out(const Bytes& cdb, const Bytes& data) { return Do(cdb, 0x10, uint32_t(data.size()), data); }

  // The write parameters page as the library sends it back: an all-zero
  // header, then the page as read, edited by `edit`.
  testing::Result SelectWritePage(void (*edit)(uint8_t* page)) {
    auto r = In(ModeSense(0x05), 255);
    EXPECT_TRUE(r.Ok());
    Bytes list(60, 0);
    std::copy(r.data.begin() + 8, r.data.begin() + 60, list.begin() + 8);
    edit(&list[8]);
    return Out(ModeSelect(60), list);
  }
  // Block n of a recognisable pattern.
  static Bytes Pattern(uint32_t lba, uint16_t n) {
    Bytes b(size_t(n) * 2048);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((lba + i / 2048) * 7 + i % 2048 % 251);
    return b;
  }
  testing::Result WriteAt(uint32_t lba, uint16_t n) { return Out(Write10(lba, n), Pattern(lba, n)); }

  testing::Scratch scratch;
  testing::Target at{1, 0, 0};
};

}  // namespace vdrive::cdb
