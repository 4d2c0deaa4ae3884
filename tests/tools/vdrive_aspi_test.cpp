// The emulated drive behind the ASPI request-block contract: adapters,
// addressing, INQUIRY / TEST UNIT READY / REQUEST SENSE, strict CDBs, faults,
// asynchronous completion and abort, and the loadable-library path.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include "platform/Clock.h"
#include "platform/Sync.h"
#include "transport/srb.h"
#include "vdrive/sense.h"
#include "vdrive/testing.h"
#include "vdrive/vdrive.h"

using namespace vdrive;
using namespace vdrive::testing;

namespace {

// Fields not passed keep the defaults of DriveConfig. The INQUIRY test relies on two of them,
// vendor VRLB and revision 1.00.
DriveConfig Drive(uint8_t ha, uint8_t target, uint8_t lun, const std::string& product,
                  const std::string& medium = "cdr") {
  DriveConfig d;
  d.ha = ha;
  d.target = target;
  d.lun = lun;
  d.product = product;
  d.medium = medium;
  return d;
}

class VdriveAspi : public ::testing::Test {
 protected:
  // Replaces the whole configuration: drives from an earlier call in the same test are gone unless
  // they are passed again.
  void Use(std::vector<DriveConfig> drives) {
    Config c;
    c.drives = std::move(drives);
    scratch.Use(c);
  }
  Scratch scratch;
  // The address, as adapter, target and LUN, at which the tests put their first drive. It is on
  // adapter 1, so adapter 0 exists without a drive.
  const Target t0{1, 0, 0};
};

// The outcome is read from the returned block, not from the call's result, so callers must check
// SRB_Status before they use the other fields.
vrlb::SRB_HAInquiry HaInquiry(uint8_t ha) {
  vrlb::SRB_HAInquiry q{};
  q.SRB_Cmd = vrlb::SC_HA_INQUIRY;
  q.SRB_HaId = ha;
  SendASPI32Command(&q);
  return q;
}

// The adapter strings are fixed 16-byte fields that need not end in a zero, so the length is
// bounded by n. Blanks are kept, which lets the test see that "  EMPTY BUS " is not trimmed.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Another thread may store the status while a test looks at it, so a plain read would be a data
// race. The acquire order keeps later reads of the data from moving ahead of the status.
uint8_t LoadStatus(const vrlb::TSRB_ExecSCSICmd& srb) {
  return std::atomic_ref<const uint8_t>(srb.SRB_Status).load(std::memory_order_acquire);
}

}  // namespace

TEST_F(VdriveAspi, AdaptersAndSupportInfo) {
  ::unsetenv(kConfigEnv);
  // The high byte is the status and the low byte the number of adapters: 0xE800 reports no
  // adapter, and 0x0102 further down reports success with two.
  EXPECT_EQ(GetASPI32SupportInfo(), 0xE800u);
  EXPECT_EQ(HaInquiry(0).SRB_Status, vrlb::SS_INVALID_HA);

  Config c;
  // Adapter 0 is declared without a drive, while adapter 1 comes into being through the drive at
  // 1:0:0 and gets a generated name. Together they make the count of 2.
  AdapterConfig a;
  a.id = 0;
  a.identifier = "  EMPTY BUS ";
  c.adapters.push_back(a);
  c.drives = {Drive(1, 0, 0, "FIRST")};
  scratch.Use(c);
  EXPECT_EQ(GetASPI32SupportInfo(), 0x0102u);
  auto q0 = HaInquiry(0), q1 = HaInquiry(1);
  ASSERT_EQ(q0.SRB_Status, vrlb::SS_COMP);
  EXPECT_EQ(q0.HA_Count, 2);
  EXPECT_EQ(Field(q0.HA_ManagerId, 16), "VRLB VDRIVE");
  EXPECT_EQ(Field(q0.HA_Identifier, 16), "  EMPTY BUS ");
  ASSERT_EQ(q1.SRB_Status, vrlb::SS_COMP);
  EXPECT_EQ(Field(q1.HA_Identifier, 16), "VIRTUAL HA 1");
  EXPECT_EQ(q1.HA_Unique[3], 8);
  EXPECT_EQ(HaInquiry(2).SRB_Status, vrlb::SS_INVALID_HA);

  // A file that does not parse leaves no drive rather than half of one.
  for (const char* text : {"[drive 1:0:0]\nfault = check op=ZZ\n", "[drive 1:0]\n", "[drive 1:0:0]\ncolour = red\n"}) {
    // The text is written by hand because each sample breaks the format in one place: an operation
    // code that is not hexadecimal, an address of two parts, and an unknown key.
    FILE* f = std::fopen(scratch.File("vdrive.conf").c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
    EXPECT_EQ(GetASPI32SupportInfo(), 0xE800u) << text;
  }
}

TEST_F(VdriveAspi, InquiryAtEachConfiguredAddress) {
  auto d2 = Drive(1, 3, 1, "SECOND");
  d2.vendor = "ACME";
  d2.revision = "2.5";
  d2.deviceType = 0x04;
  Use({Drive(1, 0, 0, "FIRST"), d2});
  // The fifth CDB byte is the allocation length, 0x80 = 128, matching the buffer. Flag 0x48
  // combines data-in (0x08) with event notification (0x40).
  auto r = Exec(t0, {0x12, 0, 0, 0, 0x80, 0}, 0x48, 128);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.data[0], 0x05);
  EXPECT_EQ(r.data[1] & 0x80, 0x80);  // removable
  // Vendor, product and revision fill 8, 16 and 4 bytes and are padded with blanks; the revision
  // 2.5 of the second drive therefore comes back with one blank after it.
  EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "VRLB    FIRST           1.00");
  r = Exec({1, 3, 1}, {0x12, 1 << 5, 0, 0, 0x80, 0}, 0x48, 128);  // LUN bits in byte 1 match LUN 1
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.data[0], 0x04);
  EXPECT_EQ(std::string(r.data.begin() + 8, r.data.begin() + 36), "ACME    SECOND          2.5 ");
  // allocation length honoured: 5 bytes moved, the rest of the buffer untouched
  r = Exec(t0, {0x12, 0, 0, 0, 5, 0}, 0x48, 64);
  ASSERT_TRUE(r.Ok());
  // The additional length still describes the full answer, 91 + 5 = 96 bytes, although only 5 were
  // moved. A caller can learn the full size from a short request.
  EXPECT_EQ(r.data[4], 91);
  EXPECT_EQ(r.data[5], 0);

  // An absent LUN, an absent target and an adapter without drives all answer that there is no
  // device. Only an adapter number past the last one, here 2, is invalid in itself.
  struct Case {
    Target at;
    uint8_t status;
  } cases[] = {{{1, 0, 1}, vrlb::SS_NO_DEVICE},
               {{1, 2, 0}, vrlb::SS_NO_DEVICE},
               {{0, 0, 0}, vrlb::SS_NO_DEVICE},
               {{2, 0, 0}, vrlb::SS_INVALID_HA}};
  for (const auto& c : cases) {
    EXPECT_EQ(Exec(c.at, {0x12, 0, 0, 0, 0x80, 0}, 0x48, 128).status, c.status)
        << int(c.at.ha) << ":" << int(c.at.target);
  }
}

TEST_F(VdriveAspi, ConfigurationChangesAreSeenByTheNextCommand) {
  Use({Drive(1, 0, 0, "BEFORE")});
  // Byte 16 is the first of the product name. This command also makes the drive take up the first
  // configuration, so the second one has to be noticed as a change.
  EXPECT_EQ(Exec(t0, {0x12, 0, 0, 0, 36, 0}, 0x48, 36).data[16], 'B');
  Config c;
  c.statePath = scratch.File("state");
  c.drives = {Drive(1, 0, 0, "AFTER\\x00")};
  // The explicit length of 7 keeps the zero byte and the X after it; built from the literal alone,
  // the string would end at AFTER. The zero has to survive both the configuration file and the
  // INQUIRY data.
  c.drives[0].product = std::string("AFTER\0X", 7);
  Configure(scratch.File("vdrive.conf"), c);
  auto r = Exec(t0, {0x12, 0, 0, 0, 36, 0}, 0x48, 36);
  EXPECT_EQ(std::string(r.data.begin() + 16, r.data.begin() + 23), std::string("AFTER\0X", 7));
}

TEST_F(VdriveAspi, ReadinessAndRequestSense) {
  auto open = Drive(1, 1, 0, "OPEN", "cdr");
  open.trayOpen = true;
  Use({Drive(1, 0, 0, "DISC", "cdr"), Drive(1, 2, 0, "EMPTY", "none"), open});
  // Sense key 2 is "not ready" and 3A "medium not present"; the qualifier tells a closed empty
  // tray (01) from an open one (02). The row of zeros is the drive with a disc.
  struct Case {
    uint8_t target, key, asc, ascq;
  } cases[] = {{0, 0, 0, 0}, {2, 2, 0x3A, 0x01}, {1, 2, 0x3A, 0x02}};
  for (const auto& c : cases) {
    Target at{1, c.target, 0};
    auto tur = Exec(at, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(tur.Ok(), c.key == 0);
    if (c.key) {
      EXPECT_EQ(tur.targStat, vrlb::STATUS_CHKCOND);
      EXPECT_EQ(tur.sense[0], 0x70);
      // Ten further bytes follow the 8-byte header, which makes 18 in all, the length the REQUEST
      // SENSE below asks for.
      EXPECT_EQ(tur.sense[7], 10);
      EXPECT_EQ(tur.Key(), c.key);
      EXPECT_EQ(tur.Asc(), c.asc);
      EXPECT_EQ(tur.Ascq(), c.ascq);
    }
    // REQUEST SENSE itself succeeds even without a disc: the condition arrives as data instead of
    // as a failed command. With a disc in the drive the same bytes are zero.
    auto rs = Exec(at, {0x03, 0, 0, 0, 18, 0}, 0x48, 40);
    ASSERT_TRUE(rs.Ok());
    EXPECT_EQ(rs.data[0], 0x70);
    EXPECT_EQ(rs.data[2], c.key);
    EXPECT_EQ(rs.data[12], c.asc);
    EXPECT_EQ(rs.data[13], c.ascq);
    EXPECT_EQ(rs.data[18], 0);  // 18 bytes, nothing past them
  }
}

TEST_F(VdriveAspi, StrictCdbAndTransferChecks) {
  Use({Drive(1, 0, 0, "STRICT")});
  // Status 4 is a command that ended in error, with sense 24 for a bad CDB field or 20 for an
  // unknown operation. The wrong direction shows as host status 0x12 instead. A transfer of 65537
  // bytes, one above 65536, is refused with 0xE6.
  struct Case {
    const char* what;
    std::vector<uint8_t> cdb;
    uint8_t dir;
    uint32_t len;
    uint8_t status, haStat, asc;
  } cases[] = {
      {"reserved bit in TEST UNIT READY", {0, 0, 0, 0, 0x10, 0}, 0, 0, 4, 0, 0x24},
      {"LUN bits of another LUN", {0, 2 << 5, 0, 0, 0, 0}, 0, 0, 4, 0, 0x24},
      {"NACA in the control byte", {0x12, 0, 0, 0, 36, 0x04}, 0x48, 36, 4, 0, 0x24},
      {"page code without EVPD", {0x12, 0, 0x80, 0, 36, 0}, 0x48, 36, 4, 0, 0x24},
      {"descriptor-format sense", {0x03, 1, 0, 0, 18, 0}, 0x48, 18, 4, 0, 0x24},
      {"unknown operation code", {0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 0, 4, 0, 0x20},
      {"CDB shorter than the command", {0x12, 0, 0, 0}, 0x48, 36, 4, 0, 0x24},
      {"data-in command sent as data-out", {0x12, 0, 0, 0, 36, 0}, 0x50, 36, 4, 0x12, 0},
      {"transfer above the adapter's maximum", {0x12, 0, 0, 0, 36, 0}, 0x48, 65537, 0xE6, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = Exec(t0, c.cdb, c.dir, c.len);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.haStat, c.haStat) << c.what;
    // The rows with asc 0 fail in the transfer, not in the drive's check of the CDB, so no sense
    // is compared for them.
    if (c.asc) {
      EXPECT_EQ(r.Key(), kIllegalRequest) << c.what;
      EXPECT_EQ(r.Asc(), c.asc) << c.what;
    }
  }
}

TEST_F(VdriveAspi, InjectedFaults) {
  auto d = Drive(1, 0, 0, "FAULTY");
  // The faults for operation 00 are used up in this order, one per command because of count=1. The
  // cases below follow the same order, so an insertion in one list needs its counterpart in the
  // other.
  d.faults = {"check op=00 key=2 asc=5F ascq=00 count=1",
              "check op=00 byte2=80 asc=00 ascq=00 count=1",
              "check op=00 key=9 asc=3A ascq=01 code=F0 count=1",
              "check op=00 key=2 addlen=0 asc=3A count=1",
              "busy op=00 count=1",
              "hastat op=00 value=0E count=1",
              "check op=03 key=4 asc=44 after=1 count=1"};
  Use({d});
  // A check condition gives target status 2 with sense bytes. Busy gives 8 and a host fault 0 with
  // its own host status, both without sense. byte2=80 sets the whole byte, where key= gives only
  // the sense key.
  struct Case {
    uint8_t haStat, targStat, code, byte2, addLen, asc, ascq;
  } cases[] = {{0, 2, 0x70, 0x02, 10, 0x5F, 0}, {0, 2, 0x70, 0x80, 10, 0, 0}, {0, 2, 0xF0, 0x09, 10, 0x3A, 1},
               {0, 2, 0x70, 0x02, 0, 0x3A, 0},  {0, 8, 0, 0, 0, 0, 0},        {0x0E, 0, 0, 0, 0, 0, 0}};
  for (const auto& c : cases) {
    auto r = Exec(t0, {0, 0, 0, 0, 0, 0});
    SCOPED_TRACE(int(c.asc));
    EXPECT_EQ(r.status, vrlb::SS_ERR);
    EXPECT_EQ(r.haStat, c.haStat);
    EXPECT_EQ(r.targStat, c.targStat);
    EXPECT_EQ(r.sense[0], c.code);
    EXPECT_EQ(r.sense[2], c.byte2);
    EXPECT_EQ(r.sense[7], c.addLen);
    EXPECT_EQ(r.Asc(), c.asc);
    EXPECT_EQ(r.Ascq(), c.ascq);
  }
  EXPECT_TRUE(Exec(t0, {0, 0, 0, 0, 0, 0}).Ok());                // every fault used up
  EXPECT_TRUE(Exec(t0, {0x03, 0, 0, 0, 18, 0}, 0x48, 18).Ok());  // after=1: the first passes
  // The second REQUEST SENSE meets the fault, and count=1 then uses it up, so the third passes
  // again.
  EXPECT_EQ(Exec(t0, {0x03, 0, 0, 0, 18, 0}, 0x48, 18).Key(), kHardwareError);
  EXPECT_TRUE(Exec(t0, {0x03, 0, 0, 0, 18, 0}, 0x48, 18).Ok());
}

TEST_F(VdriveAspi, ResetRaisesUnitAttentionOnceAndDiskInfoGivesTheLetter) {
  auto d = Drive(1, 0, 0, "LETTER");
  d.letter = 'E';
  Use({d, Drive(1, 1, 0, "NOLETTER")});
  vrlb::SRB_GetDiskInfo gi{};
  gi.SRB_Cmd = vrlb::SC_GET_DISK_INFO;
  gi.SRB_HaId = 1;
  SendASPI32Command(&gi);
  EXPECT_EQ(gi.SRB_Status, vrlb::SS_COMP);
  // Drive letters count from A = 0, so E is 4; a drive without a letter reports 0xFF.
  EXPECT_EQ(gi.SRB_Int13HDriveInfo, 4);
  gi.SRB_Target = 1;
  SendASPI32Command(&gi);
  EXPECT_EQ(gi.SRB_Int13HDriveInfo, 0xFF);

  // The target and LUN stay zero, so the reset reaches the drive at 1:0:0.
  vrlb::SRB_BusDeviceReset rst{};
  rst.SRB_Cmd = vrlb::SC_RESET_DEV;
  rst.SRB_HaId = 1;
  EXPECT_EQ(SendASPI32Command(&rst), vrlb::SS_COMP);
  EXPECT_TRUE(Exec(t0, {0x12, 0, 0, 0, 36, 0}, 0x48, 36).Ok());  // INQUIRY does not report it
  // The INQUIRY before left the unit attention pending. This command fails with it and thereby
  // clears it, so the next one succeeds.
  auto r = Exec(t0, {0, 0, 0, 0, 0, 0});
  EXPECT_EQ(r.Key(), kUnitAttention);
  EXPECT_EQ(r.Asc(), 0x29);
  EXPECT_TRUE(Exec(t0, {0, 0, 0, 0, 0, 0}).Ok());

  // The same condition can be pending from the start. REQUEST SENSE hands it over as data, so no
  // command has to fail before it is cleared.
  d.powerOnAttention = true;
  Use({d});
  EXPECT_TRUE(Exec(t0, {0x12, 0, 0, 0, 36, 0}, 0x48, 36).Ok());
  auto rs = Exec(t0, {0x03, 0, 0, 0, 18, 0}, 0x48, 18);  // REQUEST SENSE reports and clears it
  EXPECT_EQ(rs.data[2], kUnitAttention);
  EXPECT_EQ(rs.data[12], 0x29);
  EXPECT_TRUE(Exec(t0, {0, 0, 0, 0, 0, 0}).Ok());
}

// A child process that loads the drive takes the time scale of the configuration.
TEST_F(VdriveAspi, ConfigurationSetsTheTimeScale) {
  // The time scale is shared by the whole process, and the test program sets it to 0.001 for its
  // tests. The current value goes to the guard before the configuration below changes it.
  vrlb::TTimeScaleGuard keep(vrlb::TimeScale());
  Config c;
  c.scale = 0.25;
  c.drives = {Drive(1, 0, 0, "SCALED")};
  scratch.Use(c);
  // The configured scale takes effect when the drive handles a command, so this must come before
  // the check.
  EXPECT_TRUE(Exec(t0, {0, 0, 0, 0, 0, 0}).Ok());
  EXPECT_DOUBLE_EQ(vrlb::TimeScale(), 0.25);
}

// A request that completes from another thread: pending, then final, then the event.
TEST_F(VdriveAspi, AsynchronousCompletionSignalsTheEvent) {
  auto d = Drive(1, 0, 0, "ASYNC");
  d.faults = {"async op=12 delay=2000"};
  Use({d});
  vrlb::TEvent ev;
  // The block, its buffer and the event are used from another thread until the request completes,
  // so they must outlive the wait below.
  uint8_t buf[36]{};
  vrlb::TSRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = vrlb::SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = 1;
  srb.SRB_Flags = 0x48;
  srb.SRB_BufLen = sizeof buf;
  srb.SRB_BufPointer = buf;
  srb.SRB_SenseLen = 32;
  srb.SRB_CDBLen = 6;
  // With the event flag set in SRB_Flags, this field carries an event handle, not a callback.
  srb.SRB_PostProc = vrlb::event::ToHandle(ev.Handle());
  uint8_t cdb[] = {0x12, 0, 0, 0, 36, 0};
  std::memcpy(srb.CDBByte, cdb, 6);
  EXPECT_EQ(SendASPI32Command(&srb), vrlb::SS_PENDING);
  // The status and the buffer are read only after the event, since until then the drive may still
  // be writing them.
  ASSERT_EQ(ev.WaitFor(10000000), vrlb::event::TWaitResult::wrSignaled);
  EXPECT_EQ(LoadStatus(srb), vrlb::SS_COMP);
  EXPECT_EQ(buf[0], 0x05);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf) + 16, 5), "ASYNC");
}

// A request that never completes stays pending; after the abort the drive never
// writes to the block, even once later requests have completed.
TEST_F(VdriveAspi, AbortedRequestsAreNeverTouched) {
  auto d = Drive(1, 0, 0, "HANG");
  // The delays are ordered on purpose: REQUEST SENSE takes three times as long as the INQUIRY.
  // When it completes, the aborted INQUIRY would have finished too, and any late write to its
  // block would show.
  d.faults = {"hang op=00 count=1", "async op=12 count=1 delay=100000", "async op=03 delay=300000"};
  Use({d});
  auto submit = [](vrlb::TSRB_ExecSCSICmd& srb, std::vector<uint8_t> cdb, uint8_t* buf, uint32_t len, int fd) {
    srb = {};
    srb.SRB_Cmd = vrlb::SC_EXEC_SCSI_CMD;
    srb.SRB_HaId = 1;
    // A request without data sets only the event flag, 0x40; one with data adds the data-in bit.
    srb.SRB_Flags = uint8_t(len ? 0x48 : 0x40);
    srb.SRB_BufLen = len;
    srb.SRB_BufPointer = buf;
    srb.SRB_SenseLen = 32;
    srb.SRB_CDBLen = 6;
    srb.SRB_PostProc = vrlb::event::ToHandle(fd);
    std::memcpy(srb.CDBByte, cdb.data(), 6);
    return SendASPI32Command(&srb);
  };
  // Returns the status of the abort request itself. The aborted block is passed only as an
  // address, and that address is how the drive finds the request.
  auto abort = [](void* srb) {
    vrlb::SRB_Abort a{};
    a.SRB_Cmd = vrlb::SC_ABORT_SRB;
    a.SRB_HaId = 1;
    a.SRB_ToAbort = srb;
    SendASPI32Command(&a);
    return a.SRB_Status;
  };
  vrlb::TEvent evHang, evInq, evSense;
  vrlb::TSRB_ExecSCSICmd hang, inq, sense;
  uint8_t inqBuf[36]{}, senseBuf[18]{};
  EXPECT_EQ(submit(hang, {0, 0, 0, 0, 0, 0}, nullptr, 0, evHang.Handle()), vrlb::SS_PENDING);
  EXPECT_EQ(submit(inq, {0x12, 0, 0, 0, 36, 0}, inqBuf, 36, evInq.Handle()), vrlb::SS_PENDING);
  // The caller closes its event before aborting, as ExecScsiCommand does.
  EXPECT_EQ(abort(&hang), vrlb::SS_COMP);
  EXPECT_EQ(abort(&inq), vrlb::SS_COMP);
  EXPECT_EQ(abort(&inq), vrlb::SS_ABORT_FAIL);  // already gone
  EXPECT_EQ(submit(sense, {0x03, 0, 0, 0, 18, 0}, senseBuf, 18, evSense.Handle()), vrlb::SS_PENDING);
  ASSERT_EQ(evSense.WaitFor(10000000), vrlb::event::TWaitResult::wrSignaled);
  EXPECT_EQ(LoadStatus(sense), vrlb::SS_COMP);
  // Even the abort leaves the old block alone: its status still reads pending, as it did after
  // submission. A caller must therefore not wait for it to change.
  EXPECT_EQ(LoadStatus(hang), vrlb::SS_PENDING);
  EXPECT_EQ(LoadStatus(inq), vrlb::SS_PENDING);
  // A completed INQUIRY would have put the device type 0x05 here.
  EXPECT_EQ(inqBuf[0], 0);
  EXPECT_FALSE(evHang.IsSet());
  EXPECT_FALSE(evInq.IsSet());
}

// The drive loaded as an ASPI driver library sees the same configuration and state.
TEST_F(VdriveAspi, LoadableLibraryServesTheSameDrive) {
  Use({Drive(1, 0, 0, "SHARED")});
  // The calls below go through pointers looked up in the loaded library, not through the functions
  // of the same names linked into the test.
  void* h = ::dlopen(VDRIVE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(h, nullptr) << ::dlerror();
  auto send = reinterpret_cast<uint32_t (*)(void*)>(::dlsym(h, "SendASPI32Command"));
  auto info = reinterpret_cast<uint32_t (*)()>(::dlsym(h, "GetASPI32SupportInfo"));
  ASSERT_TRUE(send && info);
  EXPECT_EQ(info(), 0x0102u);
  // Eject through the library, then the in-process drive finds the tray open.
  vrlb::TSRB_ExecSCSICmd srb{};
  srb.SRB_Cmd = vrlb::SC_EXEC_SCSI_CMD;
  srb.SRB_HaId = 1;
  srb.SRB_CDBLen = 6;
  // START STOP UNIT with the load/eject bit (0x02) set and the start bit clear opens the tray.
  uint8_t eject[] = {0x1B, 0, 0, 0, 0x02, 0};
  std::memcpy(srb.CDBByte, eject, 6);
  EXPECT_EQ(send(&srb), vrlb::SS_COMP);
  // Qualifier 02 means an open tray, where a closed empty one would give 01. The eject done
  // through the library has thus reached the drive linked into the test.
  EXPECT_EQ(Exec(t0, {0, 0, 0, 0, 0, 0}).Ascq(), 0x02);
  ::dlclose(h);
}
