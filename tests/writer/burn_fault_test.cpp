// Faults met by a disc write on the emulated drive: each ends with the
// designed text or a clear one, without hanging, and leaves the disc as a
// real drive would; and an image larger than 2 GiB burned to a DVD.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "burn_fixture.h"
#include "catalogue/zrConst.h"

namespace vrlb::test {
namespace {

constexpr uint8_t kWrite10 = 0x2A, kSyncCache = 0x35, kCloseTrack = 0x5B, kModeSelect = 0x55;

// One sector of the drive's store, read where it lies.
std::string SectorAt(const std::string& store, uint32_t sector) {
  std::ifstream in(store, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(sector) * 2048);
  std::string s(2048, '\0');
  in.read(s.data(), 2048);
  return s;
}

// Disc status of READ DISC INFORMATION: 0 blank, 1 appendable, 2 complete.
constexpr int kBlank = 0, kAppendable = 1, kComplete = 2;

struct FaultCase {
  const char* name;
  const char* medium;
  std::vector<std::string> faults;  // from the start
  // When the at-th command with operation code op goes out: the drive gets
  // the faults of `then`, or the burner is asked to abort. op 0: the abort
  // comes right after BurnCD returns, while the cache fills.
  uint8_t op;
  int at;
  std::vector<std::string> then;
  bool abort;
  const char* error;  // OnWriteDone's text, or its start when it ends in "["
  int discAfter;      // the disc status once the drive is well again
};

TEST_F(BurnOnDrive, FaultsEndWithTheirTextAndLeaveTheDiscAsADriveWould) {
  const std::string aborted = LoadResString(ERR_ABORTED);
  const std::string busy = LoadResString(ERR_DEVICEBUSY);
  const FaultCase cases[] = {
      {"not ready for a while mid-write", "cdr", {}, kWrite10, 3, {"not_ready ms=20000"}, false, "", kAppendable},
      {"never ready again mid-write",
       "cdr",
       {},
       kWrite10,
       3,
       {"not_ready ms=100000000"},
       false,
       busy.c_str(),
       kAppendable},
      {"tray opened mid-write", "cdr", {}, kWrite10, 3, {"tray_open"}, false, "WRITER ERROR [", kAppendable},
      {"medium removed mid-write", "cdr", {}, kWrite10, 3, {"removed"}, false, "WRITER ERROR [", kAppendable},
      {"abort while the cache fills", "cdr", {}, 0, 0, {}, true, aborted.c_str(), kBlank},
      {"abort while preparing", "cdr", {}, kModeSelect, 1, {}, true, aborted.c_str(), kBlank},
      // The track is reserved before the abort is seen: the flush that ends
      // every write pads the reservation, which closes a disc written at once.
      {"abort while preparing a DVD-R", "dvdr", {}, kModeSelect, 1, {}, true, aborted.c_str(), kComplete},
      {"abort while finishing", "cdr", {}, kSyncCache, 1, {}, true, "", kAppendable},
      {"disc too small", "cdr capacity=100", {}, 0, -1, {}, false, "WRITER ERROR [", kAppendable},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.medium, c.faults);
    Bind();
    const std::string src = MakeFiles("src", {{"f.bin", 800000}});
    burner_.ClearAll(65535, 8191);
    ASSERT_GT(burner_.InsertDir(burner_.RootDir, src, "*.*", faAnyFile, true, false, false), 0);
    ASSERT_TRUE(burner_.PrepareCD());
    std::atomic<int> seen{0};
    CommandLog::Get().before = [&](const SentCommand& s) {
      if (c.op == 0 || s.op != c.op || ++seen != c.at) return;
      if (c.abort) burner_.Abort();
      else SetFaults(c.then);
    };
    done_ = false;
    burner_.BurnCD();
    if (c.op == 0 && c.abort) burner_.Abort();
    ASSERT_TRUE(burner_.WaitForWrite(600000000));
    CommandLog::Get().before = nullptr;
    EXPECT_TRUE(done_.load());
    const std::string want = c.error;
    if (!want.empty() && want.back() == '[') {
      EXPECT_EQ(error_.rfind(want, 0), 0u) << error_;
      EXPECT_EQ(error_.back(), ']') << error_;
    } else {
      EXPECT_EQ(error_, want);
    }
    // A failed or aborted write never closes the session over a broken track.
    if (!want.empty()) {
      EXPECT_EQ(CommandLog::Get().Count(kCloseTrack), 0u);
    }
    SetFaults({});
    ASSERT_TRUE(burner_.ReadDiscInformation());
    EXPECT_EQ(DiscInfo[2] & 0x03, c.discAfter);
    TearDown();
  }
}

// An image of more than 2 GiB (a sparse file: zeros with marked sectors on
// both sides of the 2 GiB line and at the end) goes onto a DVD-R sector for
// sector; the drive keeps the zeros as holes.
TEST_F(BurnOnDrive, ImageOver2GiBGoesToADvdSectorForSector) {
  Use("dvdr");
  Bind();
  const uint32_t sectors = (1u << 20) + 40;  // 2 GiB + 80 KiB
  const std::string file = scratch_.File("big.iso");
  const std::vector<uint32_t> marked = {16, (1u << 20) - 1, 1u << 20, sectors - 1};
  {
    std::ofstream out(file, std::ios::binary);
    for (const uint32_t s : marked) {
      out.seekp(static_cast<std::streamoff>(s) * 2048);
      out << std::string(2048, static_cast<char>('a' + s % 26));
    }
  }
  ASSERT_EQ(BurnImage(file), "");
  EXPECT_EQ(burner_.GetImageSize(), sectors);
  EXPECT_EQ(burner_.BytesWritten(), int64_t{sectors} * 2048);
  for (const uint32_t s : marked)
    EXPECT_EQ(SectorAt(SectorsFile(), s), std::string(2048, static_cast<char>('a' + s % 26))) << s;
  EXPECT_EQ(SectorAt(SectorsFile(), 17), std::string(2048, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat(SectorsFile().c_str(), &st), 0);
  EXPECT_GE(st.st_size, int64_t{sectors} * 2048);
  EXPECT_LT(st.st_blocks * 512, 64 << 20);  // the zeros took no space
  ASSERT_TRUE(burner_.ReadDiscInformation());
  EXPECT_EQ(DiscInfo[2] & 0x03, 2);  // disc at once closes the disc
}

}  // namespace
}  // namespace vrlb::test
