// vrlb-cli run as a child process, as a user or a script meets it: its exit
// code and what it wrote to stderr.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vrlb::test {

inline const std::string kCli = VRLB_BINARY_DIR "/src/cli/vrlb-cli";

struct CliOutcome {
  int code = -1;  // the exit code, or 128 + the signal that ended it
  std::string err;
};

struct CliOptions {
  std::vector<std::pair<std::string, std::string>> env;  // set in the child only
  bool quietStdout = false;                              // stdout to /dev/null
  // Called once with the child's process id when stderr first holds `when`.
  std::string when;
  std::function<void(pid_t)> onSeen;
  // A FIFO the child writes (the image named by -o): the test is the reader at
  // the far end, opens it before the child does and drains at most 64 KiB
  // every 10 ms, so a write of tens of MiB lasts seconds on any machine.
  std::filesystem::path slowReader;
};

inline CliOutcome RunCliProcess(const std::vector<std::string>& args, const CliOptions& options = {}) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return {};
  const int fifo =
      options.slowReader.empty() ? -1 : ::open(options.slowReader.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [name, value] : options.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::dup2(pipefd[1], 2);
    if (options.quietStdout) ::dup2(::open("/dev/null", O_WRONLY), 1);
    ::close(pipefd[0]);
    std::vector<char*> argv{const_cast<char*>(kCli.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(kCli.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  CliOutcome o;
  std::array<char, 65536> buf{};
  bool seen = false;
  for (;;) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, fifo < 0 ? -1 : 10) < 0 && errno != EINTR) break;
    if (p.revents) {
      const ssize_t n = ::read(pipefd[0], buf.data(), buf.size());
      if (n <= 0) break;
      o.err.append(buf.data(), static_cast<size_t>(n));
      if (options.onSeen && !seen && o.err.find(options.when) != std::string::npos) {
        seen = true;
        options.onSeen(pid);
      }
    }
    if (fifo >= 0) (void)!::read(fifo, buf.data(), buf.size());
  }
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (fifo >= 0) ::close(fifo);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// The emulated drive 1:0:0 (letter E) of a test, its configuration and state
// files in one folder: Configure writes a new generation, which the drive
// reads at its next command, and Run starts vrlb-cli with that drive (its
// standard output left out).
struct TestVdrive {
  std::filesystem::path dir;
  int generation = 0;

  void Configure(const std::string& medium) {
    std::ofstream(dir / "vdrive.conf", std::ios::binary)
        << "generation = " << ++generation << "\nstate = " << (dir / "state").string()
        << "\nscale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = " << medium << "\nclose_ms = 50\nleadout_ms = 200\n";
  }
  CliOutcome Run(const std::vector<std::string>& args) const {
    CliOptions options;
    options.env = {{"VDRIVE_CONFIG", (dir / "vdrive.conf").string()}, {"VRLB_ASPI_LIBRARY", VDRIVE_LIBRARY}};
    options.quietStdout = true;
    return RunCliProcess(args, options);
  }
};

}  // namespace vrlb::test
