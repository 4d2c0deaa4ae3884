// Capability set and speeds from page 2Ah, and the write parameters page 05h
// as it goes out, on the scripted transport.
#include <gtest/gtest.h>

#include <cstring>

#include "device/zrDrvLib.h"
#include "scripted_drive.h"

namespace vrlb {
namespace {

using test::Fail;
using test::Ok;
using test::ScriptedDrive;

// MODE SENSE (10) data: 8-byte header, `pad` bytes of block descriptor, then the page.
std::vector<uint8_t> ModeData(std::vector<uint8_t> page, size_t pad) {
  // The header stays all zero, its block descriptor length included. With `pad` 8 the page
  // therefore starts at offset 16 and nothing in the header says so.
  std::vector<uint8_t> d(8 + pad, 0);
  d.insert(d.end(), page.begin(), page.end());
  // Short replies are filled with zeros to 128 bytes, so a caller that asks for a longer transfer
  // than the page still gets defined data.
  d.resize(std::max<size_t>(d.size(), 128), 0);
  return d;
}

// The values of page 2Ah that a test varies, in host byte order. The tests fill it by position
// (`kWriter`, `ram`, `none`), so reordering the fields would silently change what those drives
// report.
struct Caps {
  uint8_t read = 0, write = 0, flags4 = 0;
  uint16_t maxRead = 0, buffer = 0, curRead = 0, maxWrite = 0, curWrite = 0;
};

// Builds the 28-byte page. The length byte is 26 because a mode page does not count its own first
// two bytes.
std::vector<uint8_t> CapsPage(const Caps& c) {
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x2A;
  p[1] = 26;
  p[2] = c.read;
  p[3] = c.write;
  p[4] = c.flags4;
  // Mode page numbers are big-endian: 7060 is 0x1B94 and goes out as 1B 94.
  auto put = [&](size_t off, uint16_t v) {
    p[off] = static_cast<uint8_t>(v >> 8);
    p[off + 1] = static_cast<uint8_t>(v);
  };
  put(8, c.maxRead);
  put(12, c.buffer);
  put(14, c.curRead);
  put(18, c.maxWrite);
  put(20, c.curWrite);
  return p;
}

// Answers page 2Ah with `defaults` or `current` by the page-control bits.
void ServeCaps(ScriptedDrive& drive, const Caps& defaults, const Caps& current, size_t pad = 0) {
  // The handler captures both sets by value, so a test may change or drop its own copies
  // afterwards. To serve other values it has to call ServeCaps again.
  drive.on[0x5A] = [=](const ScriptedDrive::Call& c) {
    // The low six bits of CDB byte 2 are the page code. Any other page, such as the vendor page
    // 30h, is refused as an invalid CDB field, so underrun protection can then come only from page
    // 2Ah or the drive model.
    if ((c.cdb[2] & 0x3F) != 0x2A) return Fail(5, 0x24);
    // Page control 10b asks for default values and sets bit 7; 00b asks for the current ones.
    return Ok(ModeData(CapsPage((c.cdb[2] & 0x80) ? defaults : current), pad));
  };
}

// Reads everything, writes CD-R, CD-RW, DVD-R with test write and underrun protection.
using Capabilities = test::OnScript;
using WriteParams = test::OnScript;

// Write byte 0x17 sets bits 0, 1, 2 and 4; bit 2 is test write. The 0x80 in `flags4` is the
// underrun protection bit, which several tests clear to see where else that capability comes from.
const Caps kWriter{0x3F, 0x17, 0x80, 7060, 2048, 7060, 7060, 706};

TEST(CapabilitiesPage, SameResultWhereverThePageSits) {
  for (size_t pad : {0u, 8u}) {
    SCOPED_TRACE(pad);
    // Drive and device are new on each pass, so the second offset cannot pass on figures left by
    // the first.
    ScriptedDrive drive;
    TSCSIDevice dev;
    test::SelectFirst(dev, drive);
    ServeCaps(drive, kWriter, kWriter, pad);
    ASSERT_TRUE(dev.GetDeviceCapabilities());
    // 0x13FF has eleven bits set, as many as byte 2 (six), byte 3 (four) and the underrun bit have
    // together.
    EXPECT_EQ(dev.Capabilities().Bits, 0x13FFu) << std::hex << dev.Capabilities().Bits;
    EXPECT_TRUE(dev.Capabilities().Contains(dcUnderrunProtection));
    EXPECT_FALSE(dev.Capabilities().Contains(dcWriteISRC));
    EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 40) << "7060 kB/s is 40.009 single speeds";
    EXPECT_EQ(dev.DeviceMaxReadSpeed(), 40);
    EXPECT_EQ(dev.DeviceBufferSize(), 2048u);
    EXPECT_EQ(dev.CurrentWriteSpeed(), 4);
    EXPECT_EQ(dev.MaxReadSpeed(), 40);
  }
}

TEST(SpeedUnits, RoundToNearestSingleSpeed) {
  // 264 and 265 kB/s lie on either side of one and a half single speeds, so the pair tells
  // rounding from truncation. 11080 kB/s is about 62.8 single speeds and goes up to 63.
  const struct {
    uint32_t kbps;
    uint16_t x;
  } cases[] = {{0, 0}, {176, 1}, {177, 1}, {264, 1}, {265, 2}, {706, 4}, {1411, 8}, {7060, 40}, {11080, 63}};
  for (const auto& c : cases) EXPECT_EQ(KBpsToX(c.kbps), c.x) << c.kbps;
}

TEST_F(Capabilities, DvdRamWriterAndMissingSpeeds) {
  // Write byte 0x20 is the DVD-RAM bit alone. With it set, a reported speed of zero reads as 1X
  // instead of 0.
  const Caps ram{0x3F, 0x20, 0, 0, 512, 0, 0, 0};
  ServeCaps(drive, ram, ram);
  ASSERT_TRUE(dev.GetDeviceCapabilities());
  EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 1);
  EXPECT_EQ(dev.CurrentWriteSpeed(), 1);
  EXPECT_EQ(dev.MaxWriteSpeed(), 1);
  EXPECT_FALSE(dev.Capabilities().Contains(dcUnderrunProtection));

  // Without the DVD-RAM bit a zero maximum stays zero.
  const Caps none{0x01, 0x01, 0, 0, 0, 0, 0, 0};
  ServeCaps(drive, none, none);
  ASSERT_TRUE(dev.GetDeviceCapabilities());
  EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 0);
}

TEST_F(Capabilities, SetComesFromDefaultsSpeedsFromTheLarger) {
  Caps current = kWriter;
  // The current page claims no writing at all, so dcWriteCDRW below can only have come from the
  // defaults. The speed works the other way round: the larger of 7060 and 8472 kB/s wins,
  // whichever page holds it.
  current.write = 0;
  current.maxWrite = 8472;  // 48X now, 40X by default
  ServeCaps(drive, kWriter, current);
  ASSERT_TRUE(dev.GetDeviceCapabilities());
  EXPECT_TRUE(dev.Capabilities().Contains(dcWriteCDRW));
  EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 48);

  // Defaults refused: the set comes from the current values.
  drive.on[0x5A] = [](const ScriptedDrive::Call& c) {
    // Refuses only requests with the defaults bit, which leaves the current values as the one
    // source for set and speeds.
    return (c.cdb[2] & 0x80) ? Fail(5, 0x24) : Ok(ModeData(CapsPage(kWriter), 0));
  };
  ASSERT_TRUE(dev.GetDeviceCapabilities());
  EXPECT_EQ(dev.Capabilities().Bits, 0x13FFu) << std::hex << dev.Capabilities().Bits;
  EXPECT_EQ(dev.DeviceMaxWriteSpeed(), 40);

  // Now both page controls are refused. The call reports failure, and the 40X from the previous
  // read must not survive it.
  drive.Answer(0x5A, Fail(5, 0x24));
  EXPECT_FALSE(dev.GetDeviceCapabilities());
  EXPECT_EQ(dev.MaxWriteSpeed(), 0);
}

TEST_F(Capabilities, VendorPageMeansUnderrunProtection) {
  Caps plain = kWriter;
  // Page 2Ah no longer claims underrun protection, which leaves page 30h as the only thing that
  // differs between the two passes.
  plain.flags4 = 0;
  for (bool vendor : {false, true}) {
    SCOPED_TRACE(vendor);
    drive.on[0x5A] = [=](const ScriptedDrive::Call& c) {
      // Page 30h has to be tested before the general answer, which would otherwise return page 2Ah
      // for it. Four bytes with a matching page code are enough to count as present.
      if ((c.cdb[2] & 0x3F) == 0x30) return vendor ? Ok(ModeData({0x30, 0x02, 0, 0}, 0)) : Fail(5, 0x24);
      return Ok(ModeData(CapsPage(plain), 0));
    };
    EXPECT_EQ(dev.IsJustLinkCapable(), vendor);
    ASSERT_TRUE(dev.GetDeviceCapabilities());
    EXPECT_EQ(dev.Capabilities().Contains(dcUnderrunProtection), vendor);
  }
}

TEST_F(Capabilities, QuirkOfANewSelectionCountsFromTheNextRead) {
  Caps plain = kWriter;
  plain.flags4 = 0;
  ServeCaps(drive, plain, plain);
  // The inquiry data changes after the fixture has already selected a device, so the unit must be
  // selected again for the new product name to be seen.
  drive.units[0].inquiry = test::InquiryData(0x05, "VENDOR", "DVD-RW  DVR-103", "1.0");
  dev.SelectDevice("1:0:0");
  ASSERT_TRUE(dev.DVRWriter());
  EXPECT_FALSE(dev.Capabilities().Contains(dcUnderrunProtection)) << "read before the quirk was known";
  // Selecting recognises the model, but the capability set only takes the quirk in when the page
  // is read again.
  ASSERT_TRUE(dev.GetDeviceCapabilities());
  EXPECT_TRUE(dev.Capabilities().Contains(dcUnderrunProtection));
}

TEST_F(Capabilities, WriteSpeedIsKeptWhateverTheDriveSays) {
  dev.SetReadSpeed(24);
  drive.Answer(0xBB, Fail(5, 0x24));
  dev.SetWriteSpeed(16);
  EXPECT_EQ(dev.WriteSpeed(), 16);
  // One SET CD SPEED goes out for the two setters, and it carries the stored read speed along with
  // the new write speed. The refusal leaves the stored 16X in place.
  ASSERT_EQ(drive.With(0xBB).size(), 1u);
  const auto cdb = drive.With(0xBB)[0].cdb;
  EXPECT_EQ((cdb[2] << 8) | cdb[3], 24 * 177);
  EXPECT_EQ((cdb[4] << 8) | cdb[5], 16 * 177);
}

// Page 05h as a drive reports it: everything filled so the edits show.
std::vector<uint8_t> WritePage() {
  std::vector<uint8_t> p(56);
  // Byte i holds 0x80 + i, so every byte is distinct and nonzero and a cleared or shifted byte
  // shows up. Byte 44, for example, is 0xAC.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(0x80 + i);
  p[0] = 0x05;
  p[1] = 0x36;
  return p;
}

// One request and the page bytes 2 and 3 it must lead to. `disc` is a medium type code as
// DiscType() returns it.
struct ParamsCase {
  const char* what;
  bool test, underrun, finalize;
  int16_t disc;
  uint8_t write;  // capabilities byte 3
  uint8_t b2, b3;
};

TEST(WriteParamsPage, EditsThePageInOrder) {
  // In b2, 0x40 is underrun protection, 0x10 is test write, and the low digit is 1 for CD and 2
  // for DVD. In b3, 0xC0 allows a next session; finalizing, a test write or a DVD clears it. The
  // unsupported row loses 0x10 because 0x13 lacks the test write bit, yet b3 still follows the
  // request and stays 0x04.
  const ParamsCase cases[] = {
      {"CD-R, multisession", false, true, false, 2, 0x17, 0x41, 0xC4},
      {"CD-R, finalized", false, true, true, 2, 0x17, 0x41, 0x04},
      {"CD-R, underrun off", false, false, false, 2, 0x17, 0x01, 0xC4},
      {"test write", true, true, false, 2, 0x17, 0x51, 0x04},
      {"test write unsupported", true, true, false, 2, 0x13, 0x41, 0x04},
      {"DVD-R", false, true, false, 5, 0x17, 0x42, 0x05},
      {"DVD-RW without underrun", false, false, false, 7, 0x17, 0x02, 0x05},
      {"DVD-RW code 8, test write", true, false, false, 8, 0x17, 0x12, 0x05},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedDrive drive;
    TSCSIDevice dev;
    test::SelectFirst(dev, drive);
    Caps caps = kWriter;
    caps.write = c.write;
    ServeCaps(drive, caps, caps);
    ASSERT_TRUE(dev.GetDeviceCapabilities());
    // Capabilities must be read before this point, because from here on the drive answers every
    // MODE SENSE with page 05h.
    drive.on[0x5A] = [](const ScriptedDrive::Call&) { return Ok(ModeData(WritePage(), 0)); };
    drive.calls.clear();
    dev.SetFinalizeDisc(c.finalize);
    ASSERT_TRUE(dev.SetWriteParams(c.test, c.underrun, !c.finalize, c.disc));

    const auto sent = drive.With(0x55);
    ASSERT_EQ(sent.size(), 1u);
    const auto& out = sent[0].out;
    // 60 bytes are the 8-byte mode header plus 52 bytes of page. The page length is therefore 0x32
    // (52 - 2), not the 0x36 that the drive reported.
    ASSERT_EQ(out.size(), 60u);
    EXPECT_EQ(sent[0].cdb[8], 60);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8), std::vector<uint8_t>(8, 0));
    const uint8_t* p = out.data() + 8;
    EXPECT_EQ(p[0], 0x05);
    EXPECT_EQ(p[1], 0x32);
    EXPECT_EQ(p[2], c.b2) << std::hex << int(p[2]);
    EXPECT_EQ(p[3], c.b3) << std::hex << int(p[3]);
    EXPECT_EQ(p[4], 0x08);
    for (int i = 5; i <= 13; ++i) EXPECT_EQ(p[i], 0) << i;
    const auto reported = WritePage();
    // Bytes 14 to 51 must go back as the drive gave them; only the first 14 are edited or cleared.
    for (int i = 14; i < 52; ++i) ASSERT_EQ(p[i], reported[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(0, std::memcmp(dev.WritePage(), p, 52));
  }
}

TEST_F(WriteParams, PageBehindBlockDescriptorLosesItsTail) {
  drive.on[0x5A] = [](const ScriptedDrive::Call&) { return Ok(ModeData(WritePage(), 8)); };
  ASSERT_TRUE(dev.SetWriteParams(false, false, false, 2));
  const auto out = drive.With(0x55).at(0).out;
  ASSERT_EQ(out.size(), 60u);
  EXPECT_EQ(out[8], 0x05);
  EXPECT_EQ(out[8 + 44], WritePage()[44]);
  // The list is still 60 bytes long, but with the page 8 bytes further back only bytes up to 44
  // come from the drive. The rest go out as zeros.
  for (int i = 45; i < 52; ++i) EXPECT_EQ(out[8 + static_cast<size_t>(i)], 0) << i;
}

TEST_F(WriteParams, DvdRamSendsNothingAndFailuresReport) {
  // For DVD-RAM, type 6, the call succeeds without asking or telling the drive anything.
  EXPECT_TRUE(dev.SetWriteParams(false, true, false, 6));
  EXPECT_TRUE(drive.calls.empty());

  drive.Answer(0x5A, Fail(5, 0x24));
  EXPECT_FALSE(dev.SetWriteParams(false, true, false, 2));
  // If the page cannot be read, nothing may be sent, since there would be no drive values to base
  // it on.
  EXPECT_TRUE(drive.With(0x55).empty());

  drive.on[0x5A] = [](const ScriptedDrive::Call&) { return Ok(ModeData(WritePage(), 0)); };
  drive.Answer(0x55, Fail(5, 0x26));
  EXPECT_FALSE(dev.SetWriteParams(false, true, false, 2));
}

TEST(WriteParamsPage, DriveModelQuirks) {
  const struct {
    const char* product;
    uint8_t b2, b3;
  } cases[] = {
      {"CRX175E", 0x21, 0xC4},          // link size valid
      {"CD-RW  CRX800E", 0x21, 0xC4},   //
      {"DVD-RW  DVR-104", 0x41, 0xC4},  // underrun protection assumed
      {"CD-RW  CRX800EX", 0x01, 0xC4},  // not a quirky model
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    ScriptedDrive drive;
    // The product name must be in place before SelectFirst, because the model is recognised from
    // the inquiry data.
    drive.units[0].inquiry = test::InquiryData(0x05, "VENDOR", c.product, "1.0");
    TSCSIDevice dev;
    test::SelectFirst(dev, drive);
    Caps caps = kWriter;
    // Without the page's own underrun bit, 0x40 in b2 can only come from the model. The CRX800EX
    // row shows that a name which merely begins like a listed one does not match.
    caps.flags4 = 0;
    ServeCaps(drive, caps, caps);
    ASSERT_TRUE(dev.GetDeviceCapabilities());
    drive.on[0x5A] = [](const ScriptedDrive::Call&) { return Ok(ModeData(WritePage(), 0)); };
    ASSERT_TRUE(dev.SetWriteParams(false, true, false, 2));
    const auto out = drive.With(0x55).at(0).out;
    // Offsets 10 and 11 are page bytes 2 and 3 behind the 8-byte header.
    EXPECT_EQ(out[10], c.b2) << std::hex << int(out[10]);
    EXPECT_EQ(out[11], c.b3) << std::hex << int(out[11]);
  }
}

}  // namespace
}  // namespace vrlb
