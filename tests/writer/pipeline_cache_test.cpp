// The read-ahead cache: the blocks it delivers for a compilation, its bound,
// the end of data, aborts and the texts that stop a write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "catalogue/zrConst.h"
#include "pipeline_fixture.h"

namespace vrlb {
namespace {

using test::CacheCompilation;

// Runs the read-ahead cache by itself, with the test thread in the writer's place. Each test fills
// the fixture's compilation through SetMetadata, AddBoot, AddFile or AddEntry, which also build up
// the expected bytes, and then Start plans the file area and launches the producer. The test
// either drains the queue, or leaves it alone until the producer has to wait, and compares block
// lengths, bytes, counters and the error text. The compilation has to be complete before Start,
// since the stream is planned there. Queue state is checked only where the producer has ended or
// is held at a known point.
struct StreamCase {
  const char* name;
  // Runs against the test's own fixture, so each case starts from an empty compilation.
  std::function<void(CacheCompilation&)> build;
  // Lengths in the order GetFirst returns them. A block holds whole sectors, at most 31 of them
  // (63488 bytes).
  std::vector<int32_t> lengths;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class CacheStreamTest : public CacheCompilation, public ::testing::WithParamInterface<StreamCase> {};

// Read into blocks, or (for an image file) whole blocks of a source passed
// by reference: the same blocks and bytes either way.
TEST_P(CacheStreamTest, DeliversPlannedBytesInBlocks) {
  // Built once, outside the loop: a second call would append the entries and their expected bytes
  // again.
  GetParam().build(*this);
  for (const bool extents : {false, true}) {
    SCOPED_TRACE(extents ? "by reference" : "read");
    // Each byte depends only on its index, so refilling to the same length restores the same
    // metadata and Expected() stays valid for the second pass.
    SetMetadata(metaPart.size());  // a cache empties the stream
    auto cache = Start(kDefaultCacheSize, false, -1, extents);
    const test::Drained got = test::DrainCache(*cache);
    EXPECT_EQ(got.lengths, GetParam().lengths);
    // Compared as a bool so that a mismatch does not print both strings, which run to hundreds of
    // kilobytes.
    EXPECT_TRUE(got.bytes == Expected()) << "the delivered bytes differ from metadata + boot + files";
    EXPECT_EQ(cache->Queue().ErrorText(), "");
    EXPECT_EQ(cache->Queue().Remaining(), 0);
    EXPECT_EQ(cache->Queue().QueuedBytes(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Compilations, CacheStreamTest,
                         ::testing::Values(
                             // The metadata fills a block of its own; a file starting a new block
                             // takes 31 sectors there and 18 in the next, where the next file follows.
                             StreamCase{"MetadataThenSharedBlocks",
                                        [](CacheCompilation& c) {
                                          // 40960 bytes are 20 sectors. The 11 sectors left in
                                          // that block stay unused, because file data does not
                                          // share a block with metadata.
                                          c.SetMetadata(40960);
                                          // 100000 bytes round up to 49 sectors: 31 fill one block
                                          // (63488) and 18 go into the next (36864), where the 2
                                          // sectors of small.txt (4096) follow.
                                          c.AddFile("big.bin", 100000);
                                          c.AddFile("small.txt", 3000);
                                        },
                                        {40960, 63488, 36864 + 4096}},
                             StreamCase{"EntriesWithoutSectorsAddNothing",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(2048);
                                          // AddFile puts a real 2048-byte file at this path, so
                                          // only the directory attribute keeps the entry out of
                                          // the stream.
                                          c.AddFile("dir", 2048, 0, faDirectory);
                                          c.AddFile("empty", 0);
                                          // The entry has a size and a source that exists; the
                                          // Imported flag alone makes it add nothing. What remains
                                          // is five, 5000 bytes in 3 sectors, which gives the
                                          // 6144.
                                          c.AddEntry("imported", 7000, c.tmp / "dir", faArchive)->Imported = true;
                                          c.AddFile("five", 5000);
                                        },
                                        {2048, 6144}},
                             // The plan gives an entry without a source its sectors: they are
                             // zero-filled there, and the next file follows them.
                             StreamCase{"EntryWithoutSourceIsZeroFilledWherePlanned",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(2048);
                                          c.AddEntry("nosource", 5000, "", faArchive);
                                          // AddEntry does not touch the expected bytes, so the
                                          // zeros are added by hand: 5000 bytes take 3 sectors.
                                          // With the 3 sectors of five they make one block of
                                          // 12288.
                                          c.filePart += std::string(3 * 2048, '\0');
                                          c.AddFile("five", 5000);
                                        },
                                        {2048, 12288}},
                             StreamCase{"BootImageFollowsMetadataInWholeSectors",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(4096);
                                          // The image's 3000 bytes are followed by 1096 zeros up
                                          // to the planned 4096. The file after it begins a new
                                          // block although this one has room.
                                          c.AddBoot(3000, 4096);
                                          c.AddFile("after", 100);
                                        },
                                        {4096, 4096, 2048}},
                             // The plan keeps the boot image in whole sectors: a size that rounds to them fits.
                             StreamCase{"BootImageOfAnotherSizeInTheSameSectors",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(2048);
                                          // 2049 is the smallest size that needs two sectors, so
                                          // it still matches a plan of 4096 bytes.
                                          c.AddBoot(2049, 4096);
                                          c.AddFile("after", 100);
                                        },
                                        {2048, 4096, 2048}},
                             // A large file that starts inside a block fills it, then goes on in
                             // whole blocks and ends in a block of its own.
                             StreamCase{"LargeFileAfterASmallOne",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(2048);
                                          c.AddFile("small", 3000);
                                          // The file needs 65 sectors. The first block has 2 from
                                          // small and takes 29, the next takes 31, and the last 5
                                          // make 10240 bytes. Whole blocks taken by reference
                                          // therefore start inside the file, not at its beginning.
                                          c.AddFile("large", 2 * 63488 + 5000);
                                        },
                                        {2048, 63488, 63488, 10240}},
                             StreamCase{"FullBlocksStayWhole",
                                        [](CacheCompilation& c) {
                                          c.SetMetadata(2 * 63488);
                                          // Ends exactly on a block boundary: no empty block may
                                          // follow, and the single byte of tail gets a sector in a
                                          // new block.
                                          c.AddFile("exact", 63488);
                                          c.AddFile("tail", 1);
                                        },
                                        {63488, 63488, 63488, 2048}}),
                         [](const auto& tp) { return std::string(tp.param.name); });

struct PadCase {
  // Bytes of the whole track before padding; it consists of metadata alone.
  int64_t total;
  bool pad;
  int64_t delivered;
  // Lengths of the last blocks delivered, all of them padding. It may list fewer than there are,
  // and is empty where no padding is due.
  std::vector<int32_t> padBlocks;
};

class CachePadTest : public CacheCompilation, public ::testing::WithParamInterface<PadCase> {};

TEST_P(CachePadTest, ShortTrackIsPaddedWithFFTo300Sectors) {
  SetMetadata(static_cast<size_t>(GetParam().total));
  auto cache = Start(kDefaultCacheSize, GetParam().pad);
  const test::Drained got = test::DrainCache(*cache);
  // Has to be fatal: with fewer bytes than the metadata, the subtraction below would wrap around
  // and substr would throw.
  ASSERT_EQ(static_cast<int64_t>(got.bytes.size()), GetParam().delivered);
  EXPECT_EQ(got.bytes.substr(0, metaPart.size()), metaPart);
  EXPECT_EQ(got.bytes.substr(metaPart.size()), std::string(got.bytes.size() - metaPart.size(), '\xFF'));
  // For a case without padding this is an empty range and the comparison always holds; the size
  // check above is what decides there.
  const std::vector<int32_t> tail(got.lengths.end() - static_cast<ptrdiff_t>(GetParam().padBlocks.size()),
                                  got.lengths.end());
  EXPECT_EQ(tail, GetParam().padBlocks);
  EXPECT_EQ(cache->Queue().ErrorText(), "");
}

// 300 sectors are 614400 bytes. A track of 409600 lacks 204800, which is three full blocks and
// 14336. A track of 2048 lacks 299 sectors, nine full blocks and 20 sectors (40960), of which the
// last two blocks are listed. At exactly 614400 nothing is added.
INSTANTIATE_TEST_SUITE_P(Totals, CachePadTest,
                         ::testing::Values(PadCase{409600, true, 614400, {63488, 63488, 63488, 14336}},
                                           PadCase{409600, false, 409600, {}}, PadCase{614400, true, 614400, {}},
                                           PadCase{2048, true, 614400, {63488, 40960}}));

// A source that is a pipe holds the producer at a known point: the open of
// that file does not return before the test opens the other end.
TEST_F(CacheCompilation, GetFirstSaysTryAgainBeforeTheEndAndZeroAfter) {
  SetMetadata(2048);
  const std::string fifo = tmp / "slow.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // AddFile would write a regular file and extend the expected bytes. AddEntry does neither, so
  // the 4096 bytes are added to the total by hand in Start.
  AddEntry("slow", 4096, fifo, faArchive);
  auto cache = Start(kDefaultCacheSize, false, Total() + 4096);
  // GetFirst is not told the buffer's size, so the buffer must hold the largest block.
  uint8_t buffer[kCacheBlockBytes];
  int32_t n;
  while ((n = cache->Queue().GetFirst(buffer)) == -1) std::this_thread::yield();
  EXPECT_EQ(n, 2048);
  // The queue is empty but the stream has not ended. A writer must take -1 as "ask again"; only 0
  // means the end.
  EXPECT_EQ(cache->Queue().GetFirst(buffer), -1);
  EXPECT_FALSE(cache->Queue().DataFinished());

  // Opening a pipe for writing blocks until a reader has it open, so this line also waits for the
  // producer to arrive.
  const int w = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(w, 0);
  const std::string data(4096, 'p');
  // Exactly the entry's recorded size; the close that follows gives the reader its end of file.
  ASSERT_EQ(::write(w, data.data(), data.size()), 4096);
  ::close(w);
  const test::Drained rest = test::DrainCache(*cache);
  EXPECT_EQ(rest.bytes, data);
  EXPECT_TRUE(cache->Queue().DataFinished());
  // The end is lasting: the drain has already received a 0, and asking again gives the same
  // answer.
  EXPECT_EQ(cache->Queue().GetFirst(buffer), 0);
  EXPECT_EQ(cache->Queue().ErrorText(), "");
}

// With nobody taking blocks the producer stops once the queue has no room:
// MaxBlocks - 1 blocks, with nothing read ahead beyond them.
class CacheBoundTest : public CacheCompilation, public ::testing::WithParamInterface<int32_t> {
 public:
  // Returns with the producer stopped for lack of room, which makes the counters steady enough to
  // compare exactly.
  std::unique_ptr<TCacheThread> StartFull() {
    SetMetadata(2048);
    // The file must be larger than the queue, or the producer would reach the end instead of
    // waiting. With a cache of 2097152 bytes the queue takes 31 blocks.
    AddFile("large.bin", 70 * int64_t{kCacheBlockBytes});
    auto cache = Start(GetParam());
    while (!cache->Queue().Ready()) std::this_thread::yield();
    return cache;
  }
};

TEST_P(CacheBoundTest, QueueHoldsAtMostMaxBlocksMinusOne) {
  auto cache = StartFull();
  // Each block is charged 65536 bytes of the cache size, although it carries at most 63488:
  // 2097152 gives 32 blocks, of which 31 may be queued.
  const int32_t maxBlocks = GetParam() / 65536;
  EXPECT_EQ(cache->Queue().MaxBlocks(), maxBlocks);
  EXPECT_EQ(cache->Queue().Count(), maxBlocks - 1);
  // The metadata has a block of 2048 bytes to itself and the others are full. With 32 blocks that
  // is 2048 + 30 * 63488 = 1906688.
  EXPECT_EQ(cache->Queue().QueuedBytes(), 2048 + int64_t{maxBlocks - 2} * kCacheBlockBytes);
  // Waiting for room, reading ahead yields to everything else.
  EXPECT_EQ(cache->Priority(), TThreadPriority::tpIdle);
  // The producer still waits for room that nobody will make; the abort ends that wait before the
  // cache is destroyed.
  cache->Queue().Abort();
}

TEST_P(CacheBoundTest, AbortWhileWaitingForRoomEmptiesTheQueue) {
  auto cache = StartFull();
  cache->Queue().Abort();
  while (!cache->Queue().DataFinished()) std::this_thread::yield();
  // No text was set before, so the abort supplies its own.
  EXPECT_EQ(cache->Queue().ErrorText(), LoadResString(ERR_ABORTED));
  EXPECT_EQ(cache->Queue().Count(), 0);
  EXPECT_EQ(cache->Queue().QueuedBytes(), 0);
  uint8_t buffer[kCacheBlockBytes];
  // The blocks read ahead are dropped, so a writer that asks after an abort gets the end at once
  // and none of the old data.
  EXPECT_EQ(cache->Queue().GetFirst(buffer), 0);
}

TEST_P(CacheBoundTest, AbortKeepsTheWritersText) {
  auto cache = StartFull();
  // Set before the abort, as a failing writer would do: the first text stays, and the abort must
  // not hide the real cause.
  cache->Queue().SetErrorText("WRITER ERROR [MEDIUM ERROR]");
  cache->Queue().Abort();
  while (!cache->Queue().DataFinished()) std::this_thread::yield();
  EXPECT_EQ(cache->Queue().ErrorText(), "WRITER ERROR [MEDIUM ERROR]");
}

// The last block fills the queue, so the producer waits for room after
// queuing it; the writer takes everything and ends the write at once, as a
// fast drive does. The stop it then makes is no abort: the data is complete.
TEST_P(CacheBoundTest, StopAfterTheLastBlockWasTakenIsNoAbort) {
  SetMetadata(2048);
  const int32_t maxBlocks = GetParam() / 65536;
  // Together with the metadata block this makes maxBlocks - 1 blocks, exactly what the queue
  // holds: for 32, one block and 30 more.
  AddFile("exact.bin", int64_t{maxBlocks - 2} * kCacheBlockBytes);
  auto cache = Start(GetParam());
  while (cache->Queue().Count() < maxBlocks - 1) std::this_thread::yield();
  uint8_t buffer[kCacheBlockBytes];
  int64_t taken = 0;
  // A -1 goes round again without being counted; 0 ends the loop.
  for (int32_t n; (n = cache->Queue().GetFirst(buffer)) != 0;)
    if (n > 0) taken += n;
  EXPECT_EQ(taken, Total());
  cache->Queue().Close();  // the writer is gone
  // Wait for the thread to end before looking at the text, since until then it could still set
  // one.
  cache->WaitFor();
  EXPECT_EQ(cache->Queue().ErrorText(), "");
}

INSTANTIATE_TEST_SUITE_P(CacheSizes, CacheBoundTest, ::testing::Values(2097152, kDefaultCacheSize));

// Small files read whole are closed in runs of descriptors: the bytes are
// those planned, and no source stays open once the cache is gone, whether
// it delivered every byte or stopped at a file that shrank.
class CacheSmallFilesTest : public CacheCompilation {};

TEST_F(CacheSmallFilesTest, AreAllClosedAfterTheLastByteAndAfterAStop) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "complete");
    burner.ClearAll(65535, 8191);
    metaPart.clear();
    filePart.clear();
    SetMetadata(2048);
    std::vector<std::string> sources;
    for (int i = 0; i < 150; ++i) {
      const std::string name = (stop ? "s" : "c") + std::to_string(i) + ".bin";
      // Every size from one byte to past a sector; one file of several blocks.
      const int64_t size = i == 70 ? 200000 : 1 + (i * 523) % 5000;
      sources.push_back(AddFile(name, size, stop && i == 120 ? size / 2 : -1)->SourcePath);
    }
    auto cache = Start();
    const test::Drained got = test::DrainCache(*cache);
    if (stop) {
      EXPECT_EQ(cache->Queue().ErrorText(), Format(LoadResString(ERR_FILESHRUNK), {sources[120]}));
    } else {
      EXPECT_EQ(cache->Queue().ErrorText(), "");
      EXPECT_TRUE(got.bytes == Expected());
    }
    cache.reset();
    for (const std::string& path : sources) EXPECT_FALSE(test::IsOpenInThisProcess(path)) << path;
  }
}

struct FailCase {
  const char* name;
  // Builds the compilation and returns the text the cache must stop with.
  std::function<std::string(CacheCompilation&)> build;
  // Added only to the total given to Start, never to the entries or the expected bytes.
  int64_t totalDelta = 0;  // a plan that does not match the tables
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class CacheFailureTest : public CacheCompilation, public ::testing::WithParamInterface<FailCase> {};

TEST_P(CacheFailureTest, StopsWithTextAndDeliversNothingMore) {
  // Must come before Start: the builder damages the source files, and Total() needs the finished
  // compilation.
  const std::string text = GetParam().build(*this);
  auto cache = Start(kDefaultCacheSize, false, Total() + GetParam().totalDelta, true);
  const test::Drained got = test::DrainCache(*cache);
  EXPECT_EQ(cache->Queue().ErrorText(), text);
  EXPECT_TRUE(cache->Queue().DataFinished());
  // The comparison uses the total the plan promised, so a full-length delivery that also reports
  // an error fails here.
  EXPECT_LT(static_cast<int64_t>(got.bytes.size()), Total() + GetParam().totalDelta);
}

INSTANTIATE_TEST_SUITE_P(Sources, CacheFailureTest,
                         ::testing::Values(FailCase{"MissingSource",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      const TFEntry* e = c.AddFile("gone.bin", 5000);
                                                      std::filesystem::remove(e->SourcePath);
                                                      return Format(LoadResString(ERR_FILEINUSE), {e->SourcePath});
                                                    }},
                                           FailCase{"SourceShorterThanRecorded",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddFile("first.bin", 70000);
                                                      const TFEntry* e = c.AddFile("shrunk.bin", 8000, 5000);
                                                      c.AddFile("later.bin", 100);
                                                      return Format(LoadResString(ERR_FILESHRUNK), {e->SourcePath});
                                                    }},
                                           FailCase{"SourceLongerThanRecorded",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddFile("first.bin", 70000);
                                                      const TFEntry* e = c.AddFile("grown.bin", 3000, 5000);
                                                      c.AddFile("later.bin", 10);
                                                      return Format(LoadResString(ERR_FILEGREW), {e->SourcePath});
                                                    }},
                                           // One byte more than whole sectors: the byte lies past them.
                                           FailCase{"SourceOneByteLongerThanItsSectors",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddFile("first.bin", 100);
                                                      const TFEntry* e = c.AddFile("grown.bin", 4096, 4097);
                                                      c.AddFile("later.bin", 10);
                                                      return Format(LoadResString(ERR_FILEGREW), {e->SourcePath});
                                                    }},
                                           // Found at its open, before a block of it is queued by reference
                                           // (a file cut while it is copied: InsideLargeFileTest).
                                           FailCase{"LargeSourceShorterThanRecorded",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      const TFEntry* e =
                                                          c.AddFile("shrunk.bin", 3 * 63488, 63488 + 100);
                                                      return Format(LoadResString(ERR_FILESHRUNK), {e->SourcePath});
                                                    }},
                                           FailCase{"MissingBootImage",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddBoot(3000, 4096);
                                                      std::filesystem::remove(c.boot);
                                                      return Format(LoadResString(ERR_FILEINUSE), {c.boot});
                                                    }},
                                           FailCase{"BootImageShorterThanPlanned",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddBoot(3000, 4096);
                                                      test::WriteFile(c.boot, std::string(100, 'b'));
                                                      return Format(LoadResString(ERR_FILESHRUNK), {c.boot});
                                                    }},
                                           FailCase{"BootImageLongerThanPlanned",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddBoot(70000, 2048);
                                                      return Format(LoadResString(ERR_FILEGREW), {c.boot});
                                                    }},
                                           FailCase{"PlanDoesNotMatchTables",
                                                    [](CacheCompilation& c) {
                                                      c.SetMetadata(2048);
                                                      c.AddFile("a.bin", 5000);
                                                      return LoadResString(ERR_5);
                                                    },
                                                    2048}),
                         [](const auto& tp) { return std::string(tp.param.name); });

}  // namespace
}  // namespace vrlb
