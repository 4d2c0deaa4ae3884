// The device layer's speed queries against an emulated drive with a speed
// table per medium, loaded as the driver library: the maximum and current
// speeds, the list of speeds a user is offered (each speed from the maximum
// down to 1 is set and read back, as the main window does), the speed in the
// erase log line, and the DVD-RAM rule that turns every write speed into 1X.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "device/zrDrvLib.h"
#include "driver_library.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace vrlb {
namespace {

// A DVD writer: CD-R 4x-48x, CD-RW 4x-24x, DVD 2x-16x.
vdrive::DriveConfig DvdWriter(const std::string& medium, bool writesDvdRam) {
  vdrive::DriveConfig d;
  d.ha = 1;
  d.medium = medium;
  d.writeSpeeds = {706, 8467};
  d.readSpeeds = {8467};
  d.mediumWriteSpeeds = {{"cd", {706, 1412, 2824, 4234, 5646, 7056, 8467}},
                         {"cdrw", {706, 1412, 2824, 4234}},
                         {"dvd", {2770, 5540, 11080, 22160}}};
  d.mediumReadSpeeds = {{"cd", {8467}}, {"dvd", {11080, 22160}}};
  d.writes = uint8_t(vdrive::kCapCdR | vdrive::kCapCdRw | vdrive::kCapDvdR | vdrive::kCapDvdPlusRw |
                     (writesDvdRam ? vdrive::kCapDvdRam : 0));
  return d;
}

class SpeedsOnDrive : public ::testing::Test {
 protected:
  void Use(const std::string& medium, bool writesDvdRam = false) {
    UnbindDriverLibrary();
    vdrive::Config cfg;
    cfg.drives = {DvdWriter(medium, writesDvdRam)};
    scratch_.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(dev_.InitializeASPI(false));
    dev_.SelectDevice("1:0:0");
    dev_.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t) { log_.push_back(m); };
  }
  void TearDown() override { UnbindDriverLibrary(); }

  // Distinct speeds the drive accepts, fastest first.
  std::vector<uint16_t> SpeedList() {
    std::vector<uint16_t> list;
    for (uint16_t s = dev_.MaxWriteSpeed(); s >= 1; --s) {
      dev_.SetWriteSpeed(s);
      const uint16_t current = dev_.CurrentWriteSpeed();
      if (std::find(list.begin(), list.end(), current) == list.end()) list.push_back(current);
    }
    return list;
  }

  vdrive::testing::Scratch scratch_;
  TSCSIDevice dev_;
  std::vector<std::string> log_;
};

TEST_F(SpeedsOnDrive, SpeedsFollowTheMediumInTheDrive) {
  struct Case {
    const char* medium;
    uint16_t maxWrite, maxRead;
    std::vector<uint16_t> list;
  } cases[] = {
      {"cdr", 48, 48, {48, 40, 32, 24, 16, 8, 4}},
      {"cdrw", 24, 48, {24, 16, 8, 4}},
      // DVD speeds in CD units (kB/s / 176.46): 2x 16, 4x 31, 8x 63, 16x 126.
      {"dvdr", 126, 126, {126, 63, 31, 16}},
      {"none", 48, 48, {48, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use(c.medium);
    ASSERT_TRUE(dev_.GetDeviceCapabilities());
    EXPECT_FALSE(dev_.Capabilities().Contains(dcWriteDVDRAM));
    EXPECT_TRUE(dev_.Capabilities().Contains(dcWriteDVDR));
    EXPECT_EQ(dev_.DeviceMaxWriteSpeed(), c.maxWrite);
    EXPECT_EQ(dev_.DeviceMaxReadSpeed(), c.maxRead);
    EXPECT_EQ(dev_.MaxWriteSpeed(), c.maxWrite);
    EXPECT_EQ(dev_.CurrentWriteSpeed(), c.maxWrite) << "nothing chosen yet";
    EXPECT_EQ(SpeedList(), c.list);
    dev_.SetWriteSpeed(0);
    EXPECT_EQ(dev_.CurrentWriteSpeed(), c.maxWrite) << "0 asks for the maximum";
  }
}

// 4x DVD reads as 31, but 31 x 177 kB/s lies below the 5540 kB/s of 4x: the
// drive rounds that request down to 2x, as a real one would.
TEST_F(SpeedsOnDrive, ARequestBetweenTwoSpeedsIsRoundedDown) {
  Use("dvdr");
  const struct { uint16_t request, current; } cases[] = {{31, 16}, {32, 31}, {100, 63}, {126, 126}, {1, 16}};
  for (const auto& c : cases) {
    dev_.SetWriteSpeed(c.request);
    EXPECT_EQ(dev_.CurrentWriteSpeed(), c.current) << c.request;
  }
}

// The erase log line shows the drive's current speed: CD units on CD-RW, DVD
// figures for DVD media; a drive that writes DVD-RAM shows its one-unit
// stand-in, 1X, on CD media.
TEST_F(SpeedsOnDrive, EraseLogLineShowsTheMediumsSpeed) {
  const struct {
    const char* medium;
    bool dvdRam;
    uint16_t speed;
    const char* line;
  } cases[] = {{"cdrw", false, 0, ">>> ERASING CD-RW AT 24X"},
               {"cdrw", false, 10, ">>> ERASING CD-RW AT 8X"},
               {"dvdrw", false, 0, ">>> ERASING DVD-RW AT 16X"},
               {"cdrw", true, 0, ">>> ERASING CD-RW AT 1X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Use(c.medium, c.dvdRam);
    ASSERT_TRUE(dev_.GetDeviceCapabilities());
    EXPECT_EQ(dev_.Capabilities().Contains(dcWriteDVDRAM), c.dvdRam);
    dev_.SetReadSpeed(0);
    dev_.SetWriteSpeed(c.speed);
    log_.clear();
    ASSERT_TRUE(dev_.EraseDisc(1)) << dev_.LastError();
    for (int i = 0; i < 60000 && dev_.Erasing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(dev_.Erasing());
    EXPECT_NE(std::find(log_.begin(), log_.end(), c.line), log_.end());
    if (c.dvdRam) {
      EXPECT_EQ(SpeedList(), std::vector<uint16_t>{1});
    }
  }
}

}  // namespace
}  // namespace vrlb
