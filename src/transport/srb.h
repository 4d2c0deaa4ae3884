// ASPI for Win32 request blocks, laid out byte for byte.
//
// Pointer and handle fields have the native pointer width: a 32-bit build keeps
// the documented offsets, a 64-bit build moves every field after a pointer by
// four bytes per pointer. The static assertions at the end pin both layouts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vrlb {

// Request commands (SRB_Cmd).
inline constexpr uint8_t SC_HA_INQUIRY = 0x00;
inline constexpr uint8_t SC_GET_DEV_TYPE = 0x01;
inline constexpr uint8_t SC_EXEC_SCSI_CMD = 0x02;
inline constexpr uint8_t SC_ABORT_SRB = 0x03;
inline constexpr uint8_t SC_RESET_DEV = 0x04;
inline constexpr uint8_t SC_GET_DISK_INFO = 0x06;

// Request status (SRB_Status).
inline constexpr uint8_t SS_PENDING = 0x00;
inline constexpr uint8_t SS_COMP = 0x01;
inline constexpr uint8_t SS_ABORTED = 0x02;
inline constexpr uint8_t SS_ABORT_FAIL = 0x03;
inline constexpr uint8_t SS_ERR = 0x04;
inline constexpr uint8_t SS_INVALID_CMD = 0x80;
inline constexpr uint8_t SS_INVALID_HA = 0x81;
inline constexpr uint8_t SS_NO_DEVICE = 0x82;
inline constexpr uint8_t SS_INVALID_SRB = 0xE0;
inline constexpr uint8_t SS_BUFFER_ALIGN = 0xE1;
inline constexpr uint8_t SS_ASPI_IS_BUSY = 0xE5;
inline constexpr uint8_t SS_BUFFER_TO_BIG = 0xE6;

// Request flags (SRB_Flags).
inline constexpr uint8_t SRB_DIR_IN = 0x08;
inline constexpr uint8_t SRB_DIR_OUT = 0x10;
inline constexpr uint8_t SRB_EVENT_NOTIFY = 0x40;

// Host adapter status (SRB_HaStat).
inline constexpr uint8_t HASTAT_OK = 0x00;
inline constexpr uint8_t HASTAT_TIMEOUT = 0x09;
inline constexpr uint8_t HASTAT_COMMAND_TIMEOUT = 0x0B;
inline constexpr uint8_t HASTAT_MESSAGE_REJECT = 0x0D;
inline constexpr uint8_t HASTAT_BUS_RESET = 0x0E;
inline constexpr uint8_t HASTAT_PARITY_ERROR = 0x0F;
inline constexpr uint8_t HASTAT_REQUEST_SENSE_FAILED = 0x10;
inline constexpr uint8_t HASTAT_SEL_TO = 0x11;
inline constexpr uint8_t HASTAT_DO_DU = 0x12;
inline constexpr uint8_t HASTAT_BUS_FREE = 0x13;
// Adapter failures of the SG_IO layer that ASPI has no code for: every host
// and driver status of the kernel becomes one of the codes above or these.
inline constexpr uint8_t HASTAT_ADAPTER_ERROR = 0x20;    // the request could not be passed, or failed in the adapter
inline constexpr uint8_t HASTAT_ADAPTER_BUSY = 0x21;     // the adapter or bus stayed busy, the request was not retried
inline constexpr uint8_t HASTAT_ADAPTER_ABORTED = 0x22;  // the adapter aborted the request
inline constexpr uint8_t HASTAT_TARGET_FAILURE = 0x23;   // the target failed permanently
inline constexpr uint8_t HASTAT_NEXUS_FAILURE = 0x24;    // the path to the target is reserved elsewhere
inline constexpr uint8_t HASTAT_MEDIUM_ERROR = 0x25;     // the medium failed the request

// SCSI target status (SRB_TargStat).
inline constexpr uint8_t STATUS_GOOD = 0x00;
inline constexpr uint8_t STATUS_CHKCOND = 0x02;
inline constexpr uint8_t STATUS_BUSY = 0x08;
inline constexpr uint8_t STATUS_RESCONF = 0x18;
inline constexpr uint8_t STATUS_QUEUEFULL = 0x28;

inline constexpr std::size_t SENSE_LEN = 33;  // the sense area as this library declares it

// The completion event travels in a pointer-sized field; on Linux it holds an
// eventfd descriptor (see platform/Sync.h), widened to the pointer width.
using HANDLE = void*;

#pragma pack(push, 1)

struct TSRB_ExecSCSICmd {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint16_t SRB_Rsvd1;
  uint32_t SRB_BufLen;
  uint8_t* SRB_BufPointer;
  uint8_t SRB_SenseLen;
  uint8_t SRB_CDBLen;
  uint8_t SRB_HaStat;
  uint8_t SRB_TargStat;
  HANDLE SRB_PostProc;
  uint8_t SRB_Rsvd2[20];
  uint8_t CDBByte[16];
  uint8_t SenseArea[SENSE_LEN];
};

struct SRB_HAInquiry {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t HA_Count;
  uint8_t HA_SCSI_ID;
  char HA_ManagerId[16];
  char HA_Identifier[16];
  uint8_t HA_Unique[16];
  uint16_t HA_Rsvd1;
};

struct SRB_GDEVBlock {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint8_t SRB_DeviceType;
  uint8_t SRB_Rsvd1;
};

struct SRB_Abort {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  void* SRB_ToAbort;
};

struct SRB_BusDeviceReset {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint8_t SRB_Rsvd1[12];
  uint8_t SRB_HaStat;
  uint8_t SRB_TargStat;
  HANDLE SRB_PostProc;
  uint8_t SRB_Rsvd2[20];
  uint8_t CDBByte[16];
};

struct SRB_GetDiskInfo {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
  uint8_t SRB_Target;
  uint8_t SRB_Lun;
  uint8_t SRB_DriveFlags;
  uint8_t SRB_Int13HDriveInfo;
  uint8_t SRB_Heads;
  uint8_t SRB_Sectors;
  uint8_t SRB_Rsvd1[10];
};

// Common header of every request block; the transport dispatches on SRB_Cmd.
struct SRB_Header {
  uint8_t SRB_Cmd;
  uint8_t SRB_Status;
  uint8_t SRB_HaId;
  uint8_t SRB_Flags;
  uint32_t SRB_Hdr_Rsvd;
};

#pragma pack(pop)

// Layout pins. The 32-bit layout is the documented one; the 64-bit layout is the
// same with each pointer widened to eight bytes.
inline constexpr std::size_t kPtrGrow = sizeof(void*) - 4;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_BufLen) == 12);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_BufPointer) == 16);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_SenseLen) == 20 + kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_CDBLen) == 21 + kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_HaStat) == 22 + kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_TargStat) == 23 + kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_PostProc) == 24 + kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SRB_Rsvd2) == 28 + 2 * kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, CDBByte) == 48 + 2 * kPtrGrow);
static_assert(offsetof(TSRB_ExecSCSICmd, SenseArea) == 64 + 2 * kPtrGrow);
static_assert(sizeof(TSRB_ExecSCSICmd) == 97 + 2 * kPtrGrow);
static_assert(sizeof(void*) != 4 || sizeof(TSRB_ExecSCSICmd) == 97);
static_assert(sizeof(void*) != 8 || sizeof(TSRB_ExecSCSICmd) == 105);

static_assert(offsetof(SRB_HAInquiry, HA_Count) == 8);
static_assert(offsetof(SRB_HAInquiry, HA_ManagerId) == 10);
static_assert(offsetof(SRB_HAInquiry, HA_Identifier) == 26);
static_assert(offsetof(SRB_HAInquiry, HA_Unique) == 42);
static_assert(sizeof(SRB_HAInquiry) == 60);

static_assert(offsetof(SRB_GDEVBlock, SRB_DeviceType) == 10);
static_assert(sizeof(SRB_GDEVBlock) == 12);

static_assert(offsetof(SRB_Abort, SRB_ToAbort) == 8);
static_assert(sizeof(SRB_Abort) == 12 + kPtrGrow);

static_assert(offsetof(SRB_BusDeviceReset, SRB_Lun) == 9);
static_assert(sizeof(SRB_BusDeviceReset) == 64 + kPtrGrow);

static_assert(offsetof(SRB_GetDiskInfo, SRB_Int13HDriveInfo) == 11);
static_assert(sizeof(SRB_GetDiskInfo) == 24);

}  // namespace vrlb
