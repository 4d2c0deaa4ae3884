// The disc commands of vrlb-cli: burn, burn-image, erase, close, load and eject.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace vrlb {

// Exit codes of the disc commands.
inline constexpr int kExitOk = 0;
inline constexpr int kExitWriteFailed = 1;    // the drive or a source failed; the disc state is printed
inline constexpr int kExitUsage = 2;          // bad arguments or unreadable sources
inline constexpr int kExitRefused = 3;        // refused before anything was written (too large, not blank, plan failed)
inline constexpr int kExitNoDrive = 4;        // no transport, no drive, or the drive named does not exist
inline constexpr int kExitVerifyFailed = 5;   // written, but --verify read back bytes that differ from the source
inline constexpr int kExitInterrupted = 130;  // Ctrl-C: the write was aborted; the disc state is printed

struct TBurnOptions {
  std::string drive;
  std::string speed;
  bool test = false;
  bool closeDisc = false;
  bool noOpc = false;
  bool noUnderrunProtection = false;
  bool eject = false;
  bool full = false;
  bool verify = false;
  bool noChecksums = false;
  bool wholeDisc = false;         // close --disc: finalise the disc, not only the session
  bool defectManagement = false;  // a blank BD formatted with spare areas first
  std::string importSession;      // "", "last" or a session number
  bool noRockRidge = false;       // burn: leave the Rock Ridge entries out
  bool keepOwners = false;        // burn: Rock Ridge records the real owners and modes
  bool followLinks = false;       // burn: symbolic links added as what they point to
  bool verbose = false;
  bool quiet = false;
  std::vector<std::string> paths;
  std::string image;
};

struct TBurnCommands {
  TBurnOptions options;
  CLI::App* burn = nullptr;
  CLI::App* burnImage = nullptr;
  CLI::App* erase = nullptr;
  CLI::App* load = nullptr;
  CLI::App* eject = nullptr;
  CLI::App* close = nullptr;
};

class TVRLBurner;

// Whether a write records checksums when the command line does not say: the
// settings file's "RecordChecksums", on when it is missing.
bool RecordChecksumsSetting();

// --import-session: Choice "last" or a session number of the disc in the
// burner's (opened) drive into Session (-1 the last; 0 when Choice is empty).
// An exit code other than kExitOk, its message printed, when the choice is
// malformed or the disc does not hold it.
int SessionToImport(TVRLBurner& Burner, const std::string& Choice, int8_t& Session);

// Registers the subcommands; their options are bound to Commands.options,
// which must outlive the parse.
void AddBurnCommands(CLI::App& App, TBurnCommands& Commands);
// Runs the one that was parsed; -1 when none of them was.
int RunBurnCommands(const TBurnCommands& Commands);

}  // namespace vrlb
