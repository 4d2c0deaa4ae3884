// Verifying sessions of a disc (or an image file) without their sources: the
// data read back against the checksums the session recorded while it was
// written (image/checksums.h), or, for a session without them, structurally
// (the tree reads, every file's extent reads).
//
// The disc is outside input: tags and arrays are read within the bounds they
// name and those bounds are checked against where they lie, every read stays
// inside the session, and a fault is named and the check goes on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/session_import.h"

namespace vrlb {

enum class TFindingKind : uint8_t {
  Differs,     // data that do not match their recorded digest
  Unreadable,  // a sector the drive did not give
  Edited,      // the tag, the array or an entry do not hold together with the tree (another tool's edit)
  Structure,   // part of the tree that cannot be read or accepted
};

struct TVerifyFinding {
  TFindingKind Kind = TFindingKind::Differs;
  std::string Path;     // the file, as the disc names it ("/a/b.txt"); empty for the session itself
  int64_t Sector = -1;  // the first bad sector (-1: not one sector)
  std::string Text;     // what is wrong, for a person
};

struct TSessionVerify {
  uint32_t Session = 0;
  uint32_t Start = 0;
  bool Recorded = false;  // checked against recorded checksums, else structurally
  uint64_t Files = 0;     // files checked with this session
  uint64_t Carried = 0;   // files of an earlier session already checked, not read again
  uint64_t Sectors = 0;   // sectors read
  std::vector<TVerifyFinding> Findings;
};

struct TVerifyReport {
  std::vector<TSessionVerify> Sessions;
  bool Cancelled = false;
  double ReadSeconds = 0;    // the pass along the disc that reads and checks the data (the trees are read meanwhile)
  bool Differences() const;  // any finding but an unreadable sector
  bool Unreadable() const;
  // 0 all good, 5 differences, 1 unreadable only (or cancelled).
  int ExitCode() const;
  // "3 files in 2 sessions verified against recorded checksums: all good", ...
  std::string Summary() const;
};

class TDiscVerifier {
 public:
  explicit TDiscVerifier(TSessionSource Source);
  // Sectors read so far of all to read; called between reads. Total grows
  // once the trees are read when they name files no array of the sessions
  // verified names (files carried from an earlier session).
  std::function<void(uint64_t Done, uint64_t Total)> OnProgress;
  // Polled between reads: true stops the verification (the report says so).
  // Both are called on the thread that calls Verify, and so is every call of
  // the source (one at a time); the trees are parsed on another thread
  // meanwhile.
  std::function<bool()> Cancelled;
  // Verifies the sessions given by number (from 1), in ascending order; a
  // file carried into a later session is checked once, with the first.
  TVerifyReport Verify(std::vector<uint32_t> Sessions);

 private:
  TSessionSource FSource;
};

}  // namespace vrlb
