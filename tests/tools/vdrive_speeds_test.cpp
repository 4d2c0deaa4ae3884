// Speeds and capability bits of the emulated drive: the speed table of the
// medium in the drive as the capabilities page reports it, requests rounded
// down to that table (and again when the medium changes), and a drive that
// cannot write a medium refusing to.
#include "vdrive_cdb.h"

using namespace vdrive;
using namespace vdrive::cdb;

namespace {

// A DVD writer with its own table per medium class: CDs 4x-48x (CD-RW 4x-24x),
// DVDs 2x-16x, DVD-RAM 1x-5x; without a medium it reports its CD-R figures.
void DvdWriter(DriveConfig& d) {
  d.writeSpeeds = {706, 8467};
  d.readSpeeds = {8467};
  d.mediumWriteSpeeds = {{"cd", {706, 1412, 2824, 4234, 5646, 7056, 8467}},
                         {"cdrw", {706, 1412, 2824, 4234}},
                         {"dvd", {2770, 5540, 11080, 22160}},
                         {"dvdram", {1385, 2770, 6925}}};
  d.mediumReadSpeeds = {{"cd", {4234, 8467}}, {"dvd", {11080, 22160}}};
}

class VdriveSpeeds : public DriveTest {
 protected:
  struct Page {
    uint32_t maxRead, curRead, maxWrite, curWrite, selected;
    std::vector<uint32_t> descriptors;
  };
  Page Caps(uint8_t pc = 0) {
    auto r = In(ModeSense(0x2A, pc), 255);
    EXPECT_TRUE(r.Ok());
    Page p{r.U16(8 + 8), r.U16(8 + 14), r.U16(8 + 18), r.U16(8 + 20), r.U16(8 + 28), {}};
    for (uint32_t i = 0; i < r.U16(8 + 30); ++i) p.descriptors.push_back(r.U16(8 + 32 + 4 * i + 2));
    EXPECT_EQ(r.data[8 + 1], 30 + 4 * p.descriptors.size()) << "page length";
    return p;
  }
  vdrive::testing::Result SetCdSpeed(uint16_t read, uint16_t write) {
    return Do({0xBB, 0, uint8_t(read >> 8), uint8_t(read), uint8_t(write >> 8), uint8_t(write), 0, 0, 0, 0, 0, 0});
  }
  // One performance descriptor: read and write sizes in kB per 1000 ms.
  vdrive::testing::Result SetStreaming(uint32_t readKB, uint32_t writeKB) {
    Bytes d(28, 0);
    auto put = [&](size_t pos, uint32_t v) { std::copy_n(Be32(v).begin(), 4, d.begin() + pos); };
    put(8, 0x23127F), put(12, readKB), put(16, 1000), put(20, writeKB), put(24, 1000);
    return Out({0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0}, d);
  }
};

}  // namespace

TEST_F(VdriveSpeeds, TheCapabilitiesPageReportsTheTableOfTheMediumInTheDrive) {
  struct Case {
    const char* medium;
    uint32_t maxRead;
    std::vector<uint32_t> writes;  // fastest first
  } cases[] = {{"none", 8467, {8467, 706}},
               {"cdr", 8467, {8467, 7056, 5646, 4234, 2824, 1412, 706}},
               {"cdrw", 8467, {4234, 2824, 1412, 706}},
               {"dvdr", 22160, {22160, 11080, 5540, 2770}},
               {"dvdrw-ro", 22160, {22160, 11080, 5540, 2770}},
               {"dvdram", 22160, {6925, 2770, 1385}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium, DvdWriter);
    for (uint8_t pc : {0, 2}) {
      Page p = Caps(pc);
      EXPECT_EQ(p.maxRead, c.maxRead);
      EXPECT_EQ(p.curRead, c.maxRead);
      EXPECT_EQ(p.maxWrite, c.writes.front());
      EXPECT_EQ(p.curWrite, c.writes.front());
      EXPECT_EQ(p.selected, c.writes.front());
      EXPECT_EQ(p.descriptors, c.writes);
    }
  }
  Use("cdr", [](DriveConfig& d) {
    DvdWriter(d);
    d.trayOpen = true;
  });
  EXPECT_EQ(Caps().maxWrite, 8467u) << "with the tray open the drive's own table";
}

// A 4x drive answers 2x for 3x; the request is kept, so the next medium
// rounds it down to its own table; SET STREAMING asks in kB per second too.
TEST_F(VdriveSpeeds, RequestsAreRoundedDownToTheMediumsTable) {
  auto drive = +[](DriveConfig& d) {
    DvdWriter(d);
    d.mediumWriteSpeeds["cd"] = {353, 706};  // 2x, 4x
  };
  Use("cdr", drive);
  struct Case {
    uint16_t read, write;
    uint32_t curRead, curWrite;
  } cd[] = {
      {0xFFFF, 3 * 177, 8467, 353}, {4 * 177, 4 * 177, 4234, 706}, {100, 100, 4234, 353}, {0xFFFF, 0xFFFF, 8467, 706}};
  for (const auto& c : cd) {
    SCOPED_TRACE(c.write);
    ASSERT_TRUE(SetCdSpeed(c.read, c.write).Ok());
    Page p = Caps();
    EXPECT_EQ(p.curRead, c.curRead);
    EXPECT_EQ(p.curWrite, c.curWrite);
    EXPECT_EQ(p.selected, c.curWrite);
    EXPECT_EQ(Caps(2).curWrite, 706u) << "default values keep the maximum";
  }
  ASSERT_TRUE(SetCdSpeed(0xFFFF, 12000).Ok());
  Change("dvdr", drive);
  EXPECT_EQ(Caps().curWrite, 11080u) << "12000 kB/s on the DVD table";

  // The descriptor a DVD writer sends: 43965 kB/s to read, 1418 kB/s to write.
  ASSERT_TRUE(SetStreaming(43965, 1418).Ok());
  Page p = Caps();
  EXPECT_EQ(p.curRead, 22160u);
  EXPECT_EQ(p.curWrite, 2770u) << "below the slowest DVD speed: the slowest";
  ASSERT_TRUE(SetStreaming(1000, 6000).Ok());
  p = Caps();
  EXPECT_EQ(p.curRead, 11080u);
  EXPECT_EQ(p.curWrite, 5540u);
}

// GET PERFORMANCE type 03h (MMC-6 6.8.5): one write speed descriptor per
// speed of the medium's table, fastest first, each to the medium's last
// sector with the fastest read speed; no more than the CDB asks for. A BD
// at 16x is beyond the capabilities page's 16-bit fields, which saturate,
// and SET STREAMING names it exactly.
TEST_F(VdriveSpeeds, WriteSpeedDescriptorsListTheMediumsTableFastestFirst) {
  auto drive = +[](DriveConfig& d) {
    DvdWriter(d);
    d.mediumWriteSpeeds["bd"] = {8991, 26973, 71928};
    d.mediumReadSpeeds["bd"] = {35964};
  };
  auto performance = [this](uint8_t type, uint16_t most) {
    return In({0xAC, 0, 0, 0, 0, 0, 0, 0, uint8_t(most >> 8), uint8_t(most), type, 0}, 8 + 16u * most);
  };
  struct Case {
    const char* medium;
    uint32_t capacity, read;
    std::vector<uint32_t> writes;
  } cases[] = {{"bd-r capacity=12219392", 12219392, 35964, {71928, 26973, 8991}},
               {"dvd+r capacity=2295104", 2295104, 22160, {22160, 11080, 5540, 2770}},
               {"cdr capacity=359849", 359849, 8467, {8467, 7056, 5646, 4234, 2824, 1412, 706}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium, drive);
    auto r = performance(3, 16);
    ASSERT_TRUE(r.Ok());
    ASSERT_EQ(r.U32(0), 4 + 16 * c.writes.size()) << "length after itself";
    for (size_t i = 0; i < c.writes.size(); ++i) {
      const size_t pos = 8 + 16 * i;
      EXPECT_EQ(r.data[pos] & 0x02, 0x02) << "exact";
      EXPECT_EQ(r.U32(pos + 4), c.capacity - 1);
      EXPECT_EQ(r.U32(pos + 8), c.read);
      EXPECT_EQ(r.U32(pos + 12), c.writes[i]);
    }
    r = performance(3, 2);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.U32(0), 4u + 32u) << "two asked for";
    EXPECT_EQ(r.U32(8 + 16 + 12), c.writes[1]);
    ExpectSense(performance(0, 4), 5, 0x24, 0x00);  // performance data: not kept
  }
  // The BD's 16x in the page: the largest its fields hold. SET STREAMING
  // asks for it by its kB/s.
  Use("bd-r", drive);
  EXPECT_EQ(Caps().maxWrite, 0xFFFFu);
  ASSERT_TRUE(SetStreaming(35964, 26973).Ok());
  EXPECT_EQ(Caps().curWrite, 26973u);
  ASSERT_TRUE(SetStreaming(35964, 71928).Ok());
  EXPECT_EQ(Caps().curWrite, 0xFFFFu);
  Use("none", drive);
  ExpectSense(performance(3, 4), 2, 0x3A, 0x01);
}

// A CD writer that reads DVDs: its capability bits, no DVD writing features,
// and DVD media refused for writing, blanking and formatting.
TEST_F(VdriveSpeeds, ADriveWritesOnlyWhatItsCapabilitiesSay) {
  auto cdWriter = [](DriveConfig& d) {
    d.reads = kCapCdR | kCapCdRw | kCapMethod2 | kCapDvd;
    d.writes = kCapCdR | kCapCdRw;
  };
  Use("dvdr", cdWriter);
  for (uint8_t pc : {0, 2}) {
    auto caps = In(ModeSense(0x2A, pc), 255);
    EXPECT_EQ(caps.data[8 + 2], 0x0F);
    EXPECT_EQ(caps.data[8 + 3], 0x07) << "CD-R, CD-RW, test write";
  }
  auto features = [&] {
    auto r = In({0x46, 0, 0, 0x20, 0, 0, 0, 0x01, 0x00, 0}, 256);
    std::vector<uint16_t> got;
    for (size_t i = 8; i < 4 + r.U32(0); i += 4 + r.data[i + 3]) got.push_back(r.U16(i));
    return got;
  };
  EXPECT_EQ(features(), (std::vector<uint16_t>{0x0021, 0x002D}));
  ASSERT_TRUE(SelectWritePage([](uint8_t* p) { p[2] = 0x40, p[3] = 0x05; }).Ok());
  ExpectSense(WriteAt(0, 1), kIllegalRequest, 0x30, 0x05, "DVD-R");
  Use("dvdrw", cdWriter);
  ExpectSense(Do({0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kIllegalRequest, 0x30, 0x00, "blank a DVD-RW");
  Use("dvd+rw", cdWriter);
  ExpectSense(Out({0x04, 0x11, 0, 0, 0, 0}, {0, 0x82, 0, 8, 0, 0, 0, 0, 0x98, 0, 0, 0}), kIllegalRequest, 0x30, 0x06,
              "format a DVD+RW");
  Use("cdr", cdWriter);
  ASSERT_TRUE(SelectWritePage([](uint8_t* p) { p[2] = 0x41, p[3] = 0x04; }).Ok());
  EXPECT_TRUE(WriteAt(0, 1).Ok());

  Use("dvdram", [](DriveConfig& d) { d.writes = kCapDvdR | kCapDvdRam; });
  auto caps = In(ModeSense(0x2A, 2), 255);
  EXPECT_EQ(caps.data[8 + 3], 0x34) << "test write, DVD-R, DVD-RAM";
  EXPECT_TRUE(WriteAt(10, 1).Ok());
  Use("dvd+rw formatted=1", [](DriveConfig& d) { d.writes = kCapDvdR | kCapDvdRam; });
  ExpectSense(WriteAt(10, 1), kIllegalRequest, 0x30, 0x05, "DVD+RW has no page bit but may still be missing");
}
