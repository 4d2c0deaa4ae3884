// Worker threads of the component framework: created suspended, configured
// through fields, resumed; the body is the virtual Execute. A thread with
// FreeOnTerminate deletes itself when Execute returns.
#pragma once

#include "vrlb_export.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace vrlb {

enum class TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

class VRLB_EXPORT TThread {
 public:
  explicit TThread(bool CreateSuspended = true);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Resume();  // start (first call) the body
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  // Block until Execute has returned; not allowed with FreeOnTerminate.
  int WaitFor();
  bool Finished() const { return FFinished.load(); }

  bool FreeOnTerminate = false;
  std::function<void(TThread*)> OnTerminate;  // runs on the worker after Execute

  // Best effort: never fails for lack of privilege.
  void SetPriority(TThreadPriority p);
  TThreadPriority Priority() const { return FPriority.load(); }
  int ReturnValue = 0;

 protected:
  virtual void Execute() = 0;

 private:
  void Run();
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FStarted{false};
  std::atomic<TThreadPriority> FPriority{TThreadPriority::tpNormal};
  std::atomic<int> FTid{0};
  std::mutex FMutex;
  std::condition_variable FDone;
};

}  // namespace vrlb
