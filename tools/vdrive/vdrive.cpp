#include "vdrive/vdrive.h"

namespace vdrive {

// Placeholder until the drive model lands: no adapters.
uint32_t SendASPI32Command(void*) { return 0x04; }
uint32_t GetASPI32SupportInfo() { return 0xE800; }

}  // namespace vdrive
