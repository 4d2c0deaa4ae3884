// The synchronous image file, written by a compilation alone (no device
// object): metadata, boot image and file contents at the sectors the plan
// gave them, and a stop where a source file changed after planning.
#include <gtest/gtest.h>

#include <filesystem>

#include "image/compilation.h"
#include "catalogue/zrConst.h"
#include "image/image_file.h"
#include "image_checks.h"

namespace vrlb {
namespace {

class ImageFileTest : public ::testing::Test {
 protected:
  void SetUp() override { b.ClearAll(65535, 8191); }

  // Adds a real file of the temporary tree to directory dir.
  TFEntry* Add(TDEntry* dir, const std::string& rel, const std::string& content) {
    return test::InsertRealFile(b, dir, tmp / rel, content);
  }
  std::string ImageAt(const std::string& image, int64_t sector, size_t bytes) {
    return test::ReadFile(image).substr(static_cast<size_t>(sector * 2048), bytes);
  }

  test::TempDir tmp;
  TCompilation b;
};

TEST_F(ImageFileTest, OneFileImageIsMetadataPlusItsSectors) {
  const std::string content(5000, 'x');
  Add(b.RootDir, "five.bin", content);
  Add(b.RootDir, "empty.txt", "");
  b.CreateDir(b.RootDir, "Dir", faDirectory);
  ASSERT_TRUE(b.PrepareISO());
  const int64_t m = b.MetaStream->Size() / 2048;
  const std::string image = tmp / "out.iso";
  EXPECT_EQ(b.SaveToISOFile(image), 1);
  const std::string bytes = test::ReadFile(image);
  ASSERT_EQ(bytes.size(), static_cast<size_t>((m + 3) * 2048));
  EXPECT_EQ(bytes.substr(0, b.MetaStream->Size()),
            std::string(b.MetaStream->Bytes().begin(), b.MetaStream->Bytes().end()));
  EXPECT_EQ(bytes.substr(m * 2048, 5000), content);
  EXPECT_EQ(bytes.substr(bytes.size() - 1144), std::string(1144, '\0'));
}

TEST_F(ImageFileTest, BootImageIsPaddedAndFilesFollowIt) {
  const std::string boot = tmp / "boot.img";
  test::WriteFile(boot, std::string(3000, 'B'));
  Add(b.RootDir, "after.txt", "after");
  b.Bootable = true;
  b.BootImage = boot;
  ASSERT_TRUE(b.PrepareISO());
  const std::string image = tmp / "boot.iso";
  b.SaveToISOFile(image);
  EXPECT_EQ(ImageAt(image, b.BootImageAddress / 2048, 4096), std::string(3000, 'B') + std::string(1096, '\0'));
  EXPECT_EQ(ImageAt(image, b.FirstFileAddress / 2048, 5), "after");

  // The plan knows the boot image in whole sectors: still two sectors is no
  // change; one, or three, stops the image before the boot image.
  test::WriteFile(boot, std::string(2049, 'B'));
  EXPECT_EQ(b.SaveToISOFile(image), 1);
  for (const size_t size : {1000, 4097}) {
    test::WriteFile(boot, std::string(size, 'B'));
    EXPECT_THROW(b.SaveToISOFile(image), ESourceFileChanged);
    EXPECT_EQ(std::filesystem::file_size(image), static_cast<uintmax_t>(b.BootImageAddress));
  }
}

struct ChangedSource {
  const char* name;
  size_t size;  // of a.bin when the image is written; planned with 5000 bytes
  TResString text;
};

class ChangedSourceTest : public ImageFileTest, public ::testing::WithParamInterface<ChangedSource> {};

// A source that no longer holds its planned bytes, shorter or longer, stops
// the image where it would start, naming it and the reason: nothing is
// zero-filled or cut in its place.
TEST_P(ChangedSourceTest, StopsTheImageBeforeItAndIsNamed) {
  TFEntry* a = Add(b.RootDir, "a.bin", std::string(5000, 'a'));
  Add(b.RootDir, "b.bin", std::string(100, 'b'));
  ASSERT_TRUE(b.PrepareISO());
  test::WriteFile(a->SourcePath, std::string(GetParam().size, 'A'));
  const std::string image = tmp / "changed.iso";
  try {
    b.SaveToISOFile(image);
    FAIL() << "a changed source must be reported";
  } catch (const ESourceFileChanged& e) {
    EXPECT_EQ(e.FileName(), a->SourcePath);
    EXPECT_EQ(e.Files(), std::vector<std::string>{a->SourcePath});
    EXPECT_EQ(std::string(e.what()), Format(LoadResString(GetParam().text), {a->SourcePath}));
  }
  EXPECT_EQ(std::filesystem::file_size(image), static_cast<uintmax_t>(b.FirstFileAddress));
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChangedSourceTest,
                         ::testing::Values(ChangedSource{"Shorter", 10, ERR_FILESHRUNK},
                                           ChangedSource{"ShorterInItsLastSector", 4999, ERR_FILESHRUNK},
                                           ChangedSource{"Longer", 5001, ERR_FILEGREW}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// An entry without a source path (added with an empty FullPath) is given
// sectors by the plan: they are zero-filled there, so every later file stays
// at its planned sector and the image has its planned length.
TEST_F(ImageFileTest, EntryWithoutSourceIsZeroFilledWherePlanned) {
  ASSERT_EQ(b.InsertFile(b.RootDir, test::MakeRec("nosource.bin", 3000), "", 0, false), 1);
  const TFEntry* later = Add(b.RootDir, "later.txt", "the later file");
  ASSERT_TRUE(b.PrepareISO());
  ASSERT_EQ(later->Address, 2);
  const std::string image = tmp / "nosource.iso";
  EXPECT_EQ(b.SaveToISOFile(image), 1);
  EXPECT_EQ(std::filesystem::file_size(image), static_cast<uintmax_t>(b.EndSector * 2048));
  const int64_t files = b.FirstFileAddress / 2048;
  EXPECT_EQ(ImageAt(image, files, 2 * 2048).find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(ImageAt(image, files + later->Address, 14), "the later file");
  if (test::HaveTool("isoinfo")) {
    EXPECT_EQ(test::Run("isoinfo -i '" + image + "' -x '/LATER.TXT;1'"), "the later file");
  }
}

TEST_F(ImageFileTest, FailuresThrow) {
  Add(b.RootDir, "gone.txt", "x");
  EXPECT_THROW(b.SaveToISOFile(tmp / "unplanned.iso"), EVrlbError);
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_THROW(b.SaveToISOFile(tmp / "no/such/dir/x.iso"), EFileError);
  std::filesystem::remove(tmp / "gone.txt");
  EXPECT_THROW(b.SaveToISOFile(tmp / "missing.iso"), EFileError);
}

}  // namespace
}  // namespace vrlb
