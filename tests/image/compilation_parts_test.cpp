// The parts of a compilation on their own: a tree, a plan built from it and
// the plan's writer make the image the compilation makes, and a compilation
// that stays on shared tables forgets its plan when the tree goes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "catalogue/zrConst.h"
#include "image/compilation.h"
#include "image/compilation_tree.h"
#include "image/image_file.h"
#include "image/image_plan.h"
#include "image_checks.h"

namespace vrlb {
namespace {

struct PartsCase {
  const char* name;
  bool joliet;
  bool boot;
};

class PartsAlone : public ::testing::TestWithParam<PartsCase> {
 protected:
  void SetUp() override {
    test::WriteFile(tmp / "src/a.txt", std::string(3000, 'a'));
    test::WriteFile(tmp / "src/README", "no extension");
    test::WriteFile(tmp / "src/empty.txt", "");
    test::WriteFile(tmp / "src/sub/b.bin", std::string(70000, 'b'));
    test::WriteFile(tmp / "src/sub/deeper/c.dat", std::string(2049, 'c'));
    test::WriteFile(tmp / "boot.img", std::string(5000, 'B'));
  }

  // The same inputs for the compilation and for the parts.
  template <class Tree>
  void Fill(Tree& tree) {
    ASSERT_GT(tree.InsertDir(tree.RootDir, tmp / "src", "*.*", faAnyFile, true, false, false), 0);
  }
  void Configure(TImagePlan& plan) {
    const PartsCase& c = GetParam();
    plan.SetIdVolume("PARTS");
    plan.SetJolietFileSystem(c.joliet);
    plan.Bootable = c.boot;
    plan.BootImage = c.boot ? tmp / "boot.img" : "";
  }

  test::TempDir tmp;
};

// A plan needs nothing of the compilation: its own tree, built on other
// tables, gives the same bytes.
TEST_P(PartsAlone, WriteTheImageOfTheCompilation) {
  const PartsCase& c = GetParam();
  TCompilationTables wholeTables;
  TCompilation whole(nullptr, wholeTables);
  whole.SetJolietFileSystem(c.joliet);
  Fill(whole);
  Configure(whole);
  ASSERT_TRUE(whole.PrepareISO());
  ASSERT_EQ(whole.SaveToISOFile(tmp / "whole.iso"), 1);

  TCompilationTables partTables;
  TCompilationTree tree(nullptr, partTables);
  tree.SetJolietFileSystem(c.joliet);
  Fill(tree);
  TImagePlan plan(tree);
  Configure(plan);
  ASSERT_TRUE(plan.Build(0, true));
  EXPECT_EQ(plan.Bootable, c.boot);
  ASSERT_EQ(TImageWriter(plan).SaveToFile(tmp / "parts.iso"), 1);

  const std::string bytes = test::ReadFile(tmp / "parts.iso");
  ASSERT_EQ(bytes.size(), static_cast<size_t>(plan.ImageSize * kSectorSize));
  EXPECT_TRUE(bytes == test::ReadFile(tmp / "whole.iso")) << "the parts made another image";
  // Built again from the unchanged tree, the plan writes the same bytes.
  ASSERT_TRUE(plan.Build(0, true));
  ASSERT_EQ(TImageWriter(plan).SaveToFile(tmp / "again.iso"), 1);
  EXPECT_TRUE(test::ReadFile(tmp / "again.iso") == bytes) << "a second plan of one tree differs";
}

INSTANTIATE_TEST_SUITE_P(Cases, PartsAlone,
                         ::testing::Values(PartsCase{"joliet", true, false}, PartsCase{"iso9660", false, false},
                                           PartsCase{"joliet_boot", true, true},
                                           PartsCase{"iso9660_boot", false, true}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// The file area names entries of the tree: when another compilation leaves
// the shared tables and empties the tree, the one that stays has no plan left
// to write from (instead of one naming freed entries).
TEST(CompilationParts, StayingCompilationForgetsItsPlanWhenTheTreeIsEmptied) {
  test::TempDir tmp;
  TCompilationTables tables;
  TCompilation staying(nullptr, tables);
  auto leaving = std::make_unique<TCompilation>(nullptr, tables);
  test::InsertRealFile(staying, staying.RootDir, tmp / "data.bin", std::string(5000, 'd'));
  ASSERT_TRUE(staying.PrepareISO());
  ASSERT_EQ(staying.FileArea.size(), 1u);
  leaving.reset();
  EXPECT_EQ(staying.GetFilesCount(), 0);
  EXPECT_TRUE(staying.FileArea.empty());
  EXPECT_EQ(staying.MetaStream->Size(), 0);
  try {
    staying.SaveToISOFile(tmp / "after.iso");
    ADD_FAILURE() << "an image was written from an emptied tree";
  } catch (const EVrlbError& e) {
    EXPECT_EQ(std::string(e.what()), LoadResString(ERR_NOTPLANNED));
  }
}

}  // namespace
}  // namespace vrlb
