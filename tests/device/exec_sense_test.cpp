// Status and sense decoding, the failure line and the command-name table:
// everything a failed command turns into text, checked without a drive.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "device/sense_data.h"
#include "catalogue/zrConst.h"
#include "device/zrDrvLib.h"
#include "transport/fake_sg.h"

namespace vrlb {
namespace {

// One failed command as the adapter reports it: three status bytes, then five bytes of
// fixed-format sense data, and the text and busy flag expected from them.
struct SenseCase {
  const char* what;
  uint8_t status, hastat, targstat;
  uint8_t code, flagsKey, addLen, asc, ascq;
  const char* text;
  bool busy;
};

// Puts the sense values where the fixed format has them: response code in byte 0, flags and key in
// byte 2, additional length in byte 7, and the code pair in bytes 12 and 13. Everything else stays
// zero.
TSRB_ExecSCSICmd Block(const SenseCase& c) {
  TSRB_ExecSCSICmd b{};
  b.SRB_Status = c.status;
  b.SRB_HaStat = c.hastat;
  b.SRB_TargStat = c.targstat;
  b.SenseArea[0] = c.code;
  b.SenseArea[2] = c.flagsKey;
  b.SenseArea[7] = c.addLen;
  b.SenseArea[12] = c.asc;
  b.SenseArea[13] = c.ascq;
  return b;
}

TEST(DecodeSense, TurnsStatusAndSenseIntoOneLine) {
  // The text in parentheses comes from the code pair and appears only if the additional length
  // says the pair is present: with length 0, "END OF MEDIA" stands alone. A pair without a table
  // entry is printed in decimal, so 0x5F,0x00 becomes (95,0). An adapter error replaces the sense
  // key's text but keeps the part in parentheses. A check condition with no sense data at all
  // gives an empty text.
  const SenseCase cases[] = {
      {"tray closed", 4, 0, 2, 0x70, 0x02, 0x0A, 0x3A, 0x01, "NOT READY (MEDIUM NOT PRESENT - TRAY CLOSED)", false},
      {"tray open", 4, 0, 2, 0x70, 0x02, 0x0A, 0x3A, 0x02, "NOT READY (MEDIUM NOT PRESENT - TRAY OPEN)", false},
      {"pair without entry", 4, 0, 2, 0x70, 0x02, 0x0A, 0x5F, 0x00, "NOT READY (95,0)", false},
      {"filemark", 4, 0, 2, 0x70, 0x80, 0x0A, 0, 0, "FILEMARK (NO ADDITIONAL SENSE INFORMATION)", false},
      {"end of medium", 4, 0, 2, 0x71, 0x40, 0x00, 0, 0, "END OF MEDIA", false},
      {"no sense key", 4, 0, 2, 0xF0, 0x00, 0x00, 0, 0, "NO ADDITIONAL SENSE INFORMATION", false},
      {"vendor specific key", 4, 0, 2, 0x70, 0x09, 0x0A, 0x24, 0x00, "CHECK CONDITION (INVALID FIELD IN CDB)", false},
      {"invalid field", 4, 0, 2, 0x70, 0x05, 0x0A, 0x24, 0x00, "ILLEGAL REQUEST (INVALID FIELD IN CDB)", false},
      {"no sense data", 4, 0, 2, 0x00, 0x00, 0x00, 0, 0, "", false},
      {"odd response code", 4, 0, 2, 0x7F, 0x05, 0x0A, 0x24, 0x00, "UNKNOWN (INVALID FIELD IN CDB)", false},
      {"target busy", 4, 0, 8, 0, 0, 0, 0, 0, "TARGET BUSY", true},
      {"reservation conflict", 4, 0, 0x18, 0, 0, 0, 0, 0, "TARGET RESERVATION CONFLICT", false},
      {"timeout", 4, 9, 0, 0, 0, 0, 0, 0, "COMMAND TIMEOUT", false},
      {"adapter text keeps sense", 4, 0x11, 0, 0x70, 0x02, 0x0A, 0x04, 0x01,
       "SELECTION TIMEOUT (LOGICAL UNIT IS IN PROCESS OF BECOMING READY)", false},
      {"aborted", 2, 0, 0, 0, 0, 0, 0, 0, "OPERATION ABORTED BY USER", false},
      {"no device", 0x82, 0, 0, 0, 0, 0, 0, 0, "NO DEVICE", false},
      {"unknown status", 0x42, 0, 0, 0, 0, 0, 0, 0, "UNKNOWN", false},
  };
  TSCSIDevice dev;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TSRB_ExecSCSICmd b = Block(c);
    std::string text;
    dev.DecodeSense(b, text);
    EXPECT_EQ(dev.LastError(), c.text);
    EXPECT_EQ(dev.TargetBusy(), c.busy);
    // The raw sense bytes are kept unchanged next to the text, so callers can test codes without
    // parsing it.
    EXPECT_EQ(0, std::memcmp(dev.LastSense(), b.SenseArea, SENSE_LEN));
  }
}

TEST(SenseView, FixedAndDescriptorFormats) {
  // KeyByte has the layout of fixed-format byte 2 for both formats: key in the low four bits,
  // filemark 0x80, end of medium 0x40, incorrect length 0x20. In descriptor format the flags come
  // from the stream commands descriptor, type 4. The one that follows a 12-byte descriptor carries
  // 0x80, which with key 3 gives 0x83. A descriptor that runs past the data is ignored, so its
  // 0x40 does not count. A code missing from cut-off data reads as 0.
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    bool fixed, descriptor, valid;
    uint8_t keyByte, asc, ascq;
    bool additional;
  } cases[] = {
      {"fixed", {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x3A, 0x01}, true, false, false, 0x02, 0x3A, 0x01, true},
      {"fixed, valid, deferred, filemark, nothing after byte 7",
       {0xF1, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x3A, 0x01},
       true,
       false,
       true,
       0x80,
       0x3A,
       0x01,
       false},
      {"fixed, cut short",
       {0x70, 0, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24},
       true,
       false,
       false,
       0x05,
       0x24,
       0,
       true},
      {"descriptor", {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, false, true, false, 0x05, 0x24, 0x00, true},
      {"descriptor with incorrect length in a stream commands descriptor",
       {0x73, 0x00, 0x00, 0x00, 0, 0, 0, 0x04, 0x04, 0x02, 0x00, 0x20},
       false,
       true,
       false,
       0x20,
       0,
       0,
       true},
      {"stream commands descriptor after another one",
       {0x72, 0x03, 0x11, 0x00, 0, 0, 0, 0x10, 0x00, 0x0A, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x04, 0x02, 0, 0x80},
       false,
       true,
       false,
       0x83,
       0x11,
       0x00,
       true},
      {"descriptor whose descriptors overrun the data",
       {0x72, 0x02, 0x04, 0x01, 0, 0, 0, 0x20, 0x04, 0x40},
       false,
       true,
       false,
       0x02,
       0x04,
       0x01,
       true},
      {"no sense data", std::vector<uint8_t>(18, 0), false, false, false, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The actual length is passed in, which lets the view stop at the end of short data instead of
    // trusting the length byte inside it.
    const TSenseView v = TSenseView::Of(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(v.Fixed(), c.fixed);
    EXPECT_EQ(v.Descriptor(), c.descriptor);
    EXPECT_EQ(v.Valid, c.valid);
    EXPECT_EQ(v.KeyByte, c.keyByte);
    EXPECT_EQ(v.Key(), c.keyByte & 0x0F);
    EXPECT_EQ(v.Asc, c.asc);
    EXPECT_EQ(v.Ascq, c.ascq);
    EXPECT_EQ(v.HasAdditionalSense(), c.additional);
  }
}

// Descriptor-format sense (what SG_IO passes on from a unit that uses it)
// is decoded like fixed format, in the text and in the failure line.
TEST(DecodeSense, DescriptorFormatLikeFixed) {
  const struct {
    std::vector<uint8_t> sense;
    const char* text;
  } cases[] = {
      {{0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, "ILLEGAL REQUEST (INVALID FIELD IN CDB)"},
      {{0x72, 0x02, 0x3A, 0x02, 0, 0, 0, 0}, "NOT READY (MEDIUM NOT PRESENT - TRAY OPEN)"},
      {{0x72, 0x00, 0x00, 0x00, 0, 0, 0, 0x04, 0x04, 0x02, 0x00, 0x80}, "FILEMARK (NO ADDITIONAL SENSE INFORMATION)"},
  };
  TSCSIDevice dev;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TSRB_ExecSCSICmd b{};
    b.SRB_Status = SS_ERR;
    b.SRB_TargStat = STATUS_CHKCOND;
    b.CDBByte[0] = 0x2A;
    std::memcpy(b.SenseArea, c.sense.data(), c.sense.size());
    std::string text;
    dev.DecodeSense(b, text);
    EXPECT_EQ(dev.LastError(), c.text);
    const TSenseView v = TSenseView::Of(b.SenseArea, sizeof b.SenseArea);
    char tail[64];
    // The line shows the combined key byte and the code pair, not raw bytes 2, 12 and 13, which
    // mean something else in descriptor format. The filemark case prints "72 80 ASC:00,ASQ:00".
    std::snprintf(tail, sizeof tail, "= 00 02 72 %02X ASC:%02X,ASQ:%02X ", v.KeyByte, v.Asc, v.Ascq);
    EXPECT_NE(FormatFailureLine(b, text).find(std::string(tail) + text), std::string::npos);
  }
}

// Every host and driver status the kernel can give a command reaches the
// user as a text of its own kind, never as an empty one.
TEST(DecodeSense, EveryKernelAdapterFailureHasAText) {
  // Host status, driver status and the text expected for them. If both are set the host status
  // decides: driver status 0x06 alone is a time-out, but together with host status 0xFF it reads
  // as an adapter error.
  const struct {
    uint16_t host, driver;
    TResString text;
  } cases[] = {
      {0x01, 0, ERR_SELECTIONTIMEOUT}, {0x02, 0, ERR_ADAPTERBUSY},       {0x03, 0, ERR_SRBTIMEOUT},
      {0x04, 0, ERR_SELECTIONTIMEOUT}, {0x05, 0, ERR_ABORTEDCOMMAND},    {0x06, 0, ERR_PARITYERR},
      {0x07, 0, ERR_ADAPTERERROR},     {0x08, 0, ERR_BUSRESET},          {0x09, 0, ERR_ADAPTERERROR},
      {0x0A, 0, ERR_ADAPTERERROR},     {0x0B, 0, ERR_ADAPTERERROR},      {0x0C, 0, ERR_ADAPTERBUSY},
      {0x0D, 0, ERR_ADAPTERBUSY},      {0x0E, 0, ERR_UNEXPECTEDBUSFREE}, {0x0F, 0, ERR_UNEXPECTEDBUSFREE},
      {0x10, 0, ERR_HARDWAREERROR},    {0x11, 0, ERR_TARGETCONFLICT},    {0x12, 0, ERR_HARDWAREERROR},
      {0x13, 0, ERR_MEDIUMERROR},      {0x14, 0, ERR_UNEXPECTEDBUSFREE}, {0x15, 0, ERR_ADAPTERERROR},
      {0xFF, 0x06, ERR_ADAPTERERROR},  {0, 0x01, ERR_ADAPTERBUSY},       {0, 0x02, ERR_ADAPTERERROR},
      {0, 0x03, ERR_MEDIUMERROR},      {0, 0x04, ERR_ADAPTERERROR},      {0, 0x05, ERR_ADAPTERERROR},
      {0, 0x06, ERR_SRBTIMEOUT},       {0, 0x07, ERR_ADAPTERERROR},      {0, 0x2F, ERR_ADAPTERERROR},
  };
  test::ResetTransport();
  {
    test::FakeKernel kernel;
    kernel.drives = {{0, test::FakeDrive{}}};
    TSCSIDevice dev;
    ASSERT_TRUE(dev.InitializeASPI(true));
    dev.SelectDevice("0:0:0");
    ASSERT_EQ(dev.HaId(), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << "host " << c.host << " driver " << c.driver);
      // Starts from an empty answer each time, so that no status of the previous row is carried
      // over.
      kernel.answer = {};
      kernel.answer.hostStatus = c.host;
      kernel.answer.driverStatus = c.driver;
      EXPECT_FALSE(dev.TestUnitReady(5000));
      EXPECT_NE(dev.LastError(), "");
      EXPECT_EQ(dev.LastError(), LoadResString(c.text));
    }
    // A request the kernel refuses outright is no success either.
    kernel.answer = {};
    // Here the ioctl call itself fails, so there is no status to translate, and the general
    // adapter error is used.
    kernel.answer.ioctlFails = true;
    EXPECT_FALSE(dev.TestUnitReady(5000));
    EXPECT_EQ(dev.LastError(), LoadResString(ERR_ADAPTERERROR));
  }
  test::ResetTransport();
}

// Pins down the exact layout of the line. The opcode appears after the name, and the remaining 15
// bytes of the command field follow the buffer length, including unused zeros beyond the ten of
// this command.
TEST(FailureLine, WriteTenExampleByteForByte) {
  TSRB_ExecSCSICmd b{};
  std::vector<uint8_t> data(65536);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  b.SRB_Status = SS_ERR;
  b.SRB_HaId = 1;
  b.SRB_Target = 0;
  b.SRB_Lun = 0;
  b.SRB_Flags = 0x50;
  b.SRB_CDBLen = 10;
  b.SRB_BufLen = 65536;
  b.SRB_BufPointer = data.data();
  b.SRB_TargStat = 2;
  const uint8_t cdb[10] = {0x2A, 0x00, 0x00, 0x00, 0x12, 0x34, 0x00, 0x00, 0x20, 0x00};
  std::memcpy(b.CDBByte, cdb, sizeof cdb);
  b.SenseArea[0] = 0x70;
  b.SenseArea[2] = 0x03;
  b.SenseArea[7] = 0x0A;
  b.SenseArea[12] = 0x0C;
  b.SenseArea[13] = 0x00;

  std::string expected =
      "<<< WRITE (10)             (2A) {50|0A} - 1:0:0 <04> [10000] "
      "00 00 00 12 34 00 00 20 00 00 00 00 00 00 00  | ";
  // The dump stops after 257 of the 65536 bytes. The buffer repeats every 256 bytes, so the last
  // one shown is 00 again.
  for (int i = 0; i <= 256; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X ", i & 0xFF);
    expected += hex;
  }
  expected += "= 00 02 70 03 ASC:0C,ASQ:00 MEDIUM ERROR (WRITE ERROR)";
  EXPECT_EQ(FormatFailureLine(b, "MEDIUM ERROR (WRITE ERROR)"), expected);

  // No data bytes without a transfer; the target goes out in hex.
  b.SRB_BufLen = 0;
  b.SRB_Target = 11;
  const std::string line = FormatFailureLine(b, "X");
  EXPECT_NE(line.find("- 1:B:0 <04> [0000] "), std::string::npos) << line;
  EXPECT_NE(line.find("00  | = 00 02 70 03 ASC:0C,ASQ:00 X"), std::string::npos) << line;
}

// Names are brought to exactly 22 characters so that the columns of failure lines align, which is
// also why one ends in "NOTIF". An opcode without a name is shown as two hex digits, and the
// length alone tells the two kinds apart.
TEST(CommandName, NamesArePaddedAndUnnamedCodesAreHex) {
  EXPECT_EQ(CommandName[0x12], "INQUIRY               ");
  EXPECT_EQ(CommandName[0x23], "READ FORMAT CAPACITIES");
  EXPECT_EQ(CommandName[0x4A], "GET EVENT/STATUS NOTIF");
  EXPECT_EQ(CommandName[0x99], "99");
  EXPECT_EQ(CommandName[0x0A], "0A");
  int named = 0;
  for (const auto& n : CommandName) {
    if (n.size() == 22) ++named;
    else EXPECT_EQ(n.size(), 2u);
  }
  // Adding or removing a command name means changing this number too.
  EXPECT_EQ(named, 51);
}

TEST(ExecScsiCommand, WithoutSelectedDeviceSendsNothingAndLogsNothing) {
  TSCSIDevice dev;
  TStringsDebugWindow log;
  dev.SetDebugWindow(&log);
  int events = 0;
  dev.OnDebugMessage = [&](TObject*, const std::string&, uint8_t) { ++events; };
  TSRB_ExecSCSICmd b{};
  // The notification bit is set on purpose: even so, no event may be created for a command that is
  // not sent.
  b.SRB_Flags = SRB_EVENT_NOTIFY;
  b.SRB_CDBLen = 6;
  // The block stays pending and no text is logged, so only this return value tells the caller that
  // nothing went out.
  EXPECT_EQ(dev.ExecScsiCommand(b, 5000), kNotSent);
  EXPECT_EQ(b.SRB_Status, SS_PENDING);
  EXPECT_TRUE(HANDLE{b.SRB_PostProc} == nullptr);  // copied: the packed field is misaligned
  EXPECT_FALSE(dev.TestUnitReady(5000));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(events, 0);
  // The window was declared after the device and is destroyed before it, so it has to be detached
  // first.
  dev.SetDebugWindow(nullptr);
}

}  // namespace
}  // namespace vrlb
