// Qt tests run on a real X server that the test program starts itself: an
// Xvfb on a free display, the xcb platform, a private configuration folder.
#pragma once

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/Clock.h"

namespace vrlb::test {

class XvfbSession {
 public:
  XvfbSession() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // Its notes about display numbers taken by other servers are no test output.
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start (is it installed?)");
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    char dir[] = "/tmp/vrlb-qt-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    home_ = dir;
    ::setenv("XDG_CONFIG_HOME", (home_ + "/config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", home_.c_str(), 1);
  }
  ~XvfbSession() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }
  const std::string& Display() const { return display_; }
  // The private configuration folder ($XDG_CONFIG_HOME).
  std::string ConfigHome() const { return home_ + "/config"; }

 private:
  pid_t pid_ = -1;
  std::string display_, home_;
};

// The test main of Qt test programs: lists tests without a display, and
// otherwise runs them on their own X server with one QApplication.
inline int RunQtTests(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (::testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
  // Library waits are scaled in tests: a second of the design lasts a millisecond.
  SetTimeScale(0.001);
  XvfbSession x;
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}

}  // namespace vrlb::test
