/*
 * Hands closures from worker threads to the GUI thread through a mutex-guarded queue: a queued
 * event starts the drain, an exception is kept with its closure, and the caller sleeps on the
 * condition variable until its own closure is marked done.
 */
#include "app/gui_thread.h"

#include <QCoreApplication>
#include <QThread>

namespace vrlb {

TGuiThread::TGuiThread(QObject* Parent) : QObject(Parent) {}

void TGuiThread::Call(std::function<void()> Fn) {
  if (QThread::currentThread() == thread()) {
    RunPending();
    Fn();
    return;
  }
  auto p = std::make_shared<TPending>();
  p->Fn = std::move(Fn);
  std::unique_lock<std::mutex> lk(FLock);
  FQueue.push_back(p);
  lk.unlock();
  QMetaObject::invokeMethod(
      this, [this] { RunPending(); }, Qt::QueuedConnection);
  lk.lock();
  FDone.wait(lk, [&] { return p->Done; });
  if (p->Error) std::rethrow_exception(p->Error);
}

void TGuiThread::RunPending() {
  for (;;) {
    std::shared_ptr<TPending> p;
    {
      std::lock_guard<std::mutex> lk(FLock);
      if (FQueue.empty()) return;
      p = FQueue.front();
      FQueue.pop_front();
    }
    // FLock is free while Fn runs, since Fn may itself enter Call and take it.
    try {
      p->Fn();
    } catch (...) {
      p->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lk(FLock);
      p->Done = true;
    }
    FDone.notify_all();
  }
}

}  // namespace vrlb
