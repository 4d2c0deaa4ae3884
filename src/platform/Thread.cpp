#include "platform/Thread.h"

#include <sys/resource.h>
#include <cerrno>
#include <sys/syscall.h>
#include <unistd.h>

namespace vrlb {

namespace {

// Whether this process may lower a thread's nice value: tried on the calling
// thread by lowering its own by one and going back (raising is always
// allowed). Asked each time, so that a process that gave up its privilege
// (or a child of one) is answered for what it is now; priorities change
// rarely.
bool MayLowerNice() {
  const auto self = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int was = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return false;
  if (was <= -20) return true;
  if (::setpriority(PRIO_PROCESS, self, was - 1) != 0) return false;
  ::setpriority(PRIO_PROCESS, self, was);
  return true;
}

}  // namespace

TThread::TThread(bool CreateSuspended) {
  if (!CreateSuspended) Resume();
}

TThread::~TThread() {
  if (FThread.joinable()) {
    if (FThread.get_id() == std::this_thread::get_id()) FThread.detach();
    else FThread.join();
  }
}

void TThread::Resume() {
  bool expected = false;
  if (!FStarted.compare_exchange_strong(expected, true)) return;
  // Held until FThread is set (and detached): a thread that frees itself must
  // not reach its destructor while this is still assigning the handle.
  std::lock_guard<std::mutex> lk(FMutex);
  FThread = std::thread([this] { Run(); });
  if (FreeOnTerminate) FThread.detach();
}

void TThread::Run() {
  { std::lock_guard<std::mutex> lk(FMutex); }
  FTid.store(static_cast<int>(::syscall(SYS_gettid)));
  SetPriority(FPriority.load());
  try {
    Execute();
  } catch (...) {
    // A body that throws ends the thread; the owner learns it from its own state.
  }
  if (OnTerminate) OnTerminate(this);
  const bool selfFree = FreeOnTerminate;
  {
    std::lock_guard<std::mutex> lk(FMutex);
    FFinished.store(true);
  }
  FDone.notify_all();
  if (selfFree) delete this;
}

int TThread::WaitFor() {
  if (!FStarted.load()) return ReturnValue;
  std::unique_lock<std::mutex> lk(FMutex);
  FDone.wait(lk, [this] { return FFinished.load(); });
  lk.unlock();
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
  return ReturnValue;
}

void TThread::SetPriority(TThreadPriority p) {
  FPriority.store(p);
  const int tid = FTid.load();
  if (tid == 0 || FFinished.load()) return;
  static const int nice[] = {19, 10, 5, 0, -5, -10, -15};
  // Without the privilege to lower a nice value (CAP_SYS_NICE, which root
  // in a container often lacks) a raised one could never be lowered again,
  // so a reader dropped to idle would stay starved once the queue empties,
  // and the writer could not be raised at all: such a process keeps every
  // thread normal.
  if (!MayLowerNice()) return;
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice[static_cast<int>(p)]);
}

}  // namespace vrlb
