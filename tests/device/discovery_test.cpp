// Scanning adapters for CD/DVD units, the device ID strings, selection by ID
// and by drive letter, and what a selection learns about the drive.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "catalogue/zrConst.h"
#include "device/zrDrvLib.h"
#include "scripted_drive.h"
#include "transport/fake_sg.h"

namespace vrlb {
namespace {

using test::InquiryData;
using test::ScriptedDrive;

// Collects what a device reports. The handler set by Attach keeps a pointer to this Log, so a Log
// must stay where it is from then on: a copy or a moved one would not receive the messages.
struct Log {
  std::vector<std::pair<std::string, uint8_t>> lines;
  void Attach(TSCSIDevice& dev) {
    dev.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t level) { lines.emplace_back(m, level); };
  }
  // Compares whole messages, so a text that is only part of a longer line does not count.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines) n += l.first == text;
    return n;
  }
};

TEST(ScanDevices, ListsCdAndWormUnitsWithLettersAndInquiryText) {
  ScriptedDrive drive;
  // Each entry gives adapter, target, LUN, INQUIRY data and drive letter, where the letter counts
  // from A = 0: 4 is E, 5 is F, and 255 means none and is listed as "?". The low five bits of the
  // first INQUIRY byte are the device type. 0x00 is a disk and is left out. 0x25 is type 5 with a
  // non-zero qualifier in the upper three bits, so that unit is left out as well although its type
  // alone would match.
  drive.units = {
      {0, 1, 0, InquiryData(0x05, "PLEXTOR", "DVDR   PX-716A", "1.11"), 4},
      {0, 3, 0, InquiryData(0x00, "DISK", "HARD DISK", "1"), 2},
      {1, 0, 0, InquiryData(0x05, "VRLB", "VIRTUAL WRITER", "1.00"), 255},
      {1, 2, 1, InquiryData(0x04, "OLD", "WORM DRIVE", "0.1"), 5},
      {1, 4, 0, InquiryData(0x25, "GONE", "NOT CONNECTED", "1"), 6},
  };
  // The explicit length keeps the trailing zero bytes in the string: 13 characters and three
  // zeros. Built from the literal alone, it would end at the first zero and the trimming seen in
  // the log would go untested.
  drive.manager = std::string("VRLB SCRIPTED\0\0\0", 16);
  drive.identifier = "  HOST ADAPTER  ";
  Log log;
  TSCSIDevice dev;  // the constructor scans a bound transport
  EXPECT_EQ(dev.Devices().Count(), 3);
  log.Attach(dev);
  // The constructor has already scanned once. Without clearing, the INQUIRY count below would
  // cover two scans.
  drive.calls.clear();
  dev.ScanDevices();

  ASSERT_EQ(dev.Devices().Count(), 3);
  // The INQUIRY fields follow each other with no separator, padded to 8, 16 and 4 characters.
  // "PLEXTOR" gets one blank, and the 14 characters of "DVDR   PX-716A" get two.
  EXPECT_EQ(dev.Devices()[0], "0:1:0,E: PLEXTOR DVDR   PX-716A  1.11");
  EXPECT_EQ(dev.Devices()[1], "1:0:0,?: VRLB    VIRTUAL WRITER  1.00");
  EXPECT_EQ(dev.Devices()[2], "1:2:1,F: OLD     WORM DRIVE      0.1  (not supported)");
  // One line names the library and one follows for each of the two adapters, with the zero bytes
  // and outer blanks of both adapter strings removed.
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], std::make_pair(std::string(">>> WNASPI32.DLL"), uint8_t{1}));
  EXPECT_EQ(log.lines[1].first, ">>> VRLB SCRIPTED (HOST ADAPTER)");
  EXPECT_EQ(log.lines[2].first, log.lines[1].first);
  // 64 addresses per adapter, selection left as it was.
  EXPECT_EQ(drive.With(0x12).size(), 2u * 64u);
  EXPECT_EQ(dev.HaId(), kNoDevice);
  EXPECT_EQ(dev.LastError(), "");
}

TEST(ScanDevices, AdapterCountZeroProbesSeven) {
  ScriptedDrive drive;
  // An adapter count of zero is not taken as "no adapters". Seven are assumed and probed, which
  // makes 7 * 64 = 448 INQUIRY commands, and the one scripted unit is still found.
  drive.adapterCount = 0;
  TSCSIDevice dev;
  EXPECT_EQ(dev.HostAdapterCount(), 7);
  drive.calls.clear();
  dev.ScanDevices();
  EXPECT_EQ(drive.With(0x12).size(), 7u * 64u);
  EXPECT_EQ(dev.Devices().Count(), 1);
}

TEST(ScanDevices, NoTransportNoAdapters) {
  ScriptedDrive drive;
  TSCSIDevice dev;
  // The entry point is a global shared by the whole process, so it is put back as soon as the scan
  // is over and before the checks.
  const auto saved = SendASPI32Command;
  SendASPI32Command = nullptr;
  EXPECT_EQ(dev.GetHostAdapterInfo(0), -1);
  Log log;
  log.Attach(dev);
  dev.ScanDevices();
  SendASPI32Command = saved;
  EXPECT_EQ(dev.Devices().Count(), 0);
  // Only the line naming the library remains, because there is no adapter to report.
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(InitializeASPI, LibraryWithoutEntryPointsIsNoTransport) {
  ScriptedDrive drive;
  TSCSIDevice dev;
  // With the flag cleared, InitializeASPI has to look for a library again, and the environment
  // variable leads it to one that loads but offers no entry points.
  ASPIDLLLoaded = false;
  setenv(kASPILibraryEnv, NO_ASPI_LIBRARY, 1);
  drive.calls.clear();
  EXPECT_FALSE(dev.InitializeASPI(false));
  unsetenv(kASPILibraryEnv);
  EXPECT_TRUE(drive.calls.empty()) << "no scan without a transport";
}

// A released driver library is out of reach: every request that would have
// gone to it fails instead, commands with a text that says why.
TEST(DeInitializeASPI, NothingReachesTheReleasedLibrary) {
  // Keeps the optical drives of the machine running the test out of the list, so the library's
  // single unit is the only one found.
  test::FakeKernel noSystemDrives;
  setenv(kASPILibraryEnv, UNLOADING_ASPI_LIBRARY, 1);
  TSCSIDevice dev;
  ASSERT_TRUE(dev.InitializeASPI(false));
  ASSERT_EQ(dev.Devices().Count(), 1);
  EXPECT_EQ(dev.Devices()[0], "0:0:0,E: UNLOAD  ABLE WRITER     1.00");
  dev.SelectDevice(dev.Devices()[0]);
  ASSERT_EQ(dev.HaId(), 0);
  // Shows that commands do get through while the library is bound, so the failures further down
  // come from its release.
  ASSERT_TRUE(dev.TestUnitReady(5000));

  EXPECT_TRUE(dev.DeInitializeASPI());
  unsetenv(kASPILibraryEnv);
  // RTLD_NOLOAD returns a handle only if the library is already in the process and never loads it.
  // A null result therefore shows that it was really unmapped. If it stayed mapped, a call through
  // an old pointer could still succeed and go unnoticed.
  ASSERT_EQ(dlopen(UNLOADING_ASPI_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the library is still mapped";
  EXPECT_FALSE(dev.GetASPIInitialized());

  dev.ScanDevices();
  EXPECT_EQ(dev.Devices().Count(), 0);
  EXPECT_EQ(dev.GetHostAdapterInfo(0), -1);
  EXPECT_EQ(dev.GetDriveLetter(), '\0');
  EXPECT_FALSE(dev.GetDiskInformation());
  EXPECT_NE(dev.ScsiReset(), SS_COMP);
  // An empty block that was never sent. The abort has to report failure without calling into the
  // released library.
  TSRB_ExecSCSICmd running{};
  EXPECT_FALSE(dev.AbortSCSICommand(running));
  EXPECT_FALSE(dev.TestUnitReady(5000));
  EXPECT_EQ(dev.LastError(), LoadResString(ERR_NOASPI));
  EXPECT_FALSE(dev.Inquiry());
  EXPECT_EQ(dev.LastError(), LoadResString(ERR_NOASPI));
}

TEST(SetDeviceID, ParsesTheThreeDigits) {
  const std::string invalid = LoadResString(ERR_INVALIDDEVICE);
  // For each ID, the table says whether a device ends up selected and how often the "invalid
  // device" text is logged. Whatever follows the three digits does not matter. An empty ID is a
  // plain request to deselect, so it logs nothing, while an incomplete or non-numeric one logs the
  // text once.
  const struct {
    const char* id;
    bool selected;
    int logged;
  } cases[] = {
      {"1:0:0,E: VRLB    SCRIPTED WRITER 1.00", true, 0},
      {"1:0:0", true, 0},
      {"1:0:0 E:", true, 0},
      {"1:0", false, 1},
      {"", false, 0},
      {"A:0:0,E:", false, 1},
      {"1:x:0", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ScriptedDrive drive;
    TSCSIDevice dev;
    // Starting from a valid selection makes it visible that a bad ID clears it instead of leaving
    // it alone. The log and the change handler are attached afterwards, so they see the second
    // selection only.
    dev.SelectDevice("1:0:0");
    ASSERT_EQ(dev.HaId(), 1);
    Log log;
    log.Attach(dev);
    int changes = 0;
    dev.SetOnDeviceChange([&](TObject* s) { changes += s == &dev; });
    // The result is true even for an ID that selects nothing. A caller who needs to know whether a
    // device was selected has to look at HaId.
    EXPECT_TRUE(dev.SelectDevice(c.id));
    EXPECT_EQ(log.Count(invalid), c.logged);
    EXPECT_EQ(changes, c.selected ? 1 : 0);
    if (c.selected) {
      EXPECT_EQ(dev.HaId(), 1);
      EXPECT_EQ(dev.Target(), 0);
      EXPECT_EQ(dev.Lun(), 0);
      EXPECT_EQ(dev.DeviceID(), c.id);
      // Unlike a list entry, the name puts one blank between the padded fields: 8 + 1 + 16 + 1 + 4
      // = 30 characters.
      EXPECT_EQ(dev.DeviceName(), "VRLB     SCRIPTED WRITER  1.00");
    } else {
      EXPECT_EQ(dev.HaId(), kNoDevice);
      EXPECT_EQ(dev.Target(), kNoDevice);
      EXPECT_EQ(dev.Lun(), kNoDevice);
      EXPECT_EQ(dev.DeviceID(), "");
      EXPECT_EQ(dev.DeviceName(), "");
      EXPECT_EQ(dev.DeviceType(), 127);
    }
  }
}

TEST(SetDeviceID, SilentAddressKeepsTheLastInquiryType) {
  ScriptedDrive drive;
  TSCSIDevice dev;
  dev.SelectDevice("1:0:0");
  // Nothing answers at 1:1:0; the type byte of the last INQUIRY decides.
  dev.SelectDevice("1:1:0");
  EXPECT_EQ(dev.Target(), 1);
  EXPECT_EQ(dev.DeviceName(), dev.LastError());
  // The unit at 1:0:0 now answers as a disk, type 0, which cannot be selected. That answer also
  // becomes the last known type, so the silent address 1:1:0, accepted a moment ago, is refused
  // below.
  drive.units[0].inquiry = InquiryData(0x00, "DISK", "HARD DISK", "1");
  dev.SelectDevice("1:0:0");
  EXPECT_EQ(dev.HaId(), kNoDevice);
  dev.SelectDevice("1:1:0");
  EXPECT_EQ(dev.HaId(), kNoDevice);
}

// The scan lists a type 4 unit as not supported, yet an explicit selection accepts it.
TEST(SetDeviceID, WormUnitCanBeSelected) {
  ScriptedDrive drive;
  drive.units[0].inquiry = InquiryData(0x04, "OLD", "WORM DRIVE", "0.1");
  TSCSIDevice dev;
  dev.SelectDevice("1:0:0");
  EXPECT_EQ(dev.HaId(), 1);
  EXPECT_EQ(dev.DeviceType(), 4);
}

TEST(DeviceChanged, BlanksControlBytesAndSetsQuirks) {
  // Quirks are recognised from the product text. The DVR model number has to end where it does in
  // the table: "DVR-104" followed by a zero byte matches, but "DVR-1045" is a different model and
  // does not.
  const struct {
    const char* what;
    std::string product;
    bool crx, dvr, immed;
  } cases[] = {
      {"plain", "SCRIPTED WRITER", false, false, true},
      {"CRX175E", "CRX175E", true, false, true},
      {"CRX800E", "CD-RW  CRX800E", true, false, true},
      {"no immediate close", "CDRW321040X", false, false, false},
      {"DVR-103", "DVD-RW  DVR-103 ", false, true, true},
      {"DVR-104 with a zero byte", std::string("DVD-RW  DVR-104\0", 16), false, true, true},
      {"DVR-104 longer", "DVD-RW  DVR-1045", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDrive drive;
    auto inq = InquiryData(0x05, "VEN\tDOR", "", "1.0");
    // Copied as raw bytes into the product field, bytes 16 to 31, so that the zero byte ending one
    // of the names really reaches the device.
    std::memcpy(&inq[16], c.product.data(), std::min<size_t>(16, c.product.size()));
    // Bytes added to reach a length of 56 are filled with 0x01, a control byte, so the blanking is
    // also tested beyond the three text fields.
    inq.resize(56, 0x01);
    drive.units[0].inquiry = inq;
    TSCSIDevice dev;
    dev.SelectDevice("1:0:0");
    EXPECT_EQ(dev.CRXWriter(), c.crx);
    EXPECT_EQ(dev.DVRWriter(), c.dvr);
    EXPECT_EQ(fImmedCT, c.immed);
    EXPECT_EQ(dev.DeviceName().size(), 30u);
    // The tab inside the vendor text has become a blank. The other two blanks are the padding to
    // eight characters and the separator.
    EXPECT_EQ(dev.DeviceName().substr(0, 9), "VEN DOR  ");
    for (int i = 8; i < 56; ++i) ASSERT_GE(dev.InquiryData()[i], 0x20) << i;
  }
  // fImmedCT is a global that selecting a drive changes, so it is set to true again for the tests
  // that follow.
  fImmedCT = true;
}

// The order matters to anyone reading LastError or the last sense data after a selection: MODE
// SENSE (0x5A) goes out first and INQUIRY (0x12) last, so what remains comes from the INQUIRY.
TEST(DeviceChanged, CapabilitiesFirstThenInquiry) {
  ScriptedDrive drive;
  TSCSIDevice dev;
  drive.calls.clear();
  dev.SelectDevice("1:0:0");
  const auto ops = drive.Ops();
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops.front(), 0x5A);
  EXPECT_EQ(ops.back(), 0x12);

  // A unit that does not answer INQUIRY takes the error text as its name.
  drive.Answer(0x12, test::Fail(2, 0x04, 0x01));
  dev.DeviceChanged();
  EXPECT_EQ(dev.DeviceName(), dev.LastError());
  EXPECT_NE(dev.DeviceName(), "");
}

// Builds the sysfs link target, whose last part is host:channel:target:LUN. OnHost(3, 2) gives
// "../../../3:0:2:0".
test::FakeDrive OnHost(unsigned host, unsigned target = 0) {
  test::FakeDrive d;
  d.sysfsLink = "../../../" + std::to_string(host) + ":0:" + std::to_string(target) + ":0";
  return d;
}

// Two writers of a driver library that reports their letters E: and F:, on a
// system with no optical drive of its own.
struct TwoLibraryWriters : ::testing::Test {
  // Declared before the device on purpose: members are constructed in this order, and the device's
  // constructor already scans whatever is bound.
  test::FakeKernel noSystemDrives;
  ScriptedDrive drive;
  TSCSIDevice dev;
  TwoLibraryWriters() {
    drive.units = {{0, 1, 0, InquiryData(0x05, "A", "WRITER ONE", "1"), 4},
                   {0, 2, 0, InquiryData(0x05, "B", "WRITER TWO", "1"), 5}};
    // The device was constructed before these units were put in place, so its own first scan could
    // not list them.
    dev.ScanDevices();
  }
};

TEST_F(TwoLibraryWriters, FromTheTransportAndBackByLetter) {
  ASSERT_EQ(dev.Devices().Count(), 2);
  EXPECT_EQ(dev.GetDiskLetter(0, 2, 0), 5);
  // The value 255 means that no letter is known for the address.
  EXPECT_EQ(dev.GetDiskLetter(0, 3, 0), 255);

  ASSERT_TRUE(dev.SetDeviceByDriveLetter('F'));
  // An ID made from a letter has a blank where a list entry has a comma, and no INQUIRY text.
  EXPECT_EQ(dev.DeviceID(), "0:2:0 F:");
  EXPECT_EQ(dev.Target(), 2);
  EXPECT_EQ(dev.GetDriveLetter(), 'F');
  ASSERT_TRUE(dev.SetDriveLetter('e'));
  EXPECT_EQ(dev.Target(), 1);
  EXPECT_TRUE(dev.GetDiskInformation());

  EXPECT_FALSE(dev.SetDeviceByDriveLetter('Q'));
  EXPECT_FALSE(dev.SetDeviceByDriveLetter('?'));
  EXPECT_EQ(dev.Target(), 1) << "a letter without a drive leaves the selection";
}

TEST_F(TwoLibraryWriters, RescanForgetsTheLettersOfDrivesThatWent) {
  ASSERT_TRUE(dev.SetDeviceByDriveLetter('e'));
  drive.units.erase(drive.units.begin());  // E: is unplugged
  dev.ScanDevices();
  ASSERT_EQ(dev.Devices().Count(), 1);
  EXPECT_FALSE(dev.SetDeviceByDriveLetter('E'));
  EXPECT_FALSE(dev.SetDeviceByDriveLetter('e'));
  EXPECT_EQ(dev.DriveMap('E'), "");
  EXPECT_TRUE(dev.SetDeviceByDriveLetter('f'));
  EXPECT_EQ(dev.DeviceID(), "0:2:0 F:");

  // A letter kept by the application outlives the scan; one whose drive is
  // gone selects nothing and says so.
  dev.SetDriveMap('k', "0:1:0 K:");
  dev.ScanDevices();
  EXPECT_EQ(dev.DriveMap('K'), "0:1:0 K:");
  EXPECT_FALSE(dev.SetDeviceByDriveLetter('K'));
  // A letter missing from the map leaves the selection alone. This one is in the map, so its ID is
  // tried, and the earlier selection of F: is lost when nothing suitable answers there.
  EXPECT_EQ(dev.HaId(), kNoDevice);
}

// The system side: /dev/sr1 is the drive at host 3, target 2, the only host
// with a drive, so adapter 0.
TEST(DriveLetters, SystemDevicesComeFirst) {
  test::FakeKernel kernel;
  kernel.drives = {{1, OnHost(3, 2)}};
  ScriptedDrive drive;
  // The library reports no letter (255), so the D: expected below can only come from the system:
  // sr0 is C:, sr1 is D:.
  drive.units = {{0, 2, 0, InquiryData(0x05, "SYS", "DRIVE", "1"), 255}};
  TSCSIDevice dev;
  ASSERT_TRUE(dev.SetDeviceByDriveLetter('d'));
  EXPECT_EQ(dev.DeviceID(), "0:2:0 D:");
  EXPECT_EQ(dev.GetDriveLetter(), 'D');
  dev.SelectDevice("0:2:0");
  EXPECT_EQ(dev.GetDriveLetter(), 'D');
  EXPECT_EQ(dev.Devices()[0], "0:2:0,D: SYS     DRIVE           1   ");
  EXPECT_EQ(kernel.OpenCount(), 0u) << "every handle is closed";
}

// The internal layer over a stand-in kernel with drives on hosts far apart:
// every drive is listed with its letter, and can be selected by its ID and by
// its letter in either case.
TEST(DriveLetters, InternalLayerDrivesOnAnyHost) {
  // The bound transport is shared by the process. It is reset before and after, and the inner
  // block makes sure the device and the kernel are gone before the second reset.
  test::ResetTransport();
  {
    test::FakeKernel kernel;
    test::FakeDrive noAddress;
    noAddress.sysfsLink.reset();
    // Adapter numbers are the rank of the host, not the host number: hosts 0, 12, 254 and 300
    // become adapters 0 to 3, and the drive without an address comes last as adapter 4. Letters
    // follow the sr number instead, so sr0 on host 300 is "3:0:0,C:".
    kernel.drives = {{0, OnHost(300)}, {1, OnHost(12)}, {2, OnHost(0)}, {3, OnHost(254)}, {4, noAddress}};
    TSCSIDevice dev;
    ASSERT_TRUE(dev.InitializeASPI(true));
    const std::string inquiry = " VENDOR  PRODUCT NAME    1.00";
    const struct {
      const char* id;
      char letter;
    } listed[] = {{"0:0:0,E:", 'E'}, {"1:0:0,D:", 'D'}, {"2:0:0,F:", 'F'}, {"3:0:0,C:", 'C'}, {"4:0:0,G:", 'G'}};
    ASSERT_EQ(dev.Devices().Count(), 5);
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(listed[i].id);
      EXPECT_EQ(dev.Devices()[i], listed[i].id + inquiry);
      dev.SelectDevice(dev.Devices()[i]);
      EXPECT_EQ(dev.HaId(), i);
      EXPECT_EQ(dev.Target(), 0);
      EXPECT_EQ(dev.GetDriveLetter(), listed[i].letter);
      // Clears the selection, so that the selection by letter has to produce the result by itself.
      dev.SelectDevice("");
      ASSERT_TRUE(dev.SetDeviceByDriveLetter(static_cast<char>(listed[i].letter + ('a' - 'A'))));
      EXPECT_EQ(dev.DeviceID(), std::string(listed[i].id, 5) + " " + listed[i].letter + ":");
      EXPECT_EQ(dev.HaId(), i);
    }
  }
  test::ResetTransport();
}

}  // namespace
}  // namespace vrlb
