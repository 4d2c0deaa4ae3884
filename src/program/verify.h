// Reading a write back through the drive and comparing it with its sources:
// every file a new session added (found again by its path in the session the
// disc now holds, so the directories are checked along with the data), or an
// image file sector for sector from sector 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "image/disc_verify.h"

namespace vrlb {

class TVRLBurner;

struct TVerifyFile {
  std::string Name;    // its path on the disc, as the user sees it
  std::string Source;  // the local file it was burned from
};
// The files to check, by the key of their path on the disc.
using TVerifyFiles = std::map<std::string, TVerifyFile>;

// The files the planned session adds (not those it imports). Taken before the
// write: the read-back replaces the compilation.
TVerifyFiles NewFiles(TVRLBurner& Burner);

struct TVerifyProblem {
  std::string Name;     // a file's path on the disc; empty for an image
  std::string Problem;  // "differs from its source at byte 4196", ...
};

struct TVerifyResult {
  size_t Checked = 0;                    // files (or bytes of an image) compared
  std::string Failure;                   // the read-back could not be done at all, or the image differs
  std::vector<TVerifyProblem> Problems;  // files that differ, each named
  bool Ok() const { return Failure.empty() && Problems.empty(); }
  // One line for all: the failure, or "2 of 5 files differ"; empty when Ok.
  std::string Summary() const;
};

// Imports the last session of the disc (replacing the burner's compilation)
// and compares each of Wanted with its source.
TVerifyResult VerifySession(TVRLBurner& Burner, const TVerifyFiles& Wanted);

// Compares the disc from sector 0 with the image file's Size bytes.
TVerifyResult VerifyImage(TVRLBurner& Burner, const std::string& Image, int64_t Size);

// Verifies sessions (numbers from 1) of the disc in the burner's drive
// without the sources: against the checksums they recorded, structurally
// where they recorded none. Progress gets the sectors read and all to read.
TVerifyReport VerifyRecorded(TVRLBurner& Burner, const std::vector<uint32_t>& Sessions,
                             const std::function<void(uint64_t, uint64_t)>& Progress = {});
// The log lines of a report: each finding, then the summary.
std::vector<std::string> ReportLines(const TVerifyReport& Report);

}  // namespace vrlb
