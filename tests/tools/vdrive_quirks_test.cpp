// Drive habits of older or simpler drives (the ATAPI drive a virtual machine
// presents): each option changes the one answer it names and nothing else, the
// atapi-legacy profile sets them all, and the configuration text keeps them.
#include <fstream>

#include "vdrive/config.h"
#include "vdrive_cdb.h"

using namespace vdrive;
using namespace vdrive::cdb;

namespace {

// Success with data[at] == value, or a check condition with this sense.
struct Answer {
  // A key of 0 marks the success form, where only at and value are compared; any other key selects
  // the check-condition form, where key, asc, ascq and code are.
  uint8_t key = 0, asc = 0, ascq = 0, code = 0x70;
  size_t at = 0;
  uint8_t value = 0;
};
// Both helpers fill Answer by position, so reordering its fields would silently change what each
// row expects.
Answer Data(size_t at, uint8_t value) { return {0, 0, 0, 0, at, value}; }
// 70h is the fixed-format response code for a current error; F0h is the same code with the valid
// bit, bit 7, set.
Answer Check(uint8_t key, uint8_t asc, uint8_t ascq, uint8_t code = 0x70) { return {key, asc, ascq, code, 0, 0}; }

void ExpectAnswer(const vdrive::testing::Result& r, const Answer& a, const std::string& what) {
  if (a.key == 0) {
    // The assertion leaves this helper before any data is looked at; the caller goes on with its
    // next drive.
    ASSERT_TRUE(r.Ok()) << what << ": sense " << int(r.Key()) << "/" << int(r.Asc()) << "/" << int(r.Ascq());
    // at() throws on a reply too short to hold the byte, so a truncated answer fails the test
    // instead of reading past the end.
    EXPECT_EQ(r.data.at(a.at), a.value) << what;
  } else {
    ExpectSense(r, a.key, a.asc, a.ascq, what);
    EXPECT_EQ(r.sense[0], a.code) << what;
  }
}

// READ TOC with the format in the low bits of byte 2 or, as older ATAPI drives expect it, in the
// top two bits of byte 9: 40h there means format 1. Byte 8 allows a 255-byte reply.
Bytes TocByte9(uint8_t byte2, uint8_t byte9) { return {0x43, 0, byte2, 0, 0, 0, 0, 0, 255, byte9}; }

class VdriveQuirks : public DriveTest {
 protected:
  // A recorded first session of 20 blocks on a CD-R.
  std::string Session() {
    std::string path = scratch.File("session.iso");
    // Opening truncates, so every row starts from the same 20 blocks; the stream closes on return,
    // before a drive uses the image.
    std::ofstream f(path, std::ios::binary);
    Bytes b = Pattern(0, 20);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    return "cdr image=" + path;
  }
};

// These addresses must match the drives the first test configures: targets 0, 1 and 2 on adapter
// 1.
const vdrive::testing::Target kStandard{1, 0, 0}, kQuirk{1, 1, 0}, kProfile{1, 2, 0};

}  // namespace

// Each row runs on three drives with the same medium: one with the defaults,
// one with only the row's options, one with `profile = atapi-legacy`.
TEST_F(VdriveQuirks, OptionsChangeTheAnswersOfRealDrives) {
  const Bytes inquiry{0x12, 0, 0, 0, 255, 0}, sense{0x03, 0, 0, 0, 18, 0};
  struct Case {
    const char* what;
    void (*quirk)(DriveConfig&);
    bool recorded;  // a CD-R with a first session, else no medium
    Bytes cdb;
    // Length bytes do not count themselves or what precedes them: a 36-byte INQUIRY reply has 36 -
    // 5 = 31 in byte 4. A one-track TOC in format 0 gives 2 + 2 * 8 = 18, for the track and the
    // lead-out, so 18 shows that the format in byte 2 was ignored.
    Answer standard, quirky;
  } cases[] = {
      {"INQUIRY additional length", [](DriveConfig& d) { d.inquiryLength = 36; }, true, inquiry, Data(4, 91),
       Data(4, 31)},
      {"TOC format 1 in byte 2", [](DriveConfig& d) { d.tocFormatFromByte9 = true; }, true, TocByte9(1, 0), Data(1, 10),
       Data(1, 18)},
      {"ATIP asked in byte 2", [](DriveConfig& d) { d.tocFormatFromByte9 = true; }, true, TocByte9(4, 0), Data(1, 26),
       Data(1, 18)},
      {"TOC format 1 in byte 9", [](DriveConfig& d) { d.tocFormatFromByte9 = true; }, true, TocByte9(0, 0x40),
       Data(1, 10), Data(1, 10)},
      {"TOC format 1 in both places", [](DriveConfig& d) { d.tocFormatFromByte9 = true; }, true, TocByte9(1, 0x40),
       Data(1, 10), Data(1, 10)},
      {"default values of page 2Ah", [](DriveConfig& d) { d.refuseDefaultPage = true; }, true, ModeSense(0x2A, 2),
       Data(8, 0x2A), Check(kIllegalRequest, 0x24, 0x00, 0xF0)},
      {"current values of page 2Ah", [](DriveConfig& d) { d.refuseDefaultPage = true; }, true, ModeSense(0x2A, 0),
       Data(8, 0x2A), Data(8, 0x2A)},
      {"READ TRACK INFORMATION",
       [](DriveConfig& d) {
         d.unsupported = {0x52, 0x23};
       },
       true, TrackInfo(1), Data(2, 1), Check(kIllegalRequest, 0x20, 0x00, 0xF0)},
      {"READ FORMAT CAPACITIES",
       [](DriveConfig& d) {
         d.unsupported = {0x52, 0x23};
       },
       true,
       {0x23, 0, 0, 0, 0, 0, 0, 0, 12, 0},
       Data(3, 8),
       Check(kIllegalRequest, 0x20, 0x00, 0xF0)},
      {"READ DISC INFORMATION stays",
       [](DriveConfig& d) {
         // The command asked here is not in the list, so both answers must agree: refusing some
         // opcodes must not spill over to others.
         d.unsupported = {0x52, 0x23};
       },
       true, DiscInfo(), Data(1, 32), Data(1, 32)},
      {"TEST UNIT READY without a medium", [](DriveConfig& d) { d.noMediumAscq = 0, d.senseCode = 0xF0; }, false, Tur(),
       Check(kNotReady, 0x3A, 0x01), Check(kNotReady, 0x3A, 0x00, 0xF0)},
      {"REQUEST SENSE response code", [](DriveConfig& d) { d.senseCode = 0xF0; }, false, sense, Data(0, 0x70),
       Data(0, 0xF0)},
      {"REQUEST SENSE without a medium", [](DriveConfig& d) { d.noMediumAscq = 0; }, false, sense, Data(13, 0x01),
       Data(13, 0x00)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string medium = c.recorded ? Session() : "none";
    DriveConfig standard, quirk;
    standard.ha = quirk.ha = 1;
    // Only this drive's target is set; the standard one relies on the default being 0 to answer at
    // kStandard.
    quirk.target = 1;
    standard.medium = quirk.medium = medium;
    c.quirk(quirk);
    Config cfg;
    cfg.drives = {standard, quirk};
    scratch.Use(cfg);
    // The third drive is added as text so that the profile keyword itself goes through the parser.
    // The temporary stream closes at the end of the statement, before the first command is sent.
    std::ofstream(scratch.File("vdrive.conf"), std::ios::app)
        << "[drive 1:2:0]\nmedium = " << medium << "\nprofile = atapi-legacy\n";

    // TEST UNIT READY, opcode 00h, is the one command in the table that transfers no data, so it
    // gets no direction flag and no buffer.
    const bool in = c.cdb[0] != 0x00;
    auto run = [&](vdrive::testing::Target t) { return vdrive::testing::Exec(t, c.cdb, in ? 0x08 : 0, in ? 255 : 0); };
    ExpectAnswer(run(kStandard), c.standard, "standard drive");
    // The profile's sense carries F0h; a drive with only the row's options keeps its code.
    Answer single = c.quirky;
    // The refused page 2Ah, for example, carries F0h from the profile but 70h from a drive with
    // refuseDefaultPage alone. The TEST UNIT READY row sets senseCode itself and so keeps F0h.
    if (quirk.senseCode == 0x70) single.code = 0x70;
    ExpectAnswer(run(kQuirk), single, "drive with the option");
    ExpectAnswer(run(kProfile), c.quirky, "atapi-legacy drive");
  }
}

TEST_F(VdriveQuirks, ConfigurationKeys) {
  auto parse = [](const std::string& drive) { return ParseConfig("[drive 1:0:0]\n" + drive, "x").cfg.drives.at(0); };
  // The profile alone would give 36, the length behind the 31 in the INQUIRY row; 60 shows that a
  // single key can override it.
  DriveConfig legacy = parse("profile = atapi-legacy\ninquiry_length = 60\n");  // later keys win
  EXPECT_TRUE(legacy.tocFormatFromByte9);
  EXPECT_TRUE(legacy.refuseDefaultPage);
  EXPECT_EQ(legacy.unsupported, (std::vector<uint8_t>{0x52, 0x23}));
  EXPECT_EQ(legacy.noMediumAscq, 0);
  EXPECT_EQ(legacy.senseCode, 0xF0);
  EXPECT_EQ(legacy.inquiryLength, 60u);

  // Speed tables per medium class, capability bits, the throttle.
  DriveConfig speeds = parse(
      "write_speeds.cd = 706 353\nread_speeds.dvdram = 2770\nreads = cdr dvd\nwrites = dvd+rw cdrw\n"
      "write_rate = speed\nbuffer_full = long_write\n");
  // The speeds were given as 706 353, so this also checks that the parser sorts them in ascending
  // order.
  EXPECT_EQ(speeds.mediumWriteSpeeds.at("cd"), (std::vector<uint32_t>{353, 706}));
  EXPECT_EQ(speeds.mediumReadSpeeds.at("dvdram"), std::vector<uint32_t>{2770});
  EXPECT_EQ(speeds.reads, kCapCdR | kCapDvd);
  EXPECT_EQ(speeds.writes, kCapCdRw | kCapDvdPlusRw);
  EXPECT_EQ(speeds.writeRate, kAtWriteSpeed);
  EXPECT_EQ(speeds.bufferFull, DriveConfig::BufferFull::LongWrite);
  DriveConfig throttled = speeds;
  // writeRate holds either the kAtWriteSpeed marker or a number; this copy takes the numeric form
  // through the round trip.
  throttled.writeRate = 22160;
  throttled.bufferFull = DriveConfig::BufferFull::Busy;

  // The text Configure writes reads back the same, and the defaults stay defaults.
  Config cfg;
  cfg.drives = {legacy, DriveConfig{}, speeds, throttled};
  // The parsed drives all came from address 1:0:0, so each needs a target of its own to stand as a
  // separate section.
  for (uint8_t i = 0; i < cfg.drives.size(); ++i) cfg.drives[i].target = i;
  auto back = ParseConfig(FormatConfig(cfg), "x").cfg.drives;
  // The loop below indexes both lists in step, so a differing count has to stop the test here.
  ASSERT_EQ(back.size(), cfg.drives.size());
  for (size_t i = 0; i < back.size(); ++i) {
    SCOPED_TRACE(i);
    // Fields are compared one by one: a new option is covered by the round trip only once it has
    // its own line here.
    const DriveConfig& d = cfg.drives[i];
    EXPECT_EQ(back[i].tocFormatFromByte9, d.tocFormatFromByte9);
    EXPECT_EQ(back[i].refuseDefaultPage, d.refuseDefaultPage);
    EXPECT_EQ(back[i].unsupported, d.unsupported);
    EXPECT_EQ(back[i].noMediumAscq, d.noMediumAscq);
    EXPECT_EQ(back[i].senseCode, d.senseCode);
    EXPECT_EQ(back[i].inquiryLength, d.inquiryLength);
    EXPECT_EQ(back[i].mediumWriteSpeeds, d.mediumWriteSpeeds);
    EXPECT_EQ(back[i].mediumReadSpeeds, d.mediumReadSpeeds);
    EXPECT_EQ(back[i].reads, d.reads);
    EXPECT_EQ(back[i].writes, d.writes);
    EXPECT_EQ(back[i].writeRate, d.writeRate);
    EXPECT_EQ(back[i].bufferFull, d.bufferFull);
  }
  // 0 is a real qualifier, which the legacy profile sets, so "not set" has to be a value outside
  // the byte range.
  EXPECT_EQ(back[1].noMediumAscq, -1);
  EXPECT_TRUE(back[1].unsupported.empty());

  // Numbers fail just past their limits: 35 is one below the 36 used above, and 100 and 1F0 are
  // hexadecimal values too big for a byte. One bad word spoils a list, as in 52 1G, and dvd+rw is
  // refused for reads although writes accepts it.
  for (const char* bad :
       {"profile = fancy\n", "inquiry_length = 35\n", "inquiry_length = 256\n", "unsupported = 52 1G\n",
        "unsupported = 100\n", "sense_code = 1F0\n", "no_medium_ascq = x\n", "write_speeds.floppy = 176\n",
        "reads = dvd+rw\n", "writes = hddvd\n", "write_rate = fast\n", "buffer_full = maybe\n"})
    EXPECT_THROW(parse(bad), std::exception) << bad;
}

// Injected check conditions take the drive's response code unless they name their own.
TEST_F(VdriveQuirks, FaultSenseFollowsTheDrivesResponseCode) {
  Use("cdr", [](DriveConfig& d) {
    d.senseCode = 0xF0;
    // Both faults match the same opcode and each fires once, in list order: the first takes F0h
    // from the drive, the second names 70h.
    d.faults = {"check op=00 key=2 asc=04 ascq=01 count=1", "check op=00 key=2 asc=04 ascq=01 code=70 count=1"};
  });
  for (uint8_t code : {0xF0, 0x70}) {
    auto r = Do(Tur());
    ExpectSense(r, kNotReady, 0x04, 0x01);
    EXPECT_EQ(r.sense[0], code);
  }
  // Both counts are used up, so the third command reaches the ready drive.
  EXPECT_TRUE(Do(Tur()).Ok());
}
