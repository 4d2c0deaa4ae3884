// The compilation tables: ClearAll, record allocation and the table-full
// refusals, sharing the process tables, the time-zone offset.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/compilation.h"
#include "image/image_checks.h"
#include "image/zrISOLib.h"

namespace vrlb {
namespace {

// Checks the tables beneath a compilation: how they are emptied, how records are allocated, what
// happens when a table is full and which compilations share them. Most tests use one compilation
// on the process-wide tables, so what a test adds there is visible to another compilation on them,
// while one given its own TCompilationTables stays separate. A last test covers the time-zone
// offset, which ReadTimeZone derives from the TZ variable.
struct LogLine {
  std::string text;
  uint8_t level;
};

class TreeModel : public ::testing::Test {
 protected:
  void SetUp() override { compilation.SetLogSink(&sink); }
  TCompilation compilation;
  std::vector<LogLine> log;
  test::LogTo sink{[this](const std::string& m, uint8_t t) { log.push_back({m, t}); }};
};

TEST_F(TreeModel, ClearAllLeavesOnlyTheRoot) {
  ASSERT_NE(compilation.MakeDir("\\A\\B"), nullptr);
  // Gives the stream some content, so that a size of 0 after ClearAll shows it was emptied.
  compilation.MetaStream->Write("xyz", 3);
  ASSERT_TRUE(compilation.ClearAll(100, 10));
  EXPECT_EQ(MaxFiles, 100);
  EXPECT_EQ(MaxDirs, 10);
  EXPECT_EQ(Files.size(), 100u);
  EXPECT_EQ(Dirs.size(), 10u);
  EXPECT_EQ(PathTable.size(), 10u);
  EXPECT_EQ(PathTableJ.size(), 10u);
  EXPECT_EQ(compilation.GetDirsCount(), 0);
  EXPECT_EQ(compilation.GetFilesCount(), 0);
  EXPECT_EQ(compilation.MetaStream->Size(), 0);
  EXPECT_EQ(compilation.DataSize(), 0);
  TDEntry* root = compilation.RootDir;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Dirs[0], root);
  EXPECT_EQ(Dirs[1], nullptr);
  EXPECT_EQ(root->Path, "\\");
  // The root is its own parent, so an upward walk must stop at the root and cannot wait for null.
  EXPECT_EQ(root->Parent, root);
  EXPECT_EQ(root->Level, 1);
  EXPECT_EQ(root->ShortName, "CD_ROOT");
  EXPECT_EQ(root->LongName, "CD Root Directory");
  EXPECT_EQ(root->Entries, nullptr);
  EXPECT_TRUE(std::all_of(ZeroSector.begin(), ZeroSector.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(TreeModel, SubdirectoryCountsOnceInEachCounter) {
  ASSERT_NE(compilation.CreateDir(compilation.RootDir, "SUB", 16), nullptr);
  EXPECT_EQ(compilation.GetDirsCount(), 1);
  EXPECT_EQ(compilation.GetFilesCount(), 1);
  // The root takes slot 0 of the directory tables but has no file record, so the first
  // subdirectory pairs file slot 0 with directory slot 1.
  EXPECT_EQ(Files[0]->Dir, Dirs[1]);
  EXPECT_EQ(PathTable[1], Dirs[1]);
  EXPECT_EQ(PathTableJ[1], Dirs[1]);
}

TEST_F(TreeModel, FullDirectoryTableRefusesWithMessage) {
  compilation.Initialize();
  for (int i = 1; i < 8191; ++i) {
    TDEntry* d = nullptr;
    // New_D fills a table slot without naming the directory or linking it into a listing. The root
    // already holds one slot, so 8190 calls fill the table.
    compilation.New_D(d);
    ASSERT_NE(d, nullptr) << i;
  }
  EXPECT_TRUE(log.empty());
  // A value other than null shows that New_D itself writes null when it refuses.
  TDEntry* d = reinterpret_cast<TDEntry*>(1);
  compilation.New_D(d);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM DIRECTORIES CAN BE 8191");
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(DirCounter, 8191);
  compilation.Initialize();  // frees the unnamed records
}

TEST_F(TreeModel, FullFileTableRefusesWithMessage) {
  for (int i = 0; i < 65535; ++i) {
    TFEntry* f = nullptr;
    compilation.New_F(f);
    ASSERT_NE(f, nullptr) << i;
    ASSERT_FALSE(f->Imported);
  }
  TFEntry* f = nullptr;
  compilation.New_F(f);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM FILES CAN BE 65535");
  EXPECT_EQ(log[0].level, 3);
  compilation.Initialize();
}

TEST_F(TreeModel, CreateDirLeavesNothingHalfCreatedWhenFilesAreFull) {
  compilation.ClearAll(1, 10);
  ASSERT_NE(compilation.CreateDir(compilation.RootDir, "ONE", 16), nullptr);
  EXPECT_EQ(compilation.CreateDir(compilation.RootDir, "TWO", 16), nullptr);
  // The root and ONE remain. The single file record went to ONE, so TWO could get no entry, and
  // its directory must not stay behind in any table.
  EXPECT_EQ(DirCounter, 2);
  EXPECT_EQ(Dirs[2], nullptr);
  EXPECT_EQ(PathTable[2], nullptr);
  EXPECT_EQ(compilation.FindDir("\\TWO"), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM FILES CAN BE 1");
}

TEST_F(TreeModel, CompilationsOnTheProcessTablesShareOneTree) {
  // Must come before MakeDir, because attaching a compilation to the shared tables would wipe
  // \SHARED.
  auto second = std::make_unique<TCompilation>();  // attaching empties the tree too
  ASSERT_NE(compilation.MakeDir("\\SHARED"), nullptr);
  EXPECT_EQ(second->RootDir, compilation.RootDir);
  EXPECT_NE(second->FindDir("\\SHARED"), nullptr);
  EXPECT_EQ(second->GetDirsCount(), 1);
  // Leaving empties the one tree; the one that stays keeps a usable root.
  second.reset();
  EXPECT_EQ(compilation.GetDirsCount(), 0);
  ASSERT_NE(compilation.RootDir, nullptr);
  EXPECT_EQ(compilation.RootDir, Dirs[0]);
}

TEST_F(TreeModel, CompilationOnItsOwnTablesLeavesTheProcessTreeAlone) {
  ASSERT_NE(compilation.MakeDir("\\PROCESS"), nullptr);
  {
    // Declared before own so that the tables outlive the compilation using them. Their DirCounter
    // of 3 is the root, OWN and SUB.
    TCompilationTables tables;
    TCompilation own(nullptr, tables);
    ASSERT_NE(own.MakeDir("\\OWN\\SUB"), nullptr);
    EXPECT_EQ(own.GetDirsCount(), 2);
    EXPECT_EQ(tables.DirCounter, 3);
    EXPECT_EQ(own.FindDir("\\PROCESS"), nullptr);
  }
  EXPECT_EQ(compilation.GetDirsCount(), 1);
  EXPECT_NE(compilation.FindDir("\\PROCESS"), nullptr);
  EXPECT_EQ(compilation.FindDir("\\OWN"), nullptr);
}

TEST(TimeZone, DiffIsStandardOffsetInQuarterHoursTruncated) {
  const char* old = std::getenv("TZ");
  // Copied at once, because the setenv calls below may invalidate the pointer that getenv
  // returned.
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int16_t diff;
  };
  // POSIX TZ offsets are west-positive: "CET-1" is UTC+1.
  for (const Case& c : {Case{"CET-1", 4}, Case{"EST5", -20}, Case{"CET-1CEST,M3.5.0,M10.5.0/3", 4}, Case{"XXX0:20", -1},
                        Case{"NPT-5:45", 23}, Case{"UTC0", 0}}) {
    setenv("TZ", c.tz, 1);
    ReadTimeZone();
    EXPECT_EQ(TimeZoneDiff, c.diff) << c.tz;
    // Bias is in minutes with the opposite sign: for CET-1 the offset is 60 and Bias is -60.
    EXPECT_EQ(TimeZoneInformation.Bias, -StandardUtcOffsetMinutes()) << c.tz;
  }
  // An unset TZ is not the same as an empty one, so the variable is removed again if it was absent
  // at the start.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vrlb
