/*
 * Lays out a Sense as 18 fixed-format bytes; bytes not set here stay zero, and driveCode stands in
 * for an unset code.
 */
#include "vdrive/sense.h"

#include <cstring>

namespace vdrive {

void Sense::Build(uint8_t out[kSenseBytes], uint8_t driveCode) const {
  std::memset(out, 0, kSenseBytes);
  out[0] = code.value_or(driveCode);
  out[2] = byte2;
  out[7] = addLen;
  out[12] = asc;
  out[13] = ascq;
  if (sksv) {
    out[15] = 0x80;  // SKSV
    out[16] = uint8_t(progress >> 8);
    out[17] = uint8_t(progress);
  }
}

}  // namespace vdrive
