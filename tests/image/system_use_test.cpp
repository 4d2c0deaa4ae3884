// The system use composition of the ISO 9660 records: a part added beside
// Rock Ridge gets its entries into every record it asks for, whole and in
// order, in the record or in continuation areas chained as far as needed;
// the extents and every later address stay where the plan put them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "image/layout.h"
#include "image/rock_ridge.h"
#include "image/system_use.h"
#include "image_checks.h"

namespace vrlb {
namespace {

using test::MakeRec;

// Entries "ZZ" of the given lengths in every file's record; each byte after
// the header names the entry's number and the file's first letter.
class TTagPart : public TSystemUsePart {
 public:
  std::vector<int> Sizes;
  void Plan(const TSystemUseRecord& R, TSystemUseSizes& S) const override {
    if (R.Kind != TRecordKind::Entry || R.Entry->Dir != nullptr) return;
    for (const int n : Sizes) S.Add(n);
  }
  void Write(const TSystemUseRecord& R, const TSystemUseSite&, uint8_t* Out) const override {
    for (size_t i = 0; i < Sizes.size(); ++i) {
      const int n = Sizes[i];
      Out[0] = 'Z';
      Out[1] = 'Z';
      Out[2] = static_cast<uint8_t>(n);
      Out[3] = 1;
      std::memset(Out + 4, static_cast<int>(i) + R.Entry->LongName[0], static_cast<size_t>(n - 4));
      Out += n;
    }
  }
};

struct TCase {
  const char* what;
  std::vector<int> sizes;
  int files;
};

class SystemUseParts : public ::testing::TestWithParam<TCase> {};

// The entries of one record: its own field, then every continuation area it
// chains to, read from the plan's metadata.
std::vector<std::string> EntriesOf(const TDirectoryRecord& r, TMemoryStream& meta, int64_t firstArea,
                                   int64_t continuationSectors, int& areas) {
  std::vector<std::string> out;
  std::string bytes = r.SystemUse;
  areas = 0;
  for (;;) {
    size_t pos = 0;
    std::string next;
    while (pos + 4 <= bytes.size() && static_cast<uint8_t>(bytes[pos + 2]) >= 4) {
      const size_t len = static_cast<uint8_t>(bytes[pos + 2]);
      EXPECT_LE(pos + len, bytes.size());
      const std::string e = bytes.substr(pos, len);
      if (e.starts_with("CE")) {
        const auto* p = reinterpret_cast<const uint8_t*>(e.data());
        const uint32_t block = GetBoth32(p + 4), offset = GetBoth32(p + 12), length = GetBoth32(p + 20);
        EXPECT_LE(offset + length, static_cast<uint32_t>(kSectorSize)) << "an area crosses its sector";
        EXPECT_GE(block, firstArea) << "an area before its directory's end";
        EXPECT_LT(block, firstArea + continuationSectors) << "an area beyond its directory's";
        EXPECT_LE((block + 1) * int64_t{kSectorSize}, meta.Size());
        next.assign(reinterpret_cast<const char*>(meta.Memory()) + block * int64_t{kSectorSize} + offset, length);
      } else {
        out.push_back(e);
      }
      pos += len;
    }
    if (next.empty()) break;
    ++areas;
    bytes = next;
  }
  return out;
}

TEST_P(SystemUseParts, EveryEntryOfEveryPartComesBackWholeAndInOrder) {
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SetRockRidge(true);
  TTagPart part;
  part.Sizes = GetParam().sizes;
  b.SystemUse().Add(&part);
  std::vector<std::string> names;
  for (int i = 0; i < GetParam().files; ++i) {
    std::string name = std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
    while (name.size() < 100) name += "n";  // long enough to push entries out of the record
    names.push_back(name + ".txt");
    ASSERT_EQ(b.InsertFile(b.RootDir, MakeRec(names.back(), 10), "/nonexistent/" + names.back(), 0, false), 1);
  }
  ASSERT_TRUE(b.PrepareISO());
  TMemoryStream& meta = *b.MetaStream;
  const auto records =
      test::ReadExtent(meta.Memory() + b.DirRecordsAddress + b.RootDir->ExtentSector * 2048, b.RootDir->ExtentSize);
  // The continuation areas follow the directory's extent.
  const int64_t firstArea = b.DirRecordsAddress / kSectorSize + b.RootDir->ExtentSector + b.RootDir->ExtentSize / 2048;
  EXPECT_GT(b.RootDir->ContinuationSectors, 0) << "the root's ER entry goes there";
  int seen = 0, chained = 0;
  for (const TDirectoryRecord& r : records) {
    if (r.IsSelf() || r.IsParent()) continue;
    int areas = 0;
    const std::vector<std::string> entries = EntriesOf(r, meta, firstArea, b.RootDir->ContinuationSectors, areas);
    chained = std::max(chained, areas);
    std::string name;
    std::vector<std::string> tags;
    for (const std::string& e : entries) {
      if (e.starts_with("NM")) name += e.substr(5);
      if (e.starts_with("ZZ")) tags.push_back(e);
    }
    ASSERT_EQ(tags.size(), part.Sizes.size()) << name;
    for (size_t i = 0; i < tags.size(); ++i) {
      EXPECT_EQ(static_cast<int>(tags[i].size()), part.Sizes[i]);
      EXPECT_EQ(tags[i].substr(4), std::string(tags[i].size() - 4, static_cast<char>(i + name[0]))) << name;
    }
    // Our reader takes the record as it is, continuation areas included.
    TRockRidge rr;
    std::string error;
    const auto fetch = [&](uint32_t lba, uint8_t* sector) {
      std::memcpy(sector, meta.Memory() + int64_t{lba} * kSectorSize, kSectorSize);
      return true;
    };
    ASSERT_TRUE(ReadRockRidge(r.SystemUse, 0, static_cast<uint64_t>(meta.Size() / kSectorSize), fetch, rr, error))
        << error;
    EXPECT_EQ(rr.Name, name);
    EXPECT_TRUE(rr.HasMode);
    ++seen;
  }
  EXPECT_EQ(seen, GetParam().files);
  int wanted = 0;
  for (const int n : part.Sizes) wanted += n;
  // Beyond one sector of entries the areas chain.
  const int areasWanted = wanted > 2048 ? 2 : wanted > 0 ? 1 : 0;
  EXPECT_GE(chained, areasWanted);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemUseParts,
                         ::testing::Values(TCase{"none", {}, 3}, TCase{"in_the_record_or_one_area", {20}, 5},
                                           TCase{"several_areas_per_sector", {200, 100}, 40},
                                           TCase{"chained_areas", {250, 250, 250, 250, 250, 250, 250, 250, 250}, 4}),
                         [](const ::testing::TestParamInfo<TCase>& i) { return std::string(i.param.what); });

// A part that writes another length than it planned stops the plan instead
// of shifting every later record.
TEST(SystemUsePartsFault, AnEntryWrittenLongerThanPlannedStopsThePlan) {
  class TLiar : public TSystemUsePart {
   public:
    void Plan(const TSystemUseRecord& R, TSystemUseSizes& S) const override {
      if (R.Kind == TRecordKind::Entry) S.Add(10);
    }
    void Write(const TSystemUseRecord&, const TSystemUseSite&, uint8_t* Out) const override {
      const uint8_t e[12] = {'Z', 'Z', 12, 1};
      std::memcpy(Out, e, sizeof e);
    }
  } liar;
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SystemUse().Add(&liar);
  ASSERT_EQ(b.InsertFile(b.RootDir, MakeRec("a.txt", 1), "/nonexistent/a.txt", 0, false), 1);
  EXPECT_ANY_THROW(b.PrepareISO());
}

}  // namespace
}  // namespace vrlb
