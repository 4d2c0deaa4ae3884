// The operation codes this drive answers, as SPC-4 and MMC-6 number them.
// The drive keeps its own list: a wrong code on the library's side must show
// as a command the drive does not know, not be agreed on by both.
#pragma once

#include <cstdint>

namespace vdrive {

enum OpCode : uint8_t {
  // SPC-4
  OP_TEST_UNIT_READY = 0x00,
  OP_REQUEST_SENSE = 0x03,
  OP_INQUIRY = 0x12,
  OP_MODE_SELECT_10 = 0x55,
  OP_MODE_SENSE_10 = 0x5A,
  // SBC / MMC-6 block commands
  OP_FORMAT_UNIT = 0x04,
  OP_START_STOP_UNIT = 0x1B,
  OP_PREVENT_ALLOW_REMOVAL = 0x1E,
  OP_READ_FORMAT_CAPACITIES = 0x23,
  OP_READ_CAPACITY = 0x25,
  OP_READ_10 = 0x28,
  OP_WRITE_10 = 0x2A,
  OP_SYNCHRONIZE_CACHE = 0x35,
  // MMC-6
  OP_READ_TOC_PMA_ATIP = 0x43,
  OP_GET_CONFIGURATION = 0x46,
  OP_GET_EVENT_STATUS_NOTIFICATION = 0x4A,
  OP_READ_DISC_INFORMATION = 0x51,
  OP_READ_TRACK_INFORMATION = 0x52,
  OP_RESERVE_TRACK = 0x53,
  OP_SEND_OPC_INFORMATION = 0x54,
  OP_CLOSE_TRACK_SESSION = 0x5B,
  OP_READ_BUFFER_CAPACITY = 0x5C,
  OP_SEND_CUE_SHEET = 0x5D,
  OP_BLANK = 0xA1,
  OP_GET_PERFORMANCE = 0xAC,
  OP_READ_DVD_STRUCTURE = 0xAD,
  OP_SEND_DVD_STRUCTURE = 0xBF,
  OP_SET_STREAMING = 0xB6,
  OP_SET_CD_SPEED = 0xBB,
};

}  // namespace vdrive
