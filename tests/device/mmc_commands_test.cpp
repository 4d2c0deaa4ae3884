// Every MMC command method: its CDB bytes, data direction and length, and
// what it copies back, checked on the scripted transport.
#include <gtest/gtest.h>

#include <cstring>

#include "device/zrDrvLib.h"
#include "scripted_drive.h"

namespace vrlb {
namespace {

using test::Fail;
using test::Ok;
using test::ScriptedDrive;

using MmcCommands = test::OnScript;

// One row of the command table. The run callback makes a single device call, and the other fields
// hold what the scripted transport must have recorded for it. In flags, the 08h bit marks data
// coming in from the drive and the 10h bit data going out, while 40h is set in both cases and also
// when nothing is transferred.
struct CommandCase {
  const char* what;
  // Gets the fixture's device and a 65536-byte scratch buffer. It must send exactly one command,
  // because the loop below rejects a case that leaves no call or several.
  std::function<void(TSCSIDevice&, uint8_t*)> run;
  // Compared as a whole vector, so the block's size and its trailing zero bytes count as much as
  // the opcode.
  std::vector<uint8_t> cdb;  // full CDB, CDBLen bytes
  uint8_t flags;
  uint32_t length;
};

TEST_F(MmcCommands, BuildTheirBlocksByteForByte) {
  // Some expected bytes are computed by the method, not passed through. SetCDSpeed multiplies each
  // speed by 177 kB/s: 4 gives 708 = 02C4h and 16 gives 2832 = 0B10h, while speed 0 becomes FFFFh.
  // FormatUnit is given 12 bytes but transfers 16, and ModeSense10 turns page 2Ah into AAh when
  // default values are asked for.
  const CommandCase cases[] = {
      {"TEST UNIT READY", [](auto& d, auto*) { d.TestUnitReady(5000); }, {0x00, 0, 0, 0, 0, 0}, 0x40, 0},
      {"REQUEST SENSE", [](auto& d, auto* b) { d.RequestSense(b, 40); }, {0x03, 0, 0, 0, 40, 0}, 0x48, 40},
      {"INQUIRY", [](auto& d, auto*) { d.Inquiry(); }, {0x12, 0, 0, 0, 0x80, 0}, 0x48, 128},
      {"MODE SENSE defaults", [](auto& d, auto* b) { d.ModeSense10(0x2A, b, 255, 128, true); },
       {0x5A, 0, 0xAA, 0, 0, 0, 0, 0x00, 0x80, 0}, 0x48, 128},
      {"MODE SENSE current 512", [](auto& d, auto* b) { d.ModeSense10(0x05, b, 511, 512, false); },
       {0x5A, 0, 0x05, 0, 0, 0, 0, 0x02, 0x00, 0}, 0x48, 512},
      {"MODE SELECT", [](auto& d, auto* b) { d.ModeSelect10(b, 60); },
       {0x55, 0x10, 0, 0, 0, 0, 0, 0, 0x3C, 0}, 0x50, 60},
      {"GET CONFIGURATION 300", [](auto& d, auto* b) { d.GetConfiguration(2, 0x0123, b, 300); },
       {0x46, 0x02, 0, 0x23, 0, 0, 0, 0, 0x2C, 0}, 0x48, 300},
      {"SET STREAMING", [](auto& d, auto* b) { d.SetStreaming(b, 28); },
       {0xB6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0}, 0x50, 28},
      {"SEND DVD STRUCTURE", [](auto& d, auto* b) { d.SendDVDStructure(0x0F, b, 0x0116); },
       {0xBF, 0, 0, 0, 0, 0, 0, 0x0F, 0x01, 0x16, 0, 0}, 0x50, 0x116},
      {"READ DVD STRUCTURE", [](auto& d, auto* b) { d.ReadDVDStructure(b, 2052); },
       {0xAD, 0, 0, 0, 0, 0, 0, 0, 0x08, 0x04, 0, 0}, 0x48, 2052},
      {"FORMAT UNIT", [](auto& d, auto* b) { d.FormatUnit(0x11, b, 12); }, {0x04, 0x11, 0, 0, 0, 0}, 0x50, 16},
      {"REWIND", [](auto& d, auto*) { d.Rewind(); }, {0x01, 0, 0, 0, 0, 0}, 0x40, 0},
      {"prevent removal", [](auto& d, auto*) { d.LockMedium(false); }, {0x1E, 0, 0, 0, 1, 0}, 0x40, 0},
      {"allow removal", [](auto& d, auto*) { d.LockMedium(true); }, {0x1E, 0, 0, 0, 0, 0}, 0x40, 0},
      {"eject", [](auto& d, auto*) { d.LoadMedium(true); }, {0x1B, 0, 0, 0, 2, 0}, 0x40, 0},
      {"load", [](auto& d, auto*) { d.LoadMedium(false); }, {0x1B, 0, 0, 0, 3, 0}, 0x40, 0},
      {"READ (10)", [](auto& d, auto* b) { d.Read10(0x12345678, 0x0102, b, 4096); },
       {0x28, 0, 0x12, 0x34, 0x56, 0x78, 0, 0x01, 0x02, 0}, 0x48, 4096},
      {"READ CD", [](auto& d, auto* b) { d.ReadCD(0x00010203, 5, b, 2352, 0x04, 0x10, 0x02); },
       {0xBE, 0x04, 0x00, 0x01, 0x02, 0x03, 0, 0x00, 0x05, 0x10, 0x02, 0}, 0x48, 2352},
      {"WRITE (10)", [](auto& d, auto* b) { d.Write10(0xF1020304, 16, b, 32768, 0x50); },
       {0x2A, 0, 0xF1, 0x02, 0x03, 0x04, 0, 0x00, 0x10, 0}, 0x50, 32768},
      {"RESERVE TRACK", [](auto& d, auto*) { d.ReserveTrack(0x00112233); },
       {0x53, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0}, 0x48, 8},
      {"close track immediate", [](auto& d, auto*) { d.CloseTrack(true, true); },
       {0x5B, 0x01, 0x01, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"close session", [](auto& d, auto*) { d.CloseTrack(false, false); },
       {0x5B, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"SYNCHRONIZE CACHE immediate", [](auto& d, auto*) { d.FlushCache(60000, true); },
       {0x35, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"SEND OPC", [](auto& d, auto*) { d.SendOPC(); }, {0x54, 0x01, 0, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"SET CD SPEED 4/16", [](auto& d, auto*) { d.SetCDSpeed(4, 16); },
       {0xBB, 0, 0x02, 0xC4, 0x0B, 0x10, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"SET CD SPEED maximum", [](auto& d, auto*) { d.SetCDSpeed(0, 0); },
       {0xBB, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"SET CD SPEED low 16 bits", [](auto& d, auto*) { d.SetCDSpeed(400, 1); },
       {0xBB, 0, 0x14, 0x90, 0x00, 0xB1, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"READ CAPACITY", [](auto& d, auto*) {
         // The method returns its results through references, so it needs variables to write to.
         // Their values are not checked here; the tests on answers further down do that.
         uint32_t a = 0, b = 0;
         d.ReadCapacity(a, b);
       },
       {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x48, 8},
      {"READ BUFFER CAPACITY", [](auto& d, auto*) {
         uint32_t a = 0, b = 0;
         d.ReadBufferCapacity(a, b);
       },
       {0x5C, 0, 0, 0, 0, 0, 0, 0, 0x20, 0}, 0x48, 32},
      {"READ FORMAT CAPACITIES", [](auto& d, auto*) {
         uint32_t a = 0, b = 0;
         d.GetFormatCapacity(a, b);
       },
       {0x23, 0, 0, 0, 0, 0, 0, 0, 0x1C, 0}, 0x48, 28},
      {"incomplete track", [](auto& d, auto*) { d.ReadTrackInformation(255); },
       {0x52, 0x01, 0, 0, 0, 0xFF, 0, 0, 0x26, 0}, 0x48, 38},
      {"track 1", [](auto& d, auto*) { d.ReadTrackInformation(1); },
       {0x52, 0x01, 0, 0, 0, 0x01, 0, 0, 0x26, 0}, 0x48, 38},
      {"READ DISC INFORMATION", [](auto& d, auto* b) { d.ReadDiscInformationRaw(b, 300); },
       {0x51, 0, 0, 0, 0, 0, 0, 0, 0x2C, 0}, 0x48, 300},
      {"BLANK minimal, in the background", [](auto& d, auto*) { d.Blank(1, true); },
       {0xA1, 0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"BLANK whole disc", [](auto& d, auto*) { d.Blank(0, false); },
       {0xA1, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x40, 0},
      {"ATIP in MSF", [](auto& d, auto* b) { d.ReadTOC(4, b, 26, 0, true, 0); },
       {0x43, 0x02, 0x04, 0, 0, 0, 0, 0, 0x1A, 0}, 0x48, 26},
      {"TOC from track 3", [](auto& d, auto* b) { d.ReadTOC(0, b, 114, 3, false, 0x40); },
       {0x43, 0x00, 0x00, 0, 0, 0, 0x03, 0, 0x72, 0x40}, 0x48, 114},
  };
  // Larger than the biggest transfer in the table, the 32768 bytes of WRITE (10). The cases share
  // it without a refill, which is harmless because only the block, flags and length are compared.
  std::vector<uint8_t> buffer(65536, 0x5A);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the record would still hold the previous case's command, and the count and the
    // index 0 below would refer to the wrong call.
    drive.calls.clear();
    c.run(dev, buffer.data());
    // Must be an ASSERT: with an empty record, the reference to element 0 on the next line would
    // be undefined behaviour. It also catches a method that sends an extra command.
    ASSERT_EQ(drive.calls.size(), 1u);
    const auto& call = drive.calls[0];
    EXPECT_EQ(call.cdb, c.cdb);
    EXPECT_EQ(call.flags, c.flags);
    EXPECT_EQ(call.length, c.length);
    EXPECT_EQ(call.ha, 1);
  }
}

TEST_F(MmcCommands, ModeSenseClearsBeforeAndCopiesOnlyOnSuccess) {
  uint8_t buf[300];

  // Refused: the caller's first clear length + 1 bytes are zero, nothing else changes.
  drive.Answer(0x5A, Fail(5, 0x24));
  // EEh is neither zero nor one of the page bytes 1 to 128 used below, so cleared, copied and
  // untouched bytes can be told apart.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_FALSE(dev.ModeSense10(0x2A, buf, 255, 128, false));
  for (int i = 0; i < 256; ++i) ASSERT_EQ(buf[i], 0) << i;
  EXPECT_EQ(buf[256], 0xEE);

  std::vector<uint8_t> page(128);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i + 1);
  drive.Answer(0x5A, Ok(page));
  std::memset(buf, 0xEE, sizeof buf);
  // The clear length may be smaller than the transfer. Here 20 clears 21 bytes, yet all 128
  // answered bytes are copied, so a caller's buffer must hold the larger of the clear length + 1
  // and the transfer length.
  EXPECT_TRUE(dev.ModeSense10(0x2A, buf, 20, 128, false));
  EXPECT_EQ(0, std::memcmp(buf, page.data(), 128));
  EXPECT_EQ(buf[128], 0xEE);
}

TEST_F(MmcCommands, SendsTheCallersDataOut) {
  uint8_t page[60];
  for (int i = 0; i < 60; ++i) page[i] = static_cast<uint8_t>(0xA0 + i);
  ASSERT_TRUE(dev.ModeSelect10(page, 60));
  EXPECT_EQ(drive.calls[0].out, std::vector<uint8_t>(page, page + 60));

  drive.calls.clear();
  ASSERT_TRUE(dev.SendDVDStructureTimeStamp(EncodeDateTime(2026, 12, 14, 5, 16, 17)));
  // The structure is 22 bytes long: a length field of 0014h = 20, which leaves out its own two
  // bytes, then six zeros and 14 ASCII digits. The hour 5 has to appear as "05", or every later
  // digit would shift.
  std::vector<uint8_t> stamp = {0x00, 0x14, 0, 0, 0, 0, 0, 0};
  for (char ch : std::string("20261214051617")) stamp.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(drive.calls[0].cdb[7], 0x0F);
  EXPECT_EQ(drive.calls[0].out, stamp);
}

TEST_F(MmcCommands, AnswersAreReadBigEndianAndKeptOnFailure) {
  drive.Answer(0x25, Ok({0x00, 0x05, 0x7E, 0x3F, 0x00, 0x00, 0x08, 0x00}));
  uint32_t last = 1, length = 1;
  ASSERT_TRUE(dev.ReadCapacity(last, length));
  EXPECT_EQ(last, 0x57E3Fu);
  EXPECT_EQ(length, 2048u);

  // Only 12 of the 32 requested bytes are answered. The size comes from bytes 4-7 and the free
  // space from bytes 8-11; the call both returns them and stores them in the device, as the two
  // getters below show.
  drive.Answer(0x5C, Ok({0, 0x1E, 0, 0, 0x00, 0x20, 0x00, 0x00, 0x00, 0x0F, 0x80, 0x00}));
  uint32_t size = 0, free = 0;
  ASSERT_TRUE(dev.ReadBufferCapacity(size, free));
  EXPECT_EQ(size, 0x200000u);
  EXPECT_EQ(free, 0xF8000u);
  EXPECT_EQ(dev.DeviceBufferSize(), 0x200000u);
  EXPECT_EQ(dev.DeviceFreeBufferSize(), 0xF8000u);

  // One descriptor: 2236704 blocks of a 24-bit length 000800h.
  drive.Answer(0x23, Ok({0, 0, 0, 8, 0x00, 0x22, 0x21, 0x20, 0x02, 0x00, 0x08, 0x00}));
  // The descriptor's last four bytes are 02 00 08 00. The leading 02 is not part of the length and
  // must be dropped, otherwise the block length would read 02000800h and not 2048.
  uint32_t blocks = 0, blockLength = 0;
  ASSERT_TRUE(dev.GetFormatCapacity(blocks, blockLength));
  EXPECT_EQ(blocks, 2236704u);
  EXPECT_EQ(blockLength, 2048u);
  // Passing one variable for both results exposes the order of the stores: if the length were
  // written last, this would end as 2048.
  uint32_t both = 0;
  ASSERT_TRUE(dev.GetFormatCapacity(both, both));
  EXPECT_EQ(both, 2236704u) << "the block count is stored last";

  // A scripted answer stays in force until replaced, as the two format capacity calls above rely
  // on, so each opcode needs a failure set here. The value 77 occurs in none of the earlier
  // answers, so any store on failure would show.
  for (uint8_t op : {0x25, 0x5C, 0x23}) drive.Answer(op, Fail(2, 0x3A));
  last = length = size = free = blocks = blockLength = 77;
  EXPECT_FALSE(dev.ReadCapacity(last, length));
  EXPECT_FALSE(dev.ReadBufferCapacity(size, free));
  EXPECT_FALSE(dev.GetFormatCapacity(blocks, blockLength));
  for (uint32_t v : {last, length, size, free, blocks, blockLength}) EXPECT_EQ(v, 77u);
}

TEST_F(MmcCommands, TrackInformationInHostOrder) {
  std::vector<uint8_t> ti(38, 0);
  ti[0] = 0x00, ti[1] = 0x22, ti[2] = 2, ti[3] = 2, ti[5] = 0x04, ti[6] = 0x41, ti[7] = 0x01;
  // These six big-endian words fill bytes 8-31 of the answer. All of them differ, so a field read
  // from the wrong offset or left unswapped fails its check.
  const uint8_t words[] = {0x00, 0x00, 0x2E, 0xE0,   // start 12000
                           0x00, 0x00, 0x2F, 0xE0,   // next writable 12256
                           0x00, 0x04, 0x93, 0xE0,   // free 300000
                           0x00, 0x00, 0x00, 0x10,   // fixed packet 16
                           0x00, 0x04, 0x95, 0x00,   // size 300288
                           0x12, 0x34, 0x56, 0x78};  // last recorded
  std::memcpy(&ti[8], words, sizeof words);
  ti[36] = 0xAB, ti[37] = 0xCD;
  drive.Answer(0x52, Ok(ti));
  ASSERT_TRUE(dev.ReadTrackInformation(255));
  const TTrackInfo& t = dev.TrackInfo();
  EXPECT_EQ(t.DataLength, 0x22);
  EXPECT_EQ(t.TrackNumber, 2);
  EXPECT_EQ(t.DataMode, 0x41);
  EXPECT_EQ(t.TrackStart, 12000u);
  EXPECT_EQ(t.NextWritable, 12256u);
  EXPECT_EQ(t.FreeBlocks, 300000u);
  EXPECT_EQ(t.FixedPacketSize, 16u);
  EXPECT_EQ(t.TrackSize, 300288u);
  EXPECT_EQ(t.LastRecorded, 0x12345678u);
  EXPECT_EQ(t.ReadCompatibility[0], 0xAB);

  // Unlike the capacity calls, which leave the caller's variables alone, a failed read here
  // discards the earlier 300000 free blocks. Zero free blocks therefore does not by itself mean a
  // full track; the return value has to be checked too.
  drive.Answer(0x52, Fail(5, 0x24));
  EXPECT_FALSE(dev.ReadTrackInformation(1));
  EXPECT_EQ(dev.TrackInfo().FreeBlocks, 0u) << "a failed read leaves the buffer zeroed";
}

// Swapping twice restores the value, so the same function converts both to and from the drive's
// byte order.
TEST(ByteOrder, SwapsWordsAndDoubleWords) {
  EXPECT_EQ(L2MW(0x1234), 0x3412);
  EXPECT_EQ(L2MDW(0x12345678u), 0x78563412u);
  EXPECT_EQ(L2MDW(L2MDW(0xCAFEF00Du)), 0xCAFEF00Du);
}

}  // namespace
}  // namespace vrlb
