// Locks and the manual-reset event.
#pragma once

#include <cstdint>
#include <mutex>

namespace vrlb {

// A critical section is a mutex; Enter/Leave keep the component framework's vocabulary.
class TCriticalSection {
 public:
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
  bool TryEnter() { return m_.try_lock(); }
  std::mutex& Native() { return m_; }
  // BasicLockable, so std::lock_guard works too.
  void lock() { m_.lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};

// Manual-reset event over an eventfd descriptor. The descriptor is what travels
// in SRB_PostProc: any ASPI driver library signals completion by writing an
// 8-byte 1 to it. Signalled means the counter is non-zero; Reset reads it empty.
namespace event {

enum class TWaitResult { wrSignaled, wrTimeout, wrError };

int Create();                                  // a new event, not signalled; -1 on failure
void Set(int fd);                              // signal (write 1)
void Reset(int fd);                            // read the counter empty
bool IsSet(int fd);                            // poll without waiting
TWaitResult Wait(int fd, uint32_t timeoutMs);  // wait at most timeoutMs library ms (scaled)
void Close(int fd);

// The pointer-sized field of a request block that carries the descriptor.
inline void* ToHandle(int fd) { return reinterpret_cast<void*>(static_cast<intptr_t>(fd)); }
inline int FromHandle(void* h) { return static_cast<int>(reinterpret_cast<intptr_t>(h)); }

}  // namespace event

// An owning event object for code that is not bound to the request-block contract.
class TEvent {
 public:
  TEvent();
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;
  void SetEvent() { event::Set(fd_); }
  void ResetEvent() { event::Reset(fd_); }
  bool IsSet() const { return event::IsSet(fd_); }
  event::TWaitResult WaitFor(uint32_t timeoutMs) { return event::Wait(fd_, timeoutMs); }
  int Handle() const { return fd_; }

 private:
  int fd_;
};

}  // namespace vrlb
