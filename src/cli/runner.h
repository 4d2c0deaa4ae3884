// What every subcommand of vrlb-cli shares: its failure texts, Ctrl-C, and
// the wait for a write with its progress ticks.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>

namespace vrlb {

class TVRLBurner;

// Prints "vrlb-cli: " + Message on stderr and returns Code.
int Fail(const std::string& Message, int Code = 1);

// N with its noun in the right number: Counted(1, "session") is "1 session",
// Counted(2, "session") "2 sessions"; Many when the plural is not Noun + "s".
std::string Counted(uint64_t N, const std::string& Noun, const std::string& Many = "");
// What --session or --import-session may choose from: "the disc has 1
// session; there is no session 5".
std::string NoSuchSession(uint32_t Sessions, const std::string& Chosen);
// Text as a JSON string, quotes included: quotes, backslashes and control
// characters escaped (names read from a disc may hold any of them).
std::string JsonText(const std::string& Text);

// Ctrl-C and SIGTERM from here on set the interrupt flag (and wake a waiting
// write) instead of ending the process.
void InstallSignalHandlers();
bool Interrupted();

// Only a regular file is a partial image to clean up: -o may name a device or
// a FIFO the user wants kept.
void RemovePartialImage(const std::string& Path);

// While it lives, a write runs on this thread and cannot be stopped: an
// interrupt removes the partial image at Path and ends the process at once.
class TSyncWriteGuard {
 public:
  explicit TSyncWriteGuard(const std::string& Path);
  ~TSyncWriteGuard();
  TSyncWriteGuard(const TSyncWriteGuard&) = delete;
  TSyncWriteGuard& operator=(const TSyncWriteGuard&) = delete;
};

// One write of a burner, from its start to OnWriteDone: the construction
// hooks OnWriteDone, Wait blocks until it came.
class TWriteRun {
 public:
  explicit TWriteRun(TVRLBurner& Burner);
  // Waits for OnWriteDone, calling Tick about every TickMs. Ctrl-C asks the
  // writer to stop, once; AbortNotice, when given, is printed then. Returns
  // the error text (empty on success) once the writer has let go of the
  // burner.
  std::string Wait(int TickMs, const std::function<void()>& Tick, const char* AbortNotice = nullptr);
  // A write that could not start has raised OnWriteDone already: its text
  // (empty when none came), after the write's end.
  std::string EndedEarly();
  bool Aborted() const { return FAborted; }

 private:
  TVRLBurner& FBurner;
  std::promise<std::string> FDone;
  std::future<std::string> FResult;
  bool FAborted = false;
};

}  // namespace vrlb
