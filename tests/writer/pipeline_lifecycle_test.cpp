// The lifetime of an asynchronous write as its callers meet it: a burner
// destroyed while it writes or while its handler reports the end, a
// completion whose transport rebind throws, WaitForWrite while the start
// still waits for the cache, and threads the system refuses to create.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <system_error>

#include "catalogue/zrConst.h"
#include "pipeline_fixture.h"
#include "transport/fake_sg.h"
#include "writer/thwrite.h"
#include "writer/write_session.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Waits for `done` in real time; false when the limit passed first (only a
// broken build gets there: the limit keeps it from hanging the run).
template <typename Pred>
bool Eventually(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

struct Outcome {
  std::atomic<int> calls{0};
  std::string error;
  bool onCaller = false;
};

class WriteLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { b = std::make_unique<TVRLBurner>(); }
  void TearDown() override {
    if (b) {
      EXPECT_TRUE(b->WaitForWrite(20000000));
    }
    for (std::thread& t : helpers) t.join();
  }

  TFEntry* Add(const std::string& rel, const std::string& content) {
    return test::InsertRealFile(*b, b->RootDir, tmp / rel, content);
  }

  // Records the outcome; `also` runs inside the handler after that.
  void OnDone(std::function<void()> also = {}) {
    const auto caller = std::this_thread::get_id();
    b->OnWriteDone = [this, caller, also](TObject*, const std::string& error) {
      outcome.error = error;
      outcome.onCaller = std::this_thread::get_id() == caller;
      outcome.calls.fetch_add(1);
      if (also) also();
    };
  }

  // A compilation whose last file is a pipe: the write is held in the middle
  // (the writer has taken everything before it) until the pipe is opened.
  // Returns the pipe's path.
  std::string HeldCompilation(bool bigFirst) {
    if (bigFirst) Add("big.bin", std::string(static_cast<size_t>(40 * int64_t{kCacheBlockBytes}), 'B'));
    TFEntry* held = Add("held.bin", heldContent);
    b->SetBufferSize(2097152);
    EXPECT_TRUE(b->PrepareISO());
    const std::string fifo = tmp / "held.pipe";
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    held->SourcePath = fifo;
    return fifo;
  }

  // Feeds the pipe once its reader is there, after `first` holds.
  void FeedPipeWhen(const std::string& fifo, std::function<bool()> first) {
    helpers.emplace_back([this, fifo, first] {
      Eventually(first);
      int w = -1;
      Eventually([&] { return (w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; });
      if (w < 0) return;
      ::fcntl(w, F_SETFL, 0);
      (void)!::write(w, heldContent.data(), heldContent.size());
      ::close(w);
    });
  }

  test::TempDir tmp;
  std::unique_ptr<TVRLBurner> b;
  Outcome outcome;
  std::vector<std::thread> helpers;
  const std::string heldContent = std::string(5000, 'h');
};

// Destroyed while the writer runs and the cache sits inside a source: the
// destructor aborts the write and returns only once the writer has let go,
// with OnWriteDone reported and the image file closed.
TEST_F(WriteLifecycleTest, DestroyedMidWriteAbortsAndWaitsForTheWriter) {
  const std::string fifo = HeldCompilation(true);
  const int64_t prefix = b->MetaStream->Size() + 40 * int64_t{kCacheBlockBytes};
  OnDone();
  const std::string image = tmp / "mid.iso";
  b->SaveToISOFile(image, false);
  ASSERT_TRUE(Eventually([&] { return b->BytesWritten() >= prefix; }));
  const std::shared_ptr<TWriteSession> session = b->Session();  // running: its cache waits in the pipe's open
  ASSERT_NE(session, nullptr);
  // The pipe opens once the writer has seen the abort, so the abort decides the outcome.
  FeedPipeWhen(fifo, [session] { return session->Queue().ErrorText() == LoadResString(ERR_ABORTED); });

  b.reset();
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, LoadResString(ERR_ABORTED));
  EXPECT_FALSE(outcome.onCaller);
  EXPECT_TRUE(session->Wait(0));
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_EQ(CacheThread.load(), nullptr);
  EXPECT_FALSE(test::IsOpenInThisProcess(image));
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(image)), prefix);
}

// Who is at the other end of the named pipe the image goes to.
enum class StalledImage { ReaderNeverReads, NobodyOpens };

class StalledImageTest : public WriteLifecycleTest, public ::testing::WithParamInterface<StalledImage> {};

// The image goes to a named pipe that takes nothing: its reader opened it and
// never reads (the writer filled the pipe and waits to write more), or nobody
// ever opens it (the writer waits for a reader). Destroying the burner aborts
// the write and returns. A watchdog reads the pipe if the destructor has not
// returned after a long time, so that a writer that cannot be interrupted
// fails the test instead of hanging it.
TEST_P(StalledImageTest, DestroyingTheBurnerReturns) {
  Add("big.bin", std::string(3 << 20, 'B'));
  ASSERT_TRUE(b->PrepareISO());
  const std::string fifo = tmp / "image.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = -1;
  if (GetParam() == StalledImage::ReaderNeverReads) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  OnDone();
  b->SaveToISOFile(fifo, false);
  if (reader >= 0) {
    // The pipe is full: the writer waits inside its write.
    const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
    ASSERT_TRUE(Eventually([&] {
      int queued = 0;
      return ::ioctl(reader, FIONREAD, &queued) == 0 && queued >= capacity;
    }));
  } else {
    ASSERT_TRUE(Eventually([] { return WriteInProgress.load(); }));
  }

  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    b.reset();
    destroyed.store(true);
  });
  const bool returned = Eventually([&] { return destroyed.load(); }, std::chrono::seconds(10));
  EXPECT_TRUE(returned) << "the destructor waits for a writer that the abort does not reach";
  if (!returned) {
    if (reader < 0) reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    std::vector<char> sink(1 << 16);
    while (!destroyed.load()) {
      if (::read(reader, sink.data(), sink.size()) <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  destroyer.join();
  if (reader >= 0) ::close(reader);
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, LoadResString(ERR_ABORTED));
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_FALSE(test::IsOpenInThisProcess(fifo));
}

INSTANTIATE_TEST_SUITE_P(Ends, StalledImageTest,
                         ::testing::Values(StalledImage::ReaderNeverReads, StalledImage::NobodyOpens),
                         [](const auto& tp) {
                           return tp.param == StalledImage::ReaderNeverReads ? "ReaderNeverReads" : "NobodyOpens";
                         });

enum class DestroyedBy { MainWhileHandlerRuns, MainRightAfterHandler, HandlerItself };

class DestroyedAtTheEndTest : public WriteLifecycleTest, public ::testing::WithParamInterface<DestroyedBy> {};

// The end of the write races the destruction: the main thread destroys the
// burner while the handler still runs (the handler returns once the
// destructor has returned or has aborted the write and waits), the moment
// the handler has signalled, or the handler destroys it on the writer thread.
// Nothing of the burner is touched after it is gone (AddressSanitizer sees
// any such touch), and the write is over once the destructor has returned.
TEST_P(DestroyedAtTheEndTest, WriteIsOverOnceTheDestructorReturns) {
  Add("a.bin", std::string(70000, 'a'));
  ASSERT_TRUE(b->PrepareISO());
  std::atomic<bool> signalled{false}, destroyed{false};
  // The handler that destroys the burner hands its write over first: the
  // burner is gone once the handler has run.
  std::promise<std::shared_ptr<TWriteSession>> handedOver;
  const DestroyedBy by = GetParam();
  OnDone([&, by] {
    if (by == DestroyedBy::HandlerItself) {
      std::shared_ptr<TWriteSession> own = b->Session();
      b.reset();
      handedOver.set_value(std::move(own));
      return;
    }
    signalled.store(true);
    if (by == DestroyedBy::MainWhileHandlerRuns) Eventually([&] { return destroyed.load() || AbortRequested.load(); });
  });
  b->SaveToISOFile(tmp / "end.iso", false);
  if (by == DestroyedBy::HandlerItself) {
    std::future<std::shared_ptr<TWriteSession>> session = handedOver.get_future();
    ASSERT_EQ(session.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    const std::shared_ptr<TWriteSession> own = session.get();
    ASSERT_NE(own, nullptr);
    ASSERT_TRUE(own->Wait(20000000));
    EXPECT_EQ(b, nullptr);
  } else {
    const std::shared_ptr<TWriteSession> session = b->Session();
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(Eventually([&] { return signalled.load(); }));
    b.reset();
    destroyed.store(true);
    EXPECT_TRUE(session->Wait(0));
  }
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, "");
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_EQ(CacheThread.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Moments, DestroyedAtTheEndTest,
                         ::testing::Values(DestroyedBy::MainWhileHandlerRuns, DestroyedBy::MainRightAfterHandler,
                                           DestroyedBy::HandlerItself),
                         [](const auto& tp) {
                           switch (tp.param) {
                             case DestroyedBy::MainWhileHandlerRuns: return "MainWhileHandlerRuns";
                             case DestroyedBy::MainRightAfterHandler: return "MainRightAfterHandler";
                             default: return "HandlerItself";
                           }
                         });

// A kernel whose sysfs cannot be listed once armed: binding the internal
// layer again at the end of a write throws.
class SysfsFailsOnRebind final : public TSgSystem {
 public:
  explicit SysfsFailsOnRebind(TSgSystem& inner) : FInner(inner) {}
  std::atomic<bool> armed{false};
  std::atomic<int> refused{0};
  int Open(const std::string& path, int flags) override { return FInner.Open(path, flags); }
  int Close(int fd) override { return FInner.Close(fd); }
  int Ioctl(int fd, unsigned long request, void* arg) override { return FInner.Ioctl(fd, request, arg); }
  std::vector<std::string> ListDir(const std::string& path) override {
    if (armed.load()) {
      refused.fetch_add(1);
      throw std::system_error(EIO, std::generic_category(), path);
    }
    return FInner.ListDir(path);
  }
  bool ReadLink(const std::string& path, std::string& target) override { return FInner.ReadLink(path, target); }

 private:
  TSgSystem& FInner;
};

// The write runs over the internal layer, which the writer binds again at the
// end; that rebind throws. The write still ends: OnWriteDone with the
// failure's text, WriteInProgress cleared, the cache released.
TEST_F(WriteLifecycleTest, CompletionEndsTheWriteWhenTheRebindThrows) {
  test::FakeKernel kernel;
  kernel.drives[0] = {};
  SysfsFailsOnRebind sysfs(kernel);
  SetSgSystem(&sysfs);
  const bool tryInternal = TryInternalASPIFirst;
  test::ResetTransport();
  ASSERT_TRUE(_InitializeASPI(true));
  ASSERT_EQ(ASPILayerName, kInternalLayerName);

  Add("a.bin", std::string(9000, 'a'));
  ASSERT_TRUE(b->PrepareISO());
  const std::string text = std::system_error(EIO, std::generic_category(), "/sys/class/block").what();
  sysfs.armed.store(true);
  OnDone();
  b->SaveToISOFile(tmp / "rebind.iso", false);
  ASSERT_TRUE(b->WaitForWrite(20000000));
  EXPECT_EQ(sysfs.refused.load(), 1);
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, text);
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_EQ(CacheThread.load(), nullptr);
  EXPECT_EQ(b->BufferProgress(), 0);

  test::ResetTransport();
  SetSgSystem(&kernel);
  TryInternalASPIFirst = tryInternal;
}

// A handler that throws on the writer thread still leaves the write ended.
TEST_F(WriteLifecycleTest, HandlerThatThrowsStillEndsTheWrite) {
  Add("a.bin", std::string(9000, 'a'));
  ASSERT_TRUE(b->PrepareISO());
  OnDone([] { throw std::runtime_error("handler failed"); });
  b->SaveToISOFile(tmp / "throw.iso", false);
  ASSERT_TRUE(b->WaitForWrite(20000000));
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_EQ(b->CurrentFile(), "");
}

// SaveToISOFile runs on another thread and waits for a cache that is held in
// a pipe: the write counts already, so WaitForWrite waits until OnWriteDone
// has returned instead of returning at once.
TEST_F(WriteLifecycleTest, WaitForWriteCountsTheWriteWhileItsCacheFills) {
  const std::string fifo = HeldCompilation(false);
  OnDone();
  std::thread caller([this] { b->SaveToISOFile(tmp / "held.iso", false); });
  ASSERT_TRUE(Eventually([this] { return b->Session() != nullptr; }));
  EXPECT_FALSE(b->WaitForWrite(0));
  EXPECT_FALSE(WriteInProgress.load());  // no writer yet: the start is still waiting
  FeedPipeWhen(fifo, [] { return true; });
  EXPECT_TRUE(b->WaitForWrite(20000000));
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, "");
  caller.join();
}

struct RefusedThread {
  const char* name;
  bool writer;  // else the cache
  bool Refuses(TThread& t) const {
    return writer ? dynamic_cast<TThWrite*>(&t) != nullptr : dynamic_cast<TCacheThread*>(&t) != nullptr;
  }
};

void PrintTo(const RefusedThread& c, std::ostream* os) { *os << c.name; }

class RefusedThreadTest : public WriteLifecycleTest, public ::testing::WithParamInterface<RefusedThread> {
 protected:
  void TearDown() override {
    StartWriteThread = previous;
    WriteLifecycleTest::TearDown();
  }
  TStartThread previous = StartWriteThread;
};

// The system refuses the cache or the writer thread: the start fails with the
// system's text on the caller, and the write is over (WaitForWrite returns,
// nothing stays running or allocated, no image file is made).
TEST_P(RefusedThreadTest, StartFailsAndTheWriteIsOver) {
  static RefusedThread current;
  current = GetParam();
  StartWriteThread = [](TThread& t) {
    if (current.Refuses(t)) throw std::system_error(EAGAIN, std::generic_category(), "thread");
    t.Resume();
  };
  Add("a.bin", std::string(9000, 'a'));
  ASSERT_TRUE(b->PrepareISO());
  OnDone();
  const std::string image = tmp / "refused.iso";
  EXPECT_EQ(b->SaveToISOFile(image, false), -1);
  ASSERT_TRUE(b->WaitForWrite(20000000));
  EXPECT_EQ(outcome.calls.load(), 1);
  EXPECT_EQ(outcome.error, std::system_error(EAGAIN, std::generic_category(), "thread").what());
  EXPECT_TRUE(outcome.onCaller);
  EXPECT_FALSE(WriteInProgress.load());
  EXPECT_EQ(CacheThread.load(), nullptr);
  EXPECT_FALSE(fs::exists(image));
}

INSTANTIATE_TEST_SUITE_P(Threads, RefusedThreadTest,
                         ::testing::Values(RefusedThread{"Cache", false}, RefusedThread{"Writer", true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace vrlb
