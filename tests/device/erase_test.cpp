// Starting an erase and following the drive until it is ready, on the
// scripted transport.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "device/zrDrvLib.h"
#include "scripted_drive.h"
#include "transport/sg_sys.h"

namespace vrlb {
namespace {

using test::Fail;
using test::Ok;
using test::Profile;
using test::Reply;
using test::ScriptedDrive;

// Page 2Ah (current write speed in bytes 20-21) or page 05h, behind the header.
void ServeModePages(ScriptedDrive& drive, uint16_t curWriteKBps, uint8_t writeBits = 0x17) {
  // The handler outlives this function, so it captures the parameters by value. The page starts at
  // byte 8, behind the header. The mask removes the page control bits from the requested page
  // code. A speed of 1765 is 0x06E5 and is stored high byte first. Other pages are refused as an
  // invalid field in the command.
  drive.on[0x5A] = [=](const ScriptedDrive::Call& c) {
    std::vector<uint8_t> d(128, 0);
    d[8] = c.cdb[2] & 0x3F;
    d[9] = 0x20;
    if (d[8] == 0x2A) {
      d[8 + 3] = writeBits;
      d[8 + 20] = static_cast<uint8_t>(curWriteKBps >> 8);
      d[8 + 21] = static_cast<uint8_t>(curWriteKBps);
    } else if (d[8] != 0x05) {
      return Fail(5, 0x24);
    }
    return Ok(d);
  };
}

// The vectors are filled by the erase thread without a lock. A test may read them only after
// WaitUntilIdle, or after an EraseDisc that returned false and left no thread running.
struct EraseOnScript : test::OnScript {
  std::vector<std::string> log;
  std::vector<bool> done;  // WithError of each OnEraseDone
  std::vector<int32_t> progressAtDone;
  std::atomic<bool> doneOnCaller{false};

  void SetUp() override {
    OnScript::SetUp();
    dev.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t) { log.push_back(m); };
    const auto caller = std::this_thread::get_id();
    dev.SetOnEraseDone([this, caller](TObject* s, bool withError) {
      EXPECT_EQ(s, &dev);
      done.push_back(withError);
      // The progress is taken inside the handler because the value is short-lived: it reads 100
      // here and is back at 0 once the erase is over.
      progressAtDone.push_back(dev.EraseProgress());
      if (std::this_thread::get_id() == caller) doneOnCaller = true;
    });
  }
  // Waits (bounded) until the erase thread has finished its last step.
  void WaitUntilIdle() {
    // Gives up after 30000 naps of at least a millisecond each, so an erase that never ends fails
    // the test instead of blocking the run.
    for (int i = 0; i < 30000 && dev.Erasing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(dev.Erasing());
  }
  // Returns what was sent after the first occurrence of the opcode, or nothing if it was never
  // sent. An empty result can therefore also mean that the erase did not start.
  std::vector<uint8_t> OpsAfter(uint8_t op) {
    const auto ops = drive.Ops();
    auto it = std::find(ops.begin(), ops.end(), op);
    return it == ops.end() ? std::vector<uint8_t>{} : std::vector<uint8_t>(it + 1, ops.end());
  }
};

TEST_F(EraseOnScript, MinimalBlankOfACdRwThatIsReadyAtOnce) {
  drive.Answer(0x46, Profile(0x0A));
  ServeModePages(drive, 1765);  // 10X
  ASSERT_TRUE(dev.EraseDisc(1));
  WaitUntilIdle();

  const auto blank = drive.With(0xA1);
  ASSERT_EQ(blank.size(), 1u);
  // Byte 1 combines the immediate bit 0x10 with blanking type 1. Because of that bit the command
  // returns at once, which is why the erase thread has to follow the drive afterwards.
  EXPECT_EQ(blank[0].cdb, (std::vector<uint8_t>{0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(blank[0].flags, 0x40);
  EXPECT_NE(std::find(log.begin(), log.end(), ">>> ERASING CD-RW AT 10X"), log.end());
  EXPECT_EQ(MediumIs, 3);
  EXPECT_EQ(done, std::vector<bool>{false});
  EXPECT_EQ(progressAtDone, std::vector<int32_t>{100});
  // The completion handler runs on the erase thread when the erase was started, so an
  // application's handler must be ready for a foreign thread.
  EXPECT_FALSE(doneOnCaller);
  // Ready at the first check: one TEST UNIT READY and disc information, then
  // the tray is unlocked and loaded.
  EXPECT_EQ(OpsAfter(0xA1), (std::vector<uint8_t>{0x00, 0x51, 0x1E, 0x1B}));
  EXPECT_EQ(drive.With(0x1E).back().cdb[4], 0);
  EXPECT_EQ(drive.With(0x1B).back().cdb[4], 3);
  // Speed and a write parameters page were set before the blank.
  EXPECT_FALSE(drive.With(0xBB).empty());
  EXPECT_FALSE(drive.With(0x55).empty());
  EXPECT_EQ(dev.EraseProgress(), 0);
}

TEST_F(EraseOnScript, FollowsABusyDriveThroughItsPhases) {
  // Each row names the opcode that starts the erase, BLANK (0xA1) or FORMAT UNIT (0x04), and the
  // number of polls expected after it. The -1 is needed because the split of busy answers between
  // disc information and TEST UNIT READY is not checked exactly.
  const struct {
    const char* what;
    uint16_t profile;
    const char* product;
    uint8_t startOp;
    int discInfoPolls;  // READ DISC INFORMATION after the start: -1 means at least two
    int senseReads;
  } cases[] = {
      // Phase B polls disc information, phase C TEST UNIT READY, phase D the sense data.
      {"CD-RW", 0x0A, "SCRIPTED WRITER", 0xA1, -1, 1},
      // DVD-RAM skips phase B.
      {"DVD-RAM", 0x12, "SCRIPTED WRITER", 0x04, 0, 1},
      // These drives are followed with TEST UNIT READY first (phase A) and are
      // then ready at the check.
      {"DVR writer", 0x14, "DVD-RW  DVR-104", 0xA1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    drive.units[0].inquiry = test::InquiryData(0x05, "VRLB", c.product, "1.00");
    // The drive is selected again in each round because the DVR quirk is derived from the INQUIRY
    // text at selection.
    dev.SelectDevice("1:0:0");
    drive.calls.clear();
    done.clear();
    progressAtDone.clear();
    drive.Answer(0x46, Profile(c.profile));
    ServeModePages(drive, 1765);
    int busyAnswers = 0;
    bool started = false;
    // The six busy answers are one budget shared by TEST UNIT READY and READ DISC INFORMATION, and
    // they begin only after the start command. If the unit were busy earlier, the erase would not
    // be started at all. The 34 zero bytes serve as disc information once the budget is used up.
    auto busy = [&]() -> Reply {
      if (started && busyAnswers < 6) return ++busyAnswers, Fail(2, 0x04, 0x07);
      return Ok(std::vector<uint8_t>(34, 0));
    };
    drive.on[c.startOp] = [&](const ScriptedDrive::Call&) { return started = true, Ok(); };
    drive.on[0x00] = [&](const ScriptedDrive::Call&) { return busy(); };
    drive.on[0x51] = [&](const ScriptedDrive::Call&) { return busy(); };
    // Sense data with key 0 and no additional code means the drive has nothing left to report,
    // which ends the last phase.
    drive.on[0x03] = [&](const ScriptedDrive::Call&) { return Ok({0x70, 0, 0, 0, 0, 0, 0, 10}); };
    ASSERT_TRUE(dev.EraseDisc(0));
    // The handlers above refer to variables of this loop round, so the erase thread must have
    // finished before the round ends.
    WaitUntilIdle();
    const auto after = OpsAfter(c.startOp);
    const auto polls = std::count(after.begin(), after.end(), 0x51);
    if (c.discInfoPolls < 0) EXPECT_GE(polls, 2);
    else EXPECT_EQ(polls, c.discInfoPolls);
    EXPECT_EQ(std::count(after.begin(), after.end(), 0x03), c.senseReads);
    EXPECT_GE(std::count(after.begin(), after.end(), 0x00), 2);
    EXPECT_EQ(done, std::vector<bool>{false});
    EXPECT_EQ(progressAtDone, std::vector<int32_t>{100});
  }
}

TEST_F(EraseOnScript, DvdPlusRwIsFormattedAndLoggedInDvdSpeed) {
  drive.Answer(0x46, Profile(0x1A));
  ServeModePages(drive, 5648);  // 32 CD units, 4 DVD units
  ASSERT_TRUE(dev.EraseDisc(1));
  WaitUntilIdle();
  EXPECT_TRUE(drive.With(0xA1).empty());
  const auto fmt = drive.With(0x04);
  ASSERT_EQ(fmt.size(), 1u);
  EXPECT_EQ(fmt[0].cdb[1], 0x11);
  // Byte 1 is 0x80 + 0x02: the option bits are valid, and the command returns immediately. Bytes 2
  // and 3 give the length of the descriptor, 8. Its format type sits in the upper six bits of byte
  // 8, so 0x98 is type 0x26.
  EXPECT_EQ(fmt[0].out, (std::vector<uint8_t>{0, 0x82, 0, 0x08, 0, 0, 0, 0, 0x98, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_NE(std::find(log.begin(), log.end(), ">>> ERASING DVD+RW AT 4X"), log.end());
}

TEST_F(EraseOnScript, DvdRamIsFormattedWithoutWriteParameters) {
  drive.Answer(0x46, Profile(0x12));
  ServeModePages(drive, 0, 0x20);
  ASSERT_TRUE(dev.EraseDisc(0));
  WaitUntilIdle();
  const auto fmt = drive.With(0x04);
  ASSERT_EQ(fmt.size(), 1u);
  // The descriptor asks for 0x00222120 = 2,236,704 blocks of 0x000800 = 2048 bytes. The reported
  // speed of 0 is logged as 1X.
  EXPECT_EQ(fmt[0].out,
            (std::vector<uint8_t>{0, 0x82, 0, 0x08, 0x00, 0x22, 0x21, 0x20, 0, 0x00, 0x08, 0x00, 0, 0, 0, 0}));
  EXPECT_NE(std::find(log.begin(), log.end(), ">>> ERASING DVD-RAM AT 1X"), log.end());
  EXPECT_TRUE(drive.With(0xBB).empty());
  EXPECT_TRUE(drive.With(0x55).empty());
  EXPECT_EQ(drive.With(0x23).size(), 1u);
}

// When the drive refuses the start command, no thread takes over: the handler runs with its error
// flag set before EraseDisc returns false.
TEST_F(EraseOnScript, RefusedCommandReportsOnTheCaller) {
  drive.Answer(0x46, Profile(0x09));
  ServeModePages(drive, 1765);
  drive.Answer(0xA1, Fail(5, 0x30, 0x05));  // cannot write medium: incompatible format
  log.clear();
  EXPECT_FALSE(dev.EraseDisc(1));
  EXPECT_FALSE(dev.Erasing());
  EXPECT_EQ(done, std::vector<bool>{true});
  EXPECT_TRUE(doneOnCaller);
  ASSERT_FALSE(log.empty());
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(log.back().rfind("<<< BLANK", 0), 0u) << log.back();
}

TEST_F(EraseOnScript, UnitNeverReadyStartsNothing) {
  drive.Answer(0x00, Fail(2, 0x3A, 0x02));
  drive.Answer(0x51, Fail(2, 0x3A, 0x02));
  drive.Answer(0x03, Ok({0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x02}));
  EXPECT_FALSE(dev.EraseDisc(1));
  // No completion event is sent here, unlike for a refused BLANK. The erase never got as far as
  // the start command, so a caller has only the false result to go by.
  EXPECT_TRUE(done.empty());
  EXPECT_TRUE(drive.With(0xA1).empty());
  EXPECT_FALSE(dev.Erasing());
}

// A system without optical drives, for rebinding the internal layer hermetically.
class NoSystemDrives : public TSgSystem {
 public:
  int Open(const std::string&, int) override { return -1; }
  int Close(int) override { return 0; }
  int Ioctl(int, unsigned long, void*) override { return -1; }
  std::vector<std::string> ListDir(const std::string&) override { return {}; }
  bool ReadLink(const std::string&, std::string&) override { return false; }
};

TEST_F(EraseOnScript, InternalLayerIsBoundAgainBeforeTheEnd) {
  drive.Answer(0x46, Profile(0x0A));
  ServeModePages(drive, 1765);
  NoSystemDrives none;
  TSgSystem* prev = SetSgSystem(&none);
  const bool tryInternal = TryInternalASPIFirst;
  TryInternalASPIFirst = true;
  // With this name and the flag above, the erase thread takes the internal layer to be in use and
  // binds it again before the closing commands.
  ASPILayerName = kInternalLayerName;
  ASSERT_TRUE(dev.EraseDisc(1));
  WaitUntilIdle();
  // Put back only after the thread is idle, because the rebinding uses the local object until
  // then.
  SetSgSystem(prev);
  TryInternalASPIFirst = tryInternal;
  // Rebinding found no drive: the closing commands have no transport left.
  EXPECT_FALSE(ASPIDLLLoaded);
  // The unlock (0x1E) and load (0x1B) commands that normally follow are missing, but the erase
  // itself still counts as successful.
  EXPECT_EQ(OpsAfter(0xA1), (std::vector<uint8_t>{0x00, 0x51}));
  EXPECT_EQ(done, std::vector<bool>{false});
}

// Estimates are in seconds. Medium 3 is CD-RW: 150 for type 1, 4500 (75 minutes) otherwise. Medium
// 0 gets the same estimate for type 1. Medium 9 with type 3 takes 8880, twice the 4440 of a full
// pass on media 6 and 7. The casts make the failure text show numbers, since a uint8_t would print
// as a character.
TEST(EraseEstimate, ByMediumAndBlankType) {
  const struct {
    uint8_t medium, type;
    uint16_t seconds;
  } cases[] = {{3, 1, 150}, {3, 0, 4500}, {3, 2, 4500}, {0, 1, 150},  {7, 0, 4440}, {7, 1, 120},
               {5, 1, 600}, {9, 1, 600},  {6, 0, 4440}, {9, 3, 8880}, {8, 1, 600}};
  for (const auto& c : cases)
    EXPECT_EQ(EraseEstimate(c.medium, c.type), c.seconds) << int(c.medium) << "/" << int(c.type);
}

}  // namespace
}  // namespace vrlb
