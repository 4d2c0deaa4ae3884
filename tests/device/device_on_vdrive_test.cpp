// The device layer against the emulated drive loaded as an ASPI driver
// library: scanning and selection, capabilities and write parameters that a
// strict drive accepts, medium types, erasing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>

#include "driver_library.h"
#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"

namespace vrlb {
namespace {

// Describes a drive on host adapter 1. With the unit number left at its default, target 0 is
// addressed as "1:0:0" and target 1 as "1:1:0".
vdrive::DriveConfig Writer(uint8_t target, char letter, std::string medium) {
  vdrive::DriveConfig d;
  d.ha = 1;
  d.target = target;
  d.letter = letter;
  d.medium = std::move(medium);
  return d;
}

// Each test calls Use, then Bind, then selects a drive. Tests that loop over configurations end
// every pass with TearDown, while `dev_` and `log_` live on through all passes, so state in them
// carries over unless it is cleared.
class DeviceOnDrive : public ::testing::Test {
 protected:
  void Use(std::vector<vdrive::DriveConfig> drives) {
    vdrive::Config cfg;
    cfg.drives = std::move(drives);
    scratch_.Use(cfg);
  }
  // Bind the library as the program does and select the first writer.
  void Bind() {
    // The last argument overwrites a value already in the environment, so the test binds the
    // emulated drive and not a library the caller had configured.
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(dev_.InitializeASPI(false));
    ASSERT_EQ(ASPILayerName, "WNASPI32.DLL");
    // The handler captures the fixture. Messages pile up in `log_`, where HasLine later looks for
    // them.
    dev_.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t) { log_.push_back(m); };
  }
  // Also called by hand inside loops, and then once more by the framework when the test ends.
  // Whatever is added here must therefore bear being run twice in a row.
  void TearDown() override { UnbindDriverLibrary(); }
  // Bounded wait for the erase thread's last step.
  void WaitUntilIdle() {
    // At least a millisecond per round gives the erase about a minute before the test fails
    // instead of hanging.
    for (int i = 0; i < 60000 && dev_.Erasing(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_FALSE(dev_.Erasing());
  }
  // Compares whole lines, so the expected text must match a message exactly, including its speed.
  bool HasLine(const std::string& l) const { return std::find(log_.begin(), log_.end(), l) != log_.end(); }

  vdrive::testing::Scratch scratch_;
  TSCSIDevice dev_;
  std::vector<std::string> log_;
};

TEST_F(DeviceOnDrive, ScanListsTwoWritersAndSelectsEachByIdAndLetter) {
  auto second = Writer(1, 'F', "dvdrw");
  second.vendor = "VRLB";
  second.product = "VIRTUAL DVD";
  second.revision = "2.10";
  Use({Writer(0, 'E', "cdrw"), second});
  Bind();
  ASSERT_EQ(dev_.Devices().Count(), 2);
  // A list entry is the address, the drive letter, and then vendor, product and revision padded to
  // the inquiry field widths of 8, 16 and 4. DeviceName() below puts one more space between those
  // fields.
  EXPECT_EQ(dev_.Devices()[0], "1:0:0,E: VRLB    VIRTUAL WRITER  1.00");
  EXPECT_EQ(dev_.Devices()[1], "1:1:0,F: VRLB    VIRTUAL DVD     2.10");

  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // The whole list entry is accepted here, while other tests pass just the address.
    dev_.SelectDevice(dev_.Devices()[i]);
    EXPECT_EQ(dev_.Target(), i);
    EXPECT_EQ(dev_.DeviceName(), i == 0 ? "VRLB     VIRTUAL WRITER   1.00" : "VRLB     VIRTUAL DVD      2.10");
    EXPECT_EQ(dev_.GetDriveLetter(), i == 0 ? 'E' : 'F');
  }
  // Goes back to the first drive after the loop ended on the second, so the letter really has to
  // change the selection.
  ASSERT_TRUE(dev_.SetDeviceByDriveLetter('E'));
  EXPECT_EQ(dev_.DeviceID(), "1:0:0 E:");
  EXPECT_EQ(dev_.Target(), 0);
  ASSERT_TRUE(dev_.SetDeviceByDriveLetter('F'));
  EXPECT_EQ(dev_.Target(), 1);
  EXPECT_EQ(dev_.DiscType(), 7);
  EXPECT_FALSE(dev_.SetDeviceByDriveLetter('G'));
}

TEST_F(DeviceOnDrive, CapabilitiesAndSpeedsWhereverThePageSits) {
  for (bool descriptor : {false, true}) {
    SCOPED_TRACE(descriptor);
    auto d = Writer(0, 'E', "cdr");
    // Puts a block descriptor before the page, so the page offset differs between the two passes
    // and the results must not.
    d.blockDescriptor = descriptor;
    Use({d});
    Bind();
    dev_.SelectDevice("1:0:0");
    ASSERT_TRUE(dev_.GetDeviceCapabilities());
    EXPECT_TRUE(dev_.Capabilities().Contains(dcWriteCDR));
    EXPECT_TRUE(dev_.Capabilities().Contains(dcWriteTest));
    EXPECT_TRUE(dev_.Capabilities().Contains(dcUnderrunProtection));
    EXPECT_EQ(dev_.DeviceMaxWriteSpeed(), 40) << "7060 kB/s";
    EXPECT_EQ(dev_.DeviceMaxReadSpeed(), 48) << "8472 kB/s";
    EXPECT_EQ(dev_.DeviceBufferSize(), 2048u);
    // The drive also writes DVD-RAM, so its current write speed reads as 1X.
    EXPECT_EQ(dev_.CurrentWriteSpeed(), 1);
    // The products of SET CD SPEED are speeds the drive understands: it
    // rounds a request between two of its steps down.
    auto currentWriteKBps = [&] {
      uint8_t page[256];
      EXPECT_TRUE(dev_.ModeSense10(0x2A, page, 255, 128, false));
      // Finds the page by its code, since its offset depends on the descriptor. Bytes 20 and 21
      // are then the current write speed, high byte first.
      const uint32_t at = LocateModePage(page, 0x2A, 8);
      return (page[at + 20] << 8) | page[at + 21];
    };
    dev_.SetReadSpeed(0);
    // 20 * 177 is 3540 kB/s, which the drive takes down to its 16X step of 2824. Multiplying by
    // 177 matters for exact steps: 16 * 177 is 2832 and still reaches 2824, whereas 16 * 176 is
    // 2816 and would fall below it.
    dev_.SetWriteSpeed(20);
    EXPECT_EQ(currentWriteKBps(), 2824) << "20X lies between 16X and 24X";
    // A write speed of zero brings the drive back to its maximum, not to a standstill.
    dev_.SetWriteSpeed(0);
    EXPECT_EQ(currentWriteKBps(), 7060);
    TearDown();
  }
}

TEST_F(DeviceOnDrive, WriteParametersAreAcceptedForCdAndDvd) {
  Use({Writer(0, 'E', "cdr"), Writer(1, 'F', "dvdr")});
  Bind();
  dev_.SelectDevice("1:0:0");
  ASSERT_TRUE(dev_.GetDeviceCapabilities());
  // The medium type is asked from the drive here, so the detected code and the page built from it
  // are tested together. 0x41 and 0xC4 are the CD values with underrun protection and an open next
  // session.
  EXPECT_TRUE(dev_.SetWriteParams(false, true, false, dev_.DiscType())) << dev_.LastError();
  EXPECT_EQ(dev_.WritePage()[2], 0x41);
  EXPECT_EQ(dev_.WritePage()[3], 0xC4);
  dev_.SelectDevice("1:1:0");
  EXPECT_EQ(dev_.DiscType(), 5);
  EXPECT_TRUE(dev_.SetWriteParams(false, true, false, 5)) << dev_.LastError();
  // On DVD-R the write type digit becomes 2 and the next-session bits are gone, although
  // finalizing was not requested.
  EXPECT_EQ(dev_.WritePage()[2], 0x42);
  EXPECT_EQ(dev_.WritePage()[3], 0x05);
}

TEST_F(DeviceOnDrive, MediumTypesAndBlankDiscFigures) {
  // "dvdrw" and "dvdrw-ro" are two states of one medium and share code 7.
  const struct {
    const char* medium;
    uint8_t code;
    bool erasable;
  } cases[] = {{"none", 0, false},  {"cdr", 2, false},  {"cdrw", 3, true},     {"dvdr", 5, false},
               {"dvdram", 6, true}, {"dvdrw", 7, true}, {"dvdrw-ro", 7, true}, {"dvd+rw", 9, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use({Writer(0, 'E', c.medium)});
    Bind();
    dev_.SelectDevice("1:0:0");
    EXPECT_EQ(dev_.DiscType(), c.code);
    // Without a medium there is nothing to erase, so only the type code is checked for "none".
    if (c.code != 0) {
      EXPECT_EQ(dev_.Erasable(), c.erasable);
    }
    TearDown();
  }

  Use({Writer(0, 'E', "cdr")});
  Bind();
  dev_.SelectDevice("1:0:0");
  const TDisc d = dev_.GetDiscInformation();
  EXPECT_TRUE(d.Ready);
  EXPECT_EQ(d.DiscName, "CD-R");
  EXPECT_EQ(d.DiscStatus, 0) << "blank";
  // 300000 blocks is a loose lower bound; an 80-minute disc has about 360000.
  EXPECT_GT(d.Capacity, 300000u);
  EXPECT_EQ(dev_.SessionsOnDisc(), 0u);
  EXPECT_EQ(dev_.UsedBlocksOnDisc(), 0u);
  EXPECT_GT(dev_.FreeBlocksOnDisc(), 300000u);
  EXPECT_GE(dev_.TotalBlocksOnDisc(), dev_.FreeBlocksOnDisc());
}

// Writes `blocks` sectors at the next writable address and closes the session.
void WriteSession(TSCSIDevice& dev, uint32_t blocks, bool finalize) {
  // Has to come before SetWriteParams, because the next-session bits in the page sent there depend
  // on it.
  dev.SetFinalizeDisc(finalize);
  ASSERT_TRUE(dev.SetWriteParams(false, true, false, dev.DiscType())) << dev.LastError();
  // Track number 255 (FFh) asks for the incomplete track, whose next writable address is where the
  // data has to go.
  ASSERT_TRUE(dev.ReadTrackInformation(255)) << dev.LastError();
  const uint32_t nwa = dev.TrackInfo().NextWritable;
  std::vector<uint8_t> data(blocks * 2048, 0x11);
  // The block count travels in 16 bits, so `blocks` must stay at or below 65535. The byte count
  // has to agree with it at 2048 bytes a block.
  ASSERT_TRUE(dev.Write10(nwa, static_cast<uint16_t>(blocks), data.data(), blocks * 2048, 0x50)) << dev.LastError();
  // The cached data is flushed before the track is closed, and the closing wait keeps callers from
  // querying a drive that is still busy.
  ASSERT_TRUE(dev.FlushCache(60000, false)) << dev.LastError();
  ASSERT_TRUE(dev.CloseTrack(false, false)) << dev.LastError();
  ASSERT_TRUE(dev.WaitForReady(60000, 100));
}

TEST_F(DeviceOnDrive, ClosedCdRIsNotErasable) {
  Use({Writer(0, 'E', "cdr")});
  Bind();
  dev_.SelectDevice("1:0:0");
  // Written as finalized, so no further session is allowed and the disc status becomes 2. The same
  // write with `finalize` false leaves a disc that can be added to.
  WriteSession(dev_, 16, true);
  const TDisc d = dev_.GetDiscInformation();
  EXPECT_EQ(d.DiscStatus, 2) << "complete";
  EXPECT_EQ(dev_.SessionsOnDisc(), 1u);
  EXPECT_FALSE(dev_.Erasable());
}

TEST_F(DeviceOnDrive, BlankingAWrittenCdRwReportsProgressAndEndsOnce) {
  Use({Writer(0, 'E', "cdrw")});
  Bind();
  dev_.SelectDevice("1:0:0");
  WriteSession(dev_, 16, false);
  ASSERT_EQ(dev_.SessionsOnDisc(), 1u);

  // Atomic because the callback sets them while the test thread is running.
  std::atomic<int> done{0}, withError{0};
  // Starts at -1, a value no progress report gives, so a callback that never ran is not mistaken
  // for 0 percent.
  std::atomic<int32_t> atDone{-1};
  // Progress is sampled inside the callback: it must already be 100 when the end is announced, not
  // only afterwards.
  dev_.SetOnEraseDone([&](TObject*, bool e) {
    atDone = dev_.EraseProgress();
    withError += e;
    ++done;
  });
  ASSERT_TRUE(dev_.EraseDisc(1)) << dev_.LastError();
  EXPECT_TRUE(HasLine(">>> ERASING CD-RW AT 1X"));
  WaitUntilIdle();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(withError.load(), 0);
  EXPECT_EQ(atDone.load(), 100);
  EXPECT_TRUE(dev_.ReadDiscInformation());
  // The low two bits of byte 2 are the disc status, where 0 means empty. The disc information is
  // read anew just above, since the buffer would otherwise still describe the written disc.
  EXPECT_EQ(DiscInfo[2] & 0x03, 0) << "blank again";
  EXPECT_EQ(dev_.SessionsOnDisc(), 0u);
}

TEST_F(DeviceOnDrive, StrictDriveAcceptsEveryCommandAsBuilt) {
  const struct {
    const char* what;
    const char* medium;
    // Returns the result of the call. A command block the drive rejects comes back as false, and
    // LastError() then names the reason.
    std::function<bool(TSCSIDevice&)> run;
  } cases[] = {
      {"INQUIRY", "cdr", [](auto& d) { return d.Inquiry(); }},
      {"MODE SENSE 2Ah defaults", "cdr", [](auto& d) { return d.ModeSense10(0x2A, buf3, 255, 128, true); }},
      {"MODE SENSE 05h", "cdr", [](auto& d) { return d.ModeSense10(0x05, buf3, 255, 128, false); }},
      {"GET CONFIGURATION", "cdr", [](auto& d) { return d.GetConfiguration(2, 0, ConfigurationData, 114); }},
      {"READ TOC ATIP", "cdr", [](auto& d) { return d.ReadTOC(4, TOCData, 26, 0, true, 0); }},
      {"READ DISC INFORMATION", "cdr", [](auto& d) { return d.ReadDiscInformation(); }},
      {"READ TRACK INFORMATION", "cdr", [](auto& d) { return d.ReadTrackInformation(255); }},
      {"READ BUFFER CAPACITY", "cdr",
       [](auto& d) {
         // The figures are not looked at; only acceptance of the command counts here.
         uint32_t a, b;
         return d.ReadBufferCapacity(a, b);
       }},
      {"READ FORMAT CAPACITIES", "dvd+rw",
       [](auto& d) {
         uint32_t a, b;
         return d.GetFormatCapacity(a, b);
       }},
      {"SET CD SPEED", "cdr", [](auto& d) { return d.SetCDSpeed(0, 4); }},
      {"SEND OPC", "cdr", [](auto& d) { return d.SendOPC(); }},
      {"RESERVE TRACK", "cdr", [](auto& d) { return d.ReserveTrack(1000); }},
      {"PREVENT REMOVAL", "cdr", [](auto& d) { return d.LockMedium(false) && d.LockMedium(true); }},
      {"LOAD", "cdr", [](auto& d) { return d.LoadMedium(false); }},
      {"SYNCHRONIZE CACHE", "cdr", [](auto& d) { return d.FlushCache(10000, false); }},
      {"SEND DVD STRUCTURE time stamp", "dvdr", [](auto& d) { return d.SendDVDStructureTimeStamp(Now()); }},
      {"READ DVD STRUCTURE", "dvdr",
       [](auto& d) {
         // 2052 bytes are the 4-byte structure header and 2048 bytes of data.
         std::vector<uint8_t> b(2052);
         return d.ReadDVDStructure(b.data(), 2052);
       }},
      {"SET STREAMING", "dvdr",
       [](auto& d) {
         // Performance descriptor: whole disc, 11080 kB/s both ways.
         uint8_t p[28] = {};
         // Four big-endian numbers: read size, read time, write size, write time. 0x2B48 is 11080
         // kB and 0x03E8 is 1000 ms, which makes 11080 kB/s in each direction.
         const uint8_t tail[] = {0, 0, 0x2B, 0x48, 0, 0, 0x03, 0xE8, 0, 0, 0x2B, 0x48, 0, 0, 0x03, 0xE8};
         p[11] = 0xFF;  // end LBA
         std::memcpy(p + 12, tail, sizeof tail);
         return d.SetStreaming(p, 28);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every command gets a newly configured drive, so a reserved track or a changed speed from one
    // case does not affect the next.
    Use({Writer(0, 'E', c.medium)});
    Bind();
    dev_.SelectDevice("1:0:0");
    EXPECT_TRUE(c.run(dev_)) << dev_.LastError();
    TearDown();
  }
}

// The emulated writer also writes DVD-RAM (its speeds are a one-unit stand-in)
// and gives 7060 kB/s, 40 CD units: the DVD lines show 40 / 8, not 1 / 8.
TEST_F(DeviceOnDrive, EveryRewritableMediumIsBlankedOrFormatted) {
  const struct {
    const char* medium;
    uint8_t type;
    const char* line;
  } cases[] = {{"cdrw", 0, ">>> ERASING CD-RW AT 1X"},
               {"dvdrw", 1, ">>> ERASING DVD-RW AT 5X"},
               {"dvd+rw", 0, ">>> ERASING DVD+RW AT 5X"},
               {"dvdram", 0, ">>> ERASING DVD-RAM AT 1X"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.medium);
    Use({Writer(0, 'E', c.medium)});
    Bind();
    dev_.SelectDevice("1:0:0");
    std::vector<bool> done;
    dev_.SetOnEraseDone([&](TObject*, bool e) { done.push_back(e); });
    ASSERT_TRUE(dev_.EraseDisc(c.type)) << dev_.LastError();
    WaitUntilIdle();
    // The vector is compared only after the wait. A single false means that the callback came
    // exactly once and reported no error.
    EXPECT_EQ(done, std::vector<bool>{false});
    EXPECT_TRUE(HasLine(c.line));
    // Erasing has to leave the drive ready for the next command, not merely end the thread.
    EXPECT_TRUE(dev_.TestUnitReady(5000)) << dev_.LastError();
    // The log outlives the pass, so it is emptied to keep each case's line from being looked up
    // among older messages.
    log_.clear();
    TearDown();
  }
}

}  // namespace
}  // namespace vrlb
