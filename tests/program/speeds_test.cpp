// The speed list as a drive builds it, and the numbers the program shows.
#include <gtest/gtest.h>

#include "device/driver_library.h"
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
  void Use(std::vector<uint32_t> writeKBps) {
    vdrive::DriveConfig d;
    d.letter = 'E';
    d.medium = "cdr";
    d.writeSpeeds = std::move(writeKBps);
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

TEST_F(SpeedListTest, NoDriveGivesMaxAlone) {
  TSCSIDevice none;
  EXPECT_EQ(BuildSpeedList(none), std::vector<std::string>{"Max"});
}

}  // namespace
}  // namespace vrlb
