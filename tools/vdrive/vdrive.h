// The emulated drive, usable in-process (link vdrive_core) or loaded as an
// ASPI driver library (libvdrive.so, through VRLB_ASPI_LIBRARY).
#pragma once

#include <cstdint>

namespace vdrive {

uint32_t SendASPI32Command(void* srb);
uint32_t GetASPI32SupportInfo();

}  // namespace vdrive
