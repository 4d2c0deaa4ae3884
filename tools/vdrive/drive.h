// One command against one emulated drive: the context handlers see, the
// handler table indexed by operation code, and the dispatcher that applies
// faults, unit attention, readiness and strict CDB checks before a handler.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "vdrive/config.h"
#include "vdrive/opcodes.h"
#include "vdrive/sense.h"
#include "vdrive/state.h"

namespace vdrive {

// Result of a request before it reaches the caller's block.
struct Reply {
  uint8_t status = 0x01;  // SS_COMP
  uint8_t haStat = 0, targStat = 0;
  bool hasSense = false;
  uint8_t sense[kSenseBytes]{};
  std::vector<uint8_t> dataIn;  // bytes for the caller's buffer (data-in commands)
  enum class Timing { Now, Async, Never } timing = Timing::Now;
  uint32_t delayMs = 0;  // drive ms before an asynchronous completion
};

// What a handler sees.
struct Cmd {
  const LoadedConfig& lc;
  const DriveSetup& setup;
  const DriveConfig& cfg;
  DriveState& st;
  SectorStore& store;
  const uint8_t* cdb;
  uint8_t flags;
  const std::vector<uint8_t>& out;  // data-out bytes (the caller's buffer, copied)
  uint32_t bufLen;
  Reply& reply;

  uint8_t Op() const { return cdb[0]; }
  uint16_t U16(int at) const { return uint16_t(cdb[at] << 8 | cdb[at + 1]); }
  uint32_t U32(int at) const {
    return uint32_t(cdb[at]) << 24 | uint32_t(cdb[at + 1]) << 16 | uint32_t(cdb[at + 2]) << 8 | cdb[at + 3];
  }
  void Fail(const Sense& s);
  void Fail(uint8_t key, uint8_t asc, uint8_t ascq) { Fail(Sense::Of(key, asc, ascq)); }
  void InvalidField() { Fail(kIllegalRequest, 0x24, 0x00); }        // INVALID FIELD IN CDB
  void InvalidParameter() { Fail(kIllegalRequest, 0x26, 0x00); }    // INVALID FIELD IN PARAMETER LIST
  void SequenceError() { Fail(kIllegalRequest, 0x2C, 0x00); }       // COMMAND SEQUENCE ERROR
  void IncompatibleMedium() { Fail(kIllegalRequest, 0x30, 0x00); }  // INCOMPATIBLE MEDIUM INSTALLED
  // Return data truncated to the CDB's allocation length.
  void DataIn(std::vector<uint8_t> data, uint32_t alloc);
  // The parameter list: true when the caller supplied at least n bytes (else
  // the adapter reports a data underrun and the command fails).
  bool NeedOut(uint32_t n);
  // Start a background operation reported as not ready, ASC 04h / ascq.
  void StartBusy(uint8_t ascq, uint32_t driveMs);
  // Run an operation of driveMs: in the background when immediate, else by waiting.
  void RunFor(uint8_t ascq, uint32_t driveMs, bool immediate);
  // The unit's not-ready condition (background operation, then, when the
  // command needs the medium, tray, medium and not-ready faults); true when one holds.
  bool NotReady(Sense& sense, bool needsMedium);
  bool Failed() const { return reply.status != 0x01; }
  // Counts this command against a fault; true when the fault fires now.
  bool Fire(const Fault& f);
};

enum HandlerFlags : uint32_t {
  kNeedsMedium = 1,    // not ready without a medium in a closed tray
  kRunsWhileBusy = 2,  // answered during a background operation
  kNoAttention = 4,    // neither reports nor clears a unit attention
};

struct Handler {
  void (*fn)(Cmd&) = nullptr;
  uint8_t dir = 0;  // 0 no data, 0x08 in, 0x10 out
  uint32_t flags = 0;
  // Bits each CDB byte may carry; any other bit set is INVALID FIELD IN CDB.
  // Byte 1 bits 7-5 (the old LUN field) are checked against the addressed LUN.
  std::vector<uint8_t> allowed;
};

using HandlerTable = std::array<Handler, 256>;

// Registration, one per command-set file.
void RegisterPrimaryCommands(HandlerTable& t);
void RegisterInformationCommands(HandlerTable& t);
void RegisterModeCommands(HandlerTable& t);
void RegisterRecordingCommands(HandlerTable& t);

void Add(HandlerTable& t, uint8_t op, void (*fn)(Cmd&), uint8_t dir, uint32_t flags,
         std::initializer_list<uint8_t> allowed);

// Request fields the dispatcher needs.
struct Request {
  uint8_t ha, target, lun, flags, cdbLen;
  uint8_t cdb[16];
  uint32_t bufLen;
  std::vector<uint8_t> out;  // data-out bytes, when the request sends data
};

// Run one command on the drive at the request's address (which must exist).
Reply Execute(const LoadedConfig& lc, const DriveSetup& setup, const Request& rq);
// When the command before the one running began and ended, and when the one
// running began (monotonic microseconds, this process's drive): for the
// underrun log, which tells the drive's own time from the host's.
struct CommandTimes {
  uint64_t startUs = 0, endUs = 0, currentUs = 0;
};
CommandTimes PreviousCommand();

// Drive-level operations used by the ASPI layer.
void RaiseAttention(const LoadedConfig& lc, const DriveSetup& setup, uint8_t asc, uint8_t ascq);
void RemoveState(const LoadedConfig& lc);

// Helpers for building big-endian answers.
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline void Put24(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 16);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v);
}
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

}  // namespace vdrive
