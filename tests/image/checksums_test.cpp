// Checksums a session records while it is written, and their verification
// without the sources: the digests are those of the files, the tag and the
// array close the session, and a disc edited or damaged in its tag, its
// array, its entries or its data is named for what it is, never as good.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "image/checksum_entries.h"
#include "image/checksums.h"
#include "image/compilation.h"
#include "image/disc_verify.h"
#include "image/ecma119_records.h"
#include "image/image_file.h"
#include "image/session_import.h"
#include "image_checks.h"

namespace vrlb {
namespace {

// An image (kept by the caller) as a disc of one session from sector 0; the
// sectors Unreadable names fail their reads.
TSessionSource OneSessionImage(const std::string& Bytes, std::function<bool(uint32_t)> Unreadable = {}) {
  TSessionSource s;
  s.SessionsOnDisc = [] { return 1u; };
  s.SessionStart = [](uint8_t n, uint32_t& start) {
    start = 0;
    return n == 1;
  };
  s.Read = [&Bytes, Unreadable](uint32_t lba, uint16_t count, uint8_t* buf) {
    for (uint32_t i = 0; i < count; ++i)
      if (Unreadable && Unreadable(lba + i)) return false;
    if ((uint64_t{lba} + count) * 2048 > Bytes.size()) return false;
    std::memcpy(buf, Bytes.data() + uint64_t{lba} * 2048, size_t{count} * 2048);
    return true;
  };
  s.DiscSectors = [&Bytes] { return uint64_t{Bytes.size() / 2048}; };
  return s;
}

TEST(Sha256, KnownDigestsAndAForkedState) {
  EXPECT_EQ(HexOf(Sha256Of(nullptr, 0)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(HexOf(Sha256Of(reinterpret_cast<const uint8_t*>(abc.data()), 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Fed in pieces of any size, the digest is the same.
  const std::string million(1000000, 'a');
  TSha256 h;
  for (size_t at = 0; at < million.size(); at += 4099)
    h.Update(reinterpret_cast<const uint8_t*>(million.data()) + at, std::min<size_t>(4099, million.size() - at));
  EXPECT_EQ(HexOf(h.Final()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

uint64_t Le64(const std::string& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[at + static_cast<size_t>(i)]);
  return v;
}
void PutLe64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
}

// An entry's digest as the format defines it, from the bytes alone: the
// SHA-256 of the SHA-256 digests of its sectors' data bytes.
TDigest TreeDigestOf(const std::string& Data, uint64_t Sectors) {
  std::string digests;
  for (uint64_t k = 0; k < Sectors; ++k) {
    const size_t at = k * 2048;
    const size_t n = at < Data.size() ? std::min<size_t>(2048, Data.size() - at) : 0;
    const TDigest d = Sha256Of(reinterpret_cast<const uint8_t*>(Data.data()) + std::min(at, Data.size()), n);
    digests.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return Sha256Of(reinterpret_cast<const uint8_t*>(digests.data()), digests.size());
}

// Where the parts of the checksum area lie in an image (byte offsets).
struct Layout {
  size_t tag = 0, array = 0;
  size_t Entry(size_t i) const { return array + kChecksumHeaderBytes + i * kChecksumEntryBytes; }
};

// The VC entries of the image's records, in disc order (byte offsets).
std::vector<size_t> VcEntries(const std::string& b, size_t End) {
  std::vector<size_t> at;
  for (size_t p = b.find("VC\x14\x01"); p != std::string::npos && p < End; p = b.find("VC\x14\x01", p + 1))
    at.push_back(p);
  return at;
}
void PutBoth32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    b[at + 7 - static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  }
}
// Edits the I-th VC entry's bytes (of two, one per file with data).
void EditVc(std::string& b, const Layout& at, size_t I, const std::function<void(std::string&, size_t)>& edit) {
  const std::vector<size_t> vc = VcEntries(b, Le64(b, at.Entry(1)) * 2048);
  ASSERT_EQ(vc.size(), 2u);
  edit(b, vc[I]);
}

// Signs the array and the tag again, as a tool that edits them would.
void Resign(std::string& bytes, const Layout& at) {
  const uint64_t sectors = Le64(bytes, at.tag + 32);
  const TDigest root = Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()) + at.array,
                                std::min<size_t>(sectors * 2048, bytes.size() - at.array));
  std::memcpy(&bytes[at.tag + 56], root.data(), root.size());
  const TDigest self = Sha256Of(reinterpret_cast<const uint8_t*>(bytes.data()) + at.tag, 120);
  std::memcpy(&bytes[at.tag + 120], self.data(), self.size());
}

// An image of a few files with recorded checksums, and where its parts lie.
class RecordedImage : public ::testing::Test {
 protected:
  void SetUp() override {
    b.ClearAll(65535, 8191);
    b.SetRecordChecksums(true);
    b.SetWritePostGap(false);
    // The tree read back is the ISO 9660 one, whose records hold the VC entries.
    b.SetRockRidge(true);
    files = {{"five.bin", std::string(5000, 'x')}, {"sector.bin", std::string(2048, 's')}, {"empty.txt", ""}};
    for (size_t i = 0; i < 3000; ++i) files[0].second[i] = static_cast<char>(i * 7);
    for (const auto& [name, content] : files) test::InsertRealFile(b, b.RootDir, tmp / name, content);
    ASSERT_TRUE(b.PrepareISO());
    EXPECT_EQ(b.SaveToISOFile(tmp / "out.iso"), 1);
    image = test::ReadFile(tmp / "out.iso");
    tagSector = b.EndSector - 1;
    arraySector = b.ChecksumSector;
  }
  size_t Tag() const { return static_cast<size_t>(tagSector) * 2048; }
  size_t Array() const { return static_cast<size_t>(arraySector) * 2048; }
  Layout Where() const { return {Tag(), Array()}; }
  TVerifyReport Verify(const std::string& bytes, std::function<bool(uint32_t)> unreadable = {}) {
    return TDiscVerifier(OneSessionImage(bytes, std::move(unreadable))).Verify({1});
  }

  test::TempDir tmp;
  TCompilation b;
  std::vector<std::pair<std::string, std::string>> files;
  std::string image;
  int64_t tagSector = 0, arraySector = 0;
};

TEST_F(RecordedImage, TheDigestsAreTheFilesAndTheTagClosesTheSession) {
  ASSERT_EQ(image.size(), static_cast<size_t>(b.EndSector) * 2048);
  TSessionTag tag;
  bool notATag = true;
  ASSERT_EQ(
      ParseSessionTag(reinterpret_cast<const uint8_t*>(&image[Tag()]), static_cast<uint64_t>(tagSector), tag, notATag),
      "");
  EXPECT_EQ(tag.RangeStart, 0u);
  EXPECT_EQ(tag.RangeEnd, static_cast<uint64_t>(arraySector));
  EXPECT_EQ(tag.Version, 2u);
  std::vector<TChecksumEntry> entries;
  std::vector<uint8_t> sectorDigests;
  ASSERT_EQ(ParseChecksumArray(reinterpret_cast<const uint8_t*>(&image[Array()]), tag.ArraySectors * 2048, tag, entries,
                               &sectorDigests),
            "");
  // The metadata, then the two files with data (the empty one has no sectors).
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].Kind, TChecksumKind::Metadata);
  EXPECT_EQ(entries[0].Digest, TreeDigestOf(image.substr(0, static_cast<size_t>(b.FirstFileAddress)),
                                            static_cast<uint64_t>(b.FirstFileAddress) / 2048));
  EXPECT_EQ(tag.Tree, entries[0].Digest);
  // Every sector of the range has its digest: the first 4 bytes of the SHA-256 of its data bytes.
  ASSERT_EQ(sectorDigests.size(), static_cast<size_t>(arraySector) * 4);
  for (const TChecksumEntry& e : entries)
    for (uint64_t k = 0; k < e.Sectors; ++k) {
      const uint64_t n = e.Bytes > k * 2048 ? std::min<uint64_t>(2048, e.Bytes - k * 2048) : 0;
      const TDigest d = Sha256Of(reinterpret_cast<const uint8_t*>(image.data()) + (e.FirstSector + k) * 2048, n);
      EXPECT_EQ(std::memcmp(d.data(), &sectorDigests[(e.FirstSector + k) * 4], 4), 0) << e.FirstSector + k;
    }
  std::vector<std::string> digests;
  for (size_t i = 1; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].Kind, TChecksumKind::File);
    digests.push_back(HexOf(entries[i].Digest));
    EXPECT_EQ(image.substr(entries[i].FirstSector * 2048, entries[i].Bytes).size(), entries[i].Bytes);
  }
  for (size_t i = 0; i < 2; ++i) {
    const std::string& content = files[i].second;
    EXPECT_NE(std::find(digests.begin(), digests.end(), HexOf(TreeDigestOf(content, (content.size() + 2047) / 2048))),
              digests.end())
        << files[i].first;
  }
  const TVerifyReport r = Verify(image);
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_TRUE(r.Sessions[0].Recorded);
  EXPECT_EQ(r.Sessions[0].Files, 3u);
  EXPECT_TRUE(r.Sessions[0].Findings.empty()) << r.Sessions[0].Findings[0].Text;
  EXPECT_EQ(r.ExitCode(), 0);
}

struct HostileCase {
  const char* name;
  // Edits the image; the fixture's offsets given.
  std::function<void(std::string&, const Layout&)> edit;
  TFindingKind kind;
  const char* text;       // part of the finding's text
  bool recorded = false;  // the session is still checked against its checksums
};

class HostileChecksums : public RecordedImage, public ::testing::WithParamInterface<HostileCase> {};

// Each edit a tool or a damaged disc could make is named for what it is;
// nothing reads outside the image, loops or reports the session as good.
TEST_P(HostileChecksums, AreNamedAndNeverGood) {
  std::string bytes = image;
  GetParam().edit(bytes, Where());
  const TVerifyReport r = Verify(bytes);
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_EQ(r.Sessions[0].Recorded, GetParam().recorded);
  bool found = false;
  std::string all;
  for (const TVerifyFinding& f : r.Sessions[0].Findings) {
    all += f.Text + "\n";
    if (f.Kind == GetParam().kind && f.Text.find(GetParam().text) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << all;
  EXPECT_NE(r.ExitCode(), 0);
}

void Resigned(std::string& b, const Layout& at, const std::function<void(std::string&)>& edit) {
  edit(b);
  Resign(b, at);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileChecksums,
    ::testing::Values(
        HostileCase{"DamagedTag", [](std::string& b, const Layout& at) { b[at.tag + 20] ^= 1; }, TFindingKind::Edited,
                    "damaged"},
        HostileCase{"RangeBeyondTheDisc",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) { PutLe64(x, at.tag + 24, uint64_t{1} << 40); });
                    },
                    TFindingKind::Edited, "range does not match"},
        HostileCase{"TagNamesAnotherSector",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) { PutLe64(x, at.tag + 48, 7); });
                    },
                    TFindingKind::Edited, "as its own"},
        HostileCase{"MoreEntriesThanTheArrayHolds",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) { PutLe64(x, at.tag + 40, uint64_t{1} << 50); });
                    },
                    TFindingKind::Edited, "entry count"},
        HostileCase{"ArrayEditedWithoutItsTag", [](std::string& b, const Layout& at) { b[at.Entry(1) + 40] ^= 1; },
                    TFindingKind::Edited, "does not match its session tag"},
        HostileCase{"EntriesLoopBack",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) { PutLe64(x, at.Entry(2), Le64(x, at.Entry(1))); });
                    },
                    TFindingKind::Edited, "does not follow"},
        HostileCase{"EntryReachesPastTheRange",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) { PutLe64(x, at.Entry(2) + 16, UINT64_MAX); });
                    },
                    TFindingKind::Edited, "does not follow"},
        HostileCase{"SizeDisagreesWithTheTree",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at,
                               [&](std::string& x) { PutLe64(x, at.Entry(1) + 8, Le64(x, at.Entry(1) + 8) - 1); });
                    },
                    TFindingKind::Edited, "disagrees with its recorded checksum", true},
        HostileCase{"FileDataChanged",
                    [](std::string& b, const Layout& at) { b[Le64(b, at.Entry(1)) * 2048 + 100] ^= 0x40; },
                    TFindingKind::Differs, "differs from its recorded checksum", true},
        // The data left alone, a sector digest edited and the array signed again.
        HostileCase{"SectorDigestEditedAndResigned",
                    [](std::string& b, const Layout& at) {
                      Resigned(b, at, [&](std::string& x) {
                        const uint64_t count = Le64(x, at.tag + 40);
                        x[at.array + kChecksumHeaderBytes + count * kChecksumEntryBytes + Le64(x, at.Entry(1)) * 4] ^=
                            1;
                      });
                    },
                    TFindingKind::Differs, "differs from its recorded checksum", true},
        HostileCase{
            "SectorDigestsOfAnUnknownSize",
            [](std::string& b, const Layout& at) { Resigned(b, at, [&](std::string& x) { x[at.array + 40] = 8; }); },
            TFindingKind::Edited, "sector digests are of an unknown size"},
        HostileCase{
            "UnknownVersion",
            [](std::string& b, const Layout& at) { Resigned(b, at, [&](std::string& x) { x[at.tag + 8] = 3; }); },
            TFindingKind::Edited, "unknown version"},
        HostileCase{"BytesAfterTheDataChanged",
                    [](std::string& b, const Layout& at) {
                      const uint64_t first = Le64(b, at.Entry(1)), bytes = Le64(b, at.Entry(1) + 8);
                      if (bytes % 2048) b[first * 2048 + bytes] = 1;
                      else b[Le64(b, at.Entry(2)) * 2048 + Le64(b, at.Entry(2) + 8)] = 1;
                    },
                    TFindingKind::Differs, "after the end of the data", true},
        // A file's record names an entry of the array that is not its own,
        // none, or one of an array no session holds: named as an edit, never good.
        HostileCase{"ChecksumEntryNamesAnotherFile",
                    [](std::string& b, const Layout& at) {
                      EditVc(b, at, 0, [](std::string& x, size_t vc) {
                        const std::vector<size_t> all = VcEntries(x, x.size());
                        x.replace(vc + 12, 8, x.substr(all[1] + 12, 8));
                      });
                    },
                    TFindingKind::Edited, "the file starts at sector", true},
        HostileCase{"ChecksumEntryBeyondTheArray",
                    [](std::string& b, const Layout& at) {
                      EditVc(b, at, 1, [](std::string& x, size_t vc) { PutBoth32(x, vc + 12, 1000000); });
                    },
                    TFindingKind::Edited, "names entry 1000000 of an array of 3", true},
        HostileCase{"ChecksumEntryNamesNoArray",
                    [](std::string& b, const Layout& at) {
                      EditVc(b, at, 0, [](std::string& x, size_t vc) { PutBoth32(x, vc + 4, 5); });
                    },
                    TFindingKind::Edited, "an array at sector 5 that no session recorded", true},
        HostileCase{"ChecksumEntryMalformed",
                    [](std::string& b, const Layout& at) {
                      EditVc(b, at, 1, [](std::string& x, size_t vc) { x[vc + 19] ^= 1; });
                    },
                    TFindingKind::Edited, "checksum entry in the tree is malformed", true},
        HostileCase{"ChecksumEntryRemoved",
                    [](std::string& b, const Layout& at) {
                      EditVc(b, at, 0, [](std::string& x, size_t vc) { x[vc] = 'X'; });
                    },
                    TFindingKind::Edited, "its record holds no checksum entry", true},
        HostileCase{"DirectoriesChanged",
                    [](std::string& b, const Layout&) {
                      // The copy of the primary descriptor: the tree still reads.
                      b[17 * 2048 + 40] ^= 0x20;
                    },
                    TFindingKind::Differs, "descriptors and directories", true}),
    [](const ::testing::TestParamInfo<HostileCase>& i) { return std::string(i.param.name); });

// A file whose data differ is named with the first sector that differs,
// not only with its range; the sectors before it are good.
TEST_F(RecordedImage, TheFirstSectorThatDiffersIsNamed) {
  TSessionTag tag;
  bool notATag = false;
  ASSERT_EQ(
      ParseSessionTag(reinterpret_cast<const uint8_t*>(&image[Tag()]), static_cast<uint64_t>(tagSector), tag, notATag),
      "");
  std::vector<TChecksumEntry> entries;
  ASSERT_EQ(
      ParseChecksumArray(reinterpret_cast<const uint8_t*>(&image[Array()]), tag.ArraySectors * 2048, tag, entries), "");
  const auto five =
      std::find_if(entries.begin(), entries.end(), [](const TChecksumEntry& e) { return e.Bytes == 5000; });
  ASSERT_NE(five, entries.end());
  ASSERT_EQ(five->Sectors, 3u);
  for (const uint64_t k : {uint64_t{0}, uint64_t{1}, uint64_t{2}}) {
    SCOPED_TRACE(k);
    std::string bytes = image;
    // The last byte of the data in the last sector, else the middle of the sector; and the last sector too.
    bytes[(five->FirstSector + k) * 2048 + (k == 2 ? 5000 - 4096 - 1 : 1024)] ^= 0x10;
    bytes[(five->FirstSector + 2) * 2048] ^= 0x01;
    const TVerifyReport r = Verify(bytes);
    ASSERT_EQ(r.Sessions.size(), 1u);
    ASSERT_EQ(r.Sessions[0].Findings.size(), 1u);
    const TVerifyFinding& f = r.Sessions[0].Findings[0];
    EXPECT_EQ(f.Kind, TFindingKind::Differs);
    EXPECT_EQ(f.Path, "/five.bin");
    EXPECT_EQ(f.Sector, static_cast<int64_t>(five->FirstSector + k));
    EXPECT_EQ(f.Text,
              "/five.bin: sector " + std::to_string(five->FirstSector + k) + " differs from its recorded checksum");
  }
}

// A session of megabytes is hashed on the recorder's threads, in jobs that
// finish in any order: its digests are still those of its sectors, each where
// it belongs, and a changed sector deep in a file is named exactly.
TEST(RecordedChecksums, ASessionHashedOnThreadsNamesTheSectorThatDiffers) {
  test::TempDir tmp;
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SetRecordChecksums(true);
  b.SetWritePostGap(false);
  b.SetRockRidge(true);
  std::string big(9 * 1024 * 1024 + 777, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  test::InsertRealFile(b, b.RootDir, tmp / "big.bin", big);
  for (int i = 0; i < 40; ++i)
    test::InsertRealFile(b, b.RootDir, tmp / ("s" + std::to_string(i)), std::string(100 + 300 * i, 'a' + i % 26));
  // Enough entries that their digests, too, are shared out among the threads.
  const int kTiny = 2500;
  for (int i = 0; i < kTiny; ++i)
    test::InsertRealFile(b, b.RootDir, tmp / ("t" + std::to_string(i)), std::to_string(i * 7919));
  ASSERT_TRUE(b.PrepareISO());
  ASSERT_EQ(b.SaveToISOFile(tmp / "big.iso"), 1);
  std::string image = test::ReadFile(tmp / "big.iso");
  const TSessionSource s = OneSessionImage(image);
  TVerifyReport r = TDiscVerifier(s).Verify({1});
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_TRUE(r.Sessions[0].Recorded);
  EXPECT_EQ(r.Sessions[0].Files, 41u + kTiny);
  EXPECT_TRUE(r.Sessions[0].Findings.empty()) << r.Sessions[0].Findings[0].Text;
  const size_t at = image.find(big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  const uint64_t bad = at / 2048 + 4000;
  image[bad * 2048 + 1500] ^= 0x08;
  r = TDiscVerifier(s).Verify({1});
  ASSERT_EQ(r.Sessions[0].Findings.size(), 1u);
  EXPECT_EQ(r.Sessions[0].Findings[0].Sector, static_cast<int64_t>(bad));
  EXPECT_EQ(r.Sessions[0].Findings[0].Path, "/big.bin");
}

// The pass reads ahead of the digests it checks: a file named for a sector
// that differs is named for that alone, though a later sector of it cannot
// be read, and the files after it are checked as before.
TEST(RecordedChecksums, AFileIsNamedForItsFirstFaultAlone) {
  test::TempDir tmp;
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SetRecordChecksums(true);
  b.SetWritePostGap(false);
  b.SetRockRidge(true);
  std::string big(4 * 1024 * 1024, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 11);
  test::InsertRealFile(b, b.RootDir, tmp / "a-big.bin", big);
  for (int i = 0; i < 20; ++i)
    test::InsertRealFile(b, b.RootDir, tmp / ("z" + std::to_string(i)), std::string(3000 + 100 * i, 'a' + i));
  ASSERT_TRUE(b.PrepareISO());
  ASSERT_EQ(b.SaveToISOFile(tmp / "big.iso"), 1);
  std::string image = test::ReadFile(tmp / "big.iso");
  const size_t at = image.find(big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  const uint64_t first = at / 2048;
  image[(first + 10) * 2048 + 7] ^= 0x01;
  const size_t small = image.find(std::string(3000, 'a'));
  ASSERT_NE(small, std::string::npos);
  image[small + 5] = 'b';
  const TSessionSource s = OneSessionImage(image, [first](uint32_t lba) { return lba == first + 40; });
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    const TVerifyReport r = TDiscVerifier(s).Verify({1});
    ASSERT_EQ(r.Sessions.size(), 1u);
    const std::vector<TVerifyFinding>& f = r.Sessions[0].Findings;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].Kind, TFindingKind::Differs);
    EXPECT_EQ(f[0].Path, "/a-big.bin");
    EXPECT_EQ(f[0].Sector, static_cast<int64_t>(first + 10));
    EXPECT_EQ(f[1].Kind, TFindingKind::Differs);
    EXPECT_EQ(f[1].Path, "/z0");
    EXPECT_EQ(f[1].Sector, static_cast<int64_t>(small / 2048));
    EXPECT_EQ(r.ExitCode(), 5);
  }
}

// Discs recorded with whole-file digests (version 1: no sector digests)
// still verify, and a changed file is still named, by its range.
TEST(RecordedChecksums, AVersionOneSessionStillVerifies) {
  const std::string good = test::ReadFile(VRLB_SOURCE_DIR "/fuzz/corpus/vrlb-checksums-v1");
  const auto verify = [](const std::string& bytes) { return TDiscVerifier(OneSessionImage(bytes)).Verify({1}); };
  TVerifyReport r = verify(good);
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_TRUE(r.Sessions[0].Recorded);
  EXPECT_EQ(r.Sessions[0].Files, 3u);
  EXPECT_TRUE(r.Sessions[0].Findings.empty()) << r.Sessions[0].Findings[0].Text;
  std::string bad = good;
  const size_t at = bad.find(std::string(100, 'x'));  // five.bin
  ASSERT_NE(at, std::string::npos);
  bad[at + 2100] = 'y';
  r = verify(bad);
  ASSERT_EQ(r.Sessions[0].Findings.size(), 1u);
  EXPECT_EQ(r.Sessions[0].Findings[0].Kind, TFindingKind::Differs);
  EXPECT_NE(r.Sessions[0].Findings[0].Text.find("five.bin: differs from its recorded checksum (sectors "),
            std::string::npos)
      << r.Sessions[0].Findings[0].Text;
}

TEST_F(RecordedImage, AnUnreadableSectorIsNamedAndTheRestVerified) {
  std::vector<TChecksumEntry> entries;
  TSessionTag tag;
  bool notATag = false;
  ASSERT_EQ(
      ParseSessionTag(reinterpret_cast<const uint8_t*>(&image[Tag()]), static_cast<uint64_t>(tagSector), tag, notATag),
      "");
  ASSERT_EQ(
      ParseChecksumArray(reinterpret_cast<const uint8_t*>(&image[Array()]), tag.ArraySectors * 2048, tag, entries), "");
  const uint64_t bad = entries[1].FirstSector + entries[1].Sectors - 1;  // the last sector of the first file
  std::string corrupted = image;
  corrupted[entries[2].FirstSector * 2048] ^= 1;  // and the second differs
  const TVerifyReport r = Verify(corrupted, [bad](uint32_t s) { return s == bad; });
  ASSERT_EQ(r.Sessions.size(), 1u);
  const auto& f = r.Sessions[0].Findings;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].Kind, TFindingKind::Unreadable);
  EXPECT_EQ(f[0].Sector, static_cast<int64_t>(bad));
  EXPECT_FALSE(f[0].Path.empty());
  EXPECT_EQ(f[1].Kind, TFindingKind::Differs);
  EXPECT_NE(f[1].Path, f[0].Path);
  EXPECT_EQ(r.ExitCode(), 5);
}

// The trees are read on a thread of their own while the pass along the disc
// reads what the arrays name. Every call still reaches the source on the
// thread that verifies, one at a time; each sector of the session's range is
// read from it once (the descriptors the verifier looks at first twice);
// and a directory sector it refuses is named by the tree and by the pass,
// however far the pass had got when the tree asked for it.
TEST(RecordedChecksums, TheTreesAreReadThroughThePassOneCallAtATime) {
  test::TempDir tmp;
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SetRecordChecksums(true);
  b.SetWritePostGap(false);
  b.SetRockRidge(true);
  for (int d = 0; d < 8; ++d) {
    TDEntry* dir = b.CreateDir(b.RootDir, "folder" + std::to_string(d), faDirectory);
    ASSERT_NE(dir, nullptr);
    for (int f = 0; f < 60; ++f)
      test::InsertRealFile(b, dir,
                           tmp / ("file " + std::to_string(d) + "-" + std::to_string(f) + " with a longer name"),
                           std::string(700 + 13 * f, static_cast<char>('a' + d)));
  }
  ASSERT_TRUE(b.PrepareISO());
  ASSERT_EQ(b.SaveToISOFile(tmp / "tree.iso"), 1);
  const std::string image = test::ReadFile(tmp / "tree.iso");
  const auto range = static_cast<uint32_t>(b.ChecksumSector);
  uint32_t terminator = 16;
  while (terminator < 40 && static_cast<uint8_t>(image[terminator * 2048]) != 255) ++terminator;
  ASSERT_LT(terminator, 40u);

  const std::thread::id caller = std::this_thread::get_id();
  std::mutex lock;
  std::map<uint32_t, int> reads;
  int elsewhere = 0, overlapping = 0, inside = 0;
  uint32_t unreadable = UINT32_MAX;
  // Counted under a lock of its own: a call from another thread, or two at once, is seen, not raced.
  const auto call = [&](const std::function<bool()>& fn) {
    {
      const std::lock_guard g(lock);
      if (std::this_thread::get_id() != caller) ++elsewhere;
      if (inside++ > 0) ++overlapping;
    }
    std::this_thread::yield();
    const bool ok = fn();
    const std::lock_guard g(lock);
    --inside;
    return ok;
  };
  TSessionSource s;
  s.SessionsOnDisc = [&] {
    call([] { return true; });
    return 1u;
  };
  s.SessionStart = [&](uint8_t n, uint32_t& start) {
    return call([&] {
      start = 0;
      return n == 1;
    });
  };
  s.Read = [&](uint32_t lba, uint16_t count, uint8_t* buf) {
    return call([&] {
      const std::lock_guard g(lock);
      for (uint32_t i = 0; i < count; ++i) ++reads[lba + i];
      if (unreadable >= lba && unreadable < lba + count) return false;
      if ((uint64_t{lba} + count) * 2048 > image.size()) return false;
      std::memcpy(buf, image.data() + uint64_t{lba} * 2048, size_t{count} * 2048);
      return true;
    });
  };
  s.DiscSectors = [&] {
    call([] { return true; });
    return uint64_t{image.size() / 2048};
  };

  TVerifyReport r = TDiscVerifier(s).Verify({1});
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_EQ(r.Sessions[0].Files, 480u);
  EXPECT_EQ(r.Sessions[0].Sectors, range);
  EXPECT_TRUE(r.Sessions[0].Findings.empty()) << r.Sessions[0].Findings[0].Text;
  EXPECT_EQ(elsewhere, 0);
  EXPECT_EQ(overlapping, 0);
  for (uint32_t sector = 0; sector < range; ++sector)
    if (sector < 16 || sector > terminator) EXPECT_EQ(reads[sector], 1) << "sector " << sector;
    else EXPECT_LE(reads[sector], 2) << "sector " << sector;

  // A folder's directory the source refuses: the tree names it, and so
  // does the pass; its files are still read, by their sectors.
  TCompilationTables tables;
  TCompilationTree scratch(nullptr, tables);
  TDiscTree tree;
  ASSERT_TRUE(TSessionImport(scratch, s).ReadSession(1, tree));
  ASSERT_EQ(tree.Root.Entries.size(), 8u);
  unreadable = static_cast<uint32_t>(tree.Root.Entries[5].Extent);
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    elsewhere = 0;
    r = TDiscVerifier(s).Verify({1});
    ASSERT_EQ(r.Sessions.size(), 1u);
    const std::vector<TVerifyFinding>& f = r.Sessions[0].Findings;
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].Kind, TFindingKind::Structure);
    EXPECT_NE(f[0].Text.find("SECTOR " + std::to_string(unreadable) + " UNREADABLE"), std::string::npos) << f[0].Text;
    EXPECT_EQ(f[1].Kind, TFindingKind::Unreadable);
    EXPECT_EQ(f[1].Sector, static_cast<int64_t>(unreadable));
    EXPECT_EQ(f[1].Text,
              "the session's descriptors and directories: sector " + std::to_string(unreadable) + " cannot be read");
    EXPECT_EQ(r.Sessions[0].Files, 420u);
    // The descriptors and directories end at the refused sector; the files are read whole.
    EXPECT_EQ(r.Sessions[0].Sectors, range - (static_cast<uint64_t>(b.FirstFileAddress) / 2048 - unreadable));
    EXPECT_EQ(r.ExitCode(), 5);
    EXPECT_EQ(elsewhere, 0);
  }
}

// A stop asked for while the tree may still be read ends the verification
// there: said so, never good, and nothing is left waiting.
TEST_F(RecordedImage, AStopEndsTheVerificationThere) {
  const TSessionSource s = OneSessionImage(image);
  for (const int after : {0, 1, 2}) {
    SCOPED_TRACE(after);
    TDiscVerifier verifier(s);
    int polls = 0;
    verifier.Cancelled = [&] { return polls++ >= after; };
    const TVerifyReport r = verifier.Verify({1});
    EXPECT_TRUE(r.Cancelled);
    ASSERT_EQ(r.Sessions.size(), 1u);
    EXPECT_LT(r.Sessions[0].Sectors, static_cast<uint64_t>(arraySector));
    EXPECT_TRUE(r.Sessions[0].Findings.empty()) << r.Sessions[0].Findings[0].Text;
    EXPECT_EQ(r.ExitCode(), 1);
    EXPECT_NE(r.Summary().find("stopped before the end"), std::string::npos) << r.Summary();
  }
}

TEST_F(RecordedImage, WithoutChecksumsTheImageIsTheSameAsBefore) {
  TCompilation plain;
  plain.ClearAll(65535, 8191);
  plain.SetWritePostGap(false);
  plain.SetRockRidge(true);
  for (const auto& [name, content] : files) test::InsertRealFile(plain, plain.RootDir, tmp / ("p" + name), content);
  ASSERT_TRUE(plain.PrepareISO());
  EXPECT_EQ(plain.ChecksumSectors, 0);
  // The same plan, the checksum area left out.
  EXPECT_EQ(plain.EndSector, b.EndSector - b.ChecksumSectors);
  ASSERT_EQ(plain.SaveToISOFile(tmp / "plain.iso"), 1);
  const TVerifyReport r = Verify(test::ReadFile(tmp / "plain.iso"));
  ASSERT_EQ(r.Sessions.size(), 1u);
  EXPECT_FALSE(r.Sessions[0].Recorded);
  EXPECT_TRUE(r.Sessions[0].Findings.empty());
  EXPECT_EQ(r.Sessions[0].Files, 3u);
  EXPECT_NE(r.Summary().find("structurally"), std::string::npos);
}

// Each file's record in the ISO 9660 tree names its entry of the array, with
// Rock Ridge (after its entries, in the record or a continuation area) and
// without it (no SP or ER then, so no reader takes the tree for Rock Ridge).
TEST_F(RecordedImage, EveryFileRecordNamesItsEntryOfTheArray) {
  for (const bool rockRidge : {false, true}) {
    SCOPED_TRACE(rockRidge ? "rock ridge" : "plain");
    b.SetRockRidge(rockRidge);
    ASSERT_TRUE(b.PrepareISO());
    ASSERT_EQ(b.SaveToISOFile(tmp / "vc.iso"), 1);
    const std::string bytes = test::ReadFile(tmp / "vc.iso");
    const auto* u = reinterpret_cast<const uint8_t*>(bytes.data());
    TSessionTag tag;
    bool notATag = false;
    const auto at = static_cast<uint64_t>(b.EndSector - 1);
    ASSERT_EQ(ParseSessionTag(u + at * 2048, at, tag, notATag), "");
    std::vector<TChecksumEntry> entries;
    ASSERT_EQ(ParseChecksumArray(u + tag.RangeEnd * 2048, tag.ArraySectors * 2048, tag, entries), "");
    const auto records = test::ReadExtent(u + b.DirRecordsAddress, b.RootDir->ExtentSize);
    int named = 0, plainSp = 0;
    for (const TDirectoryRecord& r : records) {
      if (r.IsSelf() && r.SystemUse.rfind("SP", 0) == 0) ++plainSp;
      if (r.IsSelf() || r.IsParent() || r.DataLength == 0) continue;
      // The entry among the record's own, or in its continuation area.
      std::string su = r.SystemUse;
      if (const size_t ce = su.find("CE\x1c\x01"); ce != std::string::npos) {
        const uint32_t sector = static_cast<uint8_t>(su[ce + 4]) | static_cast<uint8_t>(su[ce + 5]) << 8 |
                                static_cast<uint8_t>(su[ce + 6]) << 16;
        const uint32_t offset = static_cast<uint8_t>(su[ce + 12]) | static_cast<uint8_t>(su[ce + 13]) << 8;
        su += bytes.substr(size_t{sector} * 2048 + offset, 2048 - offset);
      }
      const size_t vc = su.find("VC\x14\x01");
      ASSERT_NE(vc, std::string::npos) << r.Identifier;
      uint32_t array = 0, index = 0;
      ASSERT_TRUE(TChecksumEntries::Parse(reinterpret_cast<const uint8_t*>(su.data()) + vc,
                                          static_cast<int>(su.size() - vc), array, index));
      EXPECT_EQ(array, tag.RangeEnd);
      ASSERT_LT(index, entries.size());
      EXPECT_EQ(entries[index].Kind, TChecksumKind::File);
      EXPECT_EQ(entries[index].FirstSector, r.Extent) << r.Identifier;
      EXPECT_EQ(entries[index].Bytes, r.DataLength) << r.Identifier;
      ++named;
    }
    EXPECT_EQ(named, 2);
    EXPECT_EQ(plainSp, rockRidge ? 1 : 0);
    EXPECT_TRUE(Verify(bytes).Sessions[0].Findings.empty());
  }
}

}  // namespace
}  // namespace vrlb
