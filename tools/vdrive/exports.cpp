// C entry points of the emulated drive as an ASPI driver library.
#include <cstdint>

#include "vdrive/vdrive.h"

extern "C" __attribute__((visibility("default"))) uint32_t SendASPI32Command(void* srb) {
  return vdrive::SendASPI32Command(srb);
}

extern "C" __attribute__((visibility("default"))) uint32_t GetASPI32SupportInfo() {
  return vdrive::GetASPI32SupportInfo();
}
