// Operation codes (CDB byte 0) of the SCSI commands the library knows, in one
// table: the command builders, the command log's names (CommandName) and the
// emulated drive's handler table all take their codes from it.
//
// Codes and names follow SPC-3 and MMC-5. A quiet command is one whose
// failures are expected while probing or polling, so the log leaves them out.
#pragma once

#include <cstdint>

namespace vrlb {

// X(identifier, code, name in the command log, quiet)
// clang-format off
#define VRLB_OPCODES(X) \
  X(TEST_UNIT_READY,           0x00, "TEST UNIT READY",        true)  \
  X(REWIND_UNIT,               0x01, "REWIND UNIT",            true)  \
  X(REQUEST_SENSE,             0x03, "REQUEST SENSE",          false) \
  X(FORMAT_UNIT,               0x04, "FORMAT UNIT",            false) \
  X(INQUIRY,                   0x12, "INQUIRY",                true)  \
  X(START_STOP_UNIT,           0x1B, "START STOP UNIT",        true)  \
  X(PREVENT_ALLOW_REMOVAL,     0x1E, "PREVENT/ALLOW REMOVAL",  false) \
  X(READ_FORMAT_CAPACITIES,    0x23, "READ FORMAT CAPACITIES", true)  \
  X(READ_CAPACITY,             0x25, "READ CAPACITY",          false) \
  X(READ_10,                   0x28, "READ (10)",              false) \
  X(WRITE_10,                  0x2A, "WRITE (10)",             false) \
  X(SEEK_10,                   0x2B, "SEEK (10)",              false) \
  X(WRITE_AND_VERIFY_10,       0x2E, "WRITE AND VERIFY (10)",  false) \
  X(VERIFY_10,                 0x2F, "VERIFY (10)",            false) \
  X(SYNCHRONIZE_CACHE,         0x35, "SYNCHRONIZE CACHE",      true)  \
  X(READ_SUB_CHANNEL,          0x42, "READ SUB-CHANNEL",       false) \
  X(READ_TOC_PMA_ATIP,         0x43, "READ TOC/PMA/ATIP",      true)  \
  X(PLAY_AUDIO_10,             0x45, "PLAY AUDIO (10)",        false) \
  X(GET_CONFIGURATION,         0x46, "GET CONFIGURATION",      true)  \
  X(PLAY_AUDIO_MSF,            0x47, "PLAY AUDIO MSF",         false) \
  X(GET_EVENT_STATUS,          0x4A, "GET EVENT/STATUS NOTIF", true)  \
  X(PAUSE_RESUME,              0x4B, "PAUSE/RESUME",           false) \
  X(STOP_PLAY_SCAN,            0x4E, "STOP PLAY/SCAN",         false) \
  X(READ_DISC_INFORMATION,     0x51, "READ DISC INFORMATION",  true)  \
  X(READ_TRACK_INFORMATION,    0x52, "READ TRACK INFORMATION", true)  \
  X(RESERVE_TRACK,             0x53, "RESERVE TRACK",          false) \
  X(SEND_OPC_INFORMATION,      0x54, "SEND OPC INFORMATION",   false) \
  X(MODE_SELECT_10,            0x55, "MODE SELECT (10)",       false) \
  X(REPAIR_TRACK,              0x58, "REPAIR TRACK",           false) \
  X(MODE_SENSE_10,             0x5A, "MODE SENSE (10)",        true)  \
  X(CLOSE_TRACK_SESSION,       0x5B, "CLOSE TRACK/SESSION",    false) \
  X(READ_BUFFER_CAPACITY,      0x5C, "READ BUFFER CAPACITY",   true)  \
  X(SEND_CUE_SHEET,            0x5D, "SEND CUE SHEET",         false) \
  X(BLANK,                     0xA1, "BLANK",                  false) \
  X(SEND_EVENT,                0xA2, "SEND EVENT",             false) \
  X(SEND_KEY,                  0xA3, "SEND KEY",               false) \
  X(REPORT_KEY,                0xA4, "REPORT KEY",             false) \
  X(PLAY_AUDIO_12,             0xA5, "PLAY AUDIO (12)",        false) \
  X(LOAD_UNLOAD_MEDIUM,        0xA6, "LOAD/UNLOAD CD/DVD",     false) \
  X(SET_READ_AHEAD,            0xA7, "SET READ AHEAD",         false) \
  X(READ_12,                   0xA8, "READ (12)",              false) \
  X(WRITE_12,                  0xAA, "WRITE (12)",             false) \
  X(GET_PERFORMANCE,           0xAC, "GET PERFORMANCE",        false) \
  X(READ_DVD_STRUCTURE,        0xAD, "READ DVD STRUCTURE",     false) \
  X(SET_STREAMING,             0xB6, "SET STREAMING",          true)  \
  X(READ_CD_MSF,               0xB9, "READ CD MSF",            false) \
  X(SCAN,                      0xBA, "SCAN",                   false) \
  X(SET_CD_SPEED,              0xBB, "SET CD SPEED",           true)  \
  X(MECHANISM_STATUS,          0xBD, "MECHANISM STATUS",       false) \
  X(READ_CD,                   0xBE, "READ CD",                false) \
  X(SEND_DVD_STRUCTURE,        0xBF, "SEND DVD STRUCTURE",     false)
// clang-format on

// OP_INQUIRY, OP_WRITE_10, ...
enum TOpCode : uint8_t {
// NOLINTNEXTLINE(bugprone-macro-parentheses): id is pasted into a name
#define VRLB_OPCODE_ENUM(id, code, name, quiet) OP_##id = code,
  VRLB_OPCODES(VRLB_OPCODE_ENUM)
#undef VRLB_OPCODE_ENUM
};

struct TOpCodeInfo {
  uint8_t Code;
  const char* Name;
  bool Quiet;
};

inline constexpr TOpCodeInfo kOpCodes[] = {
#define VRLB_OPCODE_ROW(id, code, name, quiet) {code, name, quiet},
    VRLB_OPCODES(VRLB_OPCODE_ROW)
#undef VRLB_OPCODE_ROW
};

// CDB length from the operation code's group (SPC-3 4.3.4.1): 6 bytes for
// group 0, 10 for groups 1 and 2, 12 above (no command here has 16 bytes).
constexpr uint8_t CdbLength(uint8_t op) { return op < 0x20 ? 6 : op < 0x60 ? 10 : 12; }

}  // namespace vrlb
