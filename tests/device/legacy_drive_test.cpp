// The device layer against a drive with the habits of the IDE/ATAPI CD drive a
// virtual machine presents (vdrive profile atapi-legacy): no default values of
// the capabilities page, no READ TRACK INFORMATION or READ FORMAT CAPACITIES,
// the READ TOC format taken only from byte 9, sense with response code F0h and
// 3Ah/00h without a medium. Each case runs the same call on a standard drive
// beside it, through the driver library loaded with dlopen.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "driver_library.h"
#include "../tools/vdrive_cdb.h"
#include "device/zrDrvLib.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace vrlb {
namespace {

using Bytes = std::vector<uint8_t>;

class LegacyDrive : public ::testing::Test {
 protected:
  // The standard drive at 1:0:0, the legacy one at 1:1:0, both holding `medium`.
  void Use(const std::string& medium, void (*tweak)(vdrive::DriveConfig&) = nullptr) {
    vdrive::Config cfg;
    for (uint8_t target : {0, 1}) {
      vdrive::DriveConfig d;
      d.ha = 1;
      d.target = target;
      d.medium = medium;
      if (target == 1) vdrive::ApplyProfile(d, "atapi-legacy");
      if (tweak) tweak(d);
      cfg.drives.push_back(d);
    }
    scratch_.Use(cfg);
  }

  void SetUp() override {
    Use("none");
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(_InitializeASPI(false));
    ASSERT_NE(ASPILibHandle, nullptr);
    MediumIs = 0;
  }

  void TearDown() override { UnbindDriverLibrary(); }

  TSCSIDevice& On(bool legacy) {
    dev_.SetDeviceID(legacy ? "1:1:0" : "1:0:0");
    EXPECT_EQ(dev_.Target(), legacy ? 1 : 0);
    return dev_;
  }

  // A CD-R whose first session of `blocks` blocks is already recorded.
  std::string RecordedCdR(uint32_t blocks) {
    std::string path = scratch_.File("session.iso");
    std::ofstream f(path, std::ios::binary);
    f.write(std::string(size_t(blocks) * 2048, '\x5A').data(), std::streamsize(blocks) * 2048);
    return "cdr image=" + path;
  }

  // On the legacy drive: one session of two track-at-once tracks (16 blocks
  // at 0, 8 blocks at 168, after the first one's 2 run-out blocks and a
  // 150-block pregap), left appendable.
  void RecordTwoTracksInOneSession() {
    using namespace vdrive::cdb;
    const vdrive::testing::Target at{1, 1, 0};
    auto ms = vdrive::testing::Exec(at, ModeSense(0x05), 0x08, 255);
    ASSERT_TRUE(ms.Ok());
    Bytes list(60, 0);
    std::copy(ms.data.begin() + 8, ms.data.begin() + 60, list.begin() + 8);
    list[8 + 2] = 0x41;  // BUFE, track at once
    list[8 + 3] = 0xC4;  // next session allowed, data track
    list[8 + 4] = 0x08;  // mode 1
    ASSERT_TRUE(vdrive::testing::Exec(at, ModeSelect(60), 0x10, 60, list).Ok());
    for (auto [lba, n] : {std::pair<uint32_t, uint16_t>{0, 16}, {168, 8}}) {
      ASSERT_TRUE(vdrive::testing::Exec(at, Write10(lba, n), 0x10, n * 2048u, Bytes(n * 2048u, 0x33)).Ok()) << lba;
      ASSERT_TRUE(vdrive::testing::Exec(at, Sync(false)).Ok());  // ends the track
    }
    ASSERT_TRUE(vdrive::testing::Exec(at, CloseSession(false)).Ok());
  }

  vdrive::testing::Scratch scratch_;
  TSCSIDevice dev_;
};

// A drive that refuses the default values of the capabilities page answers
// the current ones, which carry the same capability bits and buffer size. One
// object serves both drives, so a buffer size kept from the drive selected
// before shows too.
TEST_F(LegacyDrive, CapabilitiesWhenDefaultValuesAreRefused) {
  Use("cdr", [](vdrive::DriveConfig& d) {
    if (d.target == 1) d.bufferKB = 512;
  });
  struct Case {
    bool legacy;
    uint32_t buffer;
  } cases[] = {{false, 2048}, {true, 512}};
  TSCSIDevice dev;
  TDeviceCapabilities standard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "standard");
    dev.SetDeviceID(c.legacy ? "1:1:0" : "1:0:0");
    ASSERT_TRUE(dev.GetDeviceCapabilities());
    EXPECT_TRUE(dev.Capabilities().Contains(dcWriteCDR));
    if (c.legacy) EXPECT_EQ(dev.Capabilities(), standard);
    else standard = dev.Capabilities();
    EXPECT_EQ(dev.DeviceBufferSize(), c.buffer);
    EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 40);  // 7060 kB/s
    EXPECT_EQ(dev.DeviceMaxReadSpeed(), 48);   // 8472 kB/s
    EXPECT_EQ(dev.CapsPage()[0], 0x2A);
  }
}

// 36 bytes of INQUIRY data hold all that discovery and selection read.
TEST_F(LegacyDrive, ShortInquiryDataStillNamesTheDrive) {
  Use("cdr", [](vdrive::DriveConfig& d) { d.product = d.target ? "ATAPI CD" : "SCSI CD"; });
  TSCSIDevice dev;  // the constructor scans the bound transport
  ASSERT_EQ(dev.Devices().Count(), 2);
  EXPECT_EQ(dev.Devices()[0], "1:0:0,?: VRLB    SCSI CD         1.00");
  EXPECT_EQ(dev.Devices()[1], "1:1:0,?: VRLB    ATAPI CD        1.00");
  dev.SetDeviceID("1:1:0");
  EXPECT_EQ(dev.DeviceName(), "VRLB     ATAPI CD         1.00");
  EXPECT_EQ(dev.InquiryData()[4], 31);
}

// Response code F0h (VALID set) is fixed-format sense like 70h: the key and the
// additional sense decode the same way.
TEST_F(LegacyDrive, SenseWithResponseCodeF0) {
  Use("none");
  struct Case {
    bool legacy;
    uint8_t code;
    const char* text;
  } cases[] = {{false, 0x70, "NOT READY (MEDIUM NOT PRESENT - TRAY CLOSED)"},
               {true, 0xF0, "NOT READY (MEDIUM NOT PRESENT)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "standard");
    TSCSIDevice& dev = On(c.legacy);
    EXPECT_FALSE(dev.TestUnitReady(5000));
    EXPECT_EQ(dev.LastSense()[0], c.code);
    EXPECT_EQ(dev.LastError(), c.text);
  }
  Use("cdr");
  TSCSIDevice& dev = On(true);
  EXPECT_FALSE(dev.ReadTrackInformation(255));
  EXPECT_EQ(dev.LastError(), "ILLEGAL REQUEST (INVALID COMMAND OPERATION CODE)");
  uint32_t blocks = 7, length = 7;
  EXPECT_FALSE(dev.GetFormatCapacity(blocks, length));
  EXPECT_EQ(dev.LastError(), "ILLEGAL REQUEST (INVALID COMMAND OPERATION CODE)");
  EXPECT_EQ(blocks, 7u);
  EXPECT_EQ(dev.LastSense()[0], 0xF0);
}

// A CD-R with a recorded first session of 20 blocks. The legacy drive answers
// every READ TOC with the format-0 table: session information reads the track
// numbers, and the table sent for the ATIP (track numbers 01 01 in the ATIP's
// reserved bytes 2-3) counts as no ATIP. Its lead-out bytes 12-14 would read
// 00:14:AA = 1670 blocks; the total instead falls back, without track
// information or format capacities, to the used blocks (READ CAPACITY).
// Without READ TRACK INFORMATION the summary drops the capacity to 0; without
// GET CONFIGURATION as well it is the ATIP lead-out alone.
TEST_F(LegacyDrive, DiscSummaryAndBlockCountsOfARecordedCdR) {
  Use(RecordedCdR(20));
  struct Case {
    bool legacy;
    uint32_t capacity, blocks, total;
  } cases[] = {{false, 359999, 359849, 359999}, {true, 0, 0, 19}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "standard");
    TSCSIDevice& dev = On(c.legacy);
    TDisc d = dev.GetDiscInformation();
    EXPECT_TRUE(d.Ready);
    EXPECT_EQ(d.Profile, 0x09);
    EXPECT_EQ(d.DiscName, "CD-R");
    EXPECT_EQ(d.FirstSession, 1);
    EXPECT_EQ(d.LastSession, 1);
    EXPECT_EQ(d.DiscStatus, 1);  // appendable
    EXPECT_EQ(d.SessionState, 0);
    EXPECT_EQ(d.Capacity, c.capacity);
    EXPECT_EQ(d.Blocks, c.blocks);
    EXPECT_EQ(dev.SessionsOnDisc(), 1u);
    EXPECT_EQ(dev.TotalBlocksOnDisc(), c.total);
  }
  Use(RecordedCdR(20), [](vdrive::DriveConfig& d) { d.unsupported.push_back(0x46); });
  EXPECT_EQ(On(false).GetDiscInformation().Capacity, 359999u);
  EXPECT_EQ(On(true).GetDiscInformation().Capacity, 0u);
}

// Without GET CONFIGURATION the medium type comes from the ATIP; the format-0
// table the legacy drive sends instead has track number 1 at byte 6, where the
// ATIP's recordable bit would be, so a recorded CD-R reads as pressed.
TEST_F(LegacyDrive, MediumTypeWithoutGetConfiguration) {
  const std::string recorded = RecordedCdR(20);
  struct Case {
    std::string medium;
    bool legacy;
    uint8_t type;
  } cases[] = {{recorded, false, 2}, {recorded, true, 1}, {"cdr", false, 2}, {"cdr", true, 2}, {"cdrw", true, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium + (c.legacy ? " legacy" : " standard"));
    Use(c.medium, [](vdrive::DriveConfig& d) { d.unsupported.push_back(0x46); });
    EXPECT_EQ(On(c.legacy).DiscType(), c.type);
  }
}

// Without READ TRACK INFORMATION the used and free counts fall back to READ
// CAPACITY and to nothing.
TEST_F(LegacyDrive, UsedAndFreeBlocksWithoutTrackInformation) {
  Use(RecordedCdR(20));
  struct Case {
    bool legacy;
    uint32_t used, free;
  } cases[] = {{false, 11420, 359849 - 11420}, {true, 19, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "standard");
    TSCSIDevice& dev = On(c.legacy);
    EXPECT_EQ(dev.UsedBlocksOnDisc(), c.used);
    EXPECT_EQ(dev.FreeBlocksOnDisc(), c.free);
  }
}

// One session holding two tracks: session information read as a table of
// contents gives the last track number as the session count.
TEST_F(LegacyDrive, SessionCountWhenTheFormatIsIgnored) {
  Use("cdr");
  RecordTwoTracksInOneSession();
  uint8_t toc[12] = {};
  TSCSIDevice& dev = On(true);
  ASSERT_TRUE(dev.ReadTOC(1, toc, sizeof toc, 0, false, 0x40));  // format 1 in the old ATAPI place
  EXPECT_EQ(toc[3], 1);
  EXPECT_EQ(dev.SessionsOnDisc(), 2u);  // the last track number, not the one session
  EXPECT_EQ(dev.GetDiscInformation().LastSession, 2);
}

// A blank CD-R: the standard drive's total is the ATIP lead-out; the legacy
// drive has no ATIP, no track information and no format capacities, and a
// blank disc has no last block, so the total falls to 0.
TEST_F(LegacyDrive, TotalBlocksOfABlankCdR) {
  Use("cdr");
  EXPECT_EQ(On(false).TotalBlocksOnDisc(), 359999u);
  EXPECT_EQ(On(true).TotalBlocksOnDisc(), 0u);
}

// WaitForReady on DVD-RAM ends with REQUEST SENSE; that loop reads response
// code F0h as "becoming ready" and so never ends on a drive that always
// reports F0h, even with no sense at all.
TEST_F(LegacyDrive, WaitForReadyOnDvdRam) {
  Use("dvdram");
  MediumIs = 6;
  struct Case {
    bool legacy, ready;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.legacy ? "legacy" : "standard");
    EXPECT_EQ(On(c.legacy).WaitForReady(30000, 5000), c.ready);
  }
}

}  // namespace
}  // namespace vrlb
