// The lifetime of the one write of the process, as WaitForWrite and the
// burner's destructor see it.
//
// A write counts from the moment its starting operation begins (before the
// read-ahead cache is created) until its OnWriteDone has returned and its
// threads have let go of the compilation and the burner; a start that fails
// ends it on the calling thread, after OnWriteDone. The starting thread holds
// the write until it passes it to the writer thread, which ends it as its last
// act. Turns nest: the operation holds one and DoBurn another, which it passes
// on, so the count never drops between the two.
#pragma once

#include <cstdint>

#include "platform/Thread.h"

namespace vrlb {

class TVRLBurner;

class TWriteTurn {
 public:
  // Counts a write; the calling thread holds it.
  TWriteTurn();
  // Ends the write unless it was passed on.
  ~TWriteTurn();
  TWriteTurn(const TWriteTurn&) = delete;
  TWriteTurn& operator=(const TWriteTurn&) = delete;

  // The writer thread ends the write from now on (EndPassedWrite). Called
  // once that thread has started: it may already have ended the write.
  void Pass();

 private:
  bool FPassed = false;
};

// The writer thread that was passed a write: it holds it from the start of
// its body, and ends it as the last thing it does.
void HoldPassedWrite();
void EndPassedWrite();

// This thread holds a write that has not ended: it is starting one, or it is
// the writer (its OnWriteDone handler included). A wait here would wait for itself.
bool HoldsWrite();

// True once no write is counted; TimeoutMs < 0 waits without limit, otherwise
// false when the scaled time passed first.
bool WaitForWrites(int32_t TimeoutMs);

// A burner is being destroyed. A running write reads the compilation and
// reaches the burner: it is aborted and waited out. Called from the write's
// own thread (an OnWriteDone handler), nothing is left to wait for: the
// writer is only told not to touch the burner after the handler.
void LetGoOfWrite(TVRLBurner& Dying);

// Raises the abort of the running write: AbortRequested, and an event that
// wakes a writer waiting for its output (an image going to a pipe that nobody
// reads) at once. A caller that sets AbortRequested itself is seen at the
// writer's next look, a fraction of a second later.
void RaiseAbort();
// Forgets an abort left from before a write; called by the starting operation.
void ClearAbort();
// Readable while an abort is raised; for poll() beside the output.
int AbortEventFd();

// How the write's threads are started (the cache and the writer). A test
// stands in for the system to make a thread creation fail; the default resumes it.
using TStartThread = void (*)(TThread& Thread);
extern TStartThread StartWriteThread;

}  // namespace vrlb
