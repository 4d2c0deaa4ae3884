/*
 * Runs the internal ASPI layer against a fake kernel, from drive enumeration up to single SCSI
 * commands. The first half builds the drive table with SPTIInit and checks how sysfs links and
 * IDLUN values turn into adapter, target and LUN, and how letters, reopening and rebinding depend
 * on that table. The second half starts from a table of two drives and sends request blocks
 * through __SendASPI32Command, comparing the recorded SG_IO headers and the block's status fields.
 * Table, handles and CloseFH are global, so each test begins and ends with a reset.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_sg.h"
#include "transport/srb.h"
#include "transport/zrSPTI.h"

namespace vrlb::test {
namespace {

class SptiTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetTransport(); }
  void TearDown() override { ResetTransport(); }
  // Constructed before SetUp and destroyed after TearDown, so handles closed by either reset go to
  // the fake and not to real devices.
  FakeKernel kernel;
};

// The index counts drive letters from A: as 0. /dev/srN takes N + 2, so sr0 is entry 2, or C:.
struct Addr {
  uint8_t index, ha, target, lun;
};

// One set of fake devices and the table it must give. SPTIInit's return value is compared with
// found, the number of usable drives; adapters can be larger or smaller than that.
struct EnumCase {
  const char* name;
  std::map<unsigned, FakeDrive> drives;
  std::vector<std::string> otherNames;
  uint8_t found;
  uint8_t adapters;
  std::vector<Addr> entries;  // every used entry, in index order
};

FakeDrive At(const char* link) {
  FakeDrive d;
  d.sysfsLink = link;
  return d;
}
// The fake has no IDLUN by default, so dropping the link leaves no source for an address at all.
// The drive still opens and answers the probe, so it must appear in the table.
FakeDrive NoAddress() {
  FakeDrive d;
  d.sysfsLink.reset();
  return d;
}
// Without a link the layer has to take the address from the ioctl. For example, 0x00000201 means
// host 0, LUN 2, target 1.
FakeDrive IdlunOnly(int devId) {
  FakeDrive d = NoAddress();
  d.idlun = devId;
  return d;
}

const std::vector<EnumCase>& EnumCases() {
  // Built once and shared by the range, the test names and the test bodies, so an index means the
  // same case in all of them.
  static const std::vector<EnumCase> cases = [] {
    std::vector<EnumCase> v;
    // The hosts that hold drives are numbered densely in ascending order.
    v.push_back({"OneDriveOnHost1IsAdapter0", {{2, At("../../../1:0:0:0")}}, {}, 1, 1, {{4, 0, 0, 0}}});
    // Hosts 0, 12, 254 and 300 become adapters 0, 1, 2 and 3. Thus sr0 on host 300 is entry 2 on
    // adapter 3, although its host number does not fit in a byte.
    v.push_back({"HostsAboveNineAndAboveAByteAreAdapters",
                 {{0, At("../../../300:0:0:0")},
                  {1, At("../../../12:0:0:0")},
                  {2, At("../../../0:0:0:0")},
                  {3, At("../../../254:0:1:0")}},
                 {},
                 4,
                 4,
                 {{2, 3, 0, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}, {5, 2, 1, 0}}});
    v.push_back({"USBWriterOnHost12AloneIsAdapter0", {{0, At("../../../12:0:0:0")}}, {}, 1, 1, {{2, 0, 0, 0}}});
    // Host 3 comes before host 7, so sr2 gets adapter 0 while sr0 and sr1 share adapter 1 and
    // differ by target.
    v.push_back({"DrivesOnOneHostShareItsAdapter",
                 {{0, At("../../../7:0:1:0")}, {1, At("../../../7:0:0:0")}, {2, At("../../../3:0:0:0")}},
                 {},
                 3,
                 2,
                 {{2, 1, 1, 0}, {3, 1, 0, 0}, {4, 0, 0, 0}}});
    // With no known host, adapter 0 still counts but stays empty. The extra adapter is number 1,
    // and its targets are given out in drive order: sr1 gets 0, sr3 gets 1.
    v.push_back({"TwoDrivesWithoutAddressFormExtraAdapter",
                 {{1, NoAddress()}, {3, NoAddress()}},
                 {},
                 2,
                 2,
                 {{3, 1, 0, 0}, {5, 1, 1, 0}}});
    // Channel is not part of the address; IDLUN packs host<<24 | channel<<16 | lun<<8 | id.
    v.push_back({"SysfsIdlunAndNoAddressMixed",
                 {{0, At("../../../host2/target2:1:3/2:1:3:0")}, {1, IdlunOnly(0x00000201)}, {4, NoAddress()}},
                 {},
                 3,
                 3,
                 {{2, 1, 3, 0}, {3, 0, 1, 2}, {6, 2, 0, 0}}});
    {
      // Three ways a drive can misbehave: no open succeeds, only a read-only open succeeds, or the
      // INQUIRY fails. Only the read-only one is kept, and it keeps entry 3 because entries follow
      // the device number, not the count of drives found.
      FakeDrive closed;
      closed.openRw = closed.openRo = false;
      FakeDrive readOnly;
      readOnly.openRw = false;
      FakeDrive deaf;
      deaf.probeFails = true;
      v.push_back(
          {"UnopenableAndSilentDrivesLeftOut", {{0, closed}, {1, readOnly}, {2, deaf}}, {}, 1, 1, {{3, 0, 0, 0}}});
    }
    // sr10 maps to entry 12. sr24 would need entry 26, one past Z: at 25, and the other names are
    // not "sr" followed by digits alone.
    v.push_back({"OnlySrNamesUpToZ",
                 {{10, At("../../../0:0:1:0")}, {24, At("../../../0:0:2:0")}},
                 {"sda", "sr", "srx", "sr1a", "loop0"},
                 1,
                 1,
                 {{12, 0, 1, 0}}});
    // Target 300 does not fit in a byte, so sr0 is treated as having no address. Its host 0 is
    // then not counted either: host 5 becomes adapter 0 and the extra adapter is 1.
    v.push_back({"TargetTooLargeTakesExtraAdapter",
                 {{0, At("../../../0:0:300:0")}, {1, At("../../../5:0:0:0")}},
                 {},
                 2,
                 2,
                 {{2, 1, 0, 0}, {3, 0, 0, 0}}});
    // The link holds no host:channel:target:lun part, so the IDLUN value decides. It gives host 5,
    // which as the only host becomes adapter 0.
    v.push_back({"UnparsableLinkFallsBackToIdlun",
                 {{0,
                   [] {
                     FakeDrive d = At("../../../host0");
                     d.idlun = 0x05000000;
                     return d;
                   }()}},
                 {},
                 1,
                 1,
                 {{2, 0, 0, 0}}});
    // Even an empty table reports one adapter.
    v.push_back({"NoDrives", {}, {"sda"}, 0, 1, {}});
    return v;
  }();
  return cases;
}

// The parameter is an index into EnumCases(), not the case itself.
class SptiEnumTest : public SptiTest, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(SptiEnumTest, BuildsTable) {
  const EnumCase& c = EnumCases()[GetParam()];
  kernel.drives = c.drives;
  kernel.extraBlockNames = c.otherNames;
  EXPECT_EQ(SPTIInit(), c.found);
  EXPECT_TRUE(SPTIAvailable);
  EXPECT_EQ(SPTIAdapterCount, c.adapters);
  std::vector<uint8_t> used;
  for (uint8_t i = 0; i < kSPTIDriveCount; ++i)
    if (SPTIDrives[i].Used) used.push_back(i);
  // Must stop the test on a mismatch, because the loop below indexes the expected entries by the
  // number of used ones.
  ASSERT_EQ(used.size(), c.entries.size());
  for (std::size_t k = 0; k < used.size(); ++k) {
    const TSPTIDrive& d = SPTIDrives[used[k]];
    SCOPED_TRACE(k);
    EXPECT_EQ(used[k], c.entries[k].index);
    EXPECT_EQ(d.DriveIndex, c.entries[k].index);
    EXPECT_EQ(d.HaId, c.entries[k].ha);
    EXPECT_EQ(d.Target, c.entries[k].target);
    EXPECT_EQ(d.Lun, c.entries[k].lun);
    // No handle is kept from the probe; -1 marks a drive that is not open.
    EXPECT_EQ(d.Handle, -1);
  }
  // Probing leaves no drive open.
  EXPECT_EQ(kernel.OpenCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiEnumTest, ::testing::Range<std::size_t>(0, EnumCases().size()),
                         [](const auto& tp) { return std::string(EnumCases()[tp.param].name); });

TEST_F(SptiTest, ProbeSendsInquiryOf96BytesAndKeepsFirst40) {
  FakeDrive d;
  d.inquiry = std::string(96, 'x');
  // Byte i holds i + 1, so a shifted or shortened copy shows up at the exact position.
  for (int i = 0; i < 96; ++i) d.inquiry[i] = static_cast<char>(i + 1);
  kernel.drives = {{0, d}};
  ASSERT_EQ(SPTIInit(), 1);
  ASSERT_EQ(kernel.opens.size(), 1u);
  EXPECT_EQ(kernel.opens[0].first, "/dev/sr0");
  EXPECT_EQ(kernel.opens[0].second, O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_EQ(kernel.requests.size(), 1u);
  const sg_io_hdr_t& h = kernel.requests[0];
  EXPECT_EQ(kernel.cdbs[0], (std::vector<uint8_t>{0x12, 0, 0, 0, 0x60, 0}));
  EXPECT_EQ(h.interface_id, 'S');
  EXPECT_EQ(h.dxfer_direction, SG_DXFER_FROM_DEV);
  EXPECT_EQ(h.dxfer_len, 96u);
  EXPECT_EQ(h.mx_sb_len, 24);
  // SG_IO counts its timeout in milliseconds, so this is two minutes.
  EXPECT_EQ(h.timeout, 120000u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(SPTIDrives[2].InquiryData[i], i + 1) << i;
}

TEST_F(SptiTest, OpenFallsBackToReadOnlyAndNeverBlocks) {
  FakeDrive d;
  d.openRw = false;
  // sr24 exists in the fake, so its refusal further down comes from the letter range and not from
  // an absent node.
  kernel.drives = {{5, d}, {24, FakeDrive{}}};
  // Index 7 is sr5. The read-write attempt fails and a second, read-only open follows, also with
  // O_NONBLOCK.
  const int fd = OpenDrive(7);
  EXPECT_GE(fd, 0);
  ASSERT_EQ(kernel.opens.size(), 2u);
  EXPECT_EQ(kernel.opens[0], std::make_pair(std::string("/dev/sr5"), O_RDWR | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(kernel.opens[1], std::make_pair(std::string("/dev/sr5"), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  EXPECT_EQ(OpenDrive(6), -1);   // no /dev/sr4
  EXPECT_EQ(OpenDrive(1), -1);   // B: is never a drive of this layer
  EXPECT_EQ(OpenDrive(26), -1);  // /dev/sr24 would be the letter after Z:
  EXPECT_EQ(OpenDrive(27), -1);
  TSPTIKernelAddress a{};
  // The descriptor is valid here, so it is the index alone that gets refused.
  EXPECT_FALSE(SPTIKernelAddress(26, fd, a));
  EXPECT_TRUE(SPTIKernelAddress(7, fd, a));
}

TEST_F(SptiTest, SecondInitFindsNothingUntilDeInit) {
  kernel.drives = {{0, FakeDrive{}}};
  EXPECT_FALSE(SPTIDeInit());  // nothing built yet
  EXPECT_EQ(SPTIInit(), 1);
  // A repeated call returns 0 without listing the devices again. Zero therefore does not mean that
  // the table is empty.
  EXPECT_EQ(SPTIInit(), 0);
  EXPECT_TRUE(SPTIDrives[2].Used);  // the table survives
  EXPECT_EQ(kernel.listDirCalls, 1);
  EXPECT_TRUE(SPTIDeInit());
  EXPECT_FALSE(SPTIDrives[2].Used);
  EXPECT_EQ(SPTIAdapterCount, 0);
  EXPECT_EQ(SPTIInit(), 1);
}

TEST_F(SptiTest, LettersComeFromTheTableBuiltOrNot) {
  kernel.drives = {{0, At("../../../12:0:0:0")}, {1, NoAddress()}, {3, At("../../../0:0:2:0")}};
  // The unbuilt pass has to come first, since the table stays in place once SPTIInit has run.
  for (bool built : {false, true}) {
    SCOPED_TRACE(built);
    if (built) {
      ASSERT_EQ(SPTIInit(), 3);
    }
    // Hosts 0 and 12 become adapters 0 and 1, so sr0 on host 12 is found at adapter 1. The drive
    // without an address follows on adapter 2.
    EXPECT_EQ(SPTIDriveLetter({1, 0, 0}), 'C');
    EXPECT_EQ(SPTIDriveLetter({2, 0, 0}), 'D');  // the extra adapter
    EXPECT_EQ(SPTIDriveLetter({0, 2, 0}), 'F');
    EXPECT_EQ(SPTIDriveLetter({0, 0, 0}), '\0');
    EXPECT_EQ(SPTIDriveLetter({12, 0, 0}), '\0');  // the kernel's host number is no adapter
    TSPTIAddress a{};
    // Letters are accepted in either case.
    ASSERT_TRUE(SPTIDriveAt('f', a));
    EXPECT_EQ(a.HaId, 0);
    EXPECT_EQ(a.Target, 2);
    ASSERT_TRUE(SPTIDriveAt('D', a));
    EXPECT_EQ(a.HaId, 2);
    ASSERT_TRUE(SPTIDriveAt('c', a));
    EXPECT_EQ(a.HaId, 1);
    for (char none : {'E', 'B', 'Z', '?', '\0'}) EXPECT_FALSE(SPTIDriveAt(none, a)) << none;
    // Asking never builds the table nor leaves a drive open.
    EXPECT_EQ(SPTIAvailable, built);
    EXPECT_EQ(kernel.OpenCount(), 0u);
  }
}

TEST_F(SptiTest, RebindWaitsForTheRunningCommand) {
  kernel.drives = {{0, FakeDrive{}}};
  ASSERT_TRUE(_InitializeASPI(true));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Both flags are shared between the test thread and the worker, hence atomic.
    std::atomic<bool> inCommand{false}, rebound{false};
    // While the command is inside the kernel, a rebind has every chance to
    // run; a guarded table makes it wait until the command is done.
    kernel.duringCommand = [&] {
      inCommand = true;
      // The wait is bounded to about 200 ms. A rebind that correctly blocks cannot set the flag
      // before this command returns, so an endless wait would deadlock.
      for (int i = 0; i < 200 && !rebound; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // Starts the rebind only once the command is inside the kernel; earlier, it could finish
    // before there was anything to wait for.
    std::thread finishingWorker([&] {
      while (!inCommand) std::this_thread::yield();
      _ReInitializeASPI();
      rebound = true;
    });
    TSRB_ExecSCSICmd b{};
    b.SRB_Cmd = SC_EXEC_SCSI_CMD;
    b.SRB_Flags = SRB_EVENT_NOTIFY;
    b.SRB_CDBLen = 6;
    EXPECT_EQ(__SendASPI32Command(&b), SS_COMP);
    finishingWorker.join();
    // The hook refers to locals of this round, so it is removed before they go out of scope, and
    // only after the worker has been joined.
    kernel.duringCommand = nullptr;
    // The fake counts a command whose descriptor has vanished by the time the hook returns.
    EXPECT_EQ(kernel.closedUnderCommand, 0);
    EXPECT_EQ(kernel.OpenCount(), 0u) << "the rebind closed the descriptor once the command was done";
    EXPECT_TRUE(SPTIDrives[2].Used);
  }
}

TEST_F(SptiTest, SupportInfoCountsAdapters) {
  // The low byte is the adapter count, which is 0 before a table exists. Afterwards host 1 and the
  // extra adapter make it 2.
  EXPECT_EQ(__GetASPI32SupportInfo(), 0xE800u);
  kernel.drives = {{0, At("../../../1:0:0:0")}, {1, NoAddress()}};
  SPTIInit();
  EXPECT_EQ(__GetASPI32SupportInfo(), 0x0102u);
}

// --- the dispatcher ---

class SptiCommandTest : public SptiTest {
 protected:
  void SetUp() override {
    // The reset has to come before SPTIInit, which finds nothing while an older table is still
    // there.
    SptiTest::SetUp();
    // C: on host 0 (adapter 0, target 1), E: on host 5 (adapter 1, target 0).
    kernel.drives = {{0, At("../../../0:0:1:0")}, {2, At("../../../5:0:0:0")}};
    ASSERT_EQ(SPTIInit(), 2);
    // Enumeration has already opened and probed both drives. Its records are dropped so that tests
    // count only their own commands.
    kernel.requests.clear();
    kernel.cdbs.clear();
    kernel.opens.clear();
  }

  // Builds a request for E:, which is adapter 1, target 0, LUN 0 and table entry 4. The data
  // buffer is passed by pointer and not copied, so it must outlive the command.
  TSRB_ExecSCSICmd Block(uint8_t flags, std::vector<uint8_t> cdb, uint8_t* buf = nullptr, uint32_t len = 0) {
    TSRB_ExecSCSICmd b{};
    b.SRB_Cmd = SC_EXEC_SCSI_CMD;
    b.SRB_HaId = 1;
    b.SRB_Flags = flags;
    b.SRB_BufLen = len;
    b.SRB_BufPointer = buf;
    b.SRB_SenseLen = 32;
    b.SRB_CDBLen = static_cast<uint8_t>(cdb.size());
    // At most 16 bytes are copied, while SRB_CDBLen above takes the size of the whole vector.
    std::memcpy(b.CDBByte, cdb.data(), std::min<std::size_t>(cdb.size(), 16));
    return b;
  }
};

TEST_F(SptiCommandTest, HostAdapterInquiry) {
  SRB_HAInquiry b{};
  b.SRB_Cmd = SC_HA_INQUIRY;
  // The filler proves that the whole identifier is rewritten, including the zeros after the text.
  std::memset(b.HA_Identifier, 'z', sizeof b.HA_Identifier);
  EXPECT_EQ(__SendASPI32Command(&b), SS_COMP);
  EXPECT_EQ(b.SRB_Status, SS_COMP);
  EXPECT_EQ(b.HA_Count, 2);
  EXPECT_EQ(b.HA_SCSI_ID, 7);
  // The elements not listed are zero, and the comparison covers them too. The last character is
  // the adapter number, as the second query shows.
  const char ident[16] = {'S', 'P', 'T', 'I', ' ', '0'};
  EXPECT_EQ(std::memcmp(b.HA_Identifier, ident, 16), 0);
  const uint8_t unique[16] = {0x07, 0, 0, 0x08, 0, 0, 0xFF, 0};
  EXPECT_EQ(std::memcmp(b.HA_Unique, unique, 16), 0);
  EXPECT_NE(b.HA_ManagerId[0], 0);

  b.SRB_HaId = 1;
  EXPECT_EQ(__SendASPI32Command(&b), SS_COMP);
  EXPECT_EQ(b.HA_Identifier[5], '1');

  SRB_HAInquiry out{};
  out.SRB_Cmd = SC_HA_INQUIRY;
  // Adapters 0 and 1 exist, so 2 is the first invalid number. The count is filled in even then,
  // while the identifier stays empty.
  out.SRB_HaId = 2;
  EXPECT_EQ(__SendASPI32Command(&out), SS_INVALID_HA);
  EXPECT_EQ(out.HA_Count, 2);
  EXPECT_EQ(out.HA_Identifier[0], 0);
}

TEST_F(SptiCommandTest, DeviceTypeAndUnsupportedRequests) {
  SRB_GDEVBlock g{};
  g.SRB_Cmd = SC_GET_DEV_TYPE;
  g.SRB_HaId = 1;
  EXPECT_EQ(__SendASPI32Command(&g), SS_COMP);
  EXPECT_EQ(g.SRB_DeviceType, 0x05);
  // Adapter 0 exists, but its only drive is at target 1, so target 0 has no device.
  g.SRB_HaId = 0;
  EXPECT_EQ(__SendASPI32Command(&g), SS_NO_DEVICE);
  EXPECT_EQ(g.SRB_DeviceType, 0x1F);

  SRB_GetDiskInfo di{};
  di.SRB_Cmd = SC_GET_DISK_INFO;
  // A marker value, to show that the layer writes the status field. The call returns SS_ERR while
  // the block itself is left at SS_PENDING.
  di.SRB_Status = 0x77;
  EXPECT_EQ(__SendASPI32Command(&di), SS_ERR);
  EXPECT_EQ(di.SRB_Status, SS_PENDING);

  // Here, unlike the disk info request above, the block's status and the return value agree.
  for (uint8_t cmd : {SC_ABORT_SRB, SC_RESET_DEV, uint8_t{0x05}, uint8_t{0x99}}) {
    SRB_BusDeviceReset r{};
    r.SRB_Cmd = cmd;
    EXPECT_EQ(__SendASPI32Command(&r), SS_ERR) << int(cmd);
    EXPECT_EQ(r.SRB_Status, SS_ERR) << int(cmd);
  }
  EXPECT_EQ(__SendASPI32Command(nullptr), SS_ERR);
  EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(SptiCommandTest, InquiryComesFromCacheEvenWithTrayOpen) {
  kernel.answer.status = STATUS_CHKCOND;  // any command now would fail: no medium, tray open
  kernel.answer.sense = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x02};
  uint8_t buf[64];
  std::memset(buf, 0xEE, sizeof buf);
  // The request asks for 64 bytes, but the cached answer ends after 36 and the rest of the buffer
  // keeps its 0xEE filler.
  TSRB_ExecSCSICmd b = Block(0x48, {0x12, 0, 0, 0, 64, 0}, buf, sizeof buf);
  EXPECT_EQ(__SendASPI32Command(&b), SS_COMP);
  EXPECT_EQ(std::memcmp(buf, FakeDrive{}.inquiry.data(), 36), 0);
  EXPECT_EQ(buf[36], 0xEE);  // never more than 36 bytes
  uint8_t small[8];
  std::memset(small, 0xEE, sizeof small);
  TSRB_ExecSCSICmd s = Block(0x48, {0x12, 0, 0, 0, 5, 0}, small, 5);
  EXPECT_EQ(__SendASPI32Command(&s), SS_COMP);
  // Byte 4 of the cached INQUIRY, the last one that fits into a five-byte buffer.
  EXPECT_EQ(small[4], 0x5B);
  EXPECT_EQ(small[5], 0xEE);  // nor more than the caller's buffer
  EXPECT_TRUE(kernel.requests.empty());
  EXPECT_TRUE(kernel.opens.empty());
}

TEST_F(SptiCommandTest, UnknownAddressIsNoDevice) {
  // In turn: a wrong target beside C:, a wrong target and then a wrong LUN beside E:, and an
  // adapter past the last one.
  for (auto [ha, t, l] : {std::tuple{0, 0, 0}, {1, 1, 0}, {1, 0, 1}, {2, 0, 0}}) {
    TSRB_ExecSCSICmd b = Block(0x40, {0x00, 0, 0, 0, 0, 0});
    b.SRB_HaId = uint8_t(ha), b.SRB_Target = uint8_t(t), b.SRB_Lun = uint8_t(l);
    EXPECT_EQ(__SendASPI32Command(&b), SS_NO_DEVICE);
  }
  EXPECT_TRUE(kernel.requests.empty());
}

TEST_F(SptiCommandTest, RequestCarriesDirectionLengthsAndLimit) {
  uint8_t buf[2048];
  struct Case {
    uint8_t flags;
    uint32_t len;
    int dir;
  };
  // The direction follows the flag bits: 0x08 reads and 0x10 writes. With both set, as in 0x18,
  // reading wins. With neither, the length decides: 0 gives no transfer, 8 gives the two-way
  // direction.
  const Case cases[] = {{0x48, 2048, SG_DXFER_FROM_DEV}, {0x50, 2048, SG_DXFER_TO_DEV}, {0x40, 0, SG_DXFER_NONE},
                        {0x40, 8, SG_DXFER_TO_FROM_DEV}, {0x08, 12, SG_DXFER_FROM_DEV}, {0x18, 12, SG_DXFER_FROM_DEV}};
  for (const Case& c : cases) {
    kernel.requests.clear();
    kernel.cdbs.clear();
    TSRB_ExecSCSICmd b = Block(c.flags, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, buf, c.len);
    b.CDBByte[10] = 0xAB;  // beyond the CDB length: never sent
    EXPECT_EQ(__SendASPI32Command(&b), SS_COMP);
    ASSERT_EQ(kernel.requests.size(), 1u);
    const sg_io_hdr_t& h = kernel.requests[0];
    SCOPED_TRACE(int(c.flags));
    EXPECT_EQ(h.dxfer_direction, c.dir);
    EXPECT_EQ(h.dxfer_len, c.len);
    EXPECT_EQ(h.dxferp, buf);
    EXPECT_EQ(h.cmd_len, 10);
    EXPECT_EQ(kernel.cdbs[0], (std::vector<uint8_t>{0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}));
    EXPECT_EQ(h.mx_sb_len, 32);
    EXPECT_EQ(h.timeout, 120000u);
  }
  // A 12-byte CDB keeps its length; a caller asking for more sense than the
  // layer has room for gets 32 bytes at most.
  TSRB_ExecSCSICmd b = Block(0x48, {0xA8, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0}, buf, 2048);
  b.SRB_SenseLen = 200;
  __SendASPI32Command(&b);
  EXPECT_EQ(kernel.requests.back().cmd_len, 12);
  EXPECT_EQ(kernel.requests.back().mx_sb_len, 32);
}

TEST_F(SptiCommandTest, OutcomeFromStatusesAndSenseNotResid) {
  // The cases hold references to these vectors, so they are named locals that live as long as the
  // table.
  const std::vector<uint8_t> notReady = {0x70, 0, 0x02, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x3A, 0x01, 0, 0, 0, 0};
  const std::vector<uint8_t> ideSense = {0xF0, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
  const std::vector<uint8_t> none;
  struct Case {
    const char* name;
    bool ioctlFails;
    uint8_t scsiStatus;
    uint16_t host, driver;
    int resid;
    const std::vector<uint8_t>& kernelSense;
    uint8_t status, targStat, haStat;
    const std::vector<uint8_t>& sense;
  };
  // A command succeeds only if the SCSI, host and driver statuses are clean and no sense was
  // written. A short transfer with resid 1024 is still good, whereas sense data turns even a good
  // status into SS_ERR. In the driver status 0x28 only the low four bits matter: 8 means sense is
  // present, so no adapter error is reported. When the ioctl itself fails, the prepared status and
  // sense never reach the block.
  const Case cases[] = {
      {"good", false, 0, 0, 0, 0, none, SS_COMP, 0, 0, none},
      {"good with short transfer", false, 0, 0, 0, 1024, none, SS_COMP, 0, 0, none},
      {"check condition, resid 0", false, 2, 0, 0, 0, notReady, SS_ERR, 2, 0, notReady},
      {"check condition, IDE sense F0h", false, 2, 0, 0x08, 0, ideSense, SS_ERR, 2, 0, ideSense},
      {"busy", false, 0x08, 0, 0, 0, none, SS_ERR, 0x08, 0, none},
      {"good status but sense written", false, 0, 0, 0, 0, notReady, SS_ERR, 0, 0, notReady},
      {"host timed out", false, 0, 0x03, 0, 0, none, SS_ERR, 0, HASTAT_COMMAND_TIMEOUT, none},
      {"host no connect", false, 0, 0x01, 0, 0, none, SS_ERR, 0, HASTAT_SEL_TO, none},
      {"host bus reset", false, 0, 0x08, 0, 0, none, SS_ERR, 0, HASTAT_BUS_RESET, none},
      {"host error", false, 0, 0x07, 0, 0, none, SS_ERR, 0, HASTAT_ADAPTER_ERROR, none},
      {"host code beyond the known ones", false, 0, 0x7F, 0, 0, none, SS_ERR, 0, HASTAT_ADAPTER_ERROR, none},
      {"driver sense with suggestions", false, 2, 0, 0x28, 0, notReady, SS_ERR, 2, 0, notReady},
      {"driver timeout", false, 0, 0, 0x06, 0, none, SS_ERR, 0, HASTAT_COMMAND_TIMEOUT, none},
      {"driver error", false, 0, 0, 0x04, 0, none, SS_ERR, 0, HASTAT_ADAPTER_ERROR, none},
      {"ioctl refused", true, 2, 0, 0, 0, notReady, SS_ERR, 0, HASTAT_ADAPTER_ERROR, none},
  };
  uint8_t buf[2048];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a clean answer, so no field carries over from the previous case.
    kernel.answer = {};
    kernel.answer.ioctlFails = c.ioctlFails;
    kernel.answer.status = c.scsiStatus;
    kernel.answer.hostStatus = c.host;
    kernel.answer.driverStatus = c.driver;
    kernel.answer.resid = c.resid;
    kernel.answer.sense = c.kernelSense;
    TSRB_ExecSCSICmd b = Block(0x48, {0x28, 0, 0, 0, 0, 0x10, 0, 0, 1, 0}, buf, sizeof buf);
    EXPECT_EQ(__SendASPI32Command(&b), c.status);
    EXPECT_EQ(b.SRB_Status, c.status);
    EXPECT_EQ(b.SRB_TargStat, c.targStat);
    EXPECT_EQ(b.SRB_HaStat, c.haStat);
    // The expected sense is padded with zeros to the full area, so stray bytes after the copied
    // sense would fail the comparison.
    std::vector<uint8_t> expected(SENSE_LEN, 0);
    std::copy(c.sense.begin(), c.sense.end(), expected.begin());
    EXPECT_EQ(std::vector<uint8_t>(b.SenseArea, b.SenseArea + SENSE_LEN), expected);
  }
}

TEST_F(SptiCommandTest, HandleOpenedLazilyAndClosedOnlyWithCloseFH) {
  uint8_t buf[8];
  auto tur = [&] {
    TSRB_ExecSCSICmd b = Block(0x40, {0x00, 0, 0, 0, 0, 0});
    return __SendASPI32Command(&b);
  };
  EXPECT_EQ(tur(), SS_COMP);
  EXPECT_EQ(tur(), SS_COMP);
  EXPECT_EQ(kernel.opens.size(), 1u);  // kept open between commands
  EXPECT_GE(SPTIDrives[4].Handle, 0);
  EXPECT_EQ(kernel.opens[0].first, "/dev/sr2");

  // Takes effect after the next command, which still runs on the handle opened earlier and then
  // closes it. That is why the count of opens reaches only 2 further down.
  CloseFH = true;
  EXPECT_EQ(tur(), SS_COMP);
  EXPECT_EQ(SPTIDrives[4].Handle, -1);
  EXPECT_EQ(kernel.OpenCount(), 0u);
  TSRB_ExecSCSICmd r = Block(0x48, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, buf, 8);
  EXPECT_EQ(__SendASPI32Command(&r), SS_COMP);
  EXPECT_EQ(kernel.opens.size(), 2u);  // reopened for the next command
  EXPECT_EQ(SPTIDrives[4].Handle, -1);

  // A handle whose close fails stays recorded, and is closed again at the end.
  CloseFH = false;
  EXPECT_EQ(tur(), SS_COMP);
  kernel.closeFails = true;
  CloseFH = true;
  // The failed close does not change the command's result. The handle has to stay recorded, or
  // nothing could close the descriptor later.
  EXPECT_EQ(tur(), SS_COMP);
  EXPECT_GE(SPTIDrives[4].Handle, 0);
  kernel.closeFails = false;
  const std::size_t closes = kernel.closes.size();
  EXPECT_TRUE(SPTIDeInit());
  // Exactly one further close: only E: was ever opened by a command, so C: has no handle to
  // release.
  EXPECT_EQ(kernel.closes.size(), closes + 1);
  EXPECT_EQ(kernel.OpenCount(), 0u);
}

TEST_F(SptiCommandTest, UnopenableDriveOrBadCdbFailsWithoutSense) {
  kernel.drives[2].openRw = kernel.drives[2].openRo = false;
  TSRB_ExecSCSICmd b = Block(0x40, {0x00, 0, 0, 0, 0, 0});
  std::memset(b.SenseArea, 0, sizeof b.SenseArea);
  EXPECT_EQ(__SendASPI32Command(&b), SS_ERR);
  EXPECT_EQ(b.SRB_TargStat, 0);
  // A failed open is reported as an adapter error, with no target status, because no command
  // reached the drive.
  EXPECT_EQ(b.SRB_HaStat, HASTAT_ADAPTER_ERROR);
  EXPECT_EQ(b.SenseArea[0], 0);
  EXPECT_EQ(SPTIDrives[4].Handle, -1);
  // The drive can be opened again, so the failures below come from the CDB length alone.
  kernel.drives[2].openRw = true;
  // An empty CDB, one byte more than the 16 that fit, and the largest value of the field. None of
  // them may reach SG_IO.
  for (uint8_t len : {0, 17, 255}) {
    TSRB_ExecSCSICmd c = Block(0x40, {0x00, 0, 0, 0, 0, 0});
    c.SRB_CDBLen = len;
    EXPECT_EQ(__SendASPI32Command(&c), SS_ERR) << int(len);
  }
  EXPECT_TRUE(kernel.requests.empty());
}

}  // namespace
}  // namespace vrlb::test
