// The framework layer the rest stands on: events, threads, components, streams.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/Component.h"
#include "platform/Error.h"
#include "platform/Streams.h"
#include "platform/Sync.h"
#include "platform/Thread.h"

namespace vrlb {
namespace {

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
  const int fd = event::FromHandle(event::ToHandle(e.Handle()));
  std::thread t([fd] {
    const uint64_t one = 1;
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
  EXPECT_LT(GetTickCount64() - t0, 2000u);
  SetTimeScale(1.0);
  EXPECT_EQ(ScaledMs(1234), 1234u);
}

class CountingThread : public TThread {
 public:
  explicit CountingThread(std::atomic<int>& n, std::atomic<bool>& deleted) : n_(n), deleted_(deleted) {}
  ~CountingThread() override { deleted_ = true; }

 protected:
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

  n = 0;
  deleted = false;
  auto* self = new CountingThread(n, deleted);
  self->FreeOnTerminate = true;
  self->Resume();
  for (int i = 0; i < 2000 && !deleted; ++i) usleep(1000);
  EXPECT_TRUE(deleted);
}

class Probe : public TComponent {
 public:
  Probe(TComponent* owner, std::vector<std::string>& log) : TComponent(owner), log_(log) {}
  ~Probe() override { log_.push_back("destroy " + Name); }
  void Notification(TComponent* c, TOperation op) override {
    TComponent::Notification(c, op);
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
  m.SetPosition(2);
  char buf[4] = {};
  m.ReadBuffer(buf, 3);
  EXPECT_EQ(std::string(buf), "cde");
  EXPECT_THROW(m.ReadBuffer(buf, 2), EFileError);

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
