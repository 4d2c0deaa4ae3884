// Byte layouts of the ECMA-119 records, written and read back.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "image/ecma119_reader.h"
#include "image/ecma119_records.h"
#include "image/el_torito.h"

namespace vrlb {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the bytes into a vector so that gtest can compare them with a literal list and print both
// sides on failure. The caller vouches that n bytes are readable at p.
Bytes Slice(const uint8_t* p, size_t n) { return Bytes(p, p + n); }

// A both-order field holds its value twice, little-endian half first. The getter takes the flag by
// pointer and sets it either way: it goes from false to true on a match here, back to false on a
// mismatch, and to true again for the 16-bit field.
TEST(Ecma119Numbers, BothOrdersAndMismatchDetection) {
  uint8_t b[8];
  PutBoth32(b, 0x12345678);
  EXPECT_EQ(Slice(b, 8), (Bytes{0x78, 0x56, 0x34, 0x12, 0x12, 0x34, 0x56, 0x78}));
  bool ok = false;
  EXPECT_EQ(GetBoth32(b, &ok), 0x12345678u);
  EXPECT_TRUE(ok);
  // Byte 7 is the lowest byte of the big-endian half, so 0x78 becomes 0x79 there while the
  // little-endian half keeps its value.
  b[7] ^= 1;
  GetBoth32(b, &ok);
  EXPECT_FALSE(ok);

  PutBoth16(b, 0x0102);
  EXPECT_EQ(Slice(b, 4), (Bytes{0x02, 0x01, 0x01, 0x02}));
  EXPECT_EQ(GetBoth16(b, &ok), 0x0102);
  EXPECT_TRUE(ok);
  // Clearing the high byte of the big-endian half leaves 0x0102 against 0x0002.
  b[2] = 0;
  GetBoth16(b, &ok);
  EXPECT_FALSE(ok);
}

// The year is stored as one byte counted from 1900, so 2004 gives 104 and 2160 gives 260 - 256 =
// 4. The offset is a signed byte: -20 is stored as 256 - 20 = 236, which is 0xEC.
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
    // The 470 milliseconds have no place in the seven bytes, so the expected second stays 9 and is
    // not rounded.
    const TRecordingDate d = EncodeRecordingDate(EncodeDateTime(c.year, 3, 14, 10, 5, 9, 470), c.tz);
    EXPECT_EQ(Bytes(d.begin(), d.end()), c.expected) << c.year << " " << int(c.tz);
  }
  // The way back must restore the century (104 to 2004) and the sign of the offset: 0xEC has to
  // come back as -20, not as 236.
  const TRecordingDate d = EncodeRecordingDate(EncodeDateTime(2004, 3, 14, 10, 5, 9), -20);
  const TDateFields f = DecodeRecordingDate(d.data());
  EXPECT_EQ(f.Year, 2004);
  EXPECT_EQ(f.Second, 9);
  EXPECT_EQ(f.GmtOffset, -20);
}

// A volume date is 16 digit characters followed by one binary offset byte. The last two digits are
// hundredths of a second, so 470 milliseconds become "47".
TEST(Ecma119Dates, VolumeDateDigitsAndNotSpecified) {
  const TVolumeDate d = EncodeVolumeDate(EncodeDateTime(2004, 3, 14, 10, 5, 9, 470));
  EXPECT_EQ(std::string(d.begin(), d.begin() + 16), "2004031410050947");
  EXPECT_EQ(d[16], 0);
  const TDateFields f = DecodeVolumeDate(d.data());
  EXPECT_EQ(f.Hundredths, 47);
  EXPECT_EQ(f.Minute, 5);

  // An absent date is sixteen '0' characters, not sixteen zero bytes; only the offset byte at the
  // end is a binary zero.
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
  // 33 fixed bytes, 12 of identifier and one pad byte make 46. The assertion stops the test on
  // another length, because Write would then not match the 46-byte buffer below.
  ASSERT_EQ(r.Length(), 46);
  uint8_t b[46];
  // The filler makes any byte that Write leaves untouched show up as 0xCC in the comparison,
  // including fields whose expected value is 0 and the closing pad byte.
  std::memset(b, 0xCC, sizeof b);
  r.Write(b);
  // Extent, data length and volume sequence number appear in both byte orders: 1000 is 0x3E8,
  // hence E8 03 00 00 and then 00 00 03 E8. The sequence number was not set above, so the 1 comes
  // from the record's default.
  const Bytes expected = {46, 0,    33,  0,   0,   0,   0,   0,   0,   33,  0xE8, 3,   0,   0, 0, 0,
                          3,  0xE8, 104, 3,   14,  10,  5,   9,   4,   0,   0,    0,   1,   0, 0, 1,
                          12, 'R',  'E', 'A', 'D', 'M', 'E', '.', 'T', 'X', 'T',  ';', '1', 0};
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
  // An even identifier gets a pad byte so that the record length stays even: 33 + 24 + 1 = 58.
  EXPECT_EQ(TDirectoryRecord::LengthFor(24), 58);
  TDirectoryRecord r;
  r.Identifier.assign(221, 'A');
  // 33 + 221 = 254 with no pad, the largest even total that one length byte can hold.
  EXPECT_EQ(r.Length(), 254);
  uint8_t b[256];
  EXPECT_NO_THROW(r.Write(b));
  r.Identifier.assign(222, 'A');  // 33 + 222 + 1 = 256 would wrap the length byte
  // Write must throw here, since 256 stored in one byte would read as 0, and a zero length means
  // that the rest of the sector is unused.
  EXPECT_THROW(r.Write(b), ERecordError);
}

TEST(Ecma119DirectoryRecord, ParseRejectsMalformedRecords) {
  TDirectoryRecord r;
  r.Identifier = "ABC";
  uint8_t b[64] = {};
  r.Write(b);
  // The record is 33 + 3 = 36 bytes long, so 30 available bytes cannot hold it.
  EXPECT_FALSE(TDirectoryRecord::Parse(b, 30));  // sector ends inside the record
  // Byte 32 holds the identifier length. An identifier of 40 bytes would end at 33 + 40 = 73, past
  // the record's 36 bytes although the length byte itself is still fine.
  b[32] = 40;                                    // identifier beyond the record
  EXPECT_FALSE(TDirectoryRecord::Parse(b, sizeof b));
  uint8_t zero[64] = {};
  EXPECT_FALSE(TDirectoryRecord::Parse(zero, sizeof zero));  // length 0 ends a sector
}

// Every field a record can carry comes back as written, system use data of
// other writers included, so a parsed record steps to the next by its Length().
TEST(Ecma119DirectoryRecord, EveryFieldRoundTrips) {
  TDirectoryRecord r;
  r.ExtAttrLength = 2;
  r.Extent = 0x01020304;
  r.DataLength = 0xA0B0C0D0;
  r.Date = {124, 12, 31, 23, 59, 58, 0xF4};
  r.Flags = TDirectoryRecord::kHidden | TDirectoryRecord::kMultiExtent;
  r.UnitSize = 3;
  r.Gap = 4;
  r.VolumeSequence = 0x0506;
  r.Identifier = "AB";
  // The area is 4 + 32 = 36 bytes, which is also the value of its third byte, 0x24. Parse has to
  // hand it back unchanged, as a string that may hold any byte value.
  r.SystemUse = std::string("PX\x24\x01", 4) + std::string(32, '\x7F');
  ASSERT_EQ(r.Length(), 33 + 2 + 1 + 36);
  // The ten extra bytes act as a guard: the first of them is checked after Write to show that it
  // stops at Length().
  Bytes b(r.Length() + 10, 0xCC);
  r.Write(b.data());
  EXPECT_EQ(b[0], r.Length());
  EXPECT_EQ(b[35], 0);  // the pad byte after the even identifier
  EXPECT_EQ(b[36], 'P');
  EXPECT_EQ(b[r.Length()], 0xCC);

  // Only the record's own bytes are offered, so Parse must accept a record that ends exactly where
  // the available bytes end.
  const auto back = TDirectoryRecord::Parse(b.data(), static_cast<size_t>(r.Length()));
  ASSERT_TRUE(back) << back.Reason();
  EXPECT_TRUE(back.Reason().empty());
  EXPECT_EQ(back->ExtAttrLength, r.ExtAttrLength);
  EXPECT_EQ(back->Extent, r.Extent);
  EXPECT_EQ(back->DataLength, r.DataLength);
  EXPECT_EQ(back->Date, r.Date);
  EXPECT_EQ(back->Flags, r.Flags);
  EXPECT_EQ(back->UnitSize, r.UnitSize);
  EXPECT_EQ(back->Gap, r.Gap);
  EXPECT_EQ(back->VolumeSequence, r.VolumeSequence);
  EXPECT_EQ(back->Identifier, r.Identifier);
  EXPECT_EQ(back->SystemUse, r.SystemUse);
  EXPECT_EQ(back->Length(), r.Length());
  // Writing the parsed record again must give identical bytes, which also covers the placement of
  // the pad byte and the system use data after it.
  Bytes again(r.Length());
  back->Write(again.data());
  EXPECT_EQ(again, Bytes(b.begin(), b.begin() + r.Length()));

  // "." and ".." as the writers record them.
  TDirectoryRecord dot;
  // The identifier is one byte of value 0, not an empty string. Assigning the literal "\0" would
  // stop at the terminator and leave the identifier empty.
  dot.Identifier.assign(1, '\0');
  EXPECT_TRUE(dot.IsSelf());
  dot.Identifier.assign(1, '\1');
  EXPECT_TRUE(dot.IsParent());
  EXPECT_FALSE(dot.IsSelf());
}

// A writer that leaves out the pad byte of an even identifier: the record is
// still read (its identifier lies within its length); written back it gains the pad.
TEST(Ecma119DirectoryRecord, RecordWithoutPadByteIsRead) {
  TDirectoryRecord r;
  r.Identifier = "AB";
  uint8_t b[36];
  r.Write(b);
  // 35 = 33 + 2 ends the record right after the identifier. The system use area must then come out
  // empty, although its usual start, after the pad, would lie one byte past the end.
  b[0] = 35;
  const auto back = TDirectoryRecord::Parse(b, 35);
  ASSERT_TRUE(back) << back.Reason();
  EXPECT_EQ(back->Identifier, "AB");
  EXPECT_TRUE(back->SystemUse.empty());
  // Length() is computed from the fields and tells what Write would produce, so it is 36 here
  // although the length byte that was read says 35.
  EXPECT_EQ(back->Length(), 36);
}

// Records as a hostile or broken disc may hold them: each is refused, and the
// reason names what is wrong.
TEST(Ecma119DirectoryRecord, HostileRecordsAreRefusedWithAReason) {
  TDirectoryRecord good;
  good.Extent = 40;
  good.DataLength = 5000;
  good.Identifier = "DATA.BIN;1";  // a 44-byte record
  // Extended attribute length, extent and data length of the record.
  auto place = [](uint8_t extAttr, uint32_t extent, uint32_t length) {
    // The values are captured by copy because the returned function runs later, after the
    // parameters of place are gone.
    return [=](uint8_t* b) {
      b[1] = extAttr;
      PutBoth32(b + 2, extent);
      PutBoth32(b + 10, length);
    };
  };
  // Reasons are matched as substrings, so some rows give only the start of the text. For the
  // extent rows, 4096 bytes take two sectors: with extent 0xFFFFFFFD and two extended attribute
  // sectors the data starts at 0xFFFFFFFF and its second sector has no number, while with one it
  // starts at 0xFFFFFFFE and ends exactly on the last number. An empty file occupies no sector and
  // is accepted even there.
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> change;
    // How many bytes Parse may read, which can be less than the buffer: 44 just holds the record,
    // 43 is one too few.
    size_t avail;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"as written", [](uint8_t*) {}, 64, ""},
      {"filling the sector to its last byte", [](uint8_t*) {}, 44, ""},
      {"extent halves disagree", [](uint8_t* b) { b[9] ^= 1; }, 64,
       "EXTENT HALVES DISAGREE (LITTLE-ENDIAN 40, BIG-ENDIAN 41)"},
      {"little-endian extent changed", [](uint8_t* b) { b[2] = 41; }, 64, "EXTENT HALVES DISAGREE"},
      {"data length halves disagree", [](uint8_t* b) { b[14] = 0x80; }, 64, "DATA LENGTH HALVES DISAGREE"},
      {"volume sequence halves disagree", [](uint8_t* b) { b[31] = 2; }, 64,
       "VOLUME SEQUENCE NUMBER HALVES DISAGREE (LITTLE-ENDIAN 1, BIG-ENDIAN 2)"},
      {"length 0", [](uint8_t* b) { b[0] = 0; }, 64, "RECORD LENGTH 0 BELOW THE MINIMUM 34"},
      {"length 1", [](uint8_t* b) { b[0] = 1; }, 64, "RECORD LENGTH 1 BELOW THE MINIMUM 34"},
      {"length 33", [](uint8_t* b) { b[0] = 33; }, 64, "RECORD LENGTH 33 BELOW"},
      {"record overruns the sector", [](uint8_t*) {}, 43, "RECORD LENGTH 44 OVERRUNS THE SECTOR (43 BYTES LEFT)"},
      {"length 255 near the sector's end", [](uint8_t* b) { b[0] = 255; }, 64, "RECORD LENGTH 255 OVERRUNS"},
      {"no bytes left", [](uint8_t*) {}, 0, "NO BYTES LEFT"},
      {"identifier beyond the record", [](uint8_t* b) { b[32] = 12; }, 64,
       "IDENTIFIER OF 12 BYTES RUNS BEYOND THE RECORD OF 44 BYTES"},
      {"identifier length 255", [](uint8_t* b) { b[32] = 255; }, 64, "IDENTIFIER OF 255 BYTES"},
      {"identifier length 0", [](uint8_t* b) { b[32] = 0; }, 64, "IDENTIFIER LENGTH 0"},
      {"extent at the last sector number", place(0, 0xFFFFFFFF, 5000), 64,
       "EXTENT 4294967295 OF 5000 BYTES ENDS BEYOND THE LAST SECTOR NUMBER"},
      {"huge data length", place(0, 0xFFFF0000, 0xFFFFFFFF), 64, "ENDS BEYOND THE LAST SECTOR NUMBER"},
      {"extended attributes push the data beyond", place(2, 0xFFFFFFFD, 4096), 64,
       "EXTENT 4294967293 OF 4096 BYTES ENDS BEYOND THE LAST SECTOR NUMBER"},
      {"data ending at the last sector number", place(1, 0xFFFFFFFD, 4096), 64, ""},
      {"empty file at the last sector number", place(0, 0xFFFFFFFF, 0), 64, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a freshly written record, so one change cannot influence the next
    // case.
    uint8_t b[64] = {};
    good.Write(b);
    c.change(b);
    const auto r = TDirectoryRecord::Parse(b, c.avail);
    if (*c.reason == 0) {
      EXPECT_TRUE(r) << r.Reason();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.Reason().find(c.reason), std::string::npos) << r.Reason();
    }
  }
}

// The records of one directory sector: a refused record with a trustworthy
// length is stepped over, one whose length cannot be trusted ends the sector.
TEST(Ecma119DirectoryRecord, SectorWalkStepsOverOnlyTrustworthyLengths) {
  Bytes sector(kSectorSize, 0);
  size_t pos = 0;
  // Appends a record at pos, moves pos behind it and returns the offset where the record starts,
  // so that its bytes can be damaged afterwards.
  auto put = [&](const std::string& id, uint32_t extent) {
    TDirectoryRecord r;
    r.Extent = extent;
    r.Identifier = id;
    r.Write(sector.data() + pos);
    pos += r.Length();
    return pos - r.Length();
  };
  put(std::string(1, '\0'), 20);
  put(std::string(1, '\1'), 20);
  // The two dot records take 34 bytes each, so this one starts at 68. It is 33 + 9 = 42 bytes
  // long, which puts the next at 110 and the one after that at 154.
  const size_t bad = put("BAD.TXT;1", 30);
  sector[bad + 9] ^= 0xFF;  // extent halves disagree: skipped, the walk goes on
  const size_t good = put("GOOD.TXT;1", 31);
  const size_t cut = put("CUT.TXT;1", 32);
  sector[cut] = 20;  // a length below the minimum: nothing after it can be found
  put("LOST.TXT;1", 33);

  const auto records = ParseDirectorySector(sector.data());
  // Both dot records, the refused one, the good one and the one with the broken length are listed.
  // The last record was written but is not listed, because the walk ends at the broken length.
  ASSERT_EQ(records.size(), 5u);
  // The record is tested before it is dereferenced, since an entry can hold a refusal reason
  // instead of a record.
  EXPECT_TRUE(records[0].Record && records[0].Record->IsSelf());
  EXPECT_TRUE(records[1].Record && records[1].Record->IsParent());
  EXPECT_EQ(records[2].Offset, static_cast<int>(bad));
  EXPECT_NE(records[2].Record.Reason().find("EXTENT HALVES DISAGREE"), std::string::npos);
  EXPECT_EQ(records[3].Offset, static_cast<int>(good));
  ASSERT_TRUE(records[3].Record);
  EXPECT_EQ(records[3].Record->Identifier, "GOOD.TXT;1");
  EXPECT_EQ(records[4].Offset, static_cast<int>(cut));
  EXPECT_NE(records[4].Record.Reason().find("RECORD LENGTH 20 BELOW"), std::string::npos);

  // Eight records of 234 bytes and a last one of 176 that ends on the sector's last byte.
  Bytes full(kSectorSize, 0);
  // An identifier of 200 gives 33 + 200 + 1 = 234, and eight of those fill 1872 bytes. The
  // remaining 176 are exactly 33 + 143 with no pad, so a bound that is off by one would refuse the
  // last record.
  TDirectoryRecord r;
  r.Identifier.assign(200, 'A');
  for (int i = 0; i < 8; ++i) r.Write(full.data() + i * 234);
  r.Identifier.assign(143, 'B');
  ASSERT_EQ(r.Length(), 176);
  r.Write(full.data() + 8 * 234);
  auto walk = ParseDirectorySector(full.data());
  ASSERT_EQ(walk.size(), 9u);
  for (const auto& at : walk) EXPECT_TRUE(at.Record) << at.Offset << " " << at.Record.Reason();
  full[8 * 234] = 177;  // one byte more would cross into the next sector
  walk = ParseDirectorySector(full.data());
  ASSERT_EQ(walk.size(), 9u);
  EXPECT_NE(walk.back().Record.Reason().find("RECORD LENGTH 177 OVERRUNS THE SECTOR (176 BYTES LEFT)"),
            std::string::npos);
  full[8 * 234] = 0;  // a zero length byte: the rest of the sector is unused
  EXPECT_EQ(ParseDirectorySector(full.data()).size(), 8u);
}

// A path table record has 8 header bytes and, unlike a directory record, is padded after an odd
// identifier: 8 + 3 + 1 = 12. The extent and the parent 258 (0x0102) consist of differing bytes,
// so a wrong byte order cannot go unnoticed.
TEST(Ecma119PathTable, ByteOrderAndPadding) {
  TPathTableRecord r;
  r.Extent = 0x01020304;
  r.Parent = 258;
  r.Identifier = "ABC";
  ASSERT_EQ(r.Length(), 12);
  uint8_t l[12], m[12];
  // The second argument chooses the byte order: false writes little-endian numbers, true
  // big-endian ones. The identifier and its pad are the same in both.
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
  // The root's identifier is a single zero byte, so its record takes 8 + 1 + 1 = 10 bytes.
  EXPECT_EQ(root.Length(), 10);
}

// A path table of three directories: the root, A below it, BC below A.
Bytes ThreeDirectoryTable(bool big) {
  Bytes t;
  // The last three values are extent, parent number and identifier. Parents are positions in the
  // table counted from 1: the root names itself, and BC names 2, which is A. All three records are
  // 10 bytes, as BC needs no pad.
  const TPathTableRecord records[] = {{0, 20, 1, std::string(1, '\0')}, {0, 21, 1, "A"}, {0, 22, 2, "BC"}};
  for (const TPathTableRecord& r : records) {
    Bytes b(r.Length());
    r.Write(b.data(), big);
    t.insert(t.end(), b.begin(), b.end());
  }
  return t;
}

TEST(Ecma119PathTable, WholeTablesRoundTripAndRefuseHostileRecords) {
  for (bool big : {false, true}) {
    const Bytes t = ThreeDirectoryTable(big);
    ASSERT_EQ(t.size(), 10u + 10u + 10u);
    const auto table = ParsePathTable(t.data(), t.size(), big);
    ASSERT_TRUE(table) << table.Reason();
    ASSERT_EQ(table->size(), 3u);
    EXPECT_EQ((*table)[2].Identifier, "BC");
    EXPECT_EQ((*table)[2].Parent, 2);
    EXPECT_EQ((*table)[2].Extent, 22u);
  }
  // Byte positions in the little-endian table: records at 0, 10 and 20; the parent at +6.
  struct Case {
    // Record 3 needs 8 + 2 = 10 bytes from byte 20 on. Cut to 25 bytes, the table leaves 5, too
    // few for the header; cut to 29, it leaves 9, enough for the header but not for the
    // identifier. Parents must come earlier in the table, so a record may name neither itself nor
    // a later one; only the root names itself.
    const char* what;
    std::function<void(Bytes&)> change;
    const char* reason;
  } cases[] = {
      {"identifier length 0", [](Bytes& t) { t[10] = 0; }, "PATH TABLE RECORD 2 AT BYTE 10: IDENTIFIER LENGTH 0"},
      {"identifier beyond the table", [](Bytes& t) { t[20] = 9; },
       "PATH TABLE RECORD 3 AT BYTE 20: IDENTIFIER OF 9 BYTES RUNS BEYOND THE TABLE (10 BYTES LEFT)"},
      {"record header cut off", [](Bytes& t) { t.resize(25); },
       "RECORD 3 AT BYTE 20: RECORD HEADER OVERRUNS THE TABLE"},
      {"pad byte cut off", [](Bytes& t) { t.resize(29); }, "RECORD 3 AT BYTE 20: IDENTIFIER OF 2 BYTES RUNS BEYOND"},
      {"parent number 0", [](Bytes& t) { t[16] = 0; }, "RECORD 2 AT BYTE 10: PARENT NUMBER 0"},
      {"root with another parent", [](Bytes& t) { t[6] = 2; }, "RECORD 1 AT BYTE 0: ROOT NAMES PARENT 2, NOT 1"},
      {"its own parent", [](Bytes& t) { t[26] = 3; }, "RECORD 3 AT BYTE 20: PARENT 3 IS NOT AN EARLIER DIRECTORY"},
      {"a later parent",
       [](Bytes& t) {
         // The parent number has two bytes, at 10 + 6 and 10 + 7; setting both gives 65535.
         t[16] = 0xFF;
         t[17] = 0xFF;
       },
       "PARENT 65535 IS NOT AN EARLIER DIRECTORY"},
      {"zero bytes after the records", [](Bytes& t) { t.resize(40, 0); }, "RECORD 4 AT BYTE 30: IDENTIFIER LENGTH 0"},
      {"no records", [](Bytes& t) { t.clear(); }, "PATH TABLE WITHOUT RECORDS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes t = ThreeDirectoryTable(false);
    c.change(t);
    const auto table = ParsePathTable(t.data(), t.size(), false);
    ASSERT_FALSE(table);
    EXPECT_NE(table.Reason().find(c.reason), std::string::npos) << table.Reason();
  }
}

TEST(Ecma119PathTable, LittleAndBigTablesMustAgree) {
  // Both tables hold the same directories and have the same size, as byte order does not change
  // record lengths; ParsePathTables therefore takes one size for both.
  const Bytes l = ThreeDirectoryTable(false), m = ThreeDirectoryTable(true);
  const auto both = ParsePathTables(l.data(), m.data(), l.size());
  ASSERT_TRUE(both) << both.Reason();
  EXPECT_EQ(both->size(), 3u);
  // Byte positions in the big-endian table: the extent's low byte at +5, the parent's at +7.
  struct Case {
    // The changed parent 1 and extent 99 are valid in the M table taken alone, so only the
    // comparison of the two tables can refuse them. A table that fails by itself is reported with
    // its own prefix, L TABLE or M TABLE, ahead of the reason.
    const char* what;
    std::function<void(Bytes&, Bytes&)> change;
    const char* reason;
  } cases[] = {
      {"an extent", [](Bytes&, Bytes& mt) { mt[25] = 99; }, "L AND M TABLES DISAGREE AT RECORD 3 (EXTENT 22 / 99)"},
      {"a parent", [](Bytes&, Bytes& mt) { mt[27] = 1; }, "L AND M TABLES DISAGREE AT RECORD 3 (PARENT 2 / 1)"},
      {"an identifier", [](Bytes&, Bytes& mt) { mt[18] = 'Z'; }, "L AND M TABLES DISAGREE AT RECORD 2 (IDENTIFIER)"},
      {"a refused M table", [](Bytes&, Bytes& mt) { mt[0] = 0; },
       "M TABLE: PATH TABLE RECORD 1 AT BYTE 0: IDENTIFIER LENGTH 0"},
      {"a refused L table", [](Bytes& lt, Bytes&) { lt[16] = 7; }, "L TABLE: PATH TABLE RECORD 2"},
      // The big-endian bytes read as little-endian: parent 256 of the root.
      {"tables swapped", [](Bytes& lt, Bytes& mt) { std::swap(lt, mt); },
       "L TABLE: PATH TABLE RECORD 1 AT BYTE 0: ROOT NAMES PARENT 256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes l2 = l, m2 = m;
    c.change(l2, m2);
    const auto r = ParsePathTables(l2.data(), m2.data(), l2.size());
    ASSERT_FALSE(r);
    EXPECT_NE(r.Reason().find(c.reason), std::string::npos) << r.Reason();
  }
}

// A primary descriptor of 300 sectors with its root at sector 21.
TVolumeDescriptor PrimaryDescriptor() {
  TVolumeDescriptor vd;
  vd.VolumeSpaceSize = 300;
  vd.PathTableSize = 10;
  vd.Root.Extent = 21;
  vd.Root.DataLength = 2048;
  vd.Root.Flags = TDirectoryRecord::kDirectory;
  // With a one-byte identifier the root record is 33 + 1 = 34 bytes, which is the size of its
  // field in the descriptor.
  vd.Root.Identifier.assign(1, '\0');
  return vd;
}

Bytes PrimarySector() {
  Bytes s(kSectorSize);
  PrimaryDescriptor().Write(s.data());
  return s;
}

TEST(Ecma119Descriptors, PrimaryDescriptorFieldsRoundTrip) {
  TVolumeDescriptor vd = PrimaryDescriptor();
  vd.SystemId.fill(' ');
  std::memcpy(vd.VolumeId.data(), "VOL", 3);
  vd.PathTableL = 19;
  vd.OptionalPathTableL = 0x0A0B0C0D;
  vd.PathTableM = 20;
  vd.OptionalPathTableM = 0x0E0F1011;
  vd.Creation = EncodeVolumeDate(EncodeDateTime(2004, 3, 14, 10, 5, 9, 470));
  uint8_t s[kSectorSize];
  vd.Write(s);
  EXPECT_EQ(Slice(s, 7), (Bytes{1, 'C', 'D', '0', '0', '1', 1}));
  // 300 is 0x012C, hence 44, 1 in the little-endian half and 1, 44 in the big-endian half.
  EXPECT_EQ(Slice(s + 80, 8), (Bytes{44, 1, 0, 0, 0, 0, 1, 44}));
  EXPECT_EQ(Slice(s + 128, 4), (Bytes{0, 8, 8, 0}));
  // Unlike the sizes above, table locations are stored once each: the two L locations
  // little-endian, the two M locations big-endian.
  EXPECT_EQ(Slice(s + 140, 4), (Bytes{19, 0, 0, 0}));
  EXPECT_EQ(Slice(s + 144, 4), (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
  EXPECT_EQ(Slice(s + 148, 4), (Bytes{0, 0, 0, 20}));
  EXPECT_EQ(Slice(s + 152, 4), (Bytes{0x0E, 0x0F, 0x10, 0x11}));
  EXPECT_EQ(s[156], 34);
  EXPECT_EQ(s[881], 1);
  EXPECT_EQ(std::string(s + 813, s + 829), "2004031410050947");

  const auto back = TVolumeDescriptor::Parse(s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->VolumeSpaceSize, 300u);
  EXPECT_EQ(back->PathTableM, 20u);
  EXPECT_EQ(back->OptionalPathTableL, 0x0A0B0C0Du);
  EXPECT_EQ(back->OptionalPathTableM, 0x0E0F1011u);
  EXPECT_EQ(back->Root.Extent, 21u);
  EXPECT_EQ(back->VolumeId, vd.VolumeId);
  uint8_t again[kSectorSize];
  back->Write(again);
  // Neither buffer was initialised, so equality over the whole sector relies on Write filling
  // every byte, reserved areas included.
  EXPECT_EQ(0, std::memcmp(s, again, kSectorSize));
}

// Each case damages one byte or field of a valid sector. Clearing byte 87 turns the big-endian
// 0x012C into 0x0100, hence 300 against 256. Block size 512 is written in both halves so that they
// agree and the check of the value is reached. Root record bytes count from 156: its big-endian
// extent ends at 165 and its identifier length is at 188.
TEST(Ecma119Descriptors, HostileDescriptorsAreRefusedWithAReason) {
  struct Case {
    const char* what;
    std::function<void(uint8_t*)> change;
    const char* reason;
  } cases[] = {
      {"volume space size halves", [](uint8_t* s) { s[87] = 0; },
       "VOLUME SPACE SIZE HALVES DISAGREE (LITTLE-ENDIAN 300, BIG-ENDIAN 256)"},
      {"volume set size halves", [](uint8_t* s) { s[120] = 2; }, "VOLUME SET SIZE HALVES DISAGREE"},
      {"volume sequence number halves", [](uint8_t* s) { s[127] = 0; }, "VOLUME SEQUENCE NUMBER HALVES DISAGREE"},
      {"block size halves", [](uint8_t* s) { s[131] = 8; },
       "LOGICAL BLOCK SIZE HALVES DISAGREE (LITTLE-ENDIAN 2048, BIG-ENDIAN 2056)"},
      {"path table size halves", [](uint8_t* s) { s[132] = 11; }, "PATH TABLE SIZE HALVES DISAGREE"},
      {"block size 512", [](uint8_t* s) { PutBoth16(s + 128, 512); }, "LOGICAL BLOCK SIZE 512 IS NOT 2048"},
      {"root record length 0", [](uint8_t* s) { s[156] = 0; }, "ROOT RECORD: RECORD LENGTH 0 BELOW"},
      {"root record longer than its field", [](uint8_t* s) { s[156] = 40; }, "ROOT RECORD: RECORD LENGTH 40 OVERRUNS"},
      {"root identifier beyond its record", [](uint8_t* s) { s[188] = 2; }, "ROOT RECORD: IDENTIFIER OF 2 BYTES"},
      {"root extent halves", [](uint8_t* s) { s[165] = 0; }, "ROOT RECORD: EXTENT HALVES DISAGREE"},
      {"partition descriptor", [](uint8_t* s) { s[0] = 3; }, "DESCRIPTOR TYPE 3 IS NEITHER PRIMARY NOR SUPPLEMENTARY"},
      {"no standard identifier", [](uint8_t* s) { s[5] = '2'; }, "NO STANDARD IDENTIFIER CD001"},
  };
  // The unchanged sector has to be accepted first; otherwise the refusals below would say nothing
  // about the changes.
  ASSERT_TRUE(TVolumeDescriptor::Parse(PrimarySector().data()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes s = PrimarySector();
    c.change(s.data());
    const auto d = TVolumeDescriptor::Parse(s.data());
    ASSERT_FALSE(d);
    EXPECT_NE(d.Reason().find(c.reason), std::string::npos) << d.Reason();
  }
}

TEST(Ecma119Descriptors, JolietLevelFromTheEscapeSequence) {
  struct Case {
    uint8_t type;
    Bytes escape;
    int level;
  } cases[] = {
      {2, {'%', '/', '@'}, 1}, {2, {'%', '/', 'C'}, 2}, {2, {'%', '/', 'E'}, 3}, {2, {'%', '/', 'F'}, 0}, {2, {}, 0},
      {1, {'%', '/', '@'}, 0},  // only a supplementary descriptor is Joliet
  };
  for (const Case& c : cases) {
    Bytes s = PrimarySector();
    s[0] = c.type;
    // The escape sequence starts at byte 88. An unknown one such as %/F, or none, still parses and
    // gives level 0.
    std::copy(c.escape.begin(), c.escape.end(), s.begin() + 88);
    const auto d = TVolumeDescriptor::Parse(s.data());
    ASSERT_TRUE(d) << d.Reason();
    EXPECT_EQ(d->JolietLevel(), c.level) << int(c.type) << " " << std::string(c.escape.begin(), c.escape.end());
  }
}

TEST(Ecma119Descriptors, TerminatorHasOnlyItsHeader) {
  uint8_t s[kSectorSize];
  // The filler proves that WriteTerminator clears the rest of the sector itself rather than
  // relying on a zeroed buffer.
  std::memset(s, 0xAA, sizeof s);
  WriteTerminator(s);
  EXPECT_EQ(DescriptorType(s), 255);
  EXPECT_EQ(Slice(s, 7), (Bytes{255, 'C', 'D', '0', '0', '1', 1}));
  for (int i = 7; i < kSectorSize; ++i) ASSERT_EQ(s[i], 0) << i;
  EXPECT_FALSE(TVolumeDescriptor::Parse(s));
  s[3] = 'X';
  // Without the standard identifier the type is -1, which must stay distinct from the terminator's
  // 255; narrowed to a byte, the two would be equal.
  EXPECT_EQ(DescriptorType(s), -1);
}

// Untrusted bytes (a disc's sectors): every parser stays inside the bytes it
// was given (the buffers are exactly that long, for the address sanitizer)
// and whatever it accepts fits its own length byte.
TEST(Ecma119Parsers, RandomBytesStayInBounds) {
  // The fixed seed gives the same bytes on each run, so a failure can be reproduced.
  std::mt19937 rng(1);
  for (int round = 0; round < 3000; ++round) {
    const size_t avail = 1 + rng() % 300;
    std::vector<uint8_t> buf(avail);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Purely random first bytes are often refused at once for their length. Every other round sets
    // one from 34 to 93 so that the later checks are reached as well.
    if (round % 2) buf[0] = static_cast<uint8_t>(34 + rng() % 60);  // plausible lengths too
    if (auto r = TDirectoryRecord::Parse(buf.data(), avail)) {
      EXPECT_LE(r->Length(), buf[0] + 1);  // + the pad the writer adds for an even identifier
      EXPECT_LE(buf[0], avail);
    }
    if (auto r = TPathTableRecord::Parse(buf.data(), avail, round % 3 == 0)) {
      // No extra byte is allowed here: the pad of an odd identifier has to lie inside the
      // available bytes too.
      EXPECT_LE(static_cast<size_t>(r->Length()), avail);
    } else {
      EXPECT_FALSE(r.Reason().empty());
    }
    if (auto t = ParsePathTable(buf.data(), avail, round % 3 == 0)) {
      // A table is accepted only if its records use up all its bytes, so their lengths must add up
      // to exactly avail.
      size_t total = 0;
      for (const auto& r : *t) total += static_cast<size_t>(r.Length());
      EXPECT_EQ(total, avail);
    }
    // The two halves serve as L and M table. With a single available byte, half is 0 and the
    // parser is handed an empty table; the result is ignored, since this call only exercises the
    // bounds.
    const size_t half = avail / 2;
    ParsePathTables(buf.data(), buf.data() + half, half);
  }
  std::vector<uint8_t> sector(kSectorSize);
  for (int round = 0; round < 200; ++round) {
    for (auto& b : sector) b = static_cast<uint8_t>(rng());
    // A valid type, 1 or 2, and the identifier let Parse get past the header to the random fields
    // behind it.
    sector[0] = static_cast<uint8_t>(1 + round % 2);
    std::memcpy(sector.data() + 1, "CD001", 5);
    if (auto d = TVolumeDescriptor::Parse(sector.data())) {
      EXPECT_LE(d->Root.Length(), 34);
    }
    // Directory sectors: every record listed lies inside the sector.
    if (round % 2) sector[0] = static_cast<uint8_t>(34 + rng() % 60);
    for (const TRecordAt& at : ParseDirectorySector(sector.data())) {
      ASSERT_GE(at.Offset, 0);
      ASSERT_LT(at.Offset, kSectorSize);
      if (at.Record) {
        // The one byte of tolerance is the pad that Length() counts for an even identifier even if
        // the record that was read had none.
        EXPECT_LE(at.Offset + at.Record->Length(), kSectorSize + 1);
      } else {
        EXPECT_FALSE(at.Record.Reason().empty());
      }
    }
    TBootRecord::Parse(sector.data());
    TBootCatalog::Parse(sector.data());
  }
}

// Record lengths placed one after another: the zero bytes before each, the
// sector count and the rest of the last sector.
TEST(Ecma119Packing, RecordsNeverCrossASector) {
  struct Case {
    const char* what;
    // In the last case 34 + 34 + 1980 fills the first sector. The next two records leave 1980
    // bytes, one too few for 1981, so those are skipped as padding and the record goes into a
    // third sector, leaving 2048 - 1981 = 67.
    std::vector<int> lengths;
    std::vector<int> pads;
    int64_t sectors;
    int rest;
  } cases[] = {
      {"dots only", {34, 34}, {0, 0}, 1, 1980},
      // 68 + 45 * 44 = 2048: the sector is exactly full, no empty sector follows.
      {"exact fill",
       [] {
         std::vector<int> v{34, 34};
         v.insert(v.end(), 45, 44);
         return v;
       }(),
       std::vector<int>(47, 0), 1, 0},
      {"next record after an exact fill opens a sector",
       [] {
         std::vector<int> v{34, 34};
         v.insert(v.end(), 46, 44);
         return v;
       }(),
       std::vector<int>(48, 0), 2, 2004},
      {"one byte too long", {34, 34, 1980, 34, 34, 1981}, {0, 0, 0, 0, 0, 1980}, 3, 67},
  };
  for (const Case& c : cases) {
    // The packer keeps its position between calls, so each case needs its own, and the lengths
    // must be placed in order.
    TSectorPacker p;
    std::vector<int> pads;
    // Place returns the number of zero bytes to write before the record. After an exact fill that
    // is 0, as nothing is left to skip.
    for (int len : c.lengths) pads.push_back(p.Place(len));
    EXPECT_EQ(pads, c.pads) << c.what;
    EXPECT_EQ(p.Sectors(), c.sectors) << c.what;
    EXPECT_EQ(p.Rest(), c.rest) << c.what;
  }
}

}  // namespace
}  // namespace vrlb
