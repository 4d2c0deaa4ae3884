#include "writer/write_state.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/Clock.h"
#include "writer/thwrite.h"

namespace vrlb {

TStartThread StartWriteThread = [](TThread& Thread) { Thread.Resume(); };

namespace {

// Never destroyed: a detached writer may still signal while the process exits.
std::mutex& WritesMutex = *new std::mutex;
std::condition_variable& WritesDone = *new std::condition_variable;
int WritesRunning = 0;
// Turns this thread holds and has not passed on.
thread_local int HeldWrites = 0;

void EndWrite() {
  // Signalled under the lock, so that a waiter cannot return (and the process
  // end) while this is still inside the signal.
  std::lock_guard<std::mutex> lock(WritesMutex);
  --WritesRunning;
  WritesDone.notify_all();
}

// Never destroyed, like the counters: a detached writer may still poll it.
int AbortEvent() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

}  // namespace

void RaiseAbort() {
  AbortRequested.store(true);
  const uint64_t one = 1;
  (void)!::write(AbortEvent(), &one, sizeof one);
}

void ClearAbort() {
  // The event first: an abort raised between the two still leaves the flag set.
  uint64_t count = 0;
  while (::read(AbortEvent(), &count, sizeof count) < 0 && errno == EINTR) {
  }
  AbortRequested.store(false);
}

int AbortEventFd() { return AbortEvent(); }

TWriteTurn::TWriteTurn() {
  std::lock_guard<std::mutex> lock(WritesMutex);
  ++WritesRunning;
  ++HeldWrites;
}

TWriteTurn::~TWriteTurn() {
  if (FPassed) return;
  --HeldWrites;
  EndWrite();
}

void TWriteTurn::Pass() {
  FPassed = true;
  --HeldWrites;
}

void HoldPassedWrite() { ++HeldWrites; }

void EndPassedWrite() {
  --HeldWrites;
  EndWrite();
}

bool HoldsWrite() { return HeldWrites > 0; }

bool WaitForWrites(int32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(WritesMutex);
  auto idle = [] { return WritesRunning == 0; };
  if (TimeoutMs < 0) {
    WritesDone.wait(lock, idle);
    return true;
  }
  return WritesDone.wait_for(lock, std::chrono::milliseconds(ScaledMs(static_cast<uint32_t>(TimeoutMs))), idle);
}

void LetGoOfWrite(TVRLBurner& Dying) {
  if (!HoldsWrite() && !WaitForWrites(0)) {
    RaiseAbort();
    WaitForWrites(-1);
  }
  // From inside the write (its OnWriteDone handler) the cache is gone already;
  // the writer only must not reach this burner after the handler.
  TVRLBurner* dying = &Dying;
  CurrentBurner.compare_exchange_strong(dying, nullptr);
}

}  // namespace vrlb
