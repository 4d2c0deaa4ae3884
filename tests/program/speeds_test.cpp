// The speed list as a drive builds it, and the numbers the program shows.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "device/driver_library.h"
#include "device/speed_unit.h"
#include "device/zrDrvLib.h"
#include "program/speeds.h"
#include "vdrive/testing.h"

namespace vrlb {
namespace {

TEST(SpeedFromText, ReadsTheNumberBeforeTheX) {
  const std::pair<const char*, uint16_t> cases[] = {
      {"Max", 0}, {"16x", 16}, {"1x", 1}, {"0x", 0}, {"48x", 48}, {"max", 0}, {"2x4x", 2},
  };
  for (const auto& [text, speed] : cases) EXPECT_EQ(SpeedFromText(text), speed) << text;
}

TEST(ShownNumbers, FormatsAsTheWindowShowsThem) {
  EXPECT_EQ(FormatSize(0), "");
  EXPECT_EQ(FormatSize(999), "999");
  EXPECT_EQ(FormatSize(1000), "1,000");
  EXPECT_EQ(FormatSize(1234567890123), "1,234,567,890,123");
  EXPECT_EQ(FormatMegabytes(0), "0.00");
  EXPECT_EQ(FormatMegabytes(13107200), "12.50");
  EXPECT_EQ(FormatMegabytes(681574400), "650.00");
  EXPECT_EQ(FormatMegabytes(int64_t{4700} * 1048576 + 5243), "4,700.01");
  EXPECT_EQ(SpeedText(48), "48x");
  EXPECT_EQ(KeptSelection(-1, 4), 0);
  EXPECT_EQ(KeptSelection(3, 4), 3);
  EXPECT_EQ(KeptSelection(3, 3), 0);
}

class SpeedListTest : public ::testing::Test {
 protected:
  void Use(std::vector<uint32_t> writeKBps, const std::string& medium = "cdr",
           std::map<std::string, std::vector<uint32_t>> mediumSpeeds = {}) {
    vdrive::DriveConfig d;
    d.letter = 'E';
    d.medium = medium;
    d.writeSpeeds = std::move(writeKBps);
    d.mediumWriteSpeeds = std::move(mediumSpeeds);
    d.writes = vdrive::kCapCdR | vdrive::kCapCdRw;  // a CD writer: its speed table counts
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch_.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(dev_.InitializeASPI(false));
    ASSERT_EQ(dev_.Devices().Count(), 1);
    dev_.SetDeviceID(dev_.Devices()[0]);
  }
  void TearDown() override { UnbindDriverLibrary(); }
  vdrive::testing::Scratch scratch_;
  TSCSIDevice dev_;
};

TEST_F(SpeedListTest, ListsTheSpeedsTheDriveAccepts) {
  // 1x, 2x and 4x in kB/s: a request for 3x is answered with 2x.
  Use({177, 353, 706});
  EXPECT_EQ(BuildSpeedList(dev_), (std::vector<std::string>{"Max", "4x", "2x", "1x"}));
  EXPECT_EQ(dev_.WriteSpeed(), 1) << "the drive is left at the last request";
}

// A 16x DVD writer with a DVD in it lists DVD multiples, each entry standing
// for the CD multiple the burner is given; the same drive with a CD lists CD
// multiples.
TEST_F(SpeedListTest, ADvdInTheDriveListsDvdMultiples) {
  const std::map<std::string, std::vector<uint32_t>> tables = {
      {"dvd", {2770, 5540, 11080, 22160}}, {"dvdrw", {3324, 5540, 8310}}, {"cd", {1412, 2824, 7056}}};
  struct Case {
    const char* medium;
    std::vector<std::string> texts;
    // Each entry's request after "Max": a DVD speed rounded up to the CD
    // multiple that asks for it, as for a listed speed (WriteSpeedOfKBps);
    // a CD speed its own number.
    std::vector<uint16_t> speeds;
  };
  const Case cases[] = {
      {"dvdr",
       {"Max", "16x", "8x", "4x", "2x"},
       {WriteSpeedOfMultiple(16, TSpeedFamily::DVD), WriteSpeedOfMultiple(8, TSpeedFamily::DVD),
        WriteSpeedOfMultiple(4, TSpeedFamily::DVD), WriteSpeedOfMultiple(2, TSpeedFamily::DVD)}},
      // 2.4x and 6x: the 2.4x entry asks for 2.4x, not for 2x, which the drive would refuse down.
      {"dvdrw", {"Max", "6x", "4x", "2x"}, {WriteSpeedOfKBps(8310), WriteSpeedOfKBps(5540), WriteSpeedOfKBps(3324)}},
      {"cdr", {"Max", "40x", "16x", "8x"}, {40, 16, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    Use({706}, c.medium, tables);
    const std::vector<TSpeedEntry> got = BuildSpeedEntries(dev_);
    std::vector<std::string> texts;
    std::vector<uint16_t> speeds;
    for (const TSpeedEntry& e : got) texts.push_back(e.Text);
    for (size_t i = 1; i < got.size(); ++i) speeds.push_back(got[i].Speed);
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(speeds, c.speeds);
    // The burn sets the entry's speed: the drive then writes at what the text says.
    for (size_t i = 1; i < got.size(); ++i) {
      dev_.SetWriteSpeed(got[i].Speed);
      EXPECT_EQ(SpeedText(ShownSpeed(dev_.CurrentWriteSpeed(), SpeedFamilyOf(dev_.DiscType()))), got[i].Text);
    }
    UnbindDriverLibrary();
  }
}

// A DVD+R or BD in the drive: the list is the drive's own write speeds for
// the disc (GET PERFORMANCE) in the disc's multiples, also a 16x BD beyond
// what the capabilities page's 16-bit kB/s holds; each entry, set as the
// program sets it, makes the drive write at exactly that speed (SET
// STREAMING), as the drive's state shows.
TEST_F(SpeedListTest, ABdInTheDriveListsBdMultiplesAndEachEntrySelectsItsSpeed) {
  const std::map<std::string, std::vector<uint32_t>> tables = {{"bd", {8991, 17982, 26973, 53946, 71928}},
                                                               {"dvd", {3324, 5540, 11080, 22160}}};
  struct Case {
    const char* medium;
    std::vector<std::string> texts;
    std::vector<uint32_t> kbps;  // the drive's speed for each entry after "Max"
  };
  const Case cases[] = {
      {"bd-r", {"Max", "16x", "12x", "6x", "4x", "2x"}, {71928, 53946, 26973, 17982, 8991}},
      {"bd-re", {"Max", "16x", "12x", "6x", "4x", "2x"}, {71928, 53946, 26973, 17982, 8991}},
      {"dvd+r", {"Max", "16x", "8x", "4x", "2x"}, {22160, 11080, 5540, 3324}},
  };
  const std::regex speeds("speeds = ([0-9]+) ([0-9]+)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.medium);
    Use({706}, c.medium, tables);
    const std::vector<TSpeedEntry> got = BuildSpeedEntries(dev_);
    std::vector<std::string> texts;
    for (const TSpeedEntry& e : got) texts.push_back(e.Text);
    EXPECT_EQ(texts, c.texts);
    ASSERT_EQ(got.size(), c.kbps.size() + 1);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].Text);
      dev_.SetWriteSpeed(got[i].Speed);
      std::smatch m;
      std::ostringstream state;
      state << std::ifstream(scratch_.File("state")).rdbuf();
      const std::string text = state.str();
      ASSERT_TRUE(std::regex_search(text, m, speeds));
      // The request the drive keeps; its own table turns it into the speed it writes at.
      EXPECT_EQ(std::stoul(m[2].str()), i == 0 ? c.kbps.front() : c.kbps[i - 1]);
      EXPECT_EQ(SpeedText(ShownSpeed(dev_.CurrentWriteSpeed(), SpeedFamilyOf(dev_.DiscType()))),
                i == 0 ? c.texts[1] : got[i].Text);
    }
    UnbindDriverLibrary();
  }
}

TEST(SpeedUnit, MultiplesOfEachFamilysSingleSpeed) {
  struct Case {
    double kbps;
    TSpeedFamily family;
    double multiple;
  };
  const Case cases[] = {{176.4, TSpeedFamily::CD, 1.0},   {7056, TSpeedFamily::CD, 40.0},
                        {22160, TSpeedFamily::DVD, 16.0}, {1385, TSpeedFamily::DVD, 1.0},
                        {53946, TSpeedFamily::BD, 12.0},  {4495.5, TSpeedFamily::BD, 1.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(SpeedMultiple(c.kbps, c.family), c.multiple) << c.kbps;
  // What the drive's page gives as CD multiples (kB/s / 176.46, rounded).
  EXPECT_EQ(ShownSpeed(126, TSpeedFamily::DVD), 16u) << "22160 kB/s";
  EXPECT_EQ(ShownSpeed(188, TSpeedFamily::DVD), 24u) << "33240 kB/s";
  EXPECT_EQ(ShownSpeed(306, TSpeedFamily::BD), 12u) << "53946 kB/s";
  EXPECT_EQ(ShownSpeed(48, TSpeedFamily::CD), 48u);
  EXPECT_EQ(ShownSpeed(1, TSpeedFamily::DVD), 1u) << "a DVD-RAM writer's one-unit stand-in";
  EXPECT_EQ(ShownSpeed(0, TSpeedFamily::DVD), 0u) << "none given";
  EXPECT_EQ(SpeedFamilyOf(dtDVDPlusRW), TSpeedFamily::DVD);
  EXPECT_EQ(SpeedFamilyOf(dtCDRW), TSpeedFamily::CD);
  EXPECT_EQ(SpeedFamilyOf(dtUnknown), TSpeedFamily::CD) << "no disc: CD multiples";
}

TEST_F(SpeedListTest, NoDriveGivesMaxAlone) {
  TSCSIDevice none;
  EXPECT_EQ(BuildSpeedList(none), std::vector<std::string>{"Max"});
}

}  // namespace
}  // namespace vrlb
