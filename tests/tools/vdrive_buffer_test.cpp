// The throttled drive: its buffer fills, the drive records from it at the set
// rate once it is full or flushed, a full buffer holds writes back (waiting,
// long write in progress, or busy), and a buffer that runs empty under a track
// is an underrun. Times are checked from below only (less the drive clock's
// millisecond steps): a slower machine only waits longer.
#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "vdrive_cdb.h"

using namespace vdrive;
using namespace vdrive::cdb;

namespace {

using Clock = std::chrono::steady_clock;

void Incremental(uint8_t* p) {
  p[2] = 0x40;  // BUFE, incremental
  p[3] = 0x05;
}
void IncrementalUnprotected(uint8_t* p) {
  p[2] = 0x00;
  p[3] = 0x05;
}

class VdriveBuffer : public DriveTest {
 protected:
  uint32_t Free() {
    auto r = In({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_TRUE(r.Ok());
    return r.U32(8);
  }
  uint32_t Nwa() { return In(TrackInfo(1), 48).U32(12); }
  // Milliseconds since t0.
  static int64_t Since(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
  }
  // The least time that `bytes` take to record at `rate` kB/s, as the drive's clock counts it.
  static int64_t AtLeast(uint32_t bytes, uint32_t rate) { return int64_t(bytes / rate) - 2; }
  static void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
  uint32_t Underruns() { return vdrive::Underruns(at.ha, at.target, at.lun); }
};

}  // namespace

TEST_F(VdriveBuffer, FillsThenRecordsAtItsRate) {
  vrlb::TTimeScaleGuard real(1.0);
  Use("dvdr", [](DriveConfig& d) {
    d.writeRate = 200;  // bytes per ms
    d.bufferKB = 1024;
  });
  ASSERT_TRUE(SelectWritePage(Incremental).Ok());
  const uint32_t total = 1024 * 1024;
  EXPECT_EQ(Free(), total);
  ASSERT_TRUE(WriteAt(0, 8).Ok());
  EXPECT_EQ(Free(), total - 8 * 2048) << "nothing is recorded before the buffer is full";
  auto t0 = Clock::now();
  ASSERT_TRUE(Do(Sync(false)).Ok());
  EXPECT_GE(Since(t0), AtLeast(8 * 2048, 200)) << "the flush waits for the recording";
  EXPECT_EQ(Free(), total);

  for (uint32_t i = 0; i < 31; ++i) ASSERT_TRUE(WriteAt(8 + 16 * i, 16).Ok()) << i;
  t0 = Clock::now();
  ASSERT_TRUE(WriteAt(8 + 16 * 31, 16).Ok());  // exactly full: the drive starts recording
  ASSERT_TRUE(WriteAt(8 + 512, 8).Ok());
  EXPECT_GE(Since(t0), AtLeast(8 * 2048, 200)) << "a write waits for room";
  EXPECT_EQ(Nwa(), 8u + 512 + 8);
  ASSERT_TRUE(Do(Sync(true)).Ok());
  ExpectSense(Do(Tur()), kNotReady, 0x04, 0x08, "recording the buffer after an immediate flush");
  EXPECT_EQ(Underruns(), 0u);
}

TEST_F(VdriveBuffer, AFullBufferAnswersLongWriteOrBusy) {
  vrlb::TTimeScaleGuard real(1.0);
  for (auto mode : {DriveConfig::BufferFull::LongWrite, DriveConfig::BufferFull::Busy}) {
    SCOPED_TRACE(int(mode));
    static DriveConfig::BufferFull current;
    current = mode;
    Use("dvdr", [](DriveConfig& d) {
      d.writeRate = 100;
      d.bufferKB = 64;
      d.bufferFull = current;
    });
    ASSERT_TRUE(SelectWritePage(Incremental).Ok());
    auto t0 = Clock::now();
    ASSERT_TRUE(WriteAt(0, 32).Ok());  // full: the drive starts recording
    auto refused = WriteAt(32, 30);
    if (mode == DriveConfig::BufferFull::LongWrite) {
      ExpectSense(refused, kNotReady, 0x04, 0x08);
    } else {
      EXPECT_EQ(refused.status, 0x04);
      EXPECT_EQ(refused.targStat, 0x08);
    }
    EXPECT_EQ(Nwa(), 32u) << "nothing taken";
    bool taken = false;
    for (int i = 0; i < 200 && !taken; ++i) {
      Sleep(20);
      taken = WriteAt(32, 30).Ok();
    }
    EXPECT_TRUE(taken);
    EXPECT_GE(Since(t0), AtLeast(30 * 2048, 100)) << "room for 30 blocks";
    EXPECT_EQ(Nwa(), 62u);
  }
}

// The emulator's own work within a command (storing the sectors, held up
// here by 150 ms each write) is no drive time: a host that sends each write
// as the last returns keeps the 66 ms buffer from running empty. Time the
// host takes between commands still is: the same writes 150 ms apart run it dry.
TEST_F(VdriveBuffer, TheDrivesOwnWorkIsNoDriveTimeTheHostsIs) {
  vrlb::TTimeScaleGuard real(1.0);
  for (const bool hostLate : {false, true}) {
    SCOPED_TRACE(hostLate ? "the host late" : "the drive slow");
    auto throttled = [](DriveConfig& d) {
      d.writeRate = 1000;
      d.bufferKB = 64;
    };
    auto slowStore = [](DriveConfig& d) {
      d.writeRate = 1000;
      d.bufferKB = 64;
      d.faults = {"slow_store ms=150"};
    };
    if (hostLate) Use("dvdr", throttled);
    else Use("dvdr", slowStore);
    ASSERT_TRUE(SelectWritePage(Incremental).Ok());
    ASSERT_TRUE(WriteAt(0, 32).Ok());  // full: the drive records
    for (uint32_t i = 0; i < 3; ++i) {
      if (hostLate) Sleep(150);
      ASSERT_TRUE(WriteAt(32 + i, 1).Ok());
    }
    EXPECT_EQ(Underruns(), hostLate ? 1u : 0u);
  }
}

// An underrun pauses a drive with underrun protection until its buffer is full
// again; without protection the recording is lost until the track ends. A
// flushed buffer that runs empty is no underrun.
TEST_F(VdriveBuffer, UnderrunsAreCounted) {
  vrlb::TTimeScaleGuard real(1.0);
  auto drive = [](DriveConfig& d) {
    d.writeRate = 1000;
    d.bufferKB = 64;
  };
  Use("dvdr", drive);
  ASSERT_TRUE(SelectWritePage(Incremental).Ok());
  ASSERT_TRUE(WriteAt(0, 32).Ok());
  Sleep(200);  // 64 kB last 66 ms
  ASSERT_TRUE(WriteAt(32, 1).Ok());
  EXPECT_EQ(Underruns(), 1u);
  Sleep(200);
  ASSERT_TRUE(WriteAt(33, 1).Ok());
  EXPECT_EQ(Underruns(), 1u) << "paused until the buffer is full again";
  ASSERT_TRUE(WriteAt(34, 30).Ok());
  ASSERT_TRUE(Do(Sync(false)).Ok());
  Sleep(100);
  ASSERT_TRUE(WriteAt(64, 1).Ok());
  EXPECT_EQ(Underruns(), 1u) << "flushed, not starved";

  Use("dvdr", drive);
  ASSERT_TRUE(SelectWritePage(IncrementalUnprotected).Ok());
  ASSERT_TRUE(WriteAt(0, 32).Ok());
  Sleep(200);
  for (int i = 0; i < 2; ++i) ExpectSense(WriteAt(32, 1), kMediumError, 0x0C, 0x09, "loss of streaming");
  EXPECT_EQ(Nwa(), 32u);
  EXPECT_EQ(Underruns(), 1u);
  ASSERT_TRUE(Do(Sync(false)).Ok());
  EXPECT_TRUE(WriteAt(32, 1).Ok()) << "the flush ends the lost recording";
}

// DVD+R and BD-R have no write parameters page: a drive with underrun
// protection links on after an underrun by itself, one without loses the
// recording.
TEST_F(VdriveBuffer, DvdPlusRAndBdRLinkOnWhenTheDriveHasUnderrunProtection) {
  vrlb::TTimeScaleGuard real(1.0);
  for (const char* medium : {"dvd+r", "bd-r"}) {
    for (const bool protection : {true, false}) {
      SCOPED_TRACE(std::string(medium) + (protection ? " protected" : " unprotected"));
      Use(medium, protection ? +[](DriveConfig& d) {
        d.writeRate = 1000;
        d.bufferKB = 64;
      } : +[](DriveConfig& d) {
        d.writeRate = 1000;
        d.bufferKB = 64;
        d.underrunProtection = false;
      });
      ASSERT_TRUE(WriteAt(0, 32).Ok());
      Sleep(200);
      const auto r = WriteAt(32, 32);
      EXPECT_EQ(Underruns(), 1u);
      if (protection) EXPECT_TRUE(r.Ok());
      else ExpectSense(r, kMediumError, 0x0C, 0x09, "loss of streaming");
    }
  }
}

// `write_rate = speed` records at the speed chosen for the medium: SET
// STREAMING's 150 kB/s is 100 kB/s on this table.
TEST_F(VdriveBuffer, RateFollowsTheChosenSpeed) {
  vrlb::TTimeScaleGuard real(1.0);
  Use("dvdr", [](DriveConfig& d) {
    d.writeRate = kAtWriteSpeed;
    d.mediumWriteSpeeds["dvd"] = {100, 200};
    d.bufferKB = 64;
  });
  Bytes streaming(28, 0);
  streaming[11] = 0xFF, streaming[15] = 150, streaming[18] = 0x03, streaming[19] = 0xE8;
  streaming[23] = 150, streaming[26] = 0x03, streaming[27] = 0xE8;
  ASSERT_TRUE(Out({0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}, streaming).Ok());
  ASSERT_TRUE(SelectWritePage(Incremental).Ok());
  auto t0 = Clock::now();
  ASSERT_TRUE(WriteAt(0, 32).Ok());
  ASSERT_TRUE(WriteAt(32, 16).Ok());
  EXPECT_GE(Since(t0), AtLeast(16 * 2048, 100));
}

// Drive time follows the time scale: at 1 kB/s and a scale of 0.001 a full
// buffer records at least 10 kB in 10 ms.
TEST_F(VdriveBuffer, TheDriveRecordsInDriveTime) {
  vrlb::TTimeScaleGuard scaled(0.001);
  Use("dvdr", [](DriveConfig& d) {
    d.writeRate = 1;
    d.bufferKB = 64;
  });
  ASSERT_TRUE(SelectWritePage(Incremental).Ok());
  ASSERT_TRUE(WriteAt(0, 32).Ok());
  Sleep(10);
  EXPECT_GE(Free(), 10u * 1000);
}
