/*
 * Implements a manual-reset event on an eventfd counter: setting adds 1, resetting reads the
 * counter back to zero, and waiting polls without consuming the signal, so it stays set until
 * reset.
 */
#include "platform/Sync.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/Clock.h"

namespace vrlb {
namespace event {

int Create() { return ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

void Set(int fd) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = ::write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

// One read clears any number of earlier Set calls. The descriptor is non-blocking, so resetting an
// unsignalled event returns at once.
void Reset(int fd) {
  uint64_t v;
  ssize_t r;
  do {
    r = ::read(fd, &v, sizeof v);
  } while (r < 0 && errno == EINTR);
}

bool IsSet(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

TWaitResult Wait(int fd, uint32_t timeoutMs) {
  const uint64_t budget = ScaledMs(timeoutMs);
  const uint64_t start = GetTickCount64();
  for (;;) {
    const uint64_t now = GetTickCount64();
    const uint64_t spent = now - start;
    // The remaining time is worked out anew on each pass, so a poll interrupted by a signal does
    // not restart the full timeout.
    const int left = spent >= budget ? 0 : static_cast<int>(std::min<uint64_t>(budget - spent, 1u << 30));
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, left);
    if (r == 1) return (p.revents & POLLIN) ? TWaitResult::wrSignaled : TWaitResult::wrError;
    if (r == 0) return TWaitResult::wrTimeout;
    if (errno != EINTR) return TWaitResult::wrError;
  }
}

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace event

TEvent::TEvent() : fd_(event::Create()) {
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}
TEvent::~TEvent() { event::Close(fd_); }

}  // namespace vrlb
