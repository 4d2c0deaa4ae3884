// A desktop for the tests of how the program looks and talks to it: an Xvfb
// with a window manager (openbox, when installed) drawing real frames and
// captions, and a private D-Bus session bus of the test's own.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTest>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/xvfb_session.h"
#include "image/image_checks.h"

namespace vrlb::test {

// Starts Argv (stdout and stderr to /dev/null unless OutFd is given as the
// descriptor its stdout goes to); the process id.
inline pid_t Spawn(const std::vector<std::string>& Argv, int OutFd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 2);
      ::dup2(OutFd >= 0 ? OutFd : null, 1);
    }
    std::vector<char*> args;
    for (const std::string& a : Argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

inline void Stop(pid_t& Pid) {
  if (Pid <= 0) return;
  ::kill(Pid, SIGTERM);
  ::waitpid(Pid, nullptr, 0);
  Pid = -1;
}

class DesktopSession {
 public:
  DesktopSession() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    bus_ = Spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, fds[1]);
    ::close(fds[1]);
    std::string address;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    if (address.empty()) throw std::runtime_error("dbus-daemon did not start (is dbus installed?)");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    if (HaveTool("openbox")) {
      wm_ = Spawn({"openbox", "--sm-disable"});
      // Ready once it has announced itself on the root window.
      for (int i = 0; i < 200 && !WindowManagerRuns(); ++i) ::usleep(25000);
    }
  }
  ~DesktopSession() {
    Stop(wm_);
    Stop(bus_);
  }
  static bool WindowManagerRuns() {
    int status = 0;
    const std::string out = Run("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", &status);
    return status == 0 && out.find("window id") != std::string::npos;
  }

 private:
  XvfbSession x_;
  pid_t bus_ = -1, wm_ = -1;
};

}  // namespace vrlb::test
