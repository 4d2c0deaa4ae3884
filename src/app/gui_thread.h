// Running work of worker threads on the GUI thread. The library raises its
// events (log lines, the end of a write or an erase) on its worker threads;
// the program hands each of them to the GUI thread as a blocking queued call:
// the worker waits until the GUI thread has run it, and calls of all threads
// run in the order they were made.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

namespace vrlb {

class TGuiThread : public QObject {
  Q_OBJECT

 public:
  explicit TGuiThread(QObject* Parent = nullptr);

  // On the GUI thread: runs the calls still waiting, then Fn. On any other
  // thread: queues Fn and returns once the GUI thread has run it; what Fn
  // throws is thrown again on the calling thread.
  void Call(std::function<void()> Fn);
  // Runs the calls that wait (GUI thread only). Code of the GUI thread that
  // waits for a worker calls this while it waits, so a worker blocked in Call
  // cannot keep it waiting for ever.
  void RunPending();

 private:
  struct TPending {
    std::function<void()> Fn;
    std::exception_ptr Error;
    bool Done = false;
  };
  std::mutex FLock;
  std::condition_variable FDone;
  std::deque<std::shared_ptr<TPending>> FQueue;
};

}  // namespace vrlb
