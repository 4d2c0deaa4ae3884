// Two burners writing at the same time, as two callers on two threads meet
// them: each write is its own (its bytes, BytesWritten, CurrentFile, its
// outcome), and aborting one leaves the other untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>

#include "catalogue/zrConst.h"
#include "pipeline_fixture.h"

namespace vrlb {
namespace {

// One burner and everything its caller sees of its write.
struct Writer {
  explicit Writer(const test::TempDir& tmp, const std::string& name)
      : folder(tmp / name), pipe(tmp / (name + ".pipe")) {}
  const std::string folder;  // its source files, and nobody else's
  const std::string pipe;    // where its image goes
  TVRLBurner burner;
  std::string sync;  // its image as the synchronous form writes it
  std::atomic<int> calls{0};
  std::string error;
  int in = -1;  // reading end of the pipe
  std::string received;
  int64_t capacity = 0;  // bytes the pipe holds that were written and not yet read
};

enum class Second { Completes, AbortedMidway };

class TwoBurnersTest : public ::testing::TestWithParam<Second> {
 protected:
  // Builds the writer's compilation (the tree is shared by every burner of
  // the process, so building it is done one caller at a time), keeps the
  // synchronous image and starts the asynchronous write into the pipe.
  void Start(Writer& w, char fill) {
    std::lock_guard<std::mutex> lock(treeMutex);
    TVRLBurner& b = w.burner;
    b.ClearAll(65535, 8191);
    std::string big(3 << 20, fill);
    for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>(i / 4093);
    test::InsertRealFile(b, b.RootDir, w.folder + "/big.bin", big);
    test::InsertRealFile(b, b.RootDir, w.folder + "/last.txt", std::string(9000, fill));
    b.SetBufferSize(2097152);
    b.SetWritePostGap(false);
    ASSERT_TRUE(b.PrepareISO());
    const std::string syncPath = w.folder + ".iso";
    ASSERT_EQ(b.SaveToISOFile(syncPath, true), 1);
    w.sync = test::ReadFile(syncPath);
    ASSERT_TRUE(b.PrepareISO());  // the synchronous form consumed the plan
    ASSERT_EQ(::mkfifo(w.pipe.c_str(), 0600), 0);
    b.OnWriteDone = [&w](TObject* sender, const std::string& e) {
      EXPECT_EQ(sender, &w.burner);
      w.error = e;
      w.calls.fetch_add(1);
    };
    EXPECT_EQ(b.SaveToISOFile(w.pipe, false), -1);
  }

  // Reads up to `bytes` more of the writer's image; false at its end.
  bool Read(Writer& w, size_t bytes) {
    std::vector<char> buffer(bytes);
    const ssize_t n = ::read(w.in, buffer.data(), buffer.size());
    EXPECT_GE(n, 0);
    if (n <= 0) return false;
    w.received.append(buffer.data(), static_cast<size_t>(n));
    return true;
  }

  // What the caller sees of the write while it runs: the bytes that reached
  // its own pipe (at most what was read and what the pipe holds; counted
  // once the write into the pipe has returned, so the reader may be a write
  // ahead), and a file of its own compilation.
  static void ExpectOwnProgress(Writer& w) {
    const int64_t written = w.burner.BytesWritten();
    const auto received = static_cast<int64_t>(w.received.size());
    EXPECT_LE(written, received + w.capacity);
    EXPECT_GE(written, received - std::max<int64_t>(w.capacity, kCacheBlockBytes));
    const std::string current = w.burner.CurrentFile();
    if (!current.empty()) {
      EXPECT_EQ(current.rfind(w.folder + "/", 0), 0u) << current;
    }
  }

  test::TempDir tmp;
  std::mutex treeMutex;
};

// Both writes are started from threads of their own and run side by side;
// the test reads the first image four times as fast as the second. Each
// image is byte for byte its own synchronous image; aborting the second
// midway ends it alone.
TEST_P(TwoBurnersTest, EachWriteIsItsOwn) {
  std::array<std::unique_ptr<Writer>, 2> w = {std::make_unique<Writer>(tmp, "first"),
                                              std::make_unique<Writer>(tmp, "second")};
  std::thread starters[2] = {std::thread([&] { Start(*w[0], 'a'); }), std::thread([&] { Start(*w[1], 'b'); })};
  for (std::thread& t : starters) t.join();
  for (auto& x : w) {
    x->in = ::open(x->pipe.c_str(), O_RDONLY);
    ASSERT_GE(x->in, 0);
    x->capacity = ::fcntl(x->in, F_GETPIPE_SZ);
  }

  bool open[2] = {true, true};
  bool aborted = false;
  while (open[0] || open[1]) {
    for (int i = 0; i < 4 && open[0]; ++i) open[0] = Read(*w[0], 16384);
    if (open[1]) open[1] = Read(*w[1], 16384);
    for (auto& x : w) ExpectOwnProgress(*x);
    if (GetParam() == Second::AbortedMidway && !aborted && w[1]->received.size() >= (1u << 20)) {
      w[1]->burner.Abort();
      aborted = true;
    }
  }
  for (auto& x : w) {
    ::close(x->in);
    ASSERT_TRUE(x->burner.WaitForWrite());
    EXPECT_EQ(x->calls.load(), 1);
    EXPECT_EQ(x->burner.BytesWritten(), static_cast<int64_t>(x->received.size()));
    EXPECT_EQ(x->burner.CurrentFile(), "");
  }

  EXPECT_EQ(w[0]->error, "");
  EXPECT_TRUE(w[0]->received == w[0]->sync) << "the first image is not its synchronous image";
  if (GetParam() == Second::Completes) {
    EXPECT_EQ(w[1]->error, "");
    EXPECT_TRUE(w[1]->received == w[1]->sync) << "the second image is not its synchronous image";
  } else {
    EXPECT_EQ(w[1]->error, LoadResString(ERR_ABORTED));
    EXPECT_LT(w[1]->received.size(), w[1]->sync.size());
    EXPECT_TRUE(w[1]->sync.compare(0, w[1]->received.size(), w[1]->received) == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(SecondWrite, TwoBurnersTest, ::testing::Values(Second::Completes, Second::AbortedMidway),
                         [](const auto& tp) { return tp.param == Second::Completes ? "Completes" : "AbortedMidway"; });

}  // namespace
}  // namespace vrlb
