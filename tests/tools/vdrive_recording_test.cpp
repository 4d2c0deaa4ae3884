// Recording on the emulated drive: the sequential-recording model (next
// writable address, tracks, sessions, the gaps between CD sessions), test
// writes, disc at once on DVD-R, random-writable media, blank and format with
// progress, write faults, and a disc that outlives the process that wrote it.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/Clock.h"
#include "vdrive_cdb.h"

using namespace vdrive;
using namespace vdrive::cdb;

namespace {

class VdriveRecording : public DriveTest {
 protected:
  // Polls TEST UNIT READY until the unit is ready; the last sense on failure.
  vdrive::testing::Result WaitReady() {
    vdrive::testing::Result r;
    for (int i = 0; i < 20000; ++i) {
      r = Do(Tur());
      if (r.Ok() || r.Asc() != 0x04) return r;
      std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return r;
  }
  uint32_t Nwa() { return In(TrackInfo(255), 48).U32(12); }
  Bytes TocBytes(uint8_t format) {
    auto r = In(Toc(format, false), 64);
    EXPECT_TRUE(r.Ok());
    return Bytes(r.data.begin(), r.data.begin() + 2 + r.U16(0));
  }
};

void TaoMulti(uint8_t* p) {
  p[2] = 0x41;  // BUFE, track at once
  p[3] = 0xC4;  // next session allowed, data track
  p[4] = 0x08;
}
void TaoLast(uint8_t* p) {
  p[2] = 0x41;
  p[3] = 0x04;  // no next session
  p[4] = 0x08;
}
void TaoTest(uint8_t* p) {
  p[2] = 0x51;  // test write
  p[3] = 0x04;
  p[4] = 0x08;
}
void DvdDao(uint8_t* p) {
  p[2] = 0x42;
  p[3] = 0x05;
  p[4] = 0x08;
}

}  // namespace

// Session 1 (16 blocks, next session allowed), session 2 (8 blocks, allowed),
// session 3 (4 blocks, disc closed), each one track at once: every track ends
// in two run-out blocks, each new session starts after the lead-out, lead-in
// and pregap a CD-R leaves; the TOC lists complete sessions.
TEST_F(VdriveRecording, MultisessionCdR) {
  Use("cdr");
  ExpectSense(In(Toc(0, false), 64), kIllegalRequest, 0x24, 0x00, "blank disc has no TOC");
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ExpectSense(WriteAt(1, 1), kIllegalRequest, 0x21, 0x02, "write beside the NWA");
  ASSERT_TRUE(WriteAt(0, 16).Ok());
  auto open = In(TrackInfo(255), 48);
  EXPECT_EQ(open.U32(12), 16u);
  EXPECT_EQ(open.data[7], 0x03);  // LRA and NWA valid
  EXPECT_EQ(open.U32(28), 15u);
  ExpectSense(Do(CloseSession(false)), kIllegalRequest, 0x72, 0x03, "track still open");
  ASSERT_TRUE(Do(Sync(false)).Ok());  // track at once: the flush ends the track
  ASSERT_TRUE(Do(CloseSession(false)).Ok());

  struct Session {
    uint16_t blocks;
    void (*page)(uint8_t*);
    uint32_t expectedStart;
    Bytes leadIn;  // MSF of the next lead-in: the track start less pregap and lead-in
  } sessions[] = {{8, TaoMulti, 16 + 2 + 6750 + 4500 + 150, {0, 1, 32, 18}},
                  {4, TaoLast, 18 + 11400 + 8 + 2 + 2250 + 4500 + 150, {0, 3, 4, 28}}};
  uint8_t n = 2;
  for (const auto& s : sessions) {
    SCOPED_TRACE(int(n));
    auto ti = In(TrackInfo(255), 48);
    ASSERT_TRUE(ti.Ok());
    EXPECT_EQ(ti.data[2], n);  // track n
    EXPECT_EQ(ti.data[3], n);  // of session n
    EXPECT_EQ(ti.U32(8), s.expectedStart);
    EXPECT_EQ(ti.U32(12), s.expectedStart);
    EXPECT_EQ(ti.U32(16), 359849 - s.expectedStart);
    auto di = In(DiscInfo(), 34);
    EXPECT_EQ(di.data[2], 0x01);  // appendable, next session empty
    EXPECT_EQ(di.data[4], n);
    EXPECT_EQ(Bytes(di.data.begin() + 16, di.data.begin() + 20), s.leadIn);
    ASSERT_TRUE(SelectWritePage(s.page).Ok());
    ASSERT_TRUE(WriteAt(s.expectedStart, s.blocks).Ok());
    ASSERT_TRUE(Do(Sync(false)).Ok());
    ASSERT_TRUE(Do(CloseSession(false)).Ok());
    ++n;
  }
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x0E);  // complete
  ExpectSense(In(TrackInfo(255), 48), kIllegalRequest, 0x24, 0x00, "no invisible track on a closed disc");
  ExpectSense(WriteAt(18328 + 4 + 2, 1), kIllegalRequest, 0x21, 0x02, "closed disc");
  // Tracks at 0, 11418 (2C9Ah) and 18328 (4798h); the lead-out after the last run-out, 18334 (479Eh).
  EXPECT_EQ(TocBytes(0),
            (Bytes{0,    34,   1, 3,    0, 0x14, 1, 0, 0,    0,    0, 0,    0,    0x14, 2, 0, 0,    0,
                   0x2C, 0x9A, 0, 0x14, 3, 0,    0, 0, 0x47, 0x98, 0, 0x14, 0xAA, 0,    0, 0, 0x47, 0x9E}));
  EXPECT_EQ(TocBytes(1), (Bytes{0, 10, 1, 3, 0, 0x14, 3, 0, 0, 0, 0x47, 0x98}));
  EXPECT_EQ(In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).U32(0), 18333u) << "the last run-out block";
  auto first = In(TrackInfo(1), 48);
  EXPECT_EQ(first.U32(24), 18u) << "track size with its run-out";
  EXPECT_EQ(first.U32(28), 15u) << "last recorded address";
  struct Lookup {
    uint8_t type;
    uint32_t value;
    uint8_t track;
  } lookups[] = {{0, 11420, 2}, {0, 0, 1}, {0, 17, 1}, {2, 3, 3}, {1, 2, 2}};
  for (const auto& l : lookups) {
    auto a = Be32(l.value);
    auto r = In({0x52, l.type, a[0], a[1], a[2], a[3], 0, 0, 48, 0}, 48);
    ASSERT_TRUE(r.Ok()) << int(l.type) << " " << l.value;
    EXPECT_EQ(r.data[2], l.track) << int(l.type) << " " << l.value;
    EXPECT_EQ(r.data[7], 0x02) << "complete: LRA valid, no NWA";
  }
  ExpectSense(In({0x52, 0, 0, 0, 0, 20, 0, 0, 48, 0}, 48), kIllegalRequest, 0x24, 0x00, "LBA in the gap");
  auto rd = In(Read10(11418, 8), 8 * 2048);
  ASSERT_TRUE(rd.Ok());
  EXPECT_EQ(rd.data, Pattern(11418, 8));
  ExpectSense(In(Read10(15, 2), 2 * 2048), kIllegalRequest, 0x64, 0x00, "into the run-out");
  ExpectSense(In(Read10(18, 1), 2048), kIllegalRequest, 0x21, 0x00, "the gap between sessions");

  // Another process finds the same disc.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto r = vdrive::testing::Exec(at, Read10(0, 16), 0x08, 16 * 2048);
    auto toc = vdrive::testing::Exec(at, Toc(1, false), 0x08, 12);
    ::_exit(r.Ok() && r.data == Pattern(0, 16) && toc.data[3] == 3 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// READ TRACK INFORMATION of the invisible track of blank media, byte for byte
// (MMC-5 6.27.3): blank, NWA valid, free blocks and size to the capacity.
TEST_F(VdriveRecording, InvisibleTrackLayout) {
  struct Case {
    const char* medium;
    uint8_t track;
    Bytes capacity;
  } cases[] = {{"cdr", 255, {0x00, 0x05, 0x7D, 0xA9}}, {"dvdr", 1, {0x00, 0x23, 0x12, 0x80}}};
  for (const auto& c : cases) {
    Use(c.medium);
    Bytes expected(48, 0);
    expected[1] = 46;
    expected[2] = expected[3] = 1;
    expected[5] = 0x04;
    expected[6] = 0x4F;
    expected[7] = 0x01;
    std::copy(c.capacity.begin(), c.capacity.end(), expected.begin() + 16);
    std::copy(c.capacity.begin(), c.capacity.end(), expected.begin() + 24);
    EXPECT_EQ(In(TrackInfo(c.track), 48).data, expected) << c.medium;
  }
}

TEST_F(VdriveRecording, TestWriteDiscardsTheData) {
  Use("cdr");
  ASSERT_TRUE(SelectWritePage(TaoTest).Ok());
  ASSERT_TRUE(WriteAt(0, 16).Ok());
  ExpectSense(WriteAt(0, 16), kIllegalRequest, 0x21, 0x02, "the simulated address moved on");
  ASSERT_TRUE(WriteAt(16, 16).Ok());
  ASSERT_TRUE(Do(Sync(false)).Ok());
  ASSERT_TRUE(Do(CloseSession(false)).Ok());
  EXPECT_EQ(Nwa(), 0u);
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x00);  // still blank
  ExpectSense(In(Read10(0, 1), 2048), kIllegalRequest, 0x21, 0x00);
}

TEST_F(VdriveRecording, WriteParametersAreChecked) {
  struct SelectCase {
    const char* what;
    void (*edit)(uint8_t*);
  } rejected[] = {
      {"page length", [](uint8_t* p) { p[1] = 0x30; }},
      {"write type 4", [](uint8_t* p) { p[2] = 0x04; }},
      {"multi-session 10b", [](uint8_t* p) { p[3] = 0x84; }},
      {"data block type 5", [](uint8_t* p) { p[4] = 0x05; }},
      {"reserved byte 9", [](uint8_t* p) { p[9] = 1; }},
      {"reserved bits of byte 4", [](uint8_t* p) { p[4] = 0x18; }},
  };
  Use("cdr", [](DriveConfig& d) { d.testWrite = false; });
  for (const auto& c : rejected) ExpectSense(SelectWritePage(c.edit), kIllegalRequest, 0x26, 0x00, c.what);
  ExpectSense(SelectWritePage(TaoTest), kIllegalRequest, 0x26, 0x00, "test write without the capability");
  EXPECT_EQ(In(ModeSense(0x05), 64).data[8 + 2], 0x01) << "rejected lists change nothing";
  Bytes list(60, 0);
  list[8] = 0x05, list[9] = 0x32, list[10] = 0x01, list[11] = 0x04, list[12] = 0x08, list[23] = 150;
  ExpectSense(Do({0x55, 0x00, 0, 0, 0, 0, 0, 0, 60, 0}, 0x10, 60, list), kIllegalRequest, 0x24, 0x00, "PF clear");
  ExpectSense(Do(ModeSelect(40), 0x10, 40, list), kIllegalRequest, 0x1A, 0x00, "list shorter than the page");
  list[1] = 50;
  ExpectSense(Do(ModeSelect(60), 0x10, 60, list), kIllegalRequest, 0x26, 0x00, "mode data length set");
  list[1] = 0, list[7] = 4;
  ExpectSense(Do(ModeSelect(60), 0x10, 60, list), kIllegalRequest, 0x26, 0x00, "block descriptor length 4");
  list[7] = 0;
  EXPECT_TRUE(Do(ModeSelect(60), 0x10, 60, list).Ok());
  auto shortBuffer = Do(ModeSelect(60), 0x10, 40, list);
  EXPECT_EQ(shortBuffer.status, 4);
  EXPECT_EQ(shortBuffer.haStat, 0x12) << "the buffer holds less than the list";
}

TEST_F(VdriveRecording, WritesNeedParametersThatSuitTheMedium) {
  struct Case {
    const char* medium;
    void (*edit)(uint8_t*);
    uint8_t asc;
  } cases[] = {
      {"cdr", [](uint8_t* p) { p[4] = 0x0A; }, 0x64},                // mode 2 blocks
      {"cdr", [](uint8_t* p) { p[2] = 0x02; }, 0x2C},                // session at once without a cue sheet
      {"dvdr", [](uint8_t* p) { p[2] = 0x01; }, 0x64},               // track at once on DVD-R
      {"dvdr", [](uint8_t* p) { p[2] = 0x02, p[3] = 0x05; }, 0x2C},  // disc at once without a reservation
  };
  for (const auto& c : cases) {
    Use(c.medium);
    ASSERT_TRUE(SelectWritePage(c.edit).Ok());
    ExpectSense(WriteAt(0, 1), kIllegalRequest, c.asc, 0x00, c.medium);
  }
  Use("dvdr");
  ASSERT_TRUE(SelectWritePage([](uint8_t* p) { p[2] = 0x00, p[3] = 0x05; }).Ok());  // incremental
  EXPECT_TRUE(WriteAt(0, 4).Ok());
  EXPECT_EQ(In(TrackInfo(1), 48).U32(20), 16u) << "fixed packets of 16 blocks";
}

// DVD-R disc at once, as a writer sends it: streaming, time stamp, reservation,
// data, then an immediate flush during which the lead-out is written.
TEST_F(VdriveRecording, DvdRDiscAtOnce) {
  Use("dvdr", [](DriveConfig& d) { d.leadoutMs = 300000; });
  ASSERT_TRUE(SelectWritePage(DvdDao).Ok());
  const Bytes streaming = {0,    0,    0, 0, 0,    0,    0, 0, 0,    0x23, 0x12, 0x7F, 0,    0,
                           0xAB, 0xBD, 0, 0, 0x03, 0xE8, 0, 0, 0x05, 0x8A, 0,    0,    0x03, 0xE8};
  ASSERT_TRUE(Out({0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}, streaming).Ok());
  Bytes stamp(22, 0);
  stamp[1] = 20;
  std::string digits = "20261214053000";
  std::copy(digits.begin(), digits.end(), stamp.begin() + 8);
  ASSERT_TRUE(Out({0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0}, stamp).Ok());
  stamp[9] = 'x';
  ExpectSense(Out({0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0, 22, 0, 0}, stamp), kIllegalRequest, 0x26, 0x00, "bad time stamp");
  ASSERT_TRUE(Do({0x53, 0, 0, 0, 0, 0, 0, 0, 33, 0}, 0x08, 8).Ok());
  auto ti = In(TrackInfo(1), 48);
  EXPECT_EQ(ti.data[6] & 0xC0, 0xC0);  // reserved, blank
  EXPECT_EQ(ti.U32(16), 33u);
  EXPECT_EQ(ti.U32(24), 33u);
  ASSERT_TRUE(WriteAt(0, 31).Ok());
  ASSERT_TRUE(WriteAt(31, 1).Ok());
  ExpectSense(WriteAt(32, 2), kIllegalRequest, 0x21, 0x02, "past the reservation");
  ASSERT_TRUE(Do(Sync(true)).Ok());
  ExpectSense(In(DiscInfo(), 34), kNotReady, 0x04, 0x08, "writing the lead-out");
  auto rs = In({0x03, 0, 0, 0, 18, 0}, 18);
  EXPECT_EQ(rs.data[15], 0x80) << "progress indicated";
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x0E);
  auto toc = In(Toc(0, false), 20);
  EXPECT_EQ(toc.U32(16), 33u) << "the reservation is padded";
  auto rd = In(Read10(32, 1), 2048);
  ASSERT_TRUE(rd.Ok());
  EXPECT_EQ(rd.data, Bytes(2048, 0));
}

TEST_F(VdriveRecording, RandomWritableMedia) {
  Use("dvd+rw");
  ExpectSense(WriteAt(100, 1), kNotReady, 0x30, 0x10, "unformatted");
  Bytes list = {0, 0x82, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0, 0, 0, 0, 0};
  ASSERT_TRUE(Out({0x04, 0x11, 0, 0, 0, 0}, list).Ok());
  ASSERT_TRUE(WaitReady().Ok());
  ASSERT_TRUE(WriteAt(1000, 4).Ok());
  ASSERT_TRUE(WriteAt(10, 4).Ok());
  auto rd = In(Read10(1000, 4), 4 * 2048);
  EXPECT_EQ(rd.data, Pattern(1000, 4));
  EXPECT_EQ(In(Read10(500, 1), 2048).data, Bytes(2048, 0));
  EXPECT_EQ(In(TrackInfo(1), 48).U32(16), 2295104u - 1004);
  ExpectSense(WriteAt(2295104 - 1, 2), kIllegalRequest, 0x21, 0x00, "past the capacity");
}

TEST_F(VdriveRecording, BlankReportsProgressThenEmptiesTheDisc) {
  Use("cdrw", [](DriveConfig& d) { d.blankMs = 300000; });
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ASSERT_TRUE(WriteAt(0, 8).Ok());
  ASSERT_TRUE(Do(Sync(false)).Ok());
  ASSERT_TRUE(Do(CloseSession(false)).Ok());
  ASSERT_TRUE(Do({0xA1, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());  // whole disc, immediate
  auto tur = Do(Tur());
  ExpectSense(tur, kNotReady, 0x04, 0x07, "blanking");
  EXPECT_EQ(tur.sense[15], 0x80);
  EXPECT_TRUE(In({0x12, 0, 0, 0, 36, 0}, 36).Ok()) << "INQUIRY answers meanwhile";
  EXPECT_EQ(In(GetConfig(), 114).U16(6), 0x000A);
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x10);
  EXPECT_EQ(Nwa(), 0u);
  auto rs = In({0x03, 0, 0, 0, 18, 0}, 18);
  EXPECT_EQ(rs.data[12], 0) << "no sense once ready";

  Use("cdr");
  ExpectSense(Do({0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kIllegalRequest, 0x30, 0x00, "CD-R cannot be blanked");
  Use("cdrw");
  ExpectSense(Do({0xA1, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kIllegalRequest, 0x24, 0x00, "track blanking");
  ExpectSense(Do({0xA1, 0x19, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kIllegalRequest, 0x24, 0x00, "reserved bit");
}

TEST_F(VdriveRecording, BlankTypesOnSessions) {
  Use("cdrw");
  for (auto page : {TaoMulti, TaoLast}) {
    ASSERT_TRUE(SelectWritePage(page).Ok());
    uint32_t nwa = Nwa();
    ASSERT_TRUE(WriteAt(nwa, 2).Ok());
    ASSERT_TRUE(Do(Sync(false)).Ok());
    ASSERT_TRUE(Do(CloseSession(false)).Ok());
  }
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x1E);
  ASSERT_TRUE(Do({0xA1, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());  // unclose the last session
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x11);
  EXPECT_EQ(Nwa(), 2u + 2 + 11400 + 2 + 2 + 6900);                   // data and run-out of each track
  ASSERT_TRUE(Do({0xA1, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());  // blank the last session
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_EQ(Nwa(), 2u + 2 + 11400);
  EXPECT_EQ(In(Toc(1, false), 12).data[3], 1);
}

// Two track-at-once tracks in one session, the first ended by CLOSE TRACK:
// its run-out counts before the next pregap; a test write leaves none.
TEST_F(VdriveRecording, CloseTrackEndsATaoTrackWithItsRunOut) {
  Use("cdr");
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ASSERT_TRUE(WriteAt(0, 10).Ok());
  ASSERT_TRUE(Do({0x5B, 0, 0x01, 0, 0, 1, 0, 0, 0, 0}).Ok());  // close track 1
  auto t1 = In(TrackInfo(1), 48);
  EXPECT_EQ(t1.U32(24), 12u);
  EXPECT_EQ(Nwa(), 12u + 150);
  ASSERT_TRUE(WriteAt(162, 4).Ok());
  ASSERT_TRUE(Do(Sync(false)).Ok());
  ASSERT_TRUE(Do(CloseSession(false)).Ok());
  EXPECT_EQ(In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).U32(0), 162u + 4 + 2 - 1);
  EXPECT_EQ(In(Toc(0, false, 0xAA), 12).U32(8), 168u) << "lead-out";

  Use("cdr");
  ASSERT_TRUE(SelectWritePage(TaoTest).Ok());
  ASSERT_TRUE(WriteAt(0, 10).Ok());
  ASSERT_TRUE(Do(Sync(false)).Ok());
  EXPECT_EQ(Nwa(), 0u) << "a simulation records no run-out either";
}

// After a minimal blank a DVD-RW takes disc at once only: incremental
// streaming is no longer current, an incremental write is an illegal mode and
// has no next writable address. A full blank brings incremental back.
TEST_F(VdriveRecording, MinimallyBlankedDvdRwIsDiscAtOnceOnly) {
  auto incrementalCurrent = [&] {
    auto r = In({0x46, 0x02, 0, 0x21, 0, 0, 0, 0, 32, 0}, 32);
    EXPECT_EQ(r.U16(8), 0x0021);
    return r.data[10] & 1;
  };
  auto incremental = [](uint8_t* p) { p[2] = 0x40, p[3] = 0x05; };
  Use("dvdrw");
  EXPECT_TRUE(incrementalCurrent()) << "a new disc";
  ASSERT_TRUE(SelectWritePage(incremental).Ok());
  ASSERT_TRUE(WriteAt(0, 16).Ok());
  ASSERT_TRUE(Do({0xA1, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());  // minimal blank
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_EQ(In(DiscInfo(), 34).data[2], 0x10) << "blank";
  EXPECT_FALSE(incrementalCurrent());
  EXPECT_EQ(In(TrackInfo(1), 48).data[7] & 1, 0) << "no NWA for an incremental write";
  ExpectSense(WriteAt(0, 16), kIllegalRequest, 0x64, 0x00, "incremental");
  ASSERT_TRUE(SelectWritePage(DvdDao).Ok());
  auto dao = In(TrackInfo(1), 48);
  EXPECT_EQ(dao.data[7] & 1, 1);
  EXPECT_EQ(dao.U32(12), 0u);
  ASSERT_TRUE(Do({0x53, 0, 0, 0, 0, 0, 0, 0, 16, 0}).Ok());
  ASSERT_TRUE(WriteAt(0, 16).Ok());

  ASSERT_TRUE(Do({0xA1, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Ok());  // full blank
  ASSERT_TRUE(WaitReady().Ok());
  EXPECT_TRUE(incrementalCurrent());
  ASSERT_TRUE(SelectWritePage(incremental).Ok());
  EXPECT_TRUE(WriteAt(0, 16).Ok());
}

// A corrupt sector reads back altered, where the fault says and as often as it
// says; its neighbours and the recorded data stay as they were.
TEST_F(VdriveRecording, CorruptSectorReadsBackAltered) {
  Use("cdr", [](DriveConfig& d) { d.faults = {"corrupt lba=5 offset=100 length=3 count=1", "corrupt lba=9"}; });
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ASSERT_TRUE(WriteAt(0, 16).Ok());
  ASSERT_TRUE(In(Read10(0, 4), 4 * 2048).data == Pattern(0, 4)) << "no fault block";
  Bytes want = Pattern(4, 2);
  for (size_t i = 2048 + 100; i < 2048 + 103; ++i) want[i] ^= 0xFF;
  EXPECT_EQ(In(Read10(4, 2), 2 * 2048).data, want);
  EXPECT_EQ(In(Read10(5, 1), 2048).data, Pattern(5, 1)) << "count=1 has fired";
  Bytes nine = Pattern(9, 1);
  for (auto& b : nine) b ^= 0xFF;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(In(Read10(9, 1), 2048).data, nine) << "the whole block, every time";
}

TEST_F(VdriveRecording, FormatUnitChecksItsListAndReportsProgress) {
  struct Case {
    const char* medium;
    Bytes list;
    uint8_t asc;  // 0: accepted
  } cases[] = {
      {"dvd+rw", {0, 0x82, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0}, 0},
      {"dvdram", {0, 0x82, 0, 8, 0, 0x22, 0x21, 0x20, 0x00, 0, 8, 0}, 0},
      {"dvdrw", {0, 0x82, 0, 8, 0, 0, 0, 0, 0x15 << 2, 0, 0, 0}, 0},
      {"dvd+rw", {0, 0x82, 0, 8, 0, 0, 0, 0, 0x00, 0, 0, 0}, 0x26},           // wrong format type
      {"dvd+rw", {0, 0x82, 0, 4, 0, 0, 0, 0, 0x98, 0, 0, 0}, 0x26},           // descriptor length
      {"dvd+rw", {0, 0xC2, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0}, 0x26},           // DPRY
      {"dvdram", {0, 0x82, 0, 8, 0, 0x22, 0x21, 0x20, 0x00, 0, 2, 0}, 0x26},  // block length 512
      {"cdr", {0, 0x82, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0}, 0x30},
  };
  for (const auto& c : cases) {
    Use(c.medium, [](DriveConfig& d) { d.formatMs = 300000; });
    Bytes list = c.list;
    list.resize(16, 0);
    auto r = Out({0x04, 0x11, 0, 0, 0, 0}, list);
    if (c.asc) {
      EXPECT_EQ(r.Asc(), c.asc) << c.medium;
      continue;
    }
    ASSERT_TRUE(r.Ok()) << c.medium;
    ExpectSense(Do(Tur()), kNotReady, 0x04, 0x04, c.medium);
    ASSERT_TRUE(WaitReady().Ok());
    auto fc = In({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
    EXPECT_EQ(fc.data[8] & 3, 2) << c.medium << " formatted";
  }
  Use("dvdrw");
  ExpectSense(Out({0x04, 0x01, 0, 0, 0, 0}, Bytes(16, 0)), kIllegalRequest, 0x24, 0x00, "no FmtData");
  Use("dvd+rw", [](DriveConfig& d) { d.immediate = false; });
  ASSERT_TRUE(Out({0x04, 0x11, 0, 0, 0, 0}, {0, 0x82, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0}).Ok());
  EXPECT_TRUE(Do(Tur()).Ok()) << "a drive without immediate support returns when done";
}

TEST_F(VdriveRecording, WriteFaults) {
  Use("cdr", [](DriveConfig& d) {
    d.faults = {"long_write count=2", "busy op=2A after=1 count=1", "write_error lba=40", "not_ready op=00 ms=0"};
  });
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ExpectSense(WriteAt(0, 8), kNotReady, 0x04, 0x08, "long write 1");
  ExpectSense(WriteAt(0, 8), kNotReady, 0x04, 0x08, "long write 2");
  ASSERT_TRUE(WriteAt(0, 8).Ok());
  auto busy = WriteAt(8, 8);
  EXPECT_EQ(busy.status, 4);
  EXPECT_EQ(busy.targStat, 0x08);
  ASSERT_TRUE(WriteAt(8, 8).Ok());
  ASSERT_TRUE(WriteAt(16, 16).Ok());
  ExpectSense(WriteAt(32, 16), kMediumError, 0x0C, 0x00, "write error at 40");
  EXPECT_EQ(Nwa(), 32u) << "a failed write records nothing";

  struct Case {
    const char* fault;
    uint8_t key, asc, ascq;
  } cases[] = {{"tray_open", 2, 0x3A, 0x02},
               {"removed", 2, 0x3A, 0x01},
               {"not_ready ms=100000000", 2, 0x04, 0x01},
               {"not_ready ms=100000000 asc=3A ascq=00", 2, 0x3A, 0x00}};
  for (const auto& c : cases) {
    Use("cdr", nullptr);
    DriveConfig d;
    d.ha = 1;
    d.medium = "cdr";
    d.faults = {c.fault};
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch.Use(cfg);
    ExpectSense(Do(Tur()), c.key, c.asc, c.ascq, c.fault);
    ExpectSense(In(DiscInfo(), 34), c.key, c.asc, c.ascq, c.fault);
    EXPECT_TRUE(In({0x12, 0, 0, 0, 36, 0}, 36).Ok()) << c.fault;
  }
  Use("cdr", [](DriveConfig& d) { d.faults = {"not_ready ms=1000"}; });
  EXPECT_TRUE(WaitReady().Ok()) << "a not-ready period ends";
}

// A slow drive: its buffer fills faster than it drains (real time here, so
// the drain is measured in seconds and the fill is seen at once).
TEST_F(VdriveRecording, SlowDriveBufferFills) {
  vrlb::TTimeScaleGuard real(1.0);
  Use("cdr", [](DriveConfig& d) {
    d.bufferKB = 1024;
    d.faults = {"slow kbps=1"};
  });
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  auto before = In({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(before.U32(4), 1024u * 1024);
  EXPECT_EQ(before.U32(8), 1024u * 1024);
  ASSERT_TRUE(WriteAt(0, 31).Ok());
  ASSERT_TRUE(WriteAt(31, 31).Ok());
  auto after = In({0x5C, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
  EXPECT_LE(after.U32(8), 1024u * 1024 - 2 * 31 * 2048 + 60000);
  EXPECT_GE(after.U32(8), 1024u * 1024 - 2 * 31 * 2048);
  auto blocks = In({0x5C, 1, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
  EXPECT_EQ(blocks.data[3] & 1, 1);
  EXPECT_LE(blocks.U32(8), (1024u * 1024 - 2 * 31 * 2048 + 60000) / 2048);
}

// Two processes take turns on one disc, one block each, many times within
// one tick of the file system's clock and without the state file changing
// size: each sees where the other left the next writable address and the
// blocks it wrote, although both keep the state they last read.
TEST_F(VdriveRecording, ProcessesTakingTurnsSeeEachOthersWrites) {
  Use("cdr");
  ASSERT_TRUE(SelectWritePage(TaoMulti).Ok());
  ASSERT_EQ(Nwa(), 0u);            // both processes start from the same kept state
  constexpr uint32_t kTurns = 30;  // read back in one transfer
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  // Each side writes the blocks of its parity once the other passes the turn.
  auto takeTurns = [&](uint32_t first, int in, int out) {
    for (uint32_t lba = first; lba < kTurns; lba += 2) {
      char c = 0;
      if (lba > 0 && ::read(in, &c, 1) != 1) return false;
      if (Nwa() != lba || !WriteAt(lba, 1).Ok()) return false;
      if (lba + 1 < kTurns && ::write(out, "t", 1) != 1) return false;
    }
    return true;
  };
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(toParent[0]);
    ::_exit(takeTurns(1, toChild[0], toParent[1]) ? 0 : 1);
  }
  ::close(toChild[0]);
  ::close(toParent[1]);
  EXPECT_TRUE(takeTurns(0, toParent[0], toChild[1]));
  // A side that gave up leaves the other reading the end of its pipe.
  ::close(toChild[1]);
  ::close(toParent[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Nwa(), kTurns);
  ASSERT_TRUE(Do(Sync(false)).Ok());          // ends the track
  ASSERT_TRUE(Do(CloseSession(false)).Ok());  // a closed session can be read
  auto r = In(Read10(0, kTurns), kTurns * 2048);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.data, Pattern(0, kTurns));
}
