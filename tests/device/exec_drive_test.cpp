// The execution core against the emulated drive loaded the way a real driver
// library is: through VRLB_ASPI_LIBRARY and dlopen. Covers asynchronous
// completion, time-outs, failure lines and quiet codes, and the rounds of
// WaitForReady.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "driver_library.h"
#include "device/zrDrvLib.h"
#include "platform/Clock.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace vrlb {
namespace {

// Opcodes of the commands that reached the loaded library, in order, and the
// completion event the last one carried.
std::vector<uint8_t> g_sent;
// Holds the event of the latest SCSI command only. Other requests to the library leave it
// unchanged.
HANDLE g_postProc = nullptr;
TSendASPI32Command g_loaded = nullptr;
// Stands between the device and the library and passes every request on unchanged. Only SCSI
// commands are recorded, so adapter queries and aborts do not show up in g_sent. g_loaded has to
// be set before this function is installed.
uint32_t Counting(void* srb) {
  auto* h = static_cast<SRB_Header*>(srb);
  if (h->SRB_Cmd == SC_EXEC_SCSI_CMD) {
    const auto* b = static_cast<TSRB_ExecSCSICmd*>(srb);
    g_sent.push_back(b->CDBByte[0]);
    g_postProc = b->SRB_PostProc;
  }
  return g_loaded(srb);
}

class DriveExec : public ::testing::Test {
 protected:
  // Describes one drive at adapter 1 with the given faults and medium. Tests call it again while
  // the library is loaded, and the new behaviour applies to the commands that follow.
  void Use(std::vector<std::string> faults, std::string medium = "cdr") {
    vdrive::Config cfg;
    vdrive::DriveConfig d;
    d.ha = 1;
    d.medium = std::move(medium);
    d.faults = std::move(faults);
    cfg.drives.push_back(d);
    scratch_.Use(cfg);
  }

  void SetUp() override {
    Use({});
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(_InitializeASPI(false));
    ASSERT_EQ(ASPILayerName, "WNASPI32.DLL");
    ASSERT_NE(ASPILibHandle, nullptr);
    // The library's own entry point is saved before it is replaced. The other way round, Counting
    // would call itself without end.
    g_loaded = SendASPI32Command;
    SendASPI32Command = &Counting;
    dev_.SetDebugWindow(&log_);
    // Matches the adapter number set in Use. The log and the opcode list are cleared afterwards,
    // so that the commands of the selection do not appear in a test's results.
    dev_.SetDeviceID("1:0:0");
    ASSERT_EQ(dev_.HaId(), 1);
    MediumIs = 0;
    log_.Clear();
    g_sent.clear();
  }

  void TearDown() override {
    // log_ is declared after dev_ and is therefore destroyed first. Detaching it here keeps the
    // device from holding a pointer to a window that is gone.
    dev_.SetDebugWindow(nullptr);
    SendASPI32Command = g_loaded;
    UnbindDriverLibrary();
  }

  // The block keeps a pointer into buf, so the vector must live, and must not be resized, until
  // the command has finished. An empty vector gives a null pointer and length 0, which suits
  // commands without data.
  static TSRB_ExecSCSICmd Block(uint8_t op, uint8_t flags, uint8_t cdbLen, std::vector<uint8_t>& buf) {
    TSRB_ExecSCSICmd b{};
    b.SRB_Flags = flags;
    b.SRB_CDBLen = cdbLen;
    b.SRB_BufLen = static_cast<uint32_t>(buf.size());
    b.SRB_BufPointer = buf.empty() ? nullptr : buf.data();
    b.CDBByte[0] = op;
    return b;
  }

  vdrive::testing::Scratch scratch_;
  TSCSIDevice dev_;
  TStringsDebugWindow log_;
};

TEST_F(DriveExec, AsynchronousCompletionIsWaitedFor) {
  // The command's 10-second floor must stay far above the drive's delay in real
  // time too, or a loaded machine turns the completion into a time-out.
  TTimeScaleGuard slower(0.05);
  Use({"async delay=1000"});
  std::vector<uint8_t> inq(96);
  // The flags 0x48 are the event notification bit 0x40 plus 0x08 for data coming from the drive.
  // Writes use 0x50, with 0x10 for the other direction.
  auto b = Block(0x12, 0x48, 6, inq);
  b.CDBByte[4] = 96;
  EXPECT_EQ(dev_.ExecScsiCommand(b, 5000), 1);
  EXPECT_EQ(b.SRB_Status, SS_COMP);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(inq.data()) + 8, 4), "VRLB");
  EXPECT_TRUE(dev_.TestUnitReady(5000));
}

TEST_F(DriveExec, EventReachesTheLibraryWithStandardInputClosed) {
  TTimeScaleGuard slower(0.05);
  Use({"async delay=1000"});
  // Started as a service is: descriptor 0 is free, so the next event takes it.
  const int savedStdin = ::dup(0);
  ASSERT_GE(savedStdin, 0);
  ::close(0);
  std::vector<uint8_t> none;
  auto b = Block(0x00, 0x40, 6, none);
  dev_.ExecScsiCommand(b, 5000);
  ::dup2(savedStdin, 0);
  ::close(savedStdin);
  EXPECT_EQ(b.SRB_Status, SS_COMP);
  // An event handle that was just the descriptor number would be zero here and would look like no
  // event at all.
  EXPECT_NE(g_postProc, nullptr) << "the library got no event to signal and was waited on for the whole time-out";
}

TEST_F(DriveExec, TimeOutIsAbortedAsStatusFourWithoutTextOrLine) {
  Use({"hang op=28"});
  std::vector<uint8_t> data(2048);
  auto b = Block(0x28, 0x48, 10, data);
  b.CDBByte[8] = 1;
  // The return value 1 says that the command was sent, not that it worked. The time-out shows only
  // in the two status fields of the block.
  EXPECT_EQ(dev_.ExecScsiCommand(b, 5000), 1);
  EXPECT_EQ(b.SRB_Status, SS_ERR);
  EXPECT_EQ(b.SRB_HaStat, HASTAT_TIMEOUT);
  EXPECT_EQ(dev_.LastError(), "");
  EXPECT_TRUE(log_.Lines().empty());
  // The aborted request is gone: the drive answers the next command normally.
  EXPECT_TRUE(dev_.TestUnitReady(5000));
}

TEST_F(DriveExec, BlockWithoutEventFlagIsNotWaitedFor) {
  // Long enough that the drive cannot answer before the request is given up,
  // however slowly this thread runs.
  Use({"async delay=60000"});
  std::vector<uint8_t> none;
  // Flags of 0 lack the notification bit, so no event is created and the unfinished request is
  // given up as a time-out.
  auto b = Block(0x00, 0x00, 6, none);
  dev_.ExecScsiCommand(b, 5000);
  EXPECT_EQ(b.SRB_Status, SS_ERR);
  EXPECT_EQ(b.SRB_HaStat, HASTAT_TIMEOUT);
  EXPECT_TRUE(HANDLE{b.SRB_PostProc} == nullptr);  // copied: the packed field is misaligned
}

TEST_F(DriveExec, FailedWriteLogsItsLine) {
  Use({"check op=2A key=3 asc=0C ascq=00"});
  std::vector<uint8_t> data(65536, 0xAB);
  auto b = Block(0x2A, 0x50, 10, data);
  b.CDBByte[7] = 0x00;
  // 32 blocks of 2048 bytes make the 65536 bytes of the buffer. In the line below they appear as
  // 20 among the command bytes and as [10000], both in hex.
  b.CDBByte[8] = 32;
  dev_.ExecScsiCommand(b, 5000);
  EXPECT_EQ(dev_.LastError(), "MEDIUM ERROR (WRITE ERROR)");
  EXPECT_EQ(dev_.LastSense()[12], 0x0C);
  const auto lines = log_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& l = lines[0];
  EXPECT_EQ(l.rfind("<<< WRITE (10)             (2A) {50|0A} - 1:0:0 <04> [10000] 00 00 00 00 00 00 00 20 00 ", 0), 0u)
      << l;
  EXPECT_NE(l.find(" | AB AB"), std::string::npos);
  const std::string tail = "= 00 02 70 03 ASC:0C,ASQ:00 MEDIUM ERROR (WRITE ERROR)";
  ASSERT_GE(l.size(), tail.size());
  EXPECT_EQ(l.substr(l.size() - tail.size()), tail);
  // 257 data bytes at most.
  size_t count = 0;
  // Each data byte takes three characters, "AB ", so the loop starts behind the separator and
  // moves on by three until the text no longer matches.
  for (size_t at = l.find(" | ") + 3; l.compare(at, 3, "AB ") == 0; at += 3) ++count;
  EXPECT_EQ(count, 257u);
}

// Conditions that turn up in normal polling, such as an open tray, an unsupported page or a long
// write in progress, set LastError but are not logged. A failed REQUEST SENSE and a busy target
// are logged.
TEST_F(DriveExec, QuietCodesKeepTheirTextButWriteNoLine) {
  struct Case {
    const char* fault;
    uint8_t op, flags, cdbLen;
    uint32_t len;
    bool logged;
    const char* text;
  };
  const Case cases[] = {
      {"check op=12 key=2 asc=3A ascq=02", 0x12, 0x48, 6, 36, false, "NOT READY (MEDIUM NOT PRESENT - TRAY OPEN)"},
      {"check op=5A key=5 asc=24 ascq=00", 0x5A, 0x48, 10, 128, false, "ILLEGAL REQUEST (INVALID FIELD IN CDB)"},
      {"check op=2A key=2 asc=04 ascq=08", 0x2A, 0x50, 10, 2048, false,
       "NOT READY (LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS)"},
      {"check op=03 key=4 asc=44 ascq=00", 0x03, 0x48, 6, 18, true, "HARDWARE ERROR (INTERNAL TARGET FAILURE)"},
      {"busy op=28", 0x28, 0x48, 10, 2048, true, "TARGET BUSY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Use({c.fault});
    log_.Clear();
    std::vector<uint8_t> buf(c.len);
    auto b = Block(c.op, c.flags, c.cdbLen, buf);
    // The length goes where each command expects it: byte 4 in the six-byte commands, byte 8 in
    // MODE SENSE. READ and WRITE count blocks instead, so one block stands for their 2048 bytes.
    if (c.op == 0x12 || c.op == 0x03) b.CDBByte[4] = static_cast<uint8_t>(c.len);
    if (c.op == 0x5A) {
      b.CDBByte[2] = 0x2A;
      b.CDBByte[8] = static_cast<uint8_t>(c.len);
    }
    if (c.op == 0x2A || c.op == 0x28) b.CDBByte[8] = 1;
    dev_.ExecScsiCommand(b, 5000);
    EXPECT_EQ(dev_.LastError(), c.text);
    EXPECT_EQ(log_.Lines().size(), c.logged ? 1u : 0u);
  }
  // Depends on "busy op=28" being the last row of the table: the flag keeps its value until
  // another command is sent.
  EXPECT_TRUE(dev_.TargetBusy());
  Use({});
  EXPECT_TRUE(dev_.TestUnitReady(5000));
  EXPECT_FALSE(dev_.TargetBusy()) << "every command clears the busy flag at its start";
}

TEST_F(DriveExec, TrayOpenReadsAsNotReady) {
  vdrive::Config cfg;
  vdrive::DriveConfig d;
  d.ha = 1;
  d.medium = "cdr";
  d.trayOpen = true;
  cfg.drives.push_back(d);
  scratch_.Use(cfg);
  EXPECT_FALSE(dev_.TestUnitReady(5000));
  EXPECT_EQ(dev_.LastError(), "NOT READY (MEDIUM NOT PRESENT - TRAY OPEN)");
  EXPECT_TRUE(log_.Lines().empty());
}

// The lists show the commands of all rounds. Disc information (0x51) is repeated until it
// succeeds, then TEST UNIT READY (0x00) follows. If that succeeds at once, the wait is over; after
// failures the sense data (0x03) is read as well. In the first row the drive does answer 0x51, but
// the budget of 3000 is used up, so the result is still false.
TEST_F(DriveExec, WaitForReadyRounds) {
  struct Case {
    const char* what;
    std::vector<std::string> faults;
    uint16_t medium;
    int32_t timeout;
    bool ready;
    std::vector<uint8_t> sent;
  };
  const std::string rdiNotReady = "check op=51 key=2 asc=04 ascq=01";
  const std::string turNotReady = "check op=00 key=2 asc=04 ascq=01";
  const Case cases[] = {
      {"budget gone after one sleep", {}, 0, 3000, false, {0x51}},
      {"ready at once", {}, 0, 30000, true, {0x51, 0x00}},
      {"disc information not ready twice", {rdiNotReady + " count=2"}, 0, 30000, true, {0x51, 0x51, 0x51, 0x00}},
      {"never ready", {rdiNotReady}, 0, 12000, false, {0x51, 0x51, 0x51}},
      {"unit not ready, then sense is clear",
       {turNotReady + " count=2"},
       0,
       30000,
       true,
       {0x51, 0x00, 0x00, 0x00, 0x03}},
      {"DVD-RAM skips disc information", {}, 6, 30000, true, {0x00, 0x00, 0x03}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Use(c.faults);
    // MediumIs is a global that steers the wait: 6 stands for DVD-RAM and makes it start with TEST
    // UNIT READY.
    MediumIs = c.medium;
    g_sent.clear();
    EXPECT_EQ(dev_.WaitForReady(c.timeout, 5000), c.ready);
    EXPECT_EQ(g_sent, c.sent);
  }
}

}  // namespace
}  // namespace vrlb

namespace vrlb {
namespace {

TEST_F(DriveExec, DestroyingADeviceWaitsForItsErase) {
  vdrive::Config cfg;
  vdrive::DriveConfig d;
  d.ha = 1;
  d.medium = "cdrw";
  d.minimalBlankMs = 20000;  // 20 ms under the test scale: the erase is still running below
  cfg.drives.push_back(d);
  scratch_.Use(cfg);
  // Lives outside the inner block because the erase thread increments it while the device is being
  // destroyed. It is atomic for the same reason.
  std::atomic<int> done{0};
  {
    TSCSIDevice eraser;
    eraser.SetDeviceID("1:0:0");
    eraser.SetOnEraseDone([&](TObject*, bool) { ++done; });
    ASSERT_TRUE(eraser.EraseDisc(1));
    EXPECT_TRUE(eraser.Erasing());
  }  // the destructor must not return while the erase thread still uses the object
  // Exactly one completion event has been delivered by the time the destructor has returned.
  EXPECT_EQ(done.load(), 1);
}

}  // namespace
}  // namespace vrlb
