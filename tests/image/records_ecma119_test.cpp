// Byte layouts of the ECMA-119 records, written and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "image/ecma119_records.h"

namespace vrlb {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Slice(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

TEST(Ecma119Numbers, BothOrdersAndMismatchDetection) {
  uint8_t b[8];
  PutBoth32(b, 0x12345678);
  EXPECT_EQ(Slice(b, 8), (Bytes{0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78}));
  bool ok = false;
  EXPECT_EQ(GetBoth32(b, &ok), 0x12345678u);
  EXPECT_TRUE(ok);
  b[7] ^= 1;
  GetBoth32(b, &ok);
  EXPECT_FALSE(ok);

  PutBoth16(b, 0x0102);
  EXPECT_EQ(Slice(b, 4), (Bytes{0x02, 0x01, 0x01, 0x02}));
  EXPECT_EQ(GetLE16(b), 0x0102);
  EXPECT_EQ(GetBE16(b + 2), 0x0102);
}

TEST(Ecma119Dates, RecordingDateSevenBytes) {
  struct Case {
    int year;
    int8_t tz;
    Bytes expected;
  } cases[] = {
      {2004, 4, {104, 3, 14, 10, 5, 9, 4}},
      {2004, -20, {104, 3, 14, 10, 5, 9, 0xEC}},
      {1900, 0, {0, 3, 14, 10, 5, 9, 0}},
      {2160, 0, {4, 3, 14, 10, 5, 9, 0}},  // years since 1900 modulo 256
  };
  for (const Case& c : cases) {
    const TRecordingDate d = EncodeRecordingDate(EncodeDateTime(c.year, 3, 14, 10, 5, 9, 470), c.tz);
    EXPECT_EQ(Bytes(d.begin(), d.end()), c.expected) << c.year << " " << int(c.tz);
  }
  const TRecordingDate d = EncodeRecordingDate(EncodeDateTime(2004, 3, 14, 10, 5, 9), -20);
  const TDateFields f = DecodeRecordingDate(d.data());
  EXPECT_EQ(f.Year, 2004);
  EXPECT_EQ(f.Second, 9);
  EXPECT_EQ(f.GmtOffset, -20);
}

TEST(Ecma119Dates, VolumeDateDigitsAndNotSpecified) {
  const TVolumeDate d = EncodeVolumeDate(EncodeDateTime(2004, 3, 14, 10, 5, 9, 470));
  EXPECT_EQ(std::string(d.begin(), d.begin() + 16), "2004031410050947");
  EXPECT_EQ(d[16], 0);
  const TDateFields f = DecodeVolumeDate(d.data());
  EXPECT_EQ(f.Hundredths, 47);
  EXPECT_EQ(f.Minute, 5);

  const TVolumeDate none = EncodeVolumeDate(std::nullopt);
  EXPECT_EQ(std::string(none.begin(), none.begin() + 16), "0000000000000000");
  EXPECT_EQ(none[16], 0);
}

TEST(Ecma119DirectoryRecord, ReadmeFileRecordIs46Bytes) {
  TDirectoryRecord r;
  r.Extent = 33;
  r.DataLength = 1000;
  r.Date = {104, 3, 14, 10, 5, 9, 4};
  r.Identifier = "README.TXT;1";
  ASSERT_EQ(r.Length(), 46);
  uint8_t b[46];
  std::memset(b, 0xCC, sizeof b);
  r.Write(b);
  const Bytes expected = {46, 0, 33, 0, 0, 0, 0, 0, 0, 33, 0xE8, 3, 0, 0, 0, 0, 3, 0xE8,
                          104, 3, 14, 10, 5, 9, 4, 0, 0, 0, 1, 0, 0, 1, 12,
                          'R', 'E', 'A', 'D', 'M', 'E', '.', 'T', 'X', 'T', ';', '1', 0};
  EXPECT_EQ(Slice(b, 46), expected);

  const auto back = TDirectoryRecord::Parse(b, sizeof b);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Extent, 33u);
  EXPECT_EQ(back->DataLength, 1000u);
  EXPECT_EQ(back->Identifier, "README.TXT;1");
  EXPECT_EQ(back->Date, r.Date);
}

TEST(Ecma119DirectoryRecord, LengthByteLimits) {
  // Odd identifiers carry no pad byte, even ones one.
  EXPECT_EQ(TDirectoryRecord::LengthFor(1), 34);
  EXPECT_EQ(TDirectoryRecord::LengthFor(24), 58);
  TDirectoryRecord r;
  r.Identifier.assign(221, 'A');
  EXPECT_EQ(r.Length(), 254);
  uint8_t b[256];
  EXPECT_NO_THROW(r.Write(b));
  r.Identifier.assign(222, 'A');  // 33 + 222 + 1 = 256 would wrap the length byte
  EXPECT_THROW(r.Write(b), ERecordError);
}

TEST(Ecma119DirectoryRecord, ParseRejectsMalformedRecords) {
  TDirectoryRecord r;
  r.Identifier = "ABC";
  uint8_t b[64] = {};
  r.Write(b);
  EXPECT_FALSE(TDirectoryRecord::Parse(b, 30));     // sector ends inside the record
  b[32] = 40;                                       // identifier beyond the record
  EXPECT_FALSE(TDirectoryRecord::Parse(b, sizeof b));
  uint8_t zero[64] = {};
  EXPECT_FALSE(TDirectoryRecord::Parse(zero, sizeof zero));  // length 0 ends a sector
}

TEST(Ecma119PathTable, ByteOrderAndPadding) {
  TPathTableRecord r;
  r.Extent = 0x01020304;
  r.Parent = 258;
  r.Identifier = "ABC";
  ASSERT_EQ(r.Length(), 12);
  uint8_t l[12], m[12];
  r.Write(l, false);
  r.Write(m, true);
  EXPECT_EQ(Slice(l, 12), (Bytes{3, 0, 4, 3, 2, 1, 2, 1, 'A', 'B', 'C', 0}));
  EXPECT_EQ(Slice(m, 12), (Bytes{3, 0, 1, 2, 3, 4, 1, 2, 'A', 'B', 'C', 0}));
  for (bool big : {false, true}) {
    const auto back = TPathTableRecord::Parse(big ? m : l, 12, big);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Parent, 258);
    EXPECT_EQ(back->Extent, 0x01020304u);
    EXPECT_EQ(back->Identifier, "ABC");
  }
  TPathTableRecord root;
  root.Identifier.assign(1, '\0');
  EXPECT_EQ(root.Length(), 10);
}

TEST(Ecma119Descriptors, PrimaryDescriptorFieldsRoundTrip) {
  TVolumeDescriptor vd;
  vd.SystemId.fill(' ');
  std::memcpy(vd.VolumeId.data(), "VOL", 3);
  vd.VolumeSpaceSize = 300;
  vd.PathTableSize = 10;
  vd.PathTableL = 19;
  vd.PathTableM = 20;
  vd.Root.Extent = 21;
  vd.Root.DataLength = 2048;
  vd.Root.Flags = TDirectoryRecord::kDirectory;
  vd.Root.Identifier.assign(1, '\0');
  vd.Creation = EncodeVolumeDate(EncodeDateTime(2004, 3, 14, 10, 5, 9, 470));
  uint8_t s[kSectorSize];
  vd.Write(s);
  EXPECT_EQ(Slice(s, 7), (Bytes{1, 'C', 'D', '0', '0', '1', 1}));
  EXPECT_EQ(Slice(s + 80, 8), (Bytes{44, 1, 0, 0, 0, 0, 1, 44}));
  EXPECT_EQ(Slice(s + 128, 4), (Bytes{0, 8, 8, 0}));
  EXPECT_EQ(Slice(s + 140, 4), (Bytes{19, 0, 0, 0}));
  EXPECT_EQ(Slice(s + 148, 4), (Bytes{0, 0, 0, 20}));
  EXPECT_EQ(s[156], 34);
  EXPECT_EQ(s[881], 1);
  EXPECT_EQ(std::string(s + 813, s + 829), "2004031410050947");

  const auto back = TVolumeDescriptor::Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->VolumeSpaceSize, 300u);
  EXPECT_EQ(back->PathTableM, 20u);
  EXPECT_EQ(back->Root.Extent, 21u);
  EXPECT_EQ(back->VolumeId, vd.VolumeId);
  uint8_t again[kSectorSize];
  back->Write(again);
  EXPECT_EQ(0, std::memcmp(s, again, kSectorSize));
}

TEST(Ecma119Descriptors, TerminatorHasOnlyItsHeader) {
  uint8_t s[kSectorSize];
  std::memset(s, 0xAA, sizeof s);
  WriteTerminator(s);
  EXPECT_EQ(DescriptorType(s), 255);
  EXPECT_EQ(Slice(s, 7), (Bytes{255, 'C', 'D', '0', '0', '1', 1}));
  for (int i = 7; i < kSectorSize; ++i) ASSERT_EQ(s[i], 0) << i;
  EXPECT_FALSE(TVolumeDescriptor::Parse(s));
  s[3] = 'X';
  EXPECT_EQ(DescriptorType(s), -1);
}

// Untrusted bytes (a disc's sectors): every parser stays inside the bytes it
// was given (the buffers are exactly that long, for the address sanitizer)
// and whatever it accepts fits its own length byte.
TEST(Ecma119Parsers, RandomBytesStayInBounds) {
  std::mt19937 rng(1);
  for (int round = 0; round < 3000; ++round) {
    const size_t avail = 1 + rng() % 300;
    std::vector<uint8_t> buf(avail);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    if (round % 2) buf[0] = static_cast<uint8_t>(34 + rng() % 60);  // plausible lengths too
    if (auto r = TDirectoryRecord::Parse(buf.data(), avail)) {
      EXPECT_LE(r->Length(), buf[0] + 1);  // + the pad the writer adds for an even identifier
      EXPECT_LE(buf[0], avail);
    }
    if (auto r = TPathTableRecord::Parse(buf.data(), avail, round % 3 == 0)) {
      EXPECT_LE(static_cast<size_t>(r->Length()), avail);
    }
  }
  std::vector<uint8_t> sector(kSectorSize);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : sector) b = static_cast<uint8_t>(rng());
    sector[0] = static_cast<uint8_t>(1 + round % 2);
    std::memcpy(sector.data() + 1, "CD001", 5);
    if (auto d = TVolumeDescriptor::Parse(sector.data())) {
      EXPECT_LE(d->Root.Length(), 34);
    }
  }
}

// Record lengths placed one after another: the zero bytes before each, the
// sector count and the rest of the last sector.
TEST(Ecma119Packing, RecordsNeverCrossASector) {
  struct Case {
    const char* what;
    std::vector<int> lengths;
    std::vector<int> pads;
    int64_t sectors;
    int rest;
  } cases[] = {
      {"dots only", {34, 34}, {0, 0}, 1, 1980},
      // 68 + 45 * 44 = 2048: the sector is exactly full, no empty sector follows.
      {"exact fill", [] { std::vector<int> v{34, 34}; v.insert(v.end(), 45, 44); return v; }(),
       std::vector<int>(47, 0), 1, 0},
      {"next record after an exact fill opens a sector",
       [] { std::vector<int> v{34, 34}; v.insert(v.end(), 46, 44); return v; }(),
       std::vector<int>(48, 0), 2, 2004},
      {"one byte too long", {34, 34, 1980, 34, 34, 1981}, {0, 0, 0, 0, 0, 1980}, 3, 67},
  };
  for (const Case& c : cases) {
    TSectorPacker p;
    std::vector<int> pads;
    for (int len : c.lengths) pads.push_back(p.Place(len));
    EXPECT_EQ(pads, c.pads) << c.what;
    EXPECT_EQ(p.Sectors(), c.sectors) << c.what;
    EXPECT_EQ(p.Rest(), c.rest) << c.what;
  }
}

}  // namespace
}  // namespace vrlb
