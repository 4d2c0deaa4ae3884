// Fixed-order numbers in byte buffers: drive commands and answers are
// big-endian; ISO 9660 records carry both orders.
#pragma once

#include <cstdint>

namespace vrlb {

// Shifting the value instead of copying memory gives the same bytes on any host, and p needs no
// alignment: 0x1234 is stored as 34 12.
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void PutBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline void PutBE32(uint8_t* p, uint32_t v) {
  // The lowest byte goes last: for 0x12345678, i = 0 writes 78 to p[3] and i = 3 writes 12 to
  // p[0].
  for (int i = 0; i < 4; ++i) p[3 - i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint16_t GetLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t GetLE32(const uint8_t* p) {
  // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 128 or
  // more would reach the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

inline uint32_t GetBE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) | (static_cast<uint32_t>(p[2]) << 8) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[0]) << 24);
}

}  // namespace vrlb
