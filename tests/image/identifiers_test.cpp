// Identifier helpers, listing order and path-table numbering.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "image/zrISOLib.h"
#include "platform/FileSearch.h"
#include "image/compilation.h"

namespace vrlb {
namespace {

TEST(Numbers, SectorsMsfAndDecimalText) {
  // Sizes round up to whole 2048-byte sectors, so 2049 bytes take 2. The last pair, 2^40 bytes
  // giving 2^29 sectors, fails if the size passes through 32 bits.
  for (auto [bytes, sectors] : std::initializer_list<std::pair<int64_t, int64_t>>{
           {0, 0}, {1, 1}, {2048, 1}, {2049, 2}, {4096, 2}, {4097, 3}, {int64_t{1} << 40, int64_t{1} << 29}})
    EXPECT_EQ(Sectors(bytes), sectors) << bytes;
  // The four arguments weigh 270000, 4500, 75 and 1 frames. Nothing is subtracted for a lead-in:
  // two seconds give 2 * 75 = 150, not 0.
  EXPECT_EQ(MSF2LBA(0, 0, 2, 0), 150);
  EXPECT_EQ(MSF2LBA(0, 1, 0, 0), 4500);
  EXPECT_EQ(MSF2LBA(1, 0, 0, 0), 270000);
  EXPECT_EQ(MSF2LBA(0, 79, 59, 74), 79 * 4500 + 59 * 75 + 74);
  EXPECT_EQ(IntToDec(7, 3, " "), "  7");
  EXPECT_EQ(IntToDec(7, 2, "0"), "07");
  // The width is a minimum: 12345 keeps its five digits in a field of 3, and zero still prints one
  // digit at width 0.
  EXPECT_EQ(IntToDec(12345, 3, " "), "12345");
  EXPECT_EQ(IntToDec(0, 0, " "), "0");
}

TEST(Numbers, ExtractLastDir) {
  // The leading backslash stays in the result, and a trailing one stays if the path had it; a name
  // without any backslash comes back whole.
  EXPECT_EQ(ExtractLastDir("\\DATA\\PHOTOS\\"), "\\PHOTOS\\");
  EXPECT_EQ(ExtractLastDir("\\DATA\\PHOTOS"), "\\PHOTOS");
  EXPECT_EQ(ExtractLastDir("\\DATA\\"), "\\DATA\\");
  EXPECT_EQ(ExtractLastDir("DATA"), "DATA");
  EXPECT_EQ(ExtractLastDir("\\"), "\\");
}

TEST(FixedFields, CopyToArrayPadsAndCuts) {
  uint8_t a[5];
  CopyToArray("ABC", a, 5);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 5), (std::vector<uint8_t>{'A', 'B', 'C', 32, 32}));
  CopyToArray("ABCDEFG", a, 5);
  EXPECT_EQ(std::vector<uint8_t>(a, a + 5), (std::vector<uint8_t>{'A', 'B', 'C', 'D', 'E'}));

  uint8_t w[6];
  // The size counts bytes, not characters: 6 bytes hold three big-endian units, and the padding is
  // a two-byte space (0, 32).
  CopyToArrayW("AB", w, 6);
  EXPECT_EQ(std::vector<uint8_t>(w, w + 6), (std::vector<uint8_t>{0, 'A', 0, 'B', 0, 32}));
  // Characters, not bytes: é is one UCS-2 character; a character beyond the
  // Basic Multilingual Plane becomes "_".
  CopyToArrayW("\xC3\xA9\xF0\x9F\x98\x80xyz", w, 6);
  // The four-byte UTF-8 sequence yields one "_", not one for each byte or surrogate. That leaves
  // room for a single further unit, so "yz" is cut.
  EXPECT_EQ(std::vector<uint8_t>(w, w + 6), (std::vector<uint8_t>{0, 0xE9, 0, '_', 0, 'x'}));
}

TEST(ShortNameOf, FirstThirteenCharactersMappedToTheAllowedRange) {
  struct Case {
    const char* name;
    const char* shortName;
  };
  // The cut counts characters too: the two-byte Ä turns into one underscore. Dots and "!" pass
  // through, while spaces, braces, "|" and "~" are replaced.
  for (const Case& c :
       {Case{"My Files", "MY_FILES"}, Case{"a very long directory name", "A_VERY_LONG_D"},
        Case{"\xC3\x84rger{x}|", "_RGER_X__"}, Case{"v1.0~beta", "V1.0_BETA"}, Case{"!z", "!Z"}, Case{"", ""}})
    EXPECT_EQ(ShortNameOf(c.name), c.shortName) << c.name;
}

// Listing helpers: a chain of entries built from (short name, is directory).
struct Listing {
  // Holds the entries in construction order, whatever the sort does to the chain, so a test can
  // still find a given entry by index. Each entry has its own allocation, so the links stay valid
  // when the vector grows.
  std::vector<std::unique_ptr<TFEntry>> owned;
  TFEntry* head = nullptr;
  explicit Listing(std::initializer_list<std::pair<const char*, bool>> items) {
    // Points at the slot the next entry goes into: first head, then the Next of the entry just
    // added, so the first entry needs no special case.
    TFEntry** link = &head;
    for (auto [name, dir] : items) {
      owned.push_back(std::make_unique<TFEntry>());
      owned.back()->ShortName = name;
      owned.back()->LongName = name;
      owned.back()->Attr = dir ? faDirectory : faArchive;
      *link = owned.back().get();
      link = &owned.back()->Next;
    }
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> r;
    for (TFEntry* e = head; e; e = e->Next) r.push_back(e->ShortName);
    return r;
  }
};

TEST(SortFiles, OrdersByShortNameAndGroupsDirectoriesOnRequest) {
  struct Case {
    bool directoryFirst, flag;
    std::vector<std::string> expected;
  };
  // Directories come first when both the global switch and the argument are true; with either one
  // false the listing is purely by short name.
  for (const Case& c : {Case{false, true, {"A.TXT", "B", "C.TXT", "D"}}, Case{true, true, {"B", "D", "A.TXT", "C.TXT"}},
                        Case{true, false, {"A.TXT", "B", "C.TXT", "D"}}}) {
    Listing l{{"D", true}, {"C.TXT", false}, {"B", true}, {"A.TXT", false}};
    DirectoryFirst = c.directoryFirst;
    SortFiles(l.head, c.flag);
    // The switch outlives this case, so it is put back before the check; later sorts then start
    // from false.
    DirectoryFirst = false;
    EXPECT_EQ(l.Names(), c.expected) << c.directoryFirst << c.flag;
  }
}

TEST(SortFiles, EqualKeysEndReversedAndPrefixSortsFirst) {
  Listing l{{"AB", false}, {"A", false}, {"AB", false}, {"", false}};
  // Both entries read "AB", so they can be told apart by address alone; the pointers are taken
  // before the sort relinks the chain.
  TFEntry* firstAB = l.owned[0].get();
  TFEntry* secondAB = l.owned[2].get();
  SortFiles(l.head, false);
  EXPECT_EQ(l.Names(), (std::vector<std::string>{"", "A", "AB", "AB"}));
  EXPECT_EQ(l.head->Next->Next, secondAB);
  EXPECT_EQ(l.head->Next->Next->Next, firstAB);
  // Before the sort this entry led to "A". If that link survived at the tail, the chain would run
  // in a circle.
  EXPECT_EQ(firstAB->Next, nullptr);

  Listing one{{"X", false}};
  SortFiles(one.head, true);
  EXPECT_EQ(one.Names(), std::vector<std::string>{"X"});
}

TEST(DirectorySorts, ExchangeSortKeepsSlotZeroAndRenumbers) {
  TDEntry root, a, b, c;
  root.Level = 3;  // a larger key than every other slot: still never moves
  root.Parent = &root;
  a.Level = 2, b.Level = 1, c.Level = 2;
  a.ShortName = "Z", c.ShortName = "A";
  std::vector<TDEntry*> t{&root, &a, &b, &c};
  // The second argument is the last slot, not the count: 3 for four entries. Only b has level 1,
  // so it must reach slot 1; a and c tie at level 2, and the checks below leave their order open.
  SortLevel(t, 3);
  EXPECT_EQ(t[0], &root);
  EXPECT_EQ(t[1], &b);
  EXPECT_EQ(root.Number, 1);
  EXPECT_EQ(b.Number, 2);
  EXPECT_EQ(t[2]->Number, 3);
  EXPECT_EQ(t[3]->Number, 4);
  SortLN(t, 3, false);  // level then short name: b(1), c(2 A), a(2 Z)
  EXPECT_EQ(t, (std::vector<TDEntry*>{&root, &b, &c, &a}));
  // n = 1: nothing to sort, the numbers are still given.
  std::vector<TDEntry*> two{&root, &a};
  // A stale number that matches no slot, so the 2 expected below has to come from the call.
  a.Number = 9;
  SortNumber(two, 1);
  EXPECT_EQ(root.Number, 1);
  EXPECT_EQ(a.Number, 2);
}

class PathTableOrder : public ::testing::Test {
 protected:
  TCompilation compilation;
  // Renders the slots in use as "LongName=Number", so one comparison covers both position and
  // numbering. DirCounter bounds the walk, not the table's size.
  std::vector<std::string> Order(const std::vector<TDEntry*>& table) const {
    std::vector<std::string> r;
    for (int i = 0; i < DirCounter; ++i)
      r.push_back(table[static_cast<size_t>(i)]->LongName + "=" +
                  std::to_string(table[static_cast<size_t>(i)]->Number));
    return r;
  }
};

TEST_F(PathTableOrder, NumbersTheDocumentedExamples) {
  struct Case {
    std::vector<std::string> created;
    std::vector<std::string> expected;
  };
  // Siblings go by name, and deeper entries follow the number of their parent. In the first case
  // A=2 and B=3 although B was made first, so C (under A) gets 4 and D (under B) gets 5.
  for (const Case& c : {Case{{"\\B", "\\A", "\\A\\C", "\\B\\D"}, {"CD Root Directory=1", "A=2", "B=3", "C=4", "D=5"}},
                        Case{{"\\X", "\\X\\Y", "\\A"}, {"CD Root Directory=1", "A=2", "X=3", "Y=4"}}}) {
    // Starts again from a lone root; directories of the previous case would otherwise take up
    // numbers.
    compilation.Initialize();
    for (const auto& p : c.created) ASSERT_NE(compilation.MakeDir(p), nullptr);
    OrderPathTables();
    EXPECT_EQ(Order(PathTable), c.expected);
    EXPECT_EQ(Order(PathTableJ), c.expected);
  }
}

TEST_F(PathTableOrder, JolietTableFollowsShortNames) {
  // Long and short names sort in opposite ways here, and alpha is created first, so neither
  // long-name order nor creation order can give the expected result.
  TSearchRec zeta{"zeta", "AAA", faDirectory, 0, 0};
  TSearchRec alpha{"alpha", "ZZZ", faDirectory, 0, 0};
  compilation.CreateDir(compilation.RootDir, alpha);
  compilation.CreateDir(compilation.RootDir, zeta);
  OrderPathTables();
  const std::vector<std::string> expected{"CD Root Directory=1", "zeta=2", "alpha=3"};
  EXPECT_EQ(Order(PathTable), expected);
  EXPECT_EQ(Order(PathTableJ), expected);
}

// Random trees: the procedure must end with both tables in path-table order.
TEST_F(PathTableOrder, RandomTreesEndInPathTableOrder) {
  for (unsigned seed : {1u, 7u, 42u, 2026u}) {
    compilation.Initialize();
    std::mt19937 rng(seed);
    for (int i = 0; i < 300; ++i) {
      // Any directory made so far, the root included, can become the parent, so depth is left to
      // chance. The fixed seeds let a failing tree be built again.
      TDEntry* parent = Dirs[rng() % static_cast<unsigned>(DirCounter)];
      std::string name(1 + rng() % 4, 'A');
      for (char& ch : name) ch = static_cast<char>('A' + rng() % 6);
      compilation.CreateDir(parent, name + std::to_string(i % 3), faDirectory);
    }
    OrderPathTables();
    const int n = DirCounter - 1;
    ASSERT_EQ(PathTable[0], compilation.RootDir);
    for (int i = 0; i <= n; ++i) {
      const TDEntry* d = PathTable[static_cast<size_t>(i)];
      ASSERT_EQ(d, PathTableJ[static_cast<size_t>(i)]) << "seed " << seed << " slot " << i;
      ASSERT_EQ(d->Number, i + 1);
      if (i == 0) continue;
      const TDEntry* prev = PathTable[static_cast<size_t>(i - 1)];
      ASSERT_LT(d->Parent->Number, d->Number) << "parent listed after child";
      // Slot 1 follows the root, whose name has no part in the order of siblings, so neighbours
      // are compared from slot 2 on.
      if (i > 1) {
        // Parent numbers that do not fall keep the children of one parent in a single run; within
        // that run short names may be equal but must not decrease.
        ASSERT_LE(prev->Parent->Number, d->Parent->Number);
        if (prev->Parent == d->Parent) {
          ASSERT_LE(prev->ShortName, d->ShortName);
        }
      }
    }
  }
}

// The order is built directly; it must be the one the exchange passes over
// the tables (the procedure that defines it) come to rest in, numbers
// included. Random trees four levels deep, names repeated across parents.
TEST_F(PathTableOrder, BuiltOrderIsTheOneTheExchangePassesEndIn) {
  // Tells whether a neighbouring pair still falls in parent number or in own number. The first
  // pair includes the root, so the root's Parent must be set.
  auto hasDecrease = [](const std::vector<TDEntry*>& a, int n) {
    for (int i = 1; i <= n; ++i) {
      const TDEntry* p = a[static_cast<size_t>(i - 1)];
      const TDEntry* c = a[static_cast<size_t>(i)];
      if (c->Parent->Number < p->Parent->Number || c->Number < p->Number) return true;
    }
    return false;
  };
  for (unsigned seed : {3u, 11u, 99u, 2027u}) {
    compilation.Initialize();
    std::mt19937 rng(seed);
    for (int i = 0; i < 400; ++i) {
      TDEntry* parent = Dirs[rng() % static_cast<unsigned>(DirCounter)];
      // Bounds the depth: a pick at level 4 or below is replaced by the root.
      if (parent->Level >= 4) parent = compilation.RootDir;
      // Five letters and four digits give just 20 names for 400 directories, which makes repeats
      // under different parents certain.
      compilation.CreateDir(parent, std::string(1, static_cast<char>('A' + rng() % 5)) + std::to_string(rng() % 4),
                            faDirectory);
    }
    const int n = DirCounter - 1;
    // Copies of the unsorted tables, since iso and joliet below are references and the passes
    // reorder the live tables.
    const std::vector<TDEntry*> isoStart = PathTable, jolietStart = PathTableJ;
    std::vector<TDEntry*>& iso = PathTable;
    std::vector<TDEntry*>& joliet = PathTableJ;
    SortLN(iso, n, false);
    SortPN(iso, n, false);
    SortLN(joliet, n, true);
    SortPN(joliet, n, true);
    for (;;) {
      SortNumber(iso, n);
      SortParent(iso, n);
      SortNumber(iso, n);
      SortPN(iso, n, false);
      // A decrease in either table restarts the round from the iso passes. Both tables point at
      // the same entries, so renumbering through one changes the numbers the other is judged by.
      if (hasDecrease(iso, n)) continue;
      SortNumber(joliet, n);
      SortParent(joliet, n);
      if (hasDecrease(joliet, n)) continue;
      break;
    }
    // Taken as text because the entries' numbers are wiped and assigned anew below.
    const std::vector<std::string> passesIso = Order(iso), passesJoliet = Order(joliet);
    iso = isoStart;
    joliet = jolietStart;
    // Clears the numbers the passes left, so OrderPathTables cannot match by inheriting them.
    // Slots beyond the directories in use can be null.
    for (TDEntry* d : iso)
      if (d != nullptr) d->Number = 0;
    OrderPathTables();
    EXPECT_EQ(Order(PathTable), passesIso) << "seed " << seed;
    EXPECT_EQ(Order(PathTableJ), passesJoliet) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vrlb
