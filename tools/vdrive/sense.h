// Sense data as the drive reports it: fixed format (SPC-4 4.5.3), the
// drive's response code (70h unless configured), additional length 10,
// optional sense-key-specific progress.
#pragma once

#include <cstdint>
#include <optional>

namespace vdrive {

inline constexpr uint8_t kNoSense = 0x0, kNotReady = 0x2, kMediumError = 0x3, kHardwareError = 0x4,
                         kIllegalRequest = 0x5, kUnitAttention = 0x6, kDataProtect = 0x7;

inline constexpr int kSenseBytes = 18;

struct Sense {
  std::optional<uint8_t> code;  // response code; unset: the drive's (bit 7 is VALID)
  uint8_t byte2 = 0;            // sense key in bits 3-0, filemark/EOM/ILI in bits 7-5
  uint8_t addLen = 10;          // additional sense length
  uint8_t asc = 0, ascq = 0;
  bool sksv = false;      // sense-key-specific bytes 15-17 valid
  uint16_t progress = 0;  // progress indication, 0..65535 of the whole

  static Sense Of(uint8_t key, uint8_t asc, uint8_t ascq) {
    Sense s;
    s.byte2 = key;
    s.asc = asc;
    s.ascq = ascq;
    return s;
  }
  static Sense Progress(uint8_t key, uint8_t asc, uint8_t ascq, uint16_t progress) {
    Sense s = Of(key, asc, ascq);
    s.sksv = true;
    s.progress = progress;
    return s;
  }
  uint8_t Key() const { return byte2 & 0x0F; }
  void Build(uint8_t out[kSenseBytes], uint8_t driveCode = 0x70) const;
};

}  // namespace vdrive
