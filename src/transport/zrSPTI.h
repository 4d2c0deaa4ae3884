// The internal pass-through layer ("QKASPI32"): answers ASPI request blocks
// itself by passing each SCSI command to the kernel's SG_IO on /dev/srN.
#pragma once

#include <cstdint>

namespace vrlb {

// Build the drive table; the number of drives found (0 when already built).
uint8_t SPTIInit();
// Close the handles and clear the table; false when nothing was built.
bool SPTIDeInit();
// Answer one request block; the result is its final SRB_Status (4 for null).
uint32_t __SendASPI32Command(void* srb);
// E800h without adapters, else 0100h + the adapter count.
uint32_t __GetASPI32SupportInfo();

extern uint8_t SPTIAdapterCount;
// When true the drive handle is closed after every executed command.
extern bool CloseFH;

}  // namespace vrlb
