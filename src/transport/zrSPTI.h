// The internal pass-through layer ("QKASPI32"): answers ASPI request blocks
// itself by passing each SCSI command to the kernel's SG_IO on /dev/srN.
//
// Drive /dev/srN takes table index 2 + N, shown as drive letter 'C' + N. Its
// SCSI address comes from sysfs (the H:C:T:L name that
// /sys/class/block/srN/device links to) or SCSI_IOCTL_GET_IDLUN. The kernel's
// host numbers are no adapter numbers: the hosts that hold optical drives
// become adapters 0, 1, 2, ... in ascending host order, because a device ID
// reads one digit per field (a USB writer on host 12 is adapter 0 when it is
// the only drive). Drives without an address form one extra adapter, targets
// 0, 1, ... in index order.
//
// Commands complete before __SendASPI32Command returns; SRB_PostProc is
// never signalled. The table is guarded: commands read it together (each
// drive's descriptor under that drive's own lock), building and clearing it
// waits until no command runs, so a rebind from a finishing worker never
// closes a descriptor under a command of another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vrlb {

inline constexpr std::size_t kSPTIDriveCount = 27;    // index i is letter 'A' + i
inline constexpr uint8_t kSPTIFirstDrive = 2;         // /dev/sr0 is C:
inline constexpr uint8_t kSPTILastDrive = 25;         // /dev/sr23 is Z:
inline constexpr uint8_t kSPTINoAddressLun = 0xFA;    // until enumeration ends
inline constexpr uint32_t kSPTITimeoutSeconds = 120;  // every command, whatever the caller's timeout
inline constexpr uint8_t kSPTISenseSpace = 32;        // sense bytes the kernel may return

struct TSPTIDrive {
  uint8_t HaId;
  uint8_t Target;
  uint8_t Lun;
  uint8_t DriveIndex;  // letter 'A' + DriveIndex, device /dev/sr(DriveIndex - 2)
  bool Used;
  int Handle;  // open descriptor, -1 when not open
  uint8_t InquiryData[40];
};

// Build the drive table; the number of drives found (0 when already built).
uint8_t SPTIInit();
// Close the handles and clear the table; false when nothing was built.
bool SPTIDeInit();
// Answer one request block; the result is its final SRB_Status (4 for null).
uint32_t __SendASPI32Command(void* srb);
// E800h without adapters, else 0100h + the adapter count.
uint32_t __GetASPI32SupportInfo();

// Open /dev/sr(index - 2) read-write, else read-only, never blocking on an
// empty drive; the descriptor or -1 (also for an index outside C: to Z:).
int OpenDrive(uint8_t index);

// The kernel's SCSI address of a drive (the channel is no part of it).
struct TSPTIKernelAddress {
  unsigned Host, Target, Lun;
};
// The address of the drive at `index`, open as `fd`: its sysfs H:C:T:L name,
// else SCSI_IOCTL_GET_IDLUN. False when neither answers.
bool SPTIKernelAddress(uint8_t index, int fd, TSPTIKernelAddress& address);

// An address as ASPI callers see it.
struct TSPTIAddress {
  uint8_t HaId, Target, Lun;
};
// The drive-letter mapping of the layer, used by the device layer for its
// letters whichever transport is bound: from the table when it is built,
// else from an enumeration done the same way that leaves the table alone.
// The letter ('C'..'Z') of the drive at `address`, 0 when no drive is there.
char SPTIDriveLetter(const TSPTIAddress& address);
// The address of the drive at `letter` (either case); false when none.
bool SPTIDriveAt(char letter, TSPTIAddress& address);

extern uint8_t SPTIAdapterCount;
extern TSPTIDrive SPTIDrives[kSPTIDriveCount];
// Drives found without a SCSI address: the next target number on the extra adapter.
extern uint8_t tgn;
// When true the drive handle is closed after every executed command. Set by
// the writer thread while the main thread may run commands.
extern std::atomic<bool> CloseFH;
// The drive table is built.
extern bool SPTIAvailable;

}  // namespace vrlb
