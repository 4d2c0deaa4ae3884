// Disc plans and disc writes on the emulated drive: the start of a new
// session, the command sequence by disc type, faults during the data, and
// sessions read back by an independent reader.
#include <gtest/gtest.h>

#include <atomic>

#include "burn_fixture.h"
#include "catalogue/zrConst.h"
#include "platform/Error.h"

namespace vrlb::test {
namespace {

constexpr uint8_t kWrite10 = 0x2A, kSyncCache = 0x35, kCloseTrack = 0x5B, kSendOpc = 0x54, kStartStop = 0x1B,
                  kPreventAllow = 0x1E, kRewind = 0x01, kSetSpeed = 0xBB, kBufferCapacity = 0x5C, kStreaming = 0xB6,
                  kReserve = 0x53, kTrackInfo = 0x52, kModeSelect = 0x55;

// Extracts every file of the session starting at sector start from the
// drive's stored sectors, with xorriso.
std::string ExtractSession(const std::string& sectors, uint32_t start, const std::string& into) {
  int status = 0;
  const std::string out = Run("xorriso -abort_on FAILURE -indev '" + sectors + "' -load sbsector " +
                                  std::to_string(start) + " -osirrox on -extract / '" + into + "' 2>&1",
                              &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

void ExpectSameFiles(const std::string& source, const std::string& extracted) {
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(source)) {
    const std::string name = e.path().filename().string();
    EXPECT_EQ(ReadFile(extracted + "/" + name), ReadFile(e.path().string())) << name;
    ++files;
  }
  EXPECT_GT(files, 0u);
}

TEST_F(BurnOnDrive, ThreeSessionsOnCdrEachReadBackFromItsStart) {
  if (!HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  Use("cdr");
  Bind();
  burner_.SetFinalizeDisc(false);  // leave the disc appendable
  std::vector<uint32_t> starts;
  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    const std::string src =
        MakeFiles("s" + std::to_string(session), {{"a" + std::to_string(session) + ".bin", 5000 * session},
                                                  {"b" + std::to_string(session) + ".txt", 70000 + session}});
    ASSERT_EQ(Burn(src), "");
    starts.push_back(static_cast<uint32_t>(burner_.StartAddress));
    EXPECT_TRUE(finalizing_.load());
    const std::string into = scratch_.File("out" + std::to_string(session));
    ExtractSession(SectorsFile(), starts.back(), into);
    ExpectSameFiles(src, into);
  }
  // A blank disc starts at 0; later sessions after the lead-out, lead-in and
  // pregap the drive leaves (the run-out blocks counted by the drive, not by us).
  EXPECT_EQ(starts[0], 0u);
  EXPECT_GT(starts[1], starts[0] + 11400);
  EXPECT_GT(starts[2], starts[1] + 6900);
  // The first session still reads after the third was added.
  ExtractSession(SectorsFile(), starts[0], scratch_.File("again1"));
  ExpectSameFiles(scratch_.File("s1"), scratch_.File("again1"));
}

// A second session that imports the first repeats its tree: read from its
// own start by another tool it holds the old files (pointing at the first
// session's data, not written again) beside the new ones.
TEST_F(BurnOnDrive, SecondSessionImportingTheLastHoldsOldAndNewFiles) {
  if (!HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  Use("cdr");
  Bind();
  burner_.SetFinalizeDisc(false);
  const std::string first = MakeFiles("first", {{"old.bin", 3000000}, {"keep.txt", 1234}});
  ASSERT_EQ(Burn(first), "");
  const int32_t firstStart = burner_.StartAddress;

  const std::string second = MakeFiles("second", {{"new.bin", 70000}});
  burner_.ClearAll(65535, 8191);
  ASSERT_GT(burner_.InsertDir(burner_.RootDir, second, "*.*", faAnyFile, true, false, false), 0);
  burner_.SessionToImport = -1;
  ASSERT_TRUE(burner_.PrepareCD());
  burner_.SessionToImport = 0;
  EXPECT_GT(burner_.StartAddress, firstStart + 150);
  // Only the new file's data and the new metadata are written.
  EXPECT_LT(burner_.GetImageSize() * 2048, 3000000);
  ASSERT_EQ(BurnPlanned(), "");

  const std::string into = scratch_.File("out");
  ExtractSession(SectorsFile(), static_cast<uint32_t>(burner_.StartAddress), into);
  EXPECT_EQ(ReadFile(into + "/new.bin"), ReadFile(second + "/new.bin"));
  EXPECT_EQ(ReadFile(into + "/old.bin"), ReadFile(first + "/old.bin"));
  EXPECT_EQ(ReadFile(into + "/keep.txt"), ReadFile(first + "/keep.txt"));
}

TEST_F(BurnOnDrive, DiscPlanOnBlankCdrAsksTheDriveAndKeepsFinalizeDisc) {
  Use("cdr");
  Bind();
  burner_.SetFinalizeDisc(false);
  burner_.ClearAll(65535, 8191);
  ASSERT_TRUE(burner_.PrepareCD());
  EXPECT_EQ(burner_.StartAddress, 0);
  EXPECT_EQ(CommandLog::Get().Count(kTrackInfo), 1u);
  EXPECT_FALSE(burner_.FinalizeDisc());
  EXPECT_EQ(MediumIs, 2);
}

TEST_F(BurnOnDrive, FailedTrackInformationPlansFromSectorZeroWithOneLogLine) {
  Use("cdr", {"check op=52 key=5 asc=24 ascq=00"});
  Bind();
  burner_.ClearAll(65535, 8191);
  ASSERT_TRUE(burner_.PrepareCD());
  EXPECT_EQ(burner_.StartAddress, 0);
  EXPECT_TRUE(Logged(">>> ERROR GETTING NEXT WRITABLE ADDRESS"));
  EXPECT_EQ(burner_.PVDAddress, 16 * 2048);
}

TEST_F(BurnOnDrive, DvdPlusRwPlanSkipsTheAddressQuery) {
  Use("dvd+rw formatted=1");
  Bind();
  burner_.ClearAll(65535, 8191);
  ASSERT_TRUE(burner_.PrepareCD());
  EXPECT_EQ(burner_.StartAddress, 0);
  EXPECT_EQ(CommandLog::Get().Count(kTrackInfo), 0u);
  EXPECT_EQ(CommandLog::Get().Count(kModeSelect), 0u);
}

// What the design does with an imported session on a disc it writes from
// sector 0: the new files would be planned over the imported ones, which the
// new tree still points to. Such a plan is refused; on a CD-R, where the new
// session follows the old one, it stands.
TEST_F(BurnOnDrive, ImportedFilesUnderTheNewSessionRefuseThePlan) {
  for (const std::string medium : {"dvd+rw formatted=1", "dvdram", "cdr"}) {
    SCOPED_TRACE(medium);
    Use(medium);
    Bind();
    if (medium == "cdr") {
      burner_.SetFinalizeDisc(false);
      ASSERT_EQ(Burn(MakeFiles("first", {{"old.bin", 9000}})), "");
    }
    burner_.ClearAll(65535, 8191);
    TFEntry* old = nullptr;
    burner_.New_F(old);
    old->LongName = old->ShortName = "OLD.BIN";
    old->Imported = true;
    old->Address = 30;  // where an earlier session put it
    old->Size = 9000;
    old->SizeJ = 9000;
    old->Attr = faArchive;
    burner_.RootDir->Entries = old;
    if (medium == "cdr") {
      EXPECT_TRUE(burner_.PrepareCD());
      EXPECT_GT(burner_.StartAddress, 30);
    } else {
      try {
        burner_.PrepareCD();
        ADD_FAILURE() << "planned over the imported file";
      } catch (const EVrlbError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "THIS DISC IS WRITTEN FROM SECTOR 0: THE NEW SESSION WOULD OVERWRITE IMPORTED FILE \"OLD.BIN\"");
      }
    }
    TearDown();
  }
}

TEST_F(BurnOnDrive, TestWriteLogsSendsNoOpcClosesNothingAndStillReloads) {
  Use("cdr");
  Bind();
  burner_.SetTestWrite(true);
  burner_.SetPerformOPC(true);
  ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 40000}})), "");
  EXPECT_TRUE(Logged(">>> TEST/DUMMY WRITE"));
  auto& log = CommandLog::Get();
  EXPECT_EQ(log.Count(kSendOpc), 0u);
  EXPECT_EQ(log.Count(kCloseTrack), 0u);
  const size_t lastWrite = log.Sent().size() - 1 - [&] {
    auto s = log.Sent();
    size_t back = 0;
    while (s[s.size() - 1 - back].op != kWrite10) ++back;
    return back;
  }();
  EXPECT_NE(log.Find(kStartStop, lastWrite), std::string::npos);
  EXPECT_NE(log.Find(kPreventAllow, lastWrite), std::string::npos);
  // Nothing was recorded: the disc is still blank.
  ASSERT_TRUE(burner_.ReadDiscInformation());
  EXPECT_EQ(DiscInfo[2] & 0x03, 0);
}

// A test write on a medium without simulated writing would record for real:
// the library refuses it however the write is reached (a plan made before
// TestWrite was set, a plan made with it, an image), before any command that
// records, and the disc stays as it was.
TEST_F(BurnOnDrive, TestWriteOnAMediumWithoutSimulationIsRefusedBeforeAnyWrite) {
  for (const auto& [medium, name] : {std::pair{"dvd+r", "DVD+R"}, std::pair{"bd-r", "BD-R"}}) {
    SCOPED_TRACE(medium);
    Use(medium);
    Bind();
    const std::string refusal = "A " + std::string(name) + " HAS NO TEST WRITE: THE DRIVE WOULD WRITE FOR REAL";
    const std::string folder = MakeFiles("src", {{"f.bin", 40000}});
    const std::string image = scratch_.File("image.iso");
    WriteFile(image, std::string(2048 * 64, 'i'));
    burner_.ClearAll(65535, 8191);
    ASSERT_GT(burner_.InsertDir(burner_.RootDir, folder, "*.*", faAnyFile, true, false, false), 0);
    burner_.SetTestWrite(false);
    ASSERT_TRUE(burner_.PrepareCD());
    const std::string state = ReadFile(scratch_.File("state"));
    const std::string sectors = ReadFile(SectorsFile());
    CommandLog::Get().Install();

    // The plan was made for a real write; the test write is asked for afterwards.
    burner_.SetTestWrite(true);
    done_ = false;
    EXPECT_FALSE(burner_.BurnCD());
    EXPECT_TRUE(done_.load());
    EXPECT_EQ(error_, refusal);
    // The plan itself refuses a test write.
    try {
      burner_.PrepareCD();
      ADD_FAILURE() << "planned";
    } catch (const EVrlbError& e) {
      EXPECT_EQ(std::string(e.what()), refusal);
    }
    done_ = false;
    EXPECT_FALSE(burner_.BurnISOImage(image));
    EXPECT_TRUE(done_.load());
    EXPECT_EQ(error_, refusal);

    auto& log = CommandLog::Get();
    for (const uint8_t op : {kWrite10, kCloseTrack, kReserve, kSyncCache, kSendOpc, kModeSelect, kStreaming})
      EXPECT_EQ(log.Count(op), 0u) << std::hex << int{op};
    EXPECT_EQ(ReadFile(scratch_.File("state")), state);
    EXPECT_EQ(ReadFile(SectorsFile()), sectors);
    ASSERT_TRUE(burner_.ReadDiscInformation());
    EXPECT_EQ(DiscInfo[2] & 0x03, 0);  // blank

    // A real write of the same plan still goes through.
    burner_.SetTestWrite(false);
    ASSERT_TRUE(burner_.PrepareCD());
    EXPECT_EQ(BurnPlanned(), "");
    EXPECT_GT(CommandLog::Get().Count(kWrite10), 0u);
    TearDown();
  }
}

struct MediumCase {
  const char* medium;
  uint8_t type;
  bool speed, bufferPolls, opc, close, rewind, reserve;  // speed: SET CD SPEED
  const char* startLine;
};

TEST_F(BurnOnDrive, SequenceFollowsTheDiscType) {
  const MediumCase cases[] = {
      // The preparation rewinds every type but DVD+RW, DVD-RAM included.
      {"dvdram", 6, false, false, false, false, true, false, "DVD-RAM"},
      {"dvd+rw formatted=1", 9, false, true, true, true, false, false, "DVD+RW"},
      {"dvdr", 5, true, true, true, false, true, true, "DVD-R"},
      {"cdr", 2, true, true, true, true, true, false, "CD-R"},
  };
  for (const MediumCase& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    Bind();
    burner_.SetPerformOPC(true);
    const std::string src = MakeFiles("src", {{"f.bin", 300000}});
    ASSERT_EQ(Burn(src), "");
    auto& log = CommandLog::Get();
    EXPECT_EQ(MediumIs, c.type);
    EXPECT_EQ(log.Count(kSetSpeed) > 0, c.speed);
    // A DVD+RW takes the speed the drive lists for it by SET STREAMING.
    if (c.type == 9) {
      EXPECT_GT(log.Count(kStreaming), 0u);
    }
    EXPECT_EQ(log.Count(kBufferCapacity) > 0, c.bufferPolls);
    EXPECT_EQ(log.Count(kSendOpc) > 0, c.opc);
    EXPECT_EQ(log.Count(kCloseTrack) > 0, c.close);
    EXPECT_EQ(log.Count(kRewind) > 0, c.rewind);
    EXPECT_EQ(log.Count(kStreaming) > 0 && log.Count(kReserve) > 0, c.reserve);
    EXPECT_GT(log.Count(kSyncCache), 0u);
    EXPECT_TRUE(finalizing_.load());
    // The data went to consecutive sectors from the plan's start.
    uint32_t next = static_cast<uint32_t>(burner_.StartAddress);
    for (const SentCommand& s : log.Sent())
      if (s.op == kWrite10) {
        EXPECT_EQ(s.lba, next);
        next += s.blocks;
      }
    EXPECT_EQ(next - burner_.StartAddress, static_cast<uint32_t>(burner_.GetImageSize()));
    bool started = false;
    {
      std::lock_guard<std::mutex> lock(logMutex_);
      for (const auto& l : log_)
        started |= l.rfind(std::string(">>> STARTING WRITE PROCESS ON ") + c.startLine + " AT ", 0) == 0;
    }
    EXPECT_TRUE(started);
    if (c.type != 6 && c.type != 9) {
      // Read back: the session's image is on the disc as planned.
      if (HaveTool("xorriso")) {
        ExtractSession(SectorsFile(), static_cast<uint32_t>(burner_.StartAddress), scratch_.File("out"));
        ExpectSameFiles(src, scratch_.File("out"));
      }
    }
    TearDown();
  }
}

// The start line shows the speed the drive gives, on a DVD in DVD multiples
// (1385 kB/s: a 16x writer reads 16X, not the 18X of a division by seven);
// a writer that also writes DVD-RAM (the emulated drive's default) is no
// longer shown the one-unit stand-in, which read "0X" on a DVD. A drive that
// gives no speed at all shows that stand-in as it is.
TEST_F(BurnOnDrive, StartLineShowsTheSpeedTheDriveGives) {
  const struct {
    const char* medium;
    std::vector<uint32_t> speeds;
    const char* line;
  } cases[] = {
      {"dvdr", {706, 7060}, ">>> STARTING WRITE PROCESS ON DVD-R AT 5X"},              // 7060 kB/s: 5.1x DVD
      {"dvd+rw formatted=1", {22160}, ">>> STARTING WRITE PROCESS ON DVD+RW AT 16X"},  // 22160 kB/s: 16x DVD
      {"cdr", {706, 7060}, ">>> STARTING WRITE PROCESS ON CD-R AT 40X"},
      {"dvdr", {}, ">>> STARTING WRITE PROCESS ON DVD-R AT 1X"},
      // DVD+R and BD: the speed the drive lists by GET PERFORMANCE and was
      // sent by SET STREAMING; a 16x BD (71928 kB/s) is beyond the 16-bit
      // field of the capabilities page, which would read 14.6x.
      {"dvd+r", {5540, 22160}, ">>> STARTING WRITE PROCESS ON DVD+R AT 16X"},
      {"bd-r", {8991, 53946, 71928}, ">>> STARTING WRITE PROCESS ON BD-R AT 16X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Use(c.medium);
    config_.drives[0].writeSpeeds = c.speeds;
    if (std::string(c.medium).rfind("bd", 0) == 0) config_.drives[0].mediumWriteSpeeds["bd"] = c.speeds;
    vdrive::Configure(scratch_.File("vdrive.conf"), config_);
    Bind();
    ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 4096}})), "");
    EXPECT_TRUE(Logged(c.line));
    TearDown();
  }
}

// A DVD-R/RW written incrementally stays open for the next session, which
// starts where the drive says (after the border zone); a DVD-RW that a
// minimal blank left disc-at-once only is written disc at once, as designed.
TEST_F(BurnOnDrive, IncrementalDvdStaysOpenUnlessTheDiscTakesDiscAtOnceOnly) {
  struct Case {
    const char* medium;
    bool minimalBlank;
    int discAfter;  // 1 appendable, 2 complete
  };
  for (const Case& c : {Case{"dvdr", false, 1}, Case{"dvdrw", true, 2}}) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    Bind();
    if (c.minimalBlank) {
      ASSERT_TRUE(vdrive::testing::Exec({1, 0, 0}, {0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());
    }
    burner_.SetIncrementalDVD(true);
    ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 100000}})), "");
    EXPECT_EQ(CommandLog::Get().Count(kReserve) > 0, c.discAfter == 2);
    ASSERT_TRUE(burner_.ReadDiscInformation());
    EXPECT_EQ(DiscInfo[2] & 0x03, c.discAfter);
    if (c.discAfter == 1) {
      const uint32_t firstEnd = static_cast<uint32_t>(burner_.GetImageSize());
      ASSERT_EQ(Burn(MakeFiles("src2", {{"g.bin", 5000}})), "");
      EXPECT_GT(static_cast<uint32_t>(burner_.StartAddress), firstEnd + 1000);
      if (HaveTool("xorriso")) {
        ExtractSession(SectorsFile(), static_cast<uint32_t>(burner_.StartAddress), scratch_.File("out"));
        ExpectSameFiles(scratch_.File("src2"), scratch_.File("out"));
      }
    }
    TearDown();
  }
}

TEST_F(BurnOnDrive, CdrWithoutFinalizeTrackIsNotClosedButStillHandedBack) {
  Use("cdr");
  Bind();
  burner_.SetFinalizeTrack(false);
  ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 20000}})), "");
  auto& log = CommandLog::Get();
  EXPECT_EQ(log.Count(kCloseTrack), 0u);
  const size_t flush = log.Find(kSyncCache);
  ASSERT_NE(flush, std::string::npos);
  EXPECT_NE(log.Find(kStartStop, flush), std::string::npos);
  EXPECT_NE(log.Find(kPreventAllow, flush), std::string::npos);
  EXPECT_NE(log.Find(kRewind, flush), std::string::npos);
}

TEST_F(BurnOnDrive, AbortDuringTheDataStillFinalizesAndFlushes) {
  Use("cdr");
  Bind();
  std::atomic<int> writes{0};
  CommandLog::Get().before = [&](const SentCommand& c) {
    if (c.op == kWrite10 && ++writes == 3) burner_.Abort();
  };
  EXPECT_EQ(Burn(MakeFiles("src", {{"f.bin", 2000000}})), "OPERATION ABORTED BY USER");
  CommandLog::Get().before = nullptr;
  EXPECT_EQ(writes.load(), 3);
  EXPECT_TRUE(finalizing_.load());
  auto& log = CommandLog::Get();
  EXPECT_NE(log.Find(kSyncCache), std::string::npos);
  EXPECT_EQ(log.Count(kCloseTrack), 0u);
}

TEST_F(BurnOnDrive, DriveBusyOnEveryWriteEndsAfterTenThousandAttempts) {
  Use("cdr", {"busy op=2A"});
  Bind();
  EXPECT_EQ(Burn(MakeFiles("src", {{"f.bin", 4000}})), "WRITER BUSY/BUFFER FULL");
  EXPECT_EQ(CommandLog::Get().Count(kWrite10), 10000u);
}

TEST_F(BurnOnDrive, BusyForAWhileThenFineCompletes) {
  Use("cdr", {"busy op=2A count=5", "long_write count=3"});
  Bind();
  ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 100000}})), "");
  EXPECT_GT(CommandLog::Get().Count(kCloseTrack), 0u);
}

TEST_F(BurnOnDrive, WriteErrorEndsWithTheDrivesText) {
  Use("cdr", {"write_error lba=40"});
  Bind();
  const std::string error = Burn(MakeFiles("src", {{"f.bin", 400000}}));
  EXPECT_EQ(error.rfind("WRITER ERROR [", 0), 0u) << error;
  EXPECT_EQ(error.back(), ']');
  EXPECT_GT(error.size(), std::string("WRITER ERROR []").size());
  EXPECT_EQ(CommandLog::Get().Count(kCloseTrack), 0u);
}

TEST_F(BurnOnDrive, BurnStartedAfterAnAbortRequestStillWrites) {
  Use("cdr");
  Bind();
  burner_.Abort();  // left from an earlier operation
  EXPECT_EQ(Burn(MakeFiles("src", {{"f.bin", 10000}})), "");
}

TEST_F(BurnOnDrive, DriveBufferIsQueriedAgainAfterAFailedQuery) {
  Use("cdr", {"check op=5C key=5 asc=24 ascq=00 count=1"});
  Bind();
  ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 31 * 2048 * 12}})), "");
  // Blocks 6 and 11 start with a query (the first one fails), then the two
  // of the finishing sequence.
  std::vector<size_t> polls;
  size_t block = 0;
  for (const SentCommand& c : CommandLog::Get().Sent()) {
    if (c.op == kWrite10) ++block;
    if (c.op == kBufferCapacity && block < 12) polls.push_back(block);
  }
  EXPECT_EQ(polls, (std::vector<size_t>{5, 10}));
}

TEST_F(BurnOnDrive, DvdLeadOutThatNeverEndsIsGivenUpWithTheGaugeAtZero) {
  Use("dvdr", {"check op=51 key=2 asc=04 ascq=08"});
  Bind();
  std::vector<uint32_t> gauge;  // the falling gauge as each poll goes out
  std::atomic<bool> flushed{false};
  CommandLog::Get().before = [&](const SentCommand& c) {
    if (c.op == kSyncCache) flushed = true;
    if (c.op == 0x51 && flushed) gauge.push_back(burner_.DeviceFreeBufferSize());
  };
  EXPECT_EQ(Burn(MakeFiles("src", {{"f.bin", 10000}})), "THE DRIVE DID NOT FINISH THE LEAD-OUT IN TIME");
  CommandLog::Get().before = nullptr;
  ASSERT_EQ(gauge.size(), 1801u);  // 30 minutes of polls once a second, then the one that gives up
  EXPECT_GT(gauge.front(), 0u);
  EXPECT_TRUE(std::is_sorted(gauge.rbegin(), gauge.rend()));
  EXPECT_EQ(gauge.back(), 0u);
}

// An image of 1000 sectors goes out in 33 blocks (32 of 31 sectors, one of 8)
// from sector 0; one a little longer rounds its last sector up.
TEST_F(BurnOnDrive, ImageBurnWritesTheFileSectorForSector) {
  for (const size_t bytes : {size_t{2048} * 1000, size_t{2048} * 1000 + 100}) {
    SCOPED_TRACE(bytes);
    Use("cdr");
    Bind();
    std::string content(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) content[i] = static_cast<char>(i * 7 / 2048 + i);
    const std::string file = scratch_.File("image.iso");
    WriteFile(file, content);
    ASSERT_EQ(BurnImage(file), "");
    EXPECT_EQ(burner_.GetImageSize(), 1000);
    std::vector<SentCommand> writes;
    for (const SentCommand& c : CommandLog::Get().Sent())
      if (c.op == kWrite10) writes.push_back(c);
    const size_t sectors = (bytes + 2047) / 2048;
    ASSERT_EQ(writes.size(), (sectors + 30) / 31);
    EXPECT_EQ(writes.front().lba, 0u);
    EXPECT_EQ(writes.back().blocks, sectors % 31 ? sectors % 31 : 31);
    std::string expected = content;
    expected.resize(sectors * 2048, '\0');
    EXPECT_TRUE(Sectors(0, static_cast<uint32_t>(sectors)) == expected);
    TearDown();
  }
}

TEST_F(BurnOnDrive, ImageBurnRefusesADiscThatHoldsASession) {
  Use("cdr");
  Bind();
  burner_.SetFinalizeDisc(false);
  ASSERT_EQ(Burn(MakeFiles("src", {{"f.bin", 10000}})), "");
  const std::string file = scratch_.File("image.iso");
  WriteFile(file, std::string(2048 * 40, 'x'));
  const size_t before = CommandLog::Get().Sent().size();
  done_ = false;
  EXPECT_FALSE(burner_.BurnISOImage(file));
  EXPECT_TRUE(done_.load());
  EXPECT_EQ(error_, LoadResString(ERR_IMAGEONSESSION));
  const auto sent = CommandLog::Get().Sent();
  for (size_t i = before; i < sent.size(); ++i) EXPECT_NE(sent[i].op, kWrite10);
}

TEST_F(BurnOnDrive, ImageBurnOfAMissingFileSaysSo) {
  Use("cdr");
  Bind();
  done_ = false;
  EXPECT_FALSE(burner_.BurnISOImage(scratch_.File("none.iso")));
  EXPECT_TRUE(done_.load());
  EXPECT_EQ(error_, "CAN'T OPEN FILE \"" + scratch_.File("none.iso") + "\" OR FILE IS IN USES BY OTHER SOFTWARE");
}

}  // namespace
}  // namespace vrlb::test
