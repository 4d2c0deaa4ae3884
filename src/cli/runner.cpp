#include "runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

std::atomic<bool> g_interrupted{false};
// For a write on the main thread: the handler removes the partial image
// itself, since nothing else will run again.
std::atomic<const char*> g_syncOutput{nullptr};
// Wakes a waiting write at once on Ctrl-C or at the end of the write,
// instead of at its next progress tick.
int g_wake[2] = {-1, -1};

void Wake() {
  if (g_wake[1] >= 0) (void)!::write(g_wake[1], "", 1);
}

void RemoveIfFile(const char* Path) {
  struct stat st {};
  if (::lstat(Path, &st) == 0 && S_ISREG(st.st_mode)) ::unlink(Path);
}

void OnSignal(int) {
  if (const char* path = g_syncOutput.load()) {
    RemoveIfFile(path);
    ::_exit(130);
  }
  g_interrupted = true;
  Wake();
}

// Sleeps up to Ms, less when woken; drains the wake-ups.
void Doze(int Ms) {
  if (g_wake[0] < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(Ms));
    return;
  }
  pollfd p{g_wake[0], POLLIN, 0};
  if (::poll(&p, 1, Ms) > 0) {
    char drain[64];
    while (::read(g_wake[0], drain, sizeof drain) > 0) {
    }
  }
}

}  // namespace

std::string Counted(uint64_t N, const std::string& Noun, const std::string& Many) {
  return std::to_string(N) + " " + (N == 1 ? Noun : Many.empty() ? Noun + "s" : Many);
}

std::string NoSuchSession(uint32_t Sessions, const std::string& Chosen) {
  return "the disc has " + Counted(Sessions, "session") + "; there is no session " + Chosen;
}

int Fail(const std::string& Message, int Code) {
  std::cerr << "vrlb-cli: " << Message << "\n";
  return Code;
}

void InstallSignalHandlers() {
  if (g_wake[0] < 0 && ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

bool Interrupted() { return g_interrupted.load(); }

void RemovePartialImage(const std::string& Path) { RemoveIfFile(Path.c_str()); }

TSyncWriteGuard::TSyncWriteGuard(const std::string& Path) { g_syncOutput = Path.c_str(); }

TSyncWriteGuard::~TSyncWriteGuard() { g_syncOutput = nullptr; }

TWriteRun::TWriteRun(TVRLBurner& Burner) : FBurner(Burner), FResult(FDone.get_future()) {
  FBurner.OnWriteDone = [this](TObject*, const std::string& error) {
    FDone.set_value(error);
    Wake();
  };
}

std::string TWriteRun::Wait(int TickMs, const std::function<void()>& Tick, const char* AbortNotice) {
  while (FResult.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (Interrupted() && !FAborted) {
      FBurner.Abort();
      FAborted = true;
      if (AbortNotice) std::fprintf(stderr, "%s", AbortNotice);
    }
    if (Tick) Tick();
    Doze(TickMs);
  }
  std::string error = FResult.get();
  // OnWriteDone runs on the writer thread, which still releases its files and
  // the burner's state after the handler returns: wait for that before the
  // burner goes out of scope.
  FBurner.WaitForWrite();
  return error;
}

std::string TWriteRun::EndedEarly() {
  FBurner.WaitForWrite();
  return FResult.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? FResult.get() : std::string();
}

std::string JsonText(const std::string& Text) {
  std::string out = "\"";
  for (unsigned char c : Text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vrlb
