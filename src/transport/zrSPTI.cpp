#include "transport/zrSPTI.h"

#include "transport/srb.h"

namespace vrlb {

// The SG_IO layer is not built yet: it finds no drives, so binding falls back
// to (or fails without) an ASPI driver library.
uint8_t SPTIAdapterCount = 0;
bool CloseFH = false;

uint8_t SPTIInit() { return 0; }
bool SPTIDeInit() { return false; }

uint32_t __SendASPI32Command(void* srb) {
  if (!srb) return SS_ERR;
  static_cast<SRB_Header*>(srb)->SRB_Status = SS_ERR;
  return SS_ERR;
}

uint32_t __GetASPI32SupportInfo() { return SPTIAdapterCount == 0 ? 0xE800u : 0x0100u + SPTIAdapterCount; }

}  // namespace vrlb
