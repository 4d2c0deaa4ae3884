// The framework layer the rest stands on: events, threads, components, streams.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <vector>

#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Error.h"
#include "platform/Streams.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace vrlb {
namespace {

// Two sets are undone by a single reset: the signal is a state, not a count that waits use up.
TEST(Event, ManualResetStaysSignalledUntilReset) {
  TEvent e;
  EXPECT_FALSE(e.IsSet());
  EXPECT_EQ(e.WaitFor(50), event::TWaitResult::wrTimeout);
  e.SetEvent();
  e.SetEvent();
  EXPECT_EQ(e.WaitFor(0), event::TWaitResult::wrSignaled);
  EXPECT_EQ(e.WaitFor(0), event::TWaitResult::wrSignaled) << "a wait must not consume the signal";
  e.ResetEvent();
  EXPECT_FALSE(e.IsSet());
}

TEST(Event, ForeignWriterSignalsThroughTheDescriptor) {
  // Any driver library signals by writing an 8-byte 1 to the descriptor.
  TEvent e;
  // The descriptor goes through the handle type and back, so the thread writes to what a holder of
  // the handle would recover.
  const int fd = event::FromHandle(event::ToHandle(e.Handle()));
  std::thread t([fd] {
    const uint64_t one = 1;
    // A failed ASSERT leaves only this lambda; the test still goes on to its wait and to the join,
    // which std::thread needs before its destructor runs.
    ASSERT_EQ(::write(fd, &one, sizeof one), 8);
  });
  EXPECT_EQ(e.WaitFor(10000000), event::TWaitResult::wrSignaled);
  t.join();
}

TEST(Clock, ScaleShortensWaits) {
  TTimeScaleGuard g(0.001);
  EXPECT_EQ(ScaledMs(240000), 240u);
  const uint64_t t0 = GetTickCount64();
  Sleep(5000);  // 5 ms under the scale
  // The bound lies between the scaled 5 ms and the unscaled 5000 ms, so a busy machine passes and
  // an ignored scale fails.
  EXPECT_LT(GetTickCount64() - t0, 2000u);
  SetTimeScale(1.0);
  EXPECT_EQ(ScaledMs(1234), 1234u);
}

// Counts to 1000 in variables the test owns. Both must outlive the thread, because the destructor
// still writes to one of them.
class CountingThread : public TThread {
 public:
  explicit CountingThread(std::atomic<int>& n, std::atomic<bool>& deleted) : n_(n), deleted_(deleted) {}
  ~CountingThread() override { deleted_ = true; }

 protected:
  // Only this thread increments n_ while it runs, so the check and the increment cannot overshoot
  // and the count ends at exactly 1000.
  void Execute() override {
    while (!Terminated() && n_ < 1000) ++n_;
  }

 private:
  std::atomic<int>& n_;
  std::atomic<bool>& deleted_;
};

TEST(Thread, CreatedSuspendedRunsOnResumeAndFreesItself) {
  std::atomic<int> n{0};
  std::atomic<bool> deleted{false};
  {
    CountingThread t(n, deleted);
    Sleep(10);
    EXPECT_EQ(n, 0) << "a thread must not run before Resume";
    t.Resume();
    t.WaitFor();
    EXPECT_EQ(n, 1000);
  }
  EXPECT_TRUE(deleted);

  // Left at 1000, n would end the second thread's loop at once, and a deleted flag still true
  // would pass the last check unearned.
  n = 0;
  deleted = false;
  auto* self = new CountingThread(n, deleted);
  // Set before Resume, since the thread may finish and free itself at any moment after it. From
  // then on self must not be touched, so the loop below polls the flag, for about two seconds at
  // most.
  self->FreeOnTerminate = true;
  self->Resume();
  for (int i = 0; i < 2000 && !deleted; ++i) usleep(1000);
  EXPECT_TRUE(deleted);
}

// A thread that tells its kernel thread id and waits until it is ended.
class WaitingThread : public TThread {
 public:
  WaitingThread() : TThread(true) {}
  std::atomic<int> Tid{0};

 protected:
  void Execute() override {
    Tid = static_cast<int>(::syscall(SYS_gettid));
    while (!Terminated()) usleep(1000);
  }
};

// The nice values a thread takes when it is set to idle, normal,
// time-critical and normal again.
std::vector<int> NiceSteps() {
  WaitingThread t;
  t.Resume();
  for (int i = 0; i < 5000 && t.Tid == 0; ++i) usleep(1000);
  std::vector<int> seen;
  for (const TThreadPriority p : {TThreadPriority::tpIdle, TThreadPriority::tpNormal, TThreadPriority::tpTimeCritical,
                                  TThreadPriority::tpNormal}) {
    t.SetPriority(p);
    seen.push_back(::getpriority(PRIO_PROCESS, static_cast<id_t>(t.Tid.load())));
  }
  t.Terminate();
  t.WaitFor();
  return seen;
}

// A process that may not lower a nice value again (a user's, or root's in a
// container without CAP_SYS_NICE; here a child that gave root up) keeps
// every thread as it started: one raised to idle could never come back to
// feed a drive. One that may follows every priority, idle back to normal.
TEST(Thread, PrioritiesFollowOnlyWhereANiceValueCanBeLoweredAgain) {
  const int base = ::getpriority(PRIO_PROCESS, 0);
  for (const bool asUser : {true, false}) {
    SCOPED_TRACE(asUser ? "a user" : "root without CAP_SYS_NICE");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (asUser && ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      if (!asUser) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0) ::_exit(2);
        data[0].effective &= ~(1u << CAP_SYS_NICE);
        if (::syscall(SYS_capset, &header, data) != 0) ::_exit(2);
      }
      ::_exit(NiceSteps() == std::vector<int>(4, base) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a thread's nice value changed without the privilege";
  }
  const bool mayLower = base > -20 && ::setpriority(PRIO_PROCESS, 0, base - 1) == 0;
  if (mayLower) ::setpriority(PRIO_PROCESS, 0, base);
  if (!mayLower) GTEST_SKIP() << "this process may not lower a nice value";
  EXPECT_EQ(NiceSteps(), (std::vector<int>{19, 0, -15, 0}));
}

class Probe : public TComponent {
 public:
  Probe(TComponent* owner, std::vector<std::string>& log) : TComponent(owner), log_(log) {}
  ~Probe() override { log_.push_back("destroy " + Name); }
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
    // The component's own removal is left out, so the log holds only what it heard about others.
    if (op == TOperation::opRemove && c != this) log_.push_back(Name + " heard " + c->Name);
  }

 private:
  std::vector<std::string>& log_;
};

TEST(Component, OwnerFreesChildrenAndSiblingsHearRemovals) {
  std::vector<std::string> log;
  auto* owner = new Probe(nullptr, log);
  owner->Name = "owner";
  auto* a = new Probe(owner, log);
  a->Name = "a";
  auto* b = new Probe(owner, log);
  b->Name = "b";
  delete a;
  EXPECT_EQ(owner->Components().size(), 1u);
  EXPECT_NE(std::find(log.begin(), log.end(), "b heard a"), log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "owner heard a"), log.end());

  // A component outside the family asks to hear about b.
  std::vector<std::string> log2;
  // Without an owner, its only tie to b is the FreeNotification call. The separate log keeps its
  // lines apart from the family's.
  Probe watcher(nullptr, log2);
  watcher.Name = "watcher";
  watcher.FreeNotification(b);
  delete owner;
  EXPECT_NE(std::find(log.begin(), log.end(), "destroy b"), log.end());
  EXPECT_NE(std::find(log2.begin(), log2.end(), "watcher heard b"), log2.end());
}

TEST(Streams, MemoryStreamRoundTripAndFileErrorsNameTheFile) {
  TMemoryStream m;
  m.WriteBuffer("abcdef", 6);
  // Reading three bytes from offset 2 gives "cde" and leaves only "f", so the two-byte read that
  // follows must throw.
  m.SetPosition(2);
  char buf[4] = {};
  m.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf), "cde");
  EXPECT_THROW(m.ReadBuffer(buf, 2), EFileError);

  // The process id keeps test processes running at the same time out of each other's folder.
  const auto dir = std::filesystem::temp_directory_path() / ("vrlb-core-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "m.bin").string();
  m.SaveToFile(file);
  TMemoryStream back;
  back.LoadFromFile(file);
  EXPECT_EQ(back.Bytes(), m.Bytes());

  try {
    TFileStream f((dir / "missing" / "x").string(), fmOpenRead);
    FAIL() << "opening a missing file must throw";
  } catch (const EFileError& e) {
    EXPECT_NE(std::string(e.what()).find("missing/x"), std::string::npos);
    EXPECT_EQ(e.Operation(), "open");
  }
  std::filesystem::remove_all(dir);
}

// A stream sized to tens of megabytes at once (its memory advised to huge
// pages) keeps what it held, is zero beyond it to the last byte, and grows
// and shrinks as a small one does.
TEST(Streams, LargeMemoryStreamSizedAtOnceKeepsItsBytesAndZeroesTheRest) {
  for (const int64_t size : {int64_t{9} << 20, (int64_t{31} << 20) + 12345}) {
    TMemoryStream m;
    m.WriteBuffer("head", 4);
    m.SetSize(size);
    ASSERT_EQ(m.Size(), size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()), 4), "head");
    EXPECT_EQ(std::count(m.Bytes().begin() + 4, m.Bytes().end(), 0), size - 4);
    m.SetPosition(size - 3);
    m.WriteBuffer("end", 3);
    m.WriteBuffer("+", 1);  // grows by one
    ASSERT_EQ(m.Size(), size + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(m.Memory()) + size - 3, 4), "end+");
    m.SetSize(5);
    EXPECT_EQ(m.Size(), 5);
    EXPECT_EQ(m.Position(), 5);
  }
}

}  // namespace
}  // namespace vrlb
