// What the faces learn of the disc before and after a write, on the emulated
// drive: its status and what may go onto it, whether a write fits, and the
// read-back that compares a burned session or image with its sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "device/driver_library.h"
#include "image/tree_tempdir.h"
#include "program/compilation.h"
#include "program/disc_state.h"
#include "program/verify.h"
#include "vdrive/testing.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

std::string Pattern(size_t bytes, int seed) {
  std::string s(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>((i * 131 + static_cast<size_t>(seed) * 17) % 253);
  return s;
}

class DiscTest : public ::testing::Test {
 protected:
  void Use(const std::string& medium, std::vector<std::string> faults = {}) {
    vdrive::DriveConfig d;
    d.letter = 'E';
    d.medium = medium;
    d.closeMs = 50;
    d.leadoutMs = 200;
    d.faults = std::move(faults);
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch_.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(burner_.InitializeASPI(false));
    ASSERT_EQ(burner_.Devices().Count(), 1);
    burner_.SetDeviceID(burner_.Devices()[0]);
  }
  void TearDown() override {
    burner_.WaitForWrite();
    UnbindDriverLibrary();
  }
  // Burns the folders as one session; the write's error text. Planned gets
  // the files the session adds, taken before the write as the faces do.
  std::string Burn(const std::vector<std::string>& folders, bool closeDisc = false, TVerifyFiles* planned = nullptr) {
    burner_.SetFinalizeDisc(closeDisc);
    burner_.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
    std::vector<TCompilationRow> rows;
    for (const auto& f : folders) rows.push_back(RowForFolder(f));
    BuildCompilation(burner_, rows, {});
    EXPECT_TRUE(burner_.PrepareCD());
    if (planned) *planned = NewFiles(burner_);
    std::string error = "no OnWriteDone";
    burner_.OnWriteDone = [&error](TObject*, const std::string& e) { error = e; };
    burner_.BurnCD();
    burner_.WaitForWrite();
    return error;
  }

  vdrive::testing::Scratch scratch_;
  test::SourceTree tree_;
  TVRLBurner burner_;
};

TEST_F(DiscTest, StatusAndWhatMayGoOntoTheDisc) {
  tree_.File("src/a.txt", "a\n");
  const struct {
    const char* name;
    const char* medium;
    int burns;                          // sessions written first: 1 appendable, 2 the disc closed by the first
    std::optional<TDiscStatus> status;  // unset: as the drive reports it
    bool session, image, overwritable;
  } cases[] = {
      {"blank CD-R", "cdr", 0, TDiscStatus::Blank, true, true, false},
      {"CD-R with a session", "cdr", 1, TDiscStatus::Appendable, true, false, false},
      {"closed CD-R", "cdr", 2, TDiscStatus::Complete, false, false, false},
      {"blank DVD-R", "dvdr", 0, TDiscStatus::Blank, true, true, false},
      {"DVD-RAM", "dvdram", 0, TDiscStatus::RandomAccess, true, true, true},
      {"DVD-RW in restricted overwrite", "dvdrw-ro", 0, std::nullopt, true, true, true},
      {"no disc", "none", 0, TDiscStatus::Unknown, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Use(c.medium);
    if (c.burns > 0) {
      ASSERT_EQ(Burn({tree_.At("src")}, c.burns == 2), "");
    }
    const TDiscState s = ReadDiscState(burner_);
    if (c.status) {
      EXPECT_EQ(s.Status, *c.status) << DiscStatusText(s.Status);
    }
    EXPECT_EQ(s.TakesSession(), c.session);
    EXPECT_EQ(s.TakesImage(), c.image);
    EXPECT_EQ(s.Overwritable, c.overwritable);
    if (std::string(c.medium) != "none" && c.burns < 2) {
      EXPECT_GT(s.FreeBlocks, 0);
    }
    UnbindDriverLibrary();
  }
}

TEST_F(DiscTest, AWriteFitsUpToTheLastFreeBlock) {
  // A CD track ends in two run-out blocks; a DVD session is padded to its
  // 16-sector ECC block (4000 blocks are 250 of them).
  const struct {
    std::string medium;
    int64_t runOut, neededOver;  // neededOver: blocks one sector more than fits takes, past the free ones
  } cases[] = {{"cdr capacity=4000", 2, 1}, {"dvdr capacity=4000", 0, 16}};
  for (const auto& [medium, runOut, neededOver] : cases) {
    SCOPED_TRACE(medium);
    Use(medium);
    const TDiscState s = ReadDiscState(burner_);
    ASSERT_GT(s.FreeBlocks, 0);
    const int64_t last = s.FreeBlocks - runOut;
    EXPECT_TRUE(CheckFit(burner_, last).Fits());
    const TFit over = CheckFit(burner_, last + 1);
    EXPECT_FALSE(over.Fits());
    EXPECT_EQ(FitRefusal("the compilation", over),
              "the compilation needs " + std::to_string(s.FreeBlocks + neededOver) + " sectors, the disc has " +
                  std::to_string(s.FreeBlocks) + " free");
    UnbindDriverLibrary();
  }
}

TEST_F(DiscTest, ReadBackNamesEveryFileThatNoLongerMatchesItsSource) {
  const std::string same = tree_.File("src/same.bin", Pattern(70000, 1));
  const std::string changed = tree_.File("src/deep/changed.bin", Pattern(50000, 2));
  const std::string longer = tree_.File("src/longer.txt", "short\n");
  const std::string gone = tree_.File("src/gone.txt", "gone\n");
  Use("cdr");
  TVerifyFiles planned;
  ASSERT_EQ(Burn({tree_.At("src")}, false, &planned), "");
  ASSERT_EQ(planned.size(), 4u);
  EXPECT_TRUE(VerifySession(burner_, planned).Ok()) << VerifySession(burner_, planned).Summary();

  // The sources change after the write: each difference is named.
  std::string bytes = Pattern(50000, 2);
  bytes[40000] ^= 1;
  test::WriteFile(changed, bytes);
  test::WriteFile(longer, "short\nand more\n");
  std::filesystem::remove(gone);
  const TVerifyResult r = VerifySession(burner_, planned);
  ASSERT_EQ(r.Problems.size(), 3u) << r.Summary();
  std::map<std::string, std::string> problems;
  for (const auto& p : r.Problems) problems[p.Name] = p.Problem;
  EXPECT_EQ(problems["/deep/changed.bin"], "differs from its source at byte 40000");
  EXPECT_EQ(problems["/longer.txt"], "the source is longer than the file on the disc");
  EXPECT_EQ(problems["/gone.txt"], "its source cannot be read");
  EXPECT_EQ(r.Summary(), "3 of 4 files differ");
  EXPECT_EQ(problems.count("/same.bin"), 0u) << same;
}

TEST_F(DiscTest, ReadBackOfAnImageNamesTheFirstSectorThatDiffers) {
  const std::string image = tree_.File("image.iso", Pattern(2048 * 300, 5));
  Use("cdr");
  std::string error = "no OnWriteDone";
  burner_.OnWriteDone = [&error](TObject*, const std::string& e) { error = e; };
  ASSERT_TRUE(burner_.BurnISOImage(image));
  burner_.WaitForWrite();
  ASSERT_EQ(error, "");
  EXPECT_TRUE(VerifyImage(burner_, image, 2048 * 300).Ok());
  std::string bytes = Pattern(2048 * 300, 5);
  bytes[2048 * 123 + 7] ^= 0x40;
  test::WriteFile(image, bytes);
  EXPECT_EQ(VerifyImage(burner_, image, 2048 * 300).Failure,
            image + ": sector 123 differs from the file (byte " + std::to_string(2048 * 123 + 7) + ")");
  EXPECT_EQ(VerifyImage(burner_, tree_.At("missing.iso"), 2048).Failure, "cannot read " + tree_.At("missing.iso"));
}

}  // namespace
}  // namespace vrlb
