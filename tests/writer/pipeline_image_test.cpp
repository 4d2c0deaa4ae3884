// The asynchronous image-file write: the same image as the synchronous form,
// padding, failures and their texts, abort, the buffer gauge and the wait for
// the end of a write.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>

#include "catalogue/zrConst.h"
#include "pipeline_fixture.h"
#include "writer/write_session.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;

// What OnWriteDone reported.
struct Outcome {
  int calls = 0;
  std::string error;
  std::string currentFile;
  bool onCaller = false;
};

class AsyncImageTest : public ::testing::Test {
 protected:
  void SetUp() override { b.ClearAll(65535, 8191); }
  void TearDown() override { EXPECT_TRUE(b.WaitForWrite()); }

  TFEntry* Add(TDEntry* dir, const std::string& rel, const std::string& content) {
    return test::InsertRealFile(b, dir, tmp / rel, content);
  }

  // Starts the asynchronous form; the handler records the outcome.
  void StartAsync(const std::string& image) {
    const auto caller = std::this_thread::get_id();
    b.OnWriteDone = [this, caller](TObject* sender, const std::string& error) {
      EXPECT_EQ(sender, &b);
      ++outcome.calls;
      outcome.error = error;
      outcome.currentFile = b.CurrentFile();
      outcome.onCaller = std::this_thread::get_id() == caller;
    };
    EXPECT_EQ(b.SaveToISOFile(image, false), -1);
  }
  void WriteAsync(const std::string& image) {
    StartAsync(image);
    ASSERT_TRUE(b.WaitForWrite());
    EXPECT_EQ(outcome.calls, 1);
    EXPECT_FALSE(WriteInProgress.load());
    EXPECT_EQ(b.BufferProgress(), 0);
  }
  std::string SyncImage() {
    const std::string path = tmp / "sync.iso";
    EXPECT_EQ(b.SaveToISOFile(path, true), 1);
    return test::ReadFile(path);
  }
  // Plans for a 2 MiB cache without padding; returns the synchronous image
  // and makes `pipe` a named pipe for the asynchronous one.
  std::string PlanForPipe(const std::string& pipe) {
    b.SetBufferSize(2097152);
    b.SetWritePostGap(false);
    EXPECT_TRUE(b.PrepareISO());
    const std::string sync = SyncImage();
    EXPECT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    return sync;
  }
  // A sparse file of `size` bytes with "marked" at the offsets given, added to the root.
  void AddSparse(const std::string& path, off_t size, std::initializer_list<off_t> marks) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    for (const off_t at : marks) ASSERT_EQ(::pwrite(fd, "marked", 6, at), 6);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    TSearchRec sr;
    ASSERT_TRUE(FindPath(path, sr));
    ASSERT_EQ(b.InsertFile(b.RootDir, sr, path, 0, false), 1);
  }

  test::TempDir tmp;
  TVRLBurner b;
  Outcome outcome;
};

class OneFileTest : public AsyncImageTest, public ::testing::WithParamInterface<bool> {};

// One 5000-byte file: the synchronous form writes m + 3 sectors with a zero
// tail; the asynchronous one the same bytes, padded with 0xFF to 300 sectors
// when WritePostGap is on.
TEST_P(OneFileTest, AsyncImageIsSyncImageWithOptionalFFPad) {
  const bool postGap = GetParam();
  Add(b.RootDir, "five.bin", std::string(5000, 'x'));
  Add(b.RootDir, "empty.txt", "");
  b.CreateDir(b.RootDir, "Dir", faDirectory);
  b.SetWritePostGap(postGap);
  ASSERT_TRUE(b.PrepareISO());
  const int64_t m = b.MetaStream->Size() / 2048;
  ASSERT_LT(m + 3, 300);
  const std::string sync = SyncImage();
  ASSERT_EQ(sync.size(), static_cast<size_t>((m + 3) * 2048));
  EXPECT_EQ(sync.substr(sync.size() - 1144), std::string(1144, '\0'));

  const std::string path = tmp / "async.iso";
  WriteAsync(path);
  EXPECT_EQ(outcome.error, "");
  EXPECT_FALSE(outcome.onCaller);
  const std::string async = test::ReadFile(path);
  const size_t size = postGap ? 614400 : sync.size();
  ASSERT_EQ(async.size(), size);
  EXPECT_TRUE(async.substr(0, sync.size()) == sync);
  EXPECT_EQ(async.substr(sync.size()), std::string(size - sync.size(), '\xFF'));
  EXPECT_EQ(b.BytesWritten(), static_cast<int64_t>(size));
  EXPECT_EQ(b.CurrentFile(), "");
}

INSTANTIATE_TEST_SUITE_P(WritePostGap, OneFileTest, ::testing::Bool());

// An entry without a source path holds the sectors the plan gave it, zero
// filled, in both forms: the later file stays where its record says.
TEST_F(AsyncImageTest, EntryWithoutSourceIsZeroFilledWherePlanned) {
  ASSERT_EQ(b.InsertFile(b.RootDir, test::MakeRec("nosource.bin", 3000), "", 0, false), 1);
  const TFEntry* later = Add(b.RootDir, "later.txt", "the later file");
  b.SetWritePostGap(false);
  ASSERT_TRUE(b.PrepareISO());
  const std::string sync = SyncImage();
  const std::string path = tmp / "async.iso";
  WriteAsync(path);
  EXPECT_EQ(outcome.error, "");
  const std::string async = test::ReadFile(path);
  EXPECT_TRUE(async == sync);
  ASSERT_EQ(async.size(), static_cast<size_t>(b.EndSector * 2048));
  const size_t files = static_cast<size_t>(b.FirstFileAddress);
  EXPECT_EQ(async.substr(files, 2 * 2048).find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(async.substr(files + static_cast<size_t>(later->Address) * 2048, 14), "the later file");
}

// A tree with a boot image, files larger than a cache block, files sharing
// blocks and empty entries: both forms give the same bytes, and independent
// readers find every file's content in the asynchronous image.
TEST_F(AsyncImageTest, AsyncMatchesSyncAndPeersReadIt) {
  std::mt19937 rng(11);
  auto random = [&rng](size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    return s;
  };
  const std::map<std::string, std::string> files = {
      {"big.bin", random(200001)},
      {"tiny.txt", "t"},
      {"empty.dat", ""},
      {"docs/notes.txt", "notes\n"},
      {"docs/sub/block.bin", random(63488)},
      {"docs/sub/sector.bin", random(2048)},
      {"docs/sub/odd.bin", random(70001)},
  };
  const fs::path src = tmp.Path() / "src";
  for (const auto& [rel, content] : files) test::WriteFile((src / rel).string(), content);
  const std::string boot = tmp / "boot.img";
  test::WriteFile(boot, random(1474560));
  ASSERT_GT(b.InsertDir(b.RootDir, src.string(), "*.*", faAnyFile, true, false, false), 0);
  b.Bootable = true;
  b.BootImage = boot;
  b.SetWritePostGap(false);
  b.SetIdVolume("PIPELINE");
  ASSERT_TRUE(b.PrepareISO());
  const std::string sync = SyncImage();
  const std::string image = tmp / "async.iso";
  WriteAsync(image);
  ASSERT_EQ(outcome.error, "");
  ASSERT_TRUE(test::ReadFile(image) == sync) << "asynchronous and synchronous images differ";

  struct Peer {
    const char* tool;
    std::string extract;  // given the output folder
  };
  const Peer peers[] = {
      {"bsdtar", "bsdtar -x -f '" + image + "' -C"},
      {"xorriso", "xorriso -abort_on FAILURE -joliet on -osirrox on -indev '" + image + "' -extract / "},
  };
  for (const Peer& peer : peers) {
    if (!test::HaveTool(peer.tool)) {
      ADD_FAILURE() << peer.tool << " is not installed (scripts/setup.sh installs it)";
      continue;
    }
    const fs::path out = tmp.Path() / (std::string("out-") + peer.tool);
    fs::create_directories(out);
    int status = -1;
    const std::string log = test::Run(peer.extract + " '" + out.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << peer.tool << ": " << log;
    for (const auto& [rel, content] : files)
      EXPECT_TRUE(test::ReadFile((out / rel).string()) == content) << peer.tool << " read " << rel << " wrong";
  }
  if (!test::HaveTool("isoinfo")) {
    ADD_FAILURE() << "isoinfo is not installed (scripts/setup.sh installs it)";
    return;
  }
  // The Joliet records carry the ";1" version, which isoinfo matches literally.
  for (const auto& [rel, content] : files)
    EXPECT_TRUE(test::Run("isoinfo -J -i '" + image + "' -x '/" + rel + ";1'") == content) << "isoinfo read " << rel;
}

struct TargetCase {
  const char* name;
  std::function<std::string(const test::TempDir&)> target;
  TResString text;
};

void PrintTo(const TargetCase& c, std::ostream* os) { *os << c.name; }

class UnwritableTargetTest : public AsyncImageTest, public ::testing::WithParamInterface<TargetCase> {};

// The failure reaches OnWriteDone from the writer thread, never as success.
TEST_P(UnwritableTargetTest, WriteEndsWithTheTargetsText) {
  const std::string target = GetParam().target(tmp);
  if (target == "/dev/full" && !fs::exists(target)) GTEST_SKIP() << "this system has no /dev/full";
  Add(b.RootDir, "data.bin", std::string(300000, 'd'));
  ASSERT_TRUE(b.PrepareISO());
  WriteAsync(target);
  EXPECT_EQ(outcome.error, Format(LoadResString(GetParam().text), {target}));
  EXPECT_FALSE(outcome.onCaller);
  EXPECT_EQ(b.BytesWritten(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, UnwritableTargetTest,
    ::testing::Values(
        TargetCase{"Directory", [](const test::TempDir& dir) { return dir.Path().string(); }, ERR_CREATEFILE},
        TargetCase{"MissingFolder", [](const test::TempDir& dir) { return dir / "no/such/dir/x.iso"; }, ERR_CREATEFILE},
        // Every write to /dev/full fails with "no space left on device".
        TargetCase{"FullDisk", [](const test::TempDir&) { return std::string("/dev/full"); }, ERR_WRITEFILE}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A source gone before the cache reaches it: OnWriteDone on the calling
// thread, with the file named in CurrentFile; no writer, no image file.
TEST_F(AsyncImageTest, CacheFailureBeforeStartIsReportedOnCaller) {
  const TFEntry* gone = Add(b.RootDir, "gone.bin", std::string(5000, 'g'));
  ASSERT_TRUE(b.PrepareISO());
  fs::remove(gone->SourcePath);
  const std::string image = tmp / "never.iso";
  WriteAsync(image);
  EXPECT_EQ(outcome.error, Format(LoadResString(ERR_FILEINUSE), {gone->SourcePath}));
  EXPECT_TRUE(outcome.onCaller);
  EXPECT_EQ(outcome.currentFile, gone->SourcePath);
  EXPECT_FALSE(fs::exists(image));
}

// A write consumes its plan. Writing without one (never planned, or planned
// once and already written) is refused on the caller in both forms, never an
// image of padding reported as success.
TEST_F(AsyncImageTest, WriteWithoutAPlanIsRefused) {
  const std::string image = tmp / "unplanned.iso";
  WriteAsync(image);
  EXPECT_EQ(outcome.error, LoadResString(ERR_NOTPLANNED));
  EXPECT_TRUE(outcome.onCaller);
  EXPECT_FALSE(fs::exists(image));

  Add(b.RootDir, "a.bin", std::string(5000, 'a'));
  ASSERT_TRUE(b.PrepareISO());
  outcome = {};
  WriteAsync(tmp / "first.iso");
  EXPECT_EQ(outcome.error, "");
  outcome = {};
  WriteAsync(image);
  EXPECT_EQ(outcome.error, LoadResString(ERR_NOTPLANNED));
  EXPECT_FALSE(fs::exists(image));
  EXPECT_THROW(b.SaveToISOFile(image, true), EVrlbError);
  EXPECT_FALSE(fs::exists(image));
}

// A source that shrank after planning stops the write with its name instead
// of an image whose later files sit at the wrong sectors. The first file is
// larger than the queue, so the writer is running when the cache fails.
TEST_F(AsyncImageTest, ShrunkSourceStopsTheRunningWrite) {
  Add(b.RootDir, "a.bin", std::string(40 * kCacheBlockBytes, 'a'));
  const TFEntry* shrunk = Add(b.RootDir, "b.bin", std::string(9000, 'b'));
  Add(b.RootDir, "c.bin", std::string(100, 'c'));
  b.SetBufferSize(2097152);
  ASSERT_TRUE(b.PrepareISO());
  test::WriteFile(shrunk->SourcePath, std::string(10, 'b'));
  WriteAsync(tmp / "short.iso");
  EXPECT_EQ(outcome.error, Format(LoadResString(ERR_FILESHRUNK), {shrunk->SourcePath}));
  EXPECT_EQ(outcome.currentFile, shrunk->SourcePath);
  EXPECT_FALSE(outcome.onCaller);
  EXPECT_LT(b.BytesWritten(), b.ImageSize * 2048);
}

// A sparse source of some megabytes (quick to make) whose data starts inside
// a block: its whole blocks go to the image by the kernel's file-to-file
// copy, head and tail through the cache's blocks. The image is the
// synchronous one, and BytesWritten ends at its size.
TEST_F(AsyncImageTest, LargeSourceCopiedFileToFileIsTheSyncImage) {
  Add(b.RootDir, "first.txt", std::string(3000, 'f'));
  AddSparse(tmp / "large.bin", (16 << 20) + 777, {0, 70000, 5 << 20, (16 << 20) + 700});
  Add(b.RootDir, "last.txt", "the last file");
  b.SetBufferSize(2097152);
  ASSERT_TRUE(b.PrepareISO());
  const std::string sync = SyncImage();
  const std::string path = tmp / "async.iso";
  WriteAsync(path);
  EXPECT_EQ(outcome.error, "");
  EXPECT_EQ(b.BytesWritten(), static_cast<int64_t>(sync.size()));
  EXPECT_TRUE(test::ReadFile(path) == sync);
}

// A large source that lost its end after planning stops the write with the
// file's name before any of its bytes: the image holds at most what came
// before it, and BytesWritten says how much. The first file is larger than
// the queue, so the writer is running when the cache finds it.
TEST_F(AsyncImageTest, LargeSourceShrunkAfterPlanningStopsTheWriteBeforeIt) {
  const int64_t first = 40 * int64_t{kCacheBlockBytes};
  Add(b.RootDir, "a.bin", std::string(static_cast<size_t>(first), 'a'));
  const TFEntry* shrunk = Add(b.RootDir, "shrunk.bin", std::string(40 * kCacheBlockBytes, 's'));
  Add(b.RootDir, "after.txt", "after");
  b.SetBufferSize(2097152);
  ASSERT_TRUE(b.PrepareISO());
  const int64_t before = b.FirstFileAddress + first;
  ASSERT_EQ(::truncate(shrunk->SourcePath.c_str(), 3 * kCacheBlockBytes + 10), 0);
  const std::string image = tmp / "short.iso";
  WriteAsync(image);
  EXPECT_EQ(outcome.error, Format(LoadResString(ERR_FILESHRUNK), {shrunk->SourcePath}));
  // The stop drops what was still queued of the file before it.
  EXPECT_LE(static_cast<int64_t>(fs::file_size(image)), before);
  EXPECT_EQ(b.BytesWritten(), static_cast<int64_t>(fs::file_size(image)));
}

// An image file that stops growing inside a large source (the file size
// limit here, a full disk alike) ends the write with the image's text, never
// a hang or success; what reached it is the beginning of the image, and
// BytesWritten is its size.
TEST_F(AsyncImageTest, ImageThatStopsGrowingInsideALargeSourceFails) {
  AddSparse(tmp / "large.bin", 24 << 20, {0, 3 << 20, (9 << 20) + 5});
  b.SetWritePostGap(false);
  ASSERT_TRUE(b.PrepareISO());
  const std::string sync = SyncImage();
  const rlim_t limit = (7 << 20) + 1234;  // inside the file, not on a sector
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  ASSERT_TRUE(old.rlim_max == RLIM_INFINITY || old.rlim_max > limit);
  const auto oldSignal = ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
  rlimit lowered = old;
  lowered.rlim_cur = limit;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
  const std::string image = tmp / "limited.iso";
  WriteAsync(image);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldSignal);
  EXPECT_EQ(outcome.error, Format(LoadResString(ERR_WRITEFILE), {image}));
  const std::string written = test::ReadFile(image);
  EXPECT_LE(written.size(), limit);
  EXPECT_GT(written.size(), size_t{3} << 20);
  EXPECT_TRUE(sync.compare(0, written.size(), written) == 0);
  EXPECT_EQ(b.BytesWritten(), static_cast<int64_t>(written.size()));  // every byte that got there
}

// What stops a write inside a large file.
enum class InsideLargeFile { Abort, SourceTruncated };

class InsideLargeFileTest : public AsyncImageTest, public ::testing::WithParamInterface<InsideLargeFile> {};

// The image goes to a pipe, which the kernel does not copy into: the writer
// copies the source's blocks itself. The test reads part of the large file
// from the pipe, then aborts or cuts the file short, and reads on to the
// end: the write stops inside that file with a prefix of the image and the
// reason, and BytesWritten counts what arrived, also of the copy that the
// file's end cut short.
TEST_P(InsideLargeFileTest, WriteStopsWithAPrefixAndCountsIt) {
  const std::string large = tmp / "large.bin";
  AddSparse(large, 32 << 20, {0, 9 << 20});
  const std::string pipe = tmp / "image.pipe";
  const std::string sync = PlanForPipe(pipe);
  StartAsync(pipe);
  const int in = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  const size_t stopAt = static_cast<size_t>(b.FirstFileAddress) + (4 << 20);
  std::string received;
  std::vector<char> buffer(1 << 16);
  int64_t lastSeen = 0;
  bool stopped = false;
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    ASSERT_GE(n, 0);
    if (n == 0) break;
    received.append(buffer.data(), static_cast<size_t>(n));
    const int64_t written = b.BytesWritten();
    EXPECT_GE(written, lastSeen);  // progress only grows
    lastSeen = written;
    if (!stopped && received.size() >= stopAt) {
      if (GetParam() == InsideLargeFile::Abort) b.Abort();
      else ASSERT_EQ(::truncate(large.c_str(), (6 << 20) + 100), 0);
      stopped = true;
    }
  }
  ::close(in);
  ASSERT_TRUE(b.WaitForWrite());
  EXPECT_EQ(outcome.error, GetParam() == InsideLargeFile::Abort ? LoadResString(ERR_ABORTED)
                                                                : Format(LoadResString(ERR_FILESHRUNK), {large}));
  EXPECT_LT(received.size(), sync.size() - (8 << 20));
  EXPECT_TRUE(sync.compare(0, received.size(), received) == 0);
  EXPECT_EQ(b.BytesWritten(), static_cast<int64_t>(received.size()));
}

INSTANTIATE_TEST_SUITE_P(Stops, InsideLargeFileTest,
                         ::testing::Values(InsideLargeFile::Abort, InsideLargeFile::SourceTruncated),
                         [](const auto& tp) {
                           return tp.param == InsideLargeFile::Abort ? "Abort" : "SourceTruncated";
                         });

// An editing call made while a write runs.
struct EditCase {
  const char* name;
  std::function<void(TVRLBurner&, const std::string& tmp)> edit;
};

void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

class EditDuringWriteTest : public AsyncImageTest, public ::testing::WithParamInterface<EditCase> {};

// The write took its own copy of the plan: an edit of the tree (even one
// that frees the entries the write is about to copy, or a new plan) while it
// runs leaves the image as planned. The image goes to a pipe that the test
// reads: the edit comes once the writer has filled the pipe and the cache
// waits for room, with the later files still to be read. What arrives is
// byte for byte the synchronous image of the plan, which isoinfo reads.
TEST_P(EditDuringWriteTest, ImageIsThePlanTheWriteStartedWith) {
  Add(b.RootDir, "first.bin", std::string(3 << 20, 'f'));
  TDEntry* dir = b.CreateDir(b.RootDir, "folder", faDirectory);
  ASSERT_NE(dir, nullptr);
  Add(dir, "folder/inner.txt", std::string(70000, 'i'));
  Add(b.RootDir, "later.txt", "the later file");
  const std::string pipe = tmp / "image.pipe";
  const std::string sync = PlanForPipe(pipe);
  StartAsync(pipe);
  const int in = ::open(pipe.c_str(), O_RDONLY);
  ASSERT_GE(in, 0);
  std::string received;
  std::vector<char> buffer(1 << 16);
  while (received.size() < (1 << 16)) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    ASSERT_GT(n, 0);
    received.append(buffer.data(), static_cast<size_t>(n));
  }
  ASSERT_TRUE(WriteInProgress.load());
  test::WriteFile(tmp / "new.txt", "added while the write runs");
  fs::create_directories(tmp / "newdir");
  test::WriteFile(tmp / "newdir/x.txt", "x");
  GetParam().edit(b, tmp.Path().string());
  ASSERT_TRUE(WriteInProgress.load());  // the edit came while the write ran
  for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
    received.append(buffer.data(), static_cast<size_t>(n));
  ::close(in);
  ASSERT_TRUE(b.WaitForWrite());
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(received == sync);
  if (test::HaveTool("isoinfo")) {
    const std::string image = tmp / "received.iso";
    test::WriteFile(image, received);
    EXPECT_EQ(test::Run("isoinfo -i '" + image + "' -x '/LATER.TXT;1'"), "the later file");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, EditDuringWriteTest,
    ::testing::Values(
        EditCase{"ClearAll", [](TVRLBurner& b, const std::string&) { EXPECT_TRUE(b.ClearAll(65535, 8191)); }},
        EditCase{"InsertFile",
                 [](TVRLBurner& b, const std::string& tmp) { EXPECT_EQ(b.InsertFile("\\", tmp + "/new.txt", false), 1); }},
        EditCase{"InsertDir",
                 [](TVRLBurner& b, const std::string& tmp) {
                   EXPECT_GT(b.InsertDir("\\", tmp + "/newdir/", "*.*", faAnyFile, true, false, false), 0);
                 }},
        EditCase{"RemoveFile",
                 [](TVRLBurner& b, const std::string&) { EXPECT_TRUE(b.RemoveFile("\\", "later.txt")); }},
        EditCase{"RemoveDir", [](TVRLBurner& b, const std::string&) { EXPECT_TRUE(b.RemoveDir("\\folder")); }},
        EditCase{"RemoveEmptyDirs", [](TVRLBurner& b, const std::string&) { b.RemoveEmptyDirs(); }},
        EditCase{"MakeDir", [](TVRLBurner& b, const std::string&) { EXPECT_NE(b.MakeDir("\\a\\b\\c"), nullptr); }},
        EditCase{"CreateDir", [](TVRLBurner& b, const std::string&) { EXPECT_NE(b.CreateDir("\\made"), nullptr); }},
        EditCase{"MoveFile",
                 [](TVRLBurner& b, const std::string&) { EXPECT_TRUE(b.MoveFile("\\folder", "\\", "later.txt")); }},
        EditCase{"RenameFile",
                 [](TVRLBurner& b, const std::string&) { b.RenameFile("\\", "later.txt", "renamed.txt", "RENAMED.TXT"); }},
        EditCase{"PrepareAgain",
                 [](TVRLBurner& b, const std::string&) {
                   EXPECT_TRUE(b.RemoveFile("\\", "first.bin"));
                   EXPECT_TRUE(b.PrepareISO());
                 }}),
    [](const auto& tp) { return std::string(tp.param.name); });

// A pipe as a source holds the cache inside that file while the writer runs
// (a first file fills the queue, so the writer starts): an abort then ends
// the write with the image closed after a prefix.
TEST_F(AsyncImageTest, AbortAfterStartLeavesClosedPrefix) {
  const int64_t big = 40 * int64_t{kCacheBlockBytes};  // whole blocks: all of it reaches the writer
  Add(b.RootDir, "big.bin", std::string(static_cast<size_t>(big), 'B'));
  TFEntry* held = Add(b.RootDir, "held.bin", std::string(5000, 'h'));
  b.SetBufferSize(2097152);
  ASSERT_TRUE(b.PrepareISO());
  const std::string sync = SyncImage();
  const int64_t prefix = b.MetaStream->Size() + big;
  const std::string fifo = tmp / "held.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  held->SourcePath = fifo;

  b.Abort();  // made while nothing is written: forgotten by the next write
  const std::string image = tmp / "aborted.iso";
  StartAsync(image);
  // Holding the writing end open keeps the cache inside held.bin (blocked in
  // its read) whatever the abort does: had the abort come before the cache
  // reached the pipe, the cache would never open it, and a blocking open here
  // would wait for ever.
  int w = -1;
  while ((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) std::this_thread::yield();
  while (b.BytesWritten() < prefix) std::this_thread::yield();
  b.Abort();
  const std::shared_ptr<TWriteSession> session = b.Session();  // running: the pipe is open and empty
  ASSERT_NE(session, nullptr);
  // The writer has seen the abort once it has set the text (under the queue's lock).
  while (session->Queue().ErrorText() != LoadResString(ERR_ABORTED)) std::this_thread::yield();
  ::close(w);
  ASSERT_TRUE(b.WaitForWrite());
  EXPECT_EQ(outcome.error, LoadResString(ERR_ABORTED));
  const std::string written = test::ReadFile(image);
  EXPECT_EQ(static_cast<int64_t>(written.size()), prefix);
  EXPECT_TRUE(sync.compare(0, written.size(), written) == 0);
  EXPECT_FALSE(test::IsOpenInThisProcess(image));
}

// Abort() the moment SaveToISOFile has returned, before the writer thread has
// necessarily begun: the request must hold (Ctrl-C early in a write).
TEST_F(AsyncImageTest, AbortRightAfterTheCallIsNotLost) {
  // Enough ahead of the held file to fill the cache, which the call waits for.
  Add(b.RootDir, "big.bin", std::string(static_cast<size_t>(40 * int64_t{kCacheBlockBytes}), 'B'));
  TFEntry* held = Add(b.RootDir, "held.bin", std::string(5000, 'h'));
  b.SetBufferSize(2097152);
  const std::string source = held->SourcePath, fifo = tmp / "held.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    held->SourcePath = source;
    ASSERT_TRUE(b.PrepareISO());  // a write consumes its plan
    held->SourcePath = fifo;      // the write cannot end before the pipe opens
    outcome = {};
    StartAsync(tmp / "early.iso");
    b.Abort();
    // The cache may or may not have reached the pipe: release it if it waits there.
    while (!b.WaitForWrite(1000)) {
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    ASSERT_EQ(outcome.error, LoadResString(ERR_ABORTED));
  }
}

// The image goes to a pipe that nobody reads yet: the writer waits in its
// open while the cache stays full, so the gauge shows a known fill.
TEST_F(AsyncImageTest, BufferProgressShowsTheQueueWhileTheWriterWaits) {
  Add(b.RootDir, "large.bin", std::string(3 * 1048576, 'L'));
  const std::string pipe = tmp / "image.pipe";
  const std::string sync = PlanForPipe(pipe);
  StartAsync(pipe);
  const std::shared_ptr<TWriteSession> session = b.Session();
  ASSERT_NE(session, nullptr);
  while (!session->WriterRunning()) std::this_thread::yield();  // it waits in the open of its file
  EXPECT_EQ(session->Queue().Count(), 31);
  const double queued = static_cast<double>(session->Queue().QueuedBytes());
  EXPECT_EQ(b.BufferProgress(), static_cast<int32_t>(std::nearbyint(queued / 2097152 * 100.0)));
  EXPECT_GE(b.BufferProgress(), 90);

  const std::string received = test::ReadFile(pipe);
  ASSERT_TRUE(b.WaitForWrite());
  EXPECT_EQ(outcome.error, "");
  EXPECT_TRUE(received == sync);
  EXPECT_EQ(b.BufferProgress(), 0);
}

// WaitForWrite returns once OnWriteDone has returned, even when called before
// the writer has begun; inside the handler it refuses instead of waiting for
// itself; with nothing running it returns at once.
TEST_F(AsyncImageTest, WaitForWriteEndsAfterTheHandler) {
  EXPECT_TRUE(b.WaitForWrite());
  Add(b.RootDir, "w.bin", std::string(1000, 'w'));
  ASSERT_TRUE(b.PrepareISO());
  std::atomic<bool> handlerDone{false};
  bool waitInHandler = true;
  b.OnWriteDone = [&](TObject*, const std::string&) {
    waitInHandler = b.WaitForWrite();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    handlerDone.store(true);
  };
  b.SaveToISOFile(tmp / "w.iso", false);
  ASSERT_TRUE(b.WaitForWrite());
  EXPECT_TRUE(handlerDone.load());
  EXPECT_FALSE(waitInHandler);
}

}  // namespace
}  // namespace vrlb
