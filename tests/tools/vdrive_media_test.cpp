// What the emulated drive reports about itself and each medium: profiles, disc
// and track information, tables of contents of a pressed disc, ATIP, capacity,
// format capacities, mode pages, speeds, the tray.
#include <fstream>

#include "vdrive_cdb.h"

using namespace vdrive;
using namespace vdrive::cdb;

namespace {

// Adds pressed discs to DriveTest. Image() writes the sectors to a file, and a test hands its path
// to the drive in the medium text, as "cdrom image=" plus the path.
class VdriveMedia : public DriveTest {
 protected:
  // A pressed disc of `blocks` sectors whose bytes follow Pattern().
  std::string Image(uint32_t blocks) {
    // The name is fixed, so a later call within a test replaces the earlier image.
    std::string path = scratch.File("disc.iso");
    std::ofstream f(path, std::ios::binary);
    for (uint32_t b = 0; b < blocks; ++b) {
      // Pattern() mixes the block address into the bytes, so writing block by block gives the same
      // data as one long Pattern(0, blocks). Block 5 begins with 5 * 7 = 35 wherever a read
      // starts, and a read at the wrong address shows up.
      auto p = Pattern(b, 1);
      f.write(reinterpret_cast<const char*>(p.data()), std::streamsize(p.size()));
    }
    // The stream is flushed and closed as the function returns, so the file is complete before the
    // caller passes its path to Use().
    return path;
  }
};

}  // namespace

// Sets the drive up afresh for each medium text and reads three answers that must agree: the
// configuration's profile, the disc information and the record of the first track.
TEST_F(VdriveMedia, EachMediumReportsItsProfileDiscStateAndFirstTrack) {
  struct Case {
    const char* medium;
    uint16_t profile;
    // Bits 0-1 are the disc status, bits 2-3 the state of the last session, bit 4 erasable. 0x1E
    // is thus an erasable disc, complete, with a complete last session; 0x10 is an erasable blank.
    uint8_t discByte2;         // erasable, last session state, disc status
    uint32_t nwa, freeBlocks;  // track 1 (255 on CDs)
    bool nwaValid;
  } cases[] = {
      {"cdr", 0x0009, 0x00, 0, 359849, true},
      {"cdrw", 0x000A, 0x10, 0, 359849, true},
      {"cdr capacity=1000", 0x0009, 0x00, 0, 1000, true},
      {"dvdr", 0x0011, 0x00, 0, 2298496, true},
      {"dvdrw", 0x0014, 0x10, 0, 2298496, true},
      {"dvdrw-ro", 0x0013, 0x1E, 0, 2298496, true},
      {"dvd+rw", 0x001A, 0x10, 0, 2295104, true},
      {"dvd+rw formatted=1", 0x001A, 0x1E, 0, 2295104, true},
      {"dvdram", 0x0012, 0x1F, 0, 2236704, true},
      {"dvd+r", 0x001B, 0x00, 0, 2295104, true},
      {"dvd+r-dl", 0x002B, 0x00, 0, 4173824, true},
      {"dvd+rw-dl", 0x002A, 0x10, 0, 4173824, true},
      {"dvd+rw-dl formatted=1", 0x002A, 0x1E, 0, 4173824, true},
      {"dvd-r-dl", 0x0015, 0x00, 0, 4171712, true},
      {"bd-r", 0x0041, 0x00, 0, 12219392, true},
      {"bd-re", 0x0043, 0x10, 0, 12219392, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    auto cfg = In(GetConfig(), 114);
    ASSERT_TRUE(cfg.Ok());
    EXPECT_EQ(cfg.U16(6), c.profile);
    EXPECT_EQ(cfg.U16(8), 0x0000);  // feature 0: the profile list, with this profile current
    bool listed = false;
    // Profile descriptors start at byte 12, after the 8-byte header and the 4-byte feature header.
    // Byte 11 gives their total length at four bytes each, so a length of 8 puts them at 12 and
    // 16. Bit 0 of a descriptor's third byte marks the current profile.
    for (size_t i = 12; i + 4 <= 12u + cfg.data[11]; i += 4)
      if (cfg.U16(i) == c.profile) listed = cfg.data[i + 2] & 1;
    EXPECT_TRUE(listed);
    auto di = In(DiscInfo(), 34);
    ASSERT_TRUE(di.Ok());
    // The length field leaves out its own two bytes: 34 - 2 = 32.
    EXPECT_EQ(di.U16(0), 32);
    EXPECT_EQ(di.data[2], c.discByte2);
    // CD profiles lie below 0x10, so a CD-R (0x0009) is asked for track 255, the one not yet
    // written, and a DVD-R (0x0011) for track 1. Either way the answer must name track 1.
    auto ti = In(TrackInfo(c.profile < 0x10 ? 255 : 1), 48);
    ASSERT_TRUE(ti.Ok());
    EXPECT_EQ(ti.data[2], 1);
    EXPECT_EQ(ti.data[7] & 1, c.nwaValid);
    EXPECT_EQ(ti.U32(12), c.nwa);
    EXPECT_EQ(ti.U32(16), c.freeBlocks);
  }
}

// With a CD-R loaded, request type 1 lists the current features from the start code on, type 2 the
// named one alone, and type 0 those the drive supports whether current or not, hence the DVD and
// BD codes in the last row. An unsupported code under type 2 gives an empty list, not an error.
TEST_F(VdriveMedia, GetConfigurationRequestTypes) {
  Use("cdr");
  struct Case {
    uint8_t rt;
    uint16_t start;
    std::vector<uint16_t> features;
  } cases[] = {{1, 0x0000, {0x0000, 0x0001, 0x0003, 0x0010, 0x001E, 0x0021, 0x002D}},
               {1, 0x0011, {0x001E, 0x0021, 0x002D}},
               {2, 0x002D, {0x002D}},
               {2, 0x002F, {0x002F}},
               {2, 0x0004, {}},
               {0, 0x0020, {0x0020, 0x0021, 0x0023, 0x002A, 0x002B, 0x002D, 0x002F, 0x003A, 0x003B, 0x0040, 0x0041}}};
  for (const auto& c : cases) {
    auto r = In({0x46, c.rt, uint8_t(c.start >> 8), uint8_t(c.start), 0, 0, 0, 0x01, 0x00, 0}, 256);
    ASSERT_TRUE(r.Ok());
    std::vector<uint16_t> got;
    // The length at byte 0 leaves out its own four bytes, and a descriptor is four bytes plus the
    // length in its last header byte. An empty list has length 4, so the end is 8 and the loop
    // does not run.
    for (size_t i = 8; i < 4 + r.U32(0); i += 4 + r.data[i + 3]) got.push_back(r.U16(i));
    EXPECT_EQ(got, c.features) << int(c.rt) << " " << c.start;
    // The header names the CD-R profile even when no feature follows.
    EXPECT_EQ(r.U16(6), 0x0009);
  }
  auto tao = In({0x46, 2, 0, 0x2D, 0, 0, 0, 0, 16, 0}, 16);
  EXPECT_EQ(tao.data[10], 0x03) << "current and persistent";
  ExpectSense(In({0x46, 3, 0, 0, 0, 0, 0, 0, 16, 0}, 16), kIllegalRequest, 0x24, 0x00, "RT 3");
}

// Without a disc, the configuration and format capacity commands still succeed and say so in their
// data, while disc information is refused. ASCQ 01 is the closed tray; an open one gives 02.
TEST_F(VdriveMedia, NoMediumGivesProfileZeroAndNotReady) {
  Use("none");
  EXPECT_EQ(In(GetConfig(), 114).U16(6), 0);
  ExpectSense(In(DiscInfo(), 34), kNotReady, 0x3A, 0x01);
  auto fc = In({0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0}, 12);
  ASSERT_TRUE(fc.Ok());
  EXPECT_EQ(fc.data[8] & 3, 3);  // no media present
}

// A pressed CD-ROM of 20 blocks: the answers MMC-5 defines, byte for byte.
TEST_F(VdriveMedia, PressedCdRomLayouts) {
  Use("cdrom image=" + Image(20));
  EXPECT_EQ(In(GetConfig(), 114).U16(6), 0x0008);
  // The TOC length 18 is two bytes of track numbers plus two 8-byte descriptors. In MSF form
  // addresses gain 150 frames, so the lead-out at block 20 is frame 170, or 0:02:20. The capacity
  // answer names the last block, 19, and the block size 8 * 256 = 2048.
  struct Case {
    Bytes cdb;
    Bytes expected;
  } cases[] = {
      {Toc(0, false), {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0, 0, 0x14, 0xAA, 0, 0, 0, 0, 20}},
      {Toc(0, true), {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0, 0, 0x14, 0xAA, 0, 0, 0, 2, 20}},
      {Toc(0, false, 0xAA), {0, 10, 1, 1, 0, 0x14, 0xAA, 0, 0, 0, 0, 20}},
      {Toc(1, false), {0, 10, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0}},
      {Toc(0, false, 0, 4), {0, 18, 1, 1}},  // allocation length honoured
      {{0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0, 19, 0, 0, 8, 0}},
  };
  for (const auto& c : cases) {
    // The buffer is eight bytes longer than the expected answer, so an overrun shows as non-zero
    // bytes. In the row with an allocation length of 4 the drive must obey the CDB, not the larger
    // buffer.
    auto r = In(c.cdb, uint32_t(c.expected.size()) + 8);
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(Bytes(r.data.begin(), r.data.begin() + long(c.expected.size())), c.expected);
    EXPECT_EQ(Bytes(r.data.begin() + long(c.expected.size()), r.data.end()), Bytes(8, 0)) << "wrote past the answer";
  }
  auto di = In(DiscInfo(), 34);
  EXPECT_EQ(di.data[2], 0x0E);  // complete session, complete disc, not erasable
  auto rd = In(Read10(5, 3), 3 * 2048);
  ASSERT_TRUE(rd.Ok());
  EXPECT_EQ(rd.data, Pattern(5, 3));
  // Blocks 18 and 19 exist but 20 does not; one block out of range refuses the whole read.
  ExpectSense(In(Read10(18, 3), 3 * 2048), kIllegalRequest, 0x21, 0x00, "read past the end");
  ExpectSense(In(Toc(0, false, 2), 64), kIllegalRequest, 0x24, 0x00, "track past the last");
  ExpectSense(In(Toc(4, true), 28), kIllegalRequest, 0x24, 0x00, "ATIP of a pressed disc");
  // Block 20 is also past the end, yet the sense must name the medium, not the address.
  ExpectSense(WriteAt(20, 1), kIllegalRequest, 0x30, 0x05, "write to a pressed disc");
}

// READ DISC INFORMATION byte for byte (MMC-5 6.22.3.1): a blank CD-R names the
// ATIP lead-in start and the last possible lead-out start; a pressed disc none.
TEST_F(VdriveMedia, DiscInformationLayouts) {
  Bytes blank(34, 0), pressed(34, 0);
  for (Bytes* b : {&blank, &pressed}) {
    (*b)[1] = 0x20;
    (*b)[3] = (*b)[4] = (*b)[5] = (*b)[6] = 1;
    (*b)[7] = 0x20;
  }
  // The lead-out limit 79:59:74 is frame 359999; less the 150 frames before block 0 that is
  // 359849, the free blocks a blank CD-R reports.
  std::copy_n(Bytes{0, 97, 26, 66, 0, 79, 59, 74}.begin(), 8, blank.begin() + 16);
  pressed[2] = 0x0E;
  std::fill_n(pressed.begin() + 16, 8, 0xFF);
  Use("cdr");
  EXPECT_EQ(In(DiscInfo(), 34).data, blank);
  Use("cdrom image=" + Image(4));
  EXPECT_EQ(In(DiscInfo(), 34).data, pressed);
}

// A recordable CD configured with an image holds it as a first session.
TEST_F(VdriveMedia, RecordableDiscWithARecordedFirstSession) {
  const std::string image = Image(20);
  struct Case {
    std::string medium;
    uint8_t discByte2;
    bool appendable;
  } cases[] = {{"cdr image=" + image, 0x01, true}, {"cdrw image=" + image + " closed=1", 0x1E, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    EXPECT_EQ(In(DiscInfo(), 34).data[2], c.discByte2);
    // Byte 16 is the address in the second TOC descriptor, the lead-out: 4 header bytes, 8 for
    // track 1, then 4 into the next.
    EXPECT_EQ(In(Toc(0, false), 20).U32(16), 20u);
    auto rd = In(Read10(0, 20), 20 * 2048);
    ASSERT_TRUE(rd.Ok());
    EXPECT_EQ(rd.data, Pattern(0, 20));
    // Track 255 is the track still to be written. The closed disc has none, so there the command
    // must fail.
    auto ti = In(TrackInfo(255), 48);
    EXPECT_EQ(ti.Ok(), c.appendable);
    if (c.appendable) {
      // The next session starts after the first one's lead-out (6750 blocks), a new lead-in (4500)
      // and a pregap (150), 11400 in total.
      EXPECT_EQ(ti.U32(12), 20u + 11400);
    }
  }
}

TEST_F(VdriveMedia, DvdRomReportsItsImageSize) {
  Use("dvdrom image=" + Image(33));
  EXPECT_EQ(In(GetConfig(), 114).U16(6), 0x0010);
  // Capacity names the last block, 32, while the TOC's lead-out below is the block after it, 33.
  EXPECT_EQ(In({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8).U32(0), 32u);
  auto toc = In(Toc(0, false), 20);
  EXPECT_EQ(toc.U32(16), 33u);  // lead-out
}

// Byte 4 holds the book type in its high half (2 for DVD-R, 9 for DVD+RW, 1 for DVD-RAM), and byte
// 6 the layer type, 2 for recordable and 4 for rewritable. Data starts at sector 0x030000, so a
// DVD-R ends at 196608 + 2298496 - 1 = 2495103.
TEST_F(VdriveMedia, DvdPhysicalFormatInformation) {
  struct Case {
    const char* medium;
    uint8_t book, layerType;
    uint32_t end;
  } cases[] = {{"dvdr", 0x25, 0x02, 0x030000 + 2298496 - 1},
               {"dvd+rw", 0x92, 0x04, 0x030000 + 2295104 - 1},
               {"dvdram", 0x11, 0x04, 0x030000 + 2236704 - 1}};
  for (const auto& c : cases) {
    Use(c.medium);
    auto r = In({0xAD, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x04, 0, 0}, 2052);
    ASSERT_TRUE(r.Ok()) << c.medium;
    EXPECT_EQ(r.U16(0), 2050);
    EXPECT_EQ(r.data[4], c.book) << c.medium;
    EXPECT_EQ(r.data[6], c.layerType) << c.medium;
    EXPECT_EQ(r.U32(8), 0x030000u);
    EXPECT_EQ(r.U32(12), c.end) << c.medium;
  }
  ExpectSense(In({0xAD, 0, 0, 0, 0, 0, 1, 0x00, 0x08, 0x04, 0, 0}, 2052), kIllegalRequest, 0x24, 0x00, "layer 1");
  Use("cdr");
  ExpectSense(In({0xAD, 0, 0, 0, 0, 0, 0, 0x00, 0x08, 0x04, 0, 0}, 2052), kIllegalRequest, 0x30, 0x02, "a CD");
}

// The lead-out time follows the capacity: 333000 + 150 = 333150 frames are 4442 seconds, or
// 74:02:00. Bit 0x40 of byte 6 sets the rewritable disc apart.
TEST_F(VdriveMedia, AtipOfRecordableCds) {
  struct Case {
    const char* medium;
    uint8_t byte6, m, s, f;
  } cases[] = {{"cdr", 0x80, 79, 59, 74}, {"cdrw", 0xC0, 79, 59, 74}, {"cdr capacity=333000", 0x80, 74, 2, 0}};
  for (const auto& c : cases) {
    Use(c.medium);
    auto r = In(Toc(4, true, 0, 26), 26);
    ASSERT_TRUE(r.Ok()) << c.medium;
    // The full answer is 28 bytes and its length field says 26. Cutting the transfer to 26 bytes
    // must not change that field.
    EXPECT_EQ(r.U16(0), 26);
    EXPECT_EQ(r.data[6], c.byte6) << c.medium;
    EXPECT_EQ(Bytes(r.data.begin() + 12, r.data.begin() + 15), (Bytes{c.m, c.s, c.f})) << c.medium;
  }
  Use("dvdr");
  ExpectSense(In(Toc(4, true), 26), kIllegalRequest, 0x24, 0x00);
}

TEST_F(VdriveMedia, FormatCapacities) {
  struct Case {
    const char* medium;
    uint32_t blocks;
    uint8_t type;
    std::vector<uint8_t> formatTypes;
  } cases[] = {{"dvdram", 2236704, 2, {0x00}},
               {"dvd+rw", 2295104, 1, {0x26}},
               {"dvdrw", 2298496, 1, {0x00, 0x10, 0x15}},
               {"cdr", 359849, 1, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    auto r = In({0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, 252);
    ASSERT_TRUE(r.Ok());
    // The first descriptor gives the capacity and state, and one follows for each format type, at
    // 8 bytes each: DVD-RW has 8 * (1 + 3) = 32.
    ASSERT_EQ(r.data[3], 8 * (1 + c.formatTypes.size()));
    EXPECT_EQ(r.U32(4), c.blocks);
    EXPECT_EQ(r.data[8] & 3, c.type);
    EXPECT_EQ(r.U16(10), 2048);
    // The format type fills the upper six bits of a descriptor's fifth byte; for i = 1 that is
    // byte 12 + 8 + 4 = 24.
    for (size_t i = 0; i < c.formatTypes.size(); ++i) EXPECT_EQ(r.data[12 + 8 * i + 4] >> 2, c.formatTypes[i]);
  }
}

TEST_F(VdriveMedia, CapabilitiesPageWithAndWithoutBlockDescriptor) {
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor);
    // The unary plus turns the lambda into a function pointer, which gives both branches of the
    // conditional a common type with nullptr.
    Use("cdr", descriptor ? +[](DriveConfig& d) { d.blockDescriptor = true; } : nullptr);
    auto r = In(ModeSense(0x2A, 2, 128), 128);
    ASSERT_TRUE(r.Ok());
    const size_t page = descriptor ? 16 : 8;
    EXPECT_EQ(r.U16(6), descriptor ? 8 : 0);
    if (descriptor) {
      EXPECT_EQ(r.U32(12) & 0xFFFFFF, 2048u);
    }
    EXPECT_EQ(r.data[page], 0x2A);
    // The page is 32 fixed bytes plus six 4-byte speed descriptors, 56 in total, and its length
    // leaves out the first two. The mode data length below likewise omits its own field: 8 + 56 -
    // 2 = 62, or 70 with the block descriptor.
    EXPECT_EQ(r.data[page + 1], 32 + 4 * 6 - 2);
    EXPECT_EQ(r.U16(0), 8 + (page - 8) + 56 - 2);
    EXPECT_EQ(r.data[page + 2], 0x3F);
    EXPECT_EQ(r.data[page + 3], 0x37);
    EXPECT_EQ(r.data[page + 4] & 0x80, 0x80);
    EXPECT_EQ(r.U16(page + 18), 7060);
    EXPECT_EQ(r.U16(page + 12), 2048);
    EXPECT_EQ(r.U16(page + 30), 6);
    EXPECT_EQ(r.U16(page + 34), 7060);  // fastest descriptor first
    auto dbd = In({0x5A, 0x08, 0x2A, 0, 0, 0, 0, 0, 128, 0}, 128);
    EXPECT_EQ(dbd.data[8], 0x2A) << "DBD suppresses the descriptor";
  }
}

TEST_F(VdriveMedia, PagesThatDependOnOptions) {
  Use("cdr", [](DriveConfig& d) {
    d.testWrite = false;
    d.underrunProtection = false;
  });
  auto caps = In(ModeSense(0x2A, 2), 255);
  EXPECT_EQ(caps.data[8 + 3] & 0x04, 0);
  EXPECT_EQ(caps.data[8 + 4] & 0x80, 0);
  ExpectSense(In(ModeSense(0x30), 128), kIllegalRequest, 0x24, 0x00, "no vendor page");
  ExpectSense(In(ModeSense(0x05, 3), 128), kIllegalRequest, 0x39, 0x00, "saved values");
  auto changeable = In(ModeSense(0x05, 1), 128);
  // 0x2F lacks 0x40 (BUFE) and 0x10 (test write), so the mask of changeable bits follows the two
  // options turned off above.
  EXPECT_EQ(changeable.data[8 + 2], 0x2F) << "neither test write nor BUFE may be set";

  Use("cdr", [](DriveConfig& d) { d.vendorPage30 = true; });
  auto vendor = In(ModeSense(0x30), 128);
  ASSERT_TRUE(vendor.Ok());
  EXPECT_EQ(vendor.data[8], 0x30);
  auto all = In(ModeSense(0x3F), 255);
  ASSERT_TRUE(all.Ok());
  EXPECT_EQ(all.data[8], 0x05);
  // Pages come in ascending order after the 8-byte header. Page 05h takes 52 bytes and 2Ah 56,
  // which puts the vendor page at 116.
  EXPECT_EQ(all.data[8 + 52], 0x2A);
  EXPECT_EQ(all.data[8 + 52 + 56], 0x30);
}

// A request takes the fastest table speed not above it: a write at 7059 misses 7060 by one and
// gets 5648. A request below the table, such as 100, gets the slowest entry instead of an error.
TEST_F(VdriveMedia, SetCdSpeedRoundsDownToTheDrivesTable) {
  Use("cdr");
  struct Case {
    uint16_t read, write, curRead, curWrite;
  } cases[] = {{0xFFFF, 0xFFFF, 8472, 7060},
               {708, 2832, 1412, 2824},
               {4236, 4236, 4236, 4236},
               {100, 100, 1412, 706},
               {8000, 7059, 7060, 5648}};
  for (const auto& c : cases) {
    ASSERT_TRUE(
        Do({0xBB, 0, uint8_t(c.read >> 8), uint8_t(c.read), uint8_t(c.write >> 8), uint8_t(c.write), 0, 0, 0, 0, 0, 0})
            .Ok());
    // Page control 0 reads the current values, 2 the defaults; a speed change may move only the
    // former.
    auto cur = In(ModeSense(0x2A), 128), def = In(ModeSense(0x2A, 2), 128);
    EXPECT_EQ(cur.U16(8 + 14), c.curRead) << c.read;
    EXPECT_EQ(cur.U16(8 + 20), c.curWrite) << c.write;
    EXPECT_EQ(cur.U16(8 + 28), c.curWrite) << c.write;
    EXPECT_EQ(def.U16(8 + 20), 7060) << "default values keep the maximum";
  }
  ExpectSense(Do({0xBB, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}), kIllegalRequest, 0x24, 0x00,
              "rotational control 2");
}

TEST_F(VdriveMedia, TrayLockAndMediumChange) {
  Use("cdr");
  ASSERT_TRUE(Do({0x1E, 0, 0, 0, 1, 0}).Ok());
  ExpectSense(Do({0x1B, 0, 0, 0, 0x02, 0}), kIllegalRequest, 0x53, 0x02, "eject while prevented");
  EXPECT_EQ(In(ModeSense(0x2A), 128).data[8 + 6] & 0x02, 0x02);
  ASSERT_TRUE(Do({0x1E, 0, 0, 0, 0, 0}).Ok());
  ASSERT_TRUE(Do({0x1B, 0, 0, 0, 0x02, 0}).Ok());
  ExpectSense(Do(Tur()), kNotReady, 0x3A, 0x02);
  EXPECT_EQ(In(GetConfig(), 114).U16(6), 0) << "no current profile with the tray open";
  ASSERT_TRUE(Do({0x1B, 0, 0, 0, 0x03, 0}).Ok());
  // Loading the tray leaves one unit attention. Reporting it clears it, so the second command
  // succeeds.
  ExpectSense(Do(Tur()), kUnitAttention, 0x28, 0x00);
  EXPECT_TRUE(Do(Tur()).Ok());
  ASSERT_TRUE(Do({0x1B, 0, 0, 0, 0x03, 0}).Ok());
  EXPECT_TRUE(Do(Tur()).Ok()) << "loading a closed tray changes nothing";
}

// Media events, polled: each change told once, as the host's idle poll meets it.
TEST_F(VdriveMedia, MediaEventsTellEachChangeOnce) {
  // Class mask 0x10 asks for media events. A successful poll for that class consumes the pending
  // event, so the order of the calls below matters.
  const auto gesn = [&](uint8_t classes = 0x10, bool immediate = true) {
    return In({0x4A, uint8_t(immediate ? 1 : 0), 0, 0, classes, 0, 0, 0, 8, 0}, 8);
  };
  // Event code, media status (bit 0 tray open, bit 1 media present).
  const auto event = [&](uint8_t code, uint8_t status, const std::string& what) {
    SCOPED_TRACE(what);
    auto r = gesn();
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.U16(0), 6) << "header and one media event descriptor";
    EXPECT_EQ(r.data[2], 0x04) << "media class, an event available";
    EXPECT_EQ(r.data[3], 0x10) << "the media class is supported";
    EXPECT_EQ(r.data[4] & 0x0F, code);
    EXPECT_EQ(r.data[5], status);
  };
  Use("cdr");
  event(2, 0x02, "a drive just powered on with a disc: new media");
  event(0, 0x02, "then no change");
  // Change() keeps the drive's state, so the new medium text reads as a swapped disc; Use() would
  // start over with a fresh drive.
  Change("cdr label=another");
  event(2, 0x02, "another blank CD-R of the same kind");
  event(0, 0x02, "told once");
  ASSERT_TRUE(Do(Tur()).Ok()) << "an event is no unit attention";
  Change("none");
  event(3, 0x00, "the disc goes");
  event(0, 0x00, "told once");
  Change("dvdrw");
  event(2, 0x02, "a disc comes");
  ASSERT_TRUE(Do({0x1B, 0, 0, 0, 0x02, 0}).Ok());
  event(3, 0x01, "the tray opens on it");
  ASSERT_TRUE(Do({0x1B, 0, 0, 0, 0x03, 0}).Ok());
  event(2, 0x02, "and closes on it");
  // The poll before this succeeded with the unit attention pending and did not clear it, so the
  // next ordinary command still meets it.
  ExpectSense(Do(Tur()), kUnitAttention, 0x28, 0x00);
  event(0, 0x02, "the unit attention left as it was");

  // The asynchronous form and an answer for another class.
  Change("cdr");
  // Neither this refusal nor the poll for another class below may consume the event that Change()
  // raised; the last check finds it still there.
  ExpectSense(gesn(0x10, false), kIllegalRequest, 0x24, 0x00, "Immed = 0");
  auto other = gesn(0x02);
  ASSERT_TRUE(other.Ok());
  EXPECT_EQ(other.U16(0), 2);
  EXPECT_EQ(other.data[2] & 0x80, 0x80) << "no event of the power management class";
  event(2, 0x02, "the media event still pending");
}

// The kinds a current drive takes, each with the features, the format
// descriptors, the speeds in its own unit and the refusals MMC gives it.
TEST_F(VdriveMedia, NewMediaCarryTheirFeaturesFormatsSpeedsAndRefusals) {
  const struct {
    const char* medium;
    std::vector<uint16_t> current;     // features that must be current
    std::vector<uint8_t> formatTypes;  // READ FORMAT CAPACITIES descriptors after the first
    // The BD figure is 12 * 4495.5 = 53946 kB/s, and DVD+RW DL's is 2.4 * 1385 = 3324.
    uint32_t maxWriteKBps;             // page 2Ah bytes 18-19
    bool simulates;
  } cases[] = {
      {"dvd+r", {0x002B}, {}, 7060, false},
      {"dvd+r-dl", {0x002B, 0x003B}, {}, 7060, false},
      {"dvd-r-dl", {0x0021, 0x002F}, {}, 7060, false},
      // DVD+RW DL: formattable (26h, as DVD+RW) and feature 003Ah, at 2.4x only.
      {"dvd+rw-dl", {0x0023, 0x003A}, {0x26}, 3324, false},
      {"bd-r", {0x0040, 0x0041, 0x0023}, {0x32}, 53946, false},
      {"bd-re", {0x0040, 0x0041, 0x0023}, {0x30, 0x31}, 53946, false},
      {"dvdr", {0x0021, 0x002F}, {}, 7060, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    for (uint16_t code : c.current) {
      auto f = In({0x46, 2, uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 0, 64, 0}, 64);
      ASSERT_TRUE(f.Ok());
      EXPECT_EQ(f.U16(8), code);
      EXPECT_EQ(f.data[10] & 1, 1) << "feature " << code << " current";
    }
    auto fc = In({0x23, 0, 0, 0, 0, 0, 0, 0, 252, 0}, 252);
    ASSERT_TRUE(fc.Ok());
    std::vector<uint8_t> types;
    // Starts at the second descriptor. BD-RE's list is 24 bytes long, so it ends at 28 and the
    // loop reads the descriptors at 12 and 20.
    for (size_t i = 12; i < 4u + fc.data[3]; i += 8) types.push_back(fc.data[i + 4] >> 2);
    EXPECT_EQ(types, c.formatTypes);
    auto caps = In(ModeSense(0x2A), 255);
    ASSERT_TRUE(caps.Ok());
    EXPECT_EQ(caps.U16(8 + 18), c.maxWriteKBps);
    // A write page asking for a test write: taken where the medium can
    // simulate, else INVALID FIELD IN PARAMETER LIST.
    auto r = SelectWritePage([](uint8_t* p) { p[2] = 0x10 | 0x00, p[3] = 0x05; });
    // In this table DVD-R alone can simulate. Elsewhere the page must be refused when it is sent,
    // before a write could record for real.
    if (c.simulates) {
      EXPECT_TRUE(r.Ok());
    } else {
      EXPECT_FALSE(r.Ok());
      EXPECT_EQ(r.Key(), 5);
      EXPECT_EQ(r.Asc(), 0x26);
    }
  }
}
