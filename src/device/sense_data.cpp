#include "device/sense_data.h"

namespace vrlb {

namespace {

// Descriptor type of the stream commands descriptor, which carries the
// filemark, end-of-medium and incorrect-length bits (SPC-4 4.5.2.5).
constexpr uint8_t kStreamCommandsDescriptor = 0x04;

}  // namespace

TSenseView TSenseView::Of(const uint8_t* sense, std::size_t length) {
  TSenseView v;
  if (!sense || length == 0) return v;
  v.Valid = sense[0] & 0x80;
  v.ResponseCode = sense[0] & 0x7F;
  auto at = [&](std::size_t i) -> uint8_t { return i < length ? sense[i] : 0; };
  if (v.Descriptor()) {
    v.KeyByte = at(1) & 0x0F;
    v.Asc = at(2);
    v.Ascq = at(3);
    v.AdditionalLength = at(7);
    // Descriptors follow the 8-byte header, each with its type and length.
    const std::size_t end = 8 + std::size_t{v.AdditionalLength};
    for (std::size_t d = 8; d + 1 < end && d + 1 < length; d += 2 + std::size_t{at(d + 1)}) {
      if (at(d) == kStreamCommandsDescriptor) v.KeyByte |= at(d + 3) & 0xE0;
    }
  } else {
    v.KeyByte = at(2);
    v.AdditionalLength = at(7);
    v.Asc = at(12);
    v.Ascq = at(13);
  }
  return v;
}

}  // namespace vrlb
