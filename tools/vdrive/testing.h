// In-process helpers for tests that talk to the emulated drive: a scratch
// folder with a configuration, and one call that runs a CDB through the same
// SendASPI32Command path as the library and returns status, sense and data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "vdrive/vdrive.h"

namespace vdrive::testing {

// Sense key, ASC and ASCQ of sense data in either format SPC-4 gives:
// fixed (70h/71h: key in byte 2, ASC/ASCQ in bytes 12-13) or descriptor
// (72h/73h: bytes 1-3).
struct SenseFields {
  uint8_t key = 0, asc = 0, ascq = 0;
  static SenseFields Of(const uint8_t* s, size_t n);
  uint8_t Key() const { return key; }
};

struct Result {
  uint8_t status = 0, haStat = 0, targStat = 0;
  std::array<uint8_t, 33> sense{};
  std::vector<uint8_t> data;  // the whole buffer after the command (bufLen bytes)

  bool Ok() const { return status == 0x01; }
  SenseFields Sense() const { return SenseFields::Of(sense.data(), sense.size()); }
  uint8_t Key() const { return Sense().key; }
  uint8_t Asc() const { return Sense().asc; }
  uint8_t Ascq() const { return Sense().ascq; }
  uint32_t U32(size_t at) const;  // big-endian field of the data
  uint16_t U16(size_t at) const;
};

struct Target {
  uint8_t ha = 0, target = 0, lun = 0;
};

// Run a CDB (6, 10 or 12 bytes as given). dir: 0x08 data in, 0x10 data out,
// 0 none; bufLen bytes of buffer (out data is copied in first, padded with 0).
Result Exec(Target t, const std::vector<uint8_t>& cdb, uint8_t dir = 0, uint32_t bufLen = 0,
            const std::vector<uint8_t>& out = {});

// A fresh temporary folder, removed with everything in it on destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& Path() const { return dir_; }
  std::string File(const std::string& name) const { return dir_ + "/" + name; }
  // Configure the drive with cfg (state file inside the folder), fresh state.
  void Use(Config cfg);

 private:
  std::string dir_;
};

}  // namespace vdrive::testing
