// The process-wide compilation tables: ClearAll, record allocation and the
// table-full refusals, the time-zone offset.
#include <gtest/gtest.h>

#include <cstdlib>

#include "image/zrISOLib.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

struct LogLine {
  std::string text;
  uint8_t level;
};

class TreeModel : public ::testing::Test {
 protected:
  void SetUp() override {
    burner.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t t) { log.push_back({m, t}); };
  }
  TVRLBurner burner;
  std::vector<LogLine> log;
};

TEST_F(TreeModel, ClearAllLeavesOnlyTheRoot) {
  ASSERT_NE(burner.MakeDir("\\A\\B"), nullptr);
  burner.MetaStream->Write("xyz", 3);
  ASSERT_TRUE(burner.ClearAll(100, 10));
  EXPECT_EQ(MaxFiles, 100);
  EXPECT_EQ(MaxDirs, 10);
  EXPECT_EQ(Files.size(), 100u);
  EXPECT_EQ(Dirs.size(), 10u);
  EXPECT_EQ(PathTable.size(), 10u);
  EXPECT_EQ(PathTableJ.size(), 10u);
  EXPECT_EQ(burner.GetDirsCount(), 0);
  EXPECT_EQ(burner.GetFilesCount(), 0);
  EXPECT_EQ(burner.MetaStream->Size(), 0);
  EXPECT_EQ(burner.DataSize(), 0);
  TDEntry* root = burner.RootDir;
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Dirs[0], root);
  EXPECT_EQ(Dirs[1], nullptr);
  EXPECT_EQ(root->Path, "\\");
  EXPECT_EQ(root->Parent, root);
  EXPECT_EQ(root->Level, 1);
  EXPECT_EQ(root->ShortName, "CD_ROOT");
  EXPECT_EQ(root->LongName, "CD Root Directory");
  EXPECT_EQ(root->Entries, nullptr);
  EXPECT_TRUE(std::all_of(ZeroSector.begin(), ZeroSector.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(TreeModel, SubdirectoryCountsOnceInEachCounter) {
  ASSERT_NE(burner.CreateDir(burner.RootDir, "SUB", 16), nullptr);
  EXPECT_EQ(burner.GetDirsCount(), 1);
  EXPECT_EQ(burner.GetFilesCount(), 1);
  EXPECT_EQ(Files[0]->Dir, Dirs[1]);
  EXPECT_EQ(PathTable[1], Dirs[1]);
  EXPECT_EQ(PathTableJ[1], Dirs[1]);
}

TEST_F(TreeModel, FullDirectoryTableRefusesWithMessage) {
  burner.Initialize();
  for (int i = 1; i < 8191; ++i) {
    TDEntry* d = nullptr;
    burner.New_D(d);
    ASSERT_NE(d, nullptr) << i;
  }
  EXPECT_TRUE(log.empty());
  TDEntry* d = reinterpret_cast<TDEntry*>(1);
  burner.New_D(d);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM DIRECTORIES CAN BE 8191");
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(DirCounter, 8191);
  burner.Initialize();  // frees the unnamed records
}

TEST_F(TreeModel, FullFileTableRefusesWithMessage) {
  for (int i = 0; i < 65535; ++i) {
    TFEntry* f = nullptr;
    burner.New_F(f);
    ASSERT_NE(f, nullptr) << i;
    ASSERT_FALSE(f->Imported);
  }
  TFEntry* f = nullptr;
  burner.New_F(f);
  EXPECT_EQ(f, nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM FILES CAN BE 65535");
  EXPECT_EQ(log[0].level, 3);
  burner.Initialize();
}

TEST_F(TreeModel, CreateDirLeavesNothingHalfCreatedWhenFilesAreFull) {
  burner.ClearAll(1, 10);
  ASSERT_NE(burner.CreateDir(burner.RootDir, "ONE", 16), nullptr);
  EXPECT_EQ(burner.CreateDir(burner.RootDir, "TWO", 16), nullptr);
  EXPECT_EQ(DirCounter, 2);
  EXPECT_EQ(Dirs[2], nullptr);
  EXPECT_EQ(PathTable[2], nullptr);
  EXPECT_EQ(burner.FindDir("\\TWO"), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM FILES CAN BE 1");
}

TEST_F(TreeModel, TwoComponentsShareOneTree) {
  TVRLBurner second;  // constructing a burner empties the compilation too
  ASSERT_NE(burner.MakeDir("\\SHARED"), nullptr);
  EXPECT_EQ(second.RootDir, burner.RootDir);
  EXPECT_NE(second.FindDir("\\SHARED"), nullptr);
  EXPECT_EQ(second.GetDirsCount(), 1);
}

TEST(TimeZone, DiffIsStandardOffsetInQuarterHoursTruncated) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  struct Case {
    const char* tz;
    int16_t diff;
  };
  // POSIX TZ offsets are west-positive: "CET-1" is UTC+1.
  for (const Case& c : {Case{"CET-1", 4}, Case{"EST5", -20}, Case{"CET-1CEST,M3.5.0,M10.5.0/3", 4},
                        Case{"XXX0:20", -1}, Case{"NPT-5:45", 23}, Case{"UTC0", 0}}) {
    setenv("TZ", c.tz, 1);
    ReadTimeZone();
    EXPECT_EQ(TimeZoneDiff, c.diff) << c.tz;
    EXPECT_EQ(TimeZoneInformation.Bias, -StandardUtcOffsetMinutes()) << c.tz;
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace vrlb
