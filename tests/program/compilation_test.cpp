// Building a compilation from the program's rows, checked in the image that
// comes out of it as xorriso reads it back.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <set>

#include "device/driver_library.h"
#include "image/tree_tempdir.h"
#include "program/compilation.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"
#include "writer/pipeline_fixture.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class BuildCompilationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
    tree_.File("src/photos/2024/beach.txt", "sand\n");
    tree_.File("src/photos/list.txt", "one\n");
    tree_.File("src/notes.txt", "notes\n");
    burner_.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
    burner_.SetReplaceFile(true);
    InstallVetting(
        burner_, [this](const std::string& l) { log_.push_back(l); }, [this] { ++accepted_; });
  }

  // The paths of the image's Joliet tree, lower-cased, each with a leading "/".
  std::set<std::string> Build(const std::vector<TCompilationRow>& rows, TSavePath mode) {
    EXPECT_TRUE(BuildCompilation(burner_, rows, {mode, false}));
    const std::string iso = tree_.At("out.iso");
    burner_.Prepare(true, nullptr);
    burner_.SaveToISOFile(iso, true);
    int status = 0;
    const std::string out =
        test::Run("xorriso -abort_on FAILURE -joliet on -indev '" + iso + "' -find / 2>/dev/null", &status);
    EXPECT_EQ(status, 0) << out;
    std::set<std::string> paths;
    size_t pos = 0;
    while (pos < out.size()) {
      const size_t end = out.find('\n', pos);
      std::string line = out.substr(pos, end - pos);
      pos = end == std::string::npos ? out.size() : end + 1;
      if (line.size() >= 2 && line.front() == '\'' && line.back() == '\'') line = line.substr(1, line.size() - 2);
      if (!line.empty() && line != "/") paths.insert(Lower(line));
    }
    return paths;
  }

  test::SourceTree tree_;
  TVRLBurner burner_;
  std::vector<std::string> log_;
  int accepted_ = 0;
};

TEST_F(BuildCompilationTest, SavePathModesPlaceFilesAndFolders) {
  const std::string full = Lower(tree_.At("src").substr(1));  // the source path without its leading "/"
  struct Case {
    TSavePath mode;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {TSavePath::Unchecked, {"/2024/beach.txt", "/list.txt", "/notes.txt"}},
      {TSavePath::Grayed, {"/photos/2024/beach.txt", "/photos/list.txt", "/src/notes.txt"}},
      {TSavePath::Checked,
       {"/" + full + "/photos/2024/beach.txt", "/" + full + "/photos/list.txt", "/" + full + "/notes.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    burner_.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
    const auto paths =
        Build({RowForFolder(tree_.At("src/photos")), RowForDroppedPath(tree_.At("src/notes.txt"))}, c.mode);
    for (const auto& f : c.files) EXPECT_TRUE(paths.count(f)) << f;
    std::set<std::string> files;
    for (const auto& p : paths)
      if (p.size() > 4 && p.substr(p.size() - 4) == ".txt") files.insert(p);
    EXPECT_EQ(files, c.files);
  }
}

TEST_F(BuildCompilationTest, VettingSkipsLongNamesAndTheRecycleBinWithTheirLines) {
  const std::string dir63(63, 'd'), dir64(64, 'e'), file107(103, 'p'), file108(104, 'q');
  tree_.File("src/photos/" + dir63 + "/in63.txt", "x");
  tree_.File("src/photos/" + dir64 + "/in64.txt", "x");
  tree_.File("src/photos/Recycled/gone.txt", "x");
  tree_.File("src/photos/" + file107 + ".txt", "x");
  tree_.File("src/photos/" + file108 + ".txt", "x");
  const auto paths = Build({RowForFolder(tree_.At("src/photos"))}, TSavePath::Unchecked);
  auto has = [&](const std::string& part) {
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(part) != p.npos; });
  };
  EXPECT_TRUE(has("/" + dir63.substr(0, 30)));
  EXPECT_TRUE(has("in63.txt"));
  EXPECT_FALSE(has("/" + dir64.substr(0, 30)));
  EXPECT_FALSE(has("recycled"));
  EXPECT_TRUE(has(file107.substr(0, 30)));
  EXPECT_FALSE(has(file108.substr(0, 30)));
  const std::vector<std::string> expected{
      ">>> SKIPING INVALID FILE NAME (LENGTH OF FILE NAME MUST BE LESS THAN 64)",
      "     " + dir64,
      ">>> SKIPING RECYCLE BIN",
      ">>> SKIPING; FILE NAME LENGTH > 107 " + tree_.At("src/photos/" + file108 + ".txt"),
  };
  for (const auto& l : expected) EXPECT_NE(std::find(log_.begin(), log_.end(), l), log_.end()) << l;
  EXPECT_EQ(log_.size(), expected.size());
  EXPECT_EQ(accepted_, 4) << "beach, list, in63 and the 107-character name";
}

// Source folders are held open only while they are read (listing, the
// cache's reads of their files): once the image is written none stays held,
// or a removable medium could not be unmounted.
TEST_F(BuildCompilationTest, NoSourceFolderStaysOpenAfterTheBuild) {
  const auto paths = Build({RowForFolder(tree_.At("src"))}, TSavePath::Unchecked);
  EXPECT_TRUE(paths.count("/photos/2024/beach.txt"));
  EXPECT_EQ(accepted_, 3);
  for (const char* dir : {"src", "src/photos", "src/photos/2024"})
    EXPECT_FALSE(test::IsOpenInThisProcess(tree_.At(dir))) << dir;
}

// Through BuildCompilation the listing answers readability for most files
// (reading a file's archive mark asks the permission that opening it asks):
// a file the user may not read is still left out with its reason, the files
// beside it are added. Root reads every file whatever its mode, so as root
// the build runs with the effective user nobody.
TEST_F(BuildCompilationTest, AFileTheUserMayNotReadIsLeftOutThroughTheListing) {
  const std::string locked = tree_.File("src/photos/locked.bin", "secret");
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chmod(tree_.At().c_str(), 0755), 0);
    ASSERT_EQ(::seteuid(65534), 0);
  }
  const bool reachable = ::access(tree_.At("src/photos").c_str(), R_OK | X_OK) == 0;
  const bool built = reachable && BuildCompilation(burner_, {RowForFolder(tree_.At("src/photos"))}, {});
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  if (!reachable) GTEST_SKIP() << "the temporary folder is out of an unprivileged user's reach";
  EXPECT_TRUE(built);
  EXPECT_EQ(log_, std::vector<std::string>{">>> SKIPING; FILE IS IN USE " + locked});
  EXPECT_EQ(accepted_, 2) << "beach and list";
  EXPECT_NE(burner_.FindFile(burner_.RootDir, "list.txt"), nullptr);
  EXPECT_EQ(burner_.FindFile(burner_.RootDir, "locked.bin"), nullptr);
}

TEST_F(BuildCompilationTest, RowsDecideWhatIsAdded) {
  tree_.Dir("src/photos/empty/inner");
  tree_.Dir("src/gone");
  std::vector<TCompilationRow> rows{
      {tree_.At("src/photos/"), false},  // an unchecked folder row: only its own files
      RowForFolder(tree_.At("src/gone")),
      RowForFolder(tree_.At("src")),  // the same files again: each lands once
  };
  std::filesystem::remove(tree_.At("src/gone"));
  burner_.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  ASSERT_TRUE(BuildCompilation(burner_, {rows[0], rows[1]}, {TSavePath::Unchecked, false}));
  EXPECT_EQ(burner_.GetFilesCount(), 1) << "list.txt alone: no subfolder, the folder that has gone adds nothing";
  burner_.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
  const auto paths = Build({rows[2], rows[2]}, TSavePath::Grayed);
  EXPECT_EQ(paths, (std::set<std::string>{"/src", "/src/notes.txt", "/src/photos", "/src/photos/list.txt",
                                          "/src/photos/2024", "/src/photos/2024/beach.txt"}))
      << "the empty folders are removed";
}

TEST_F(BuildCompilationTest, NoRowsAddNothing) {
  EXPECT_FALSE(BuildCompilation(burner_, {}, {}));
  EXPECT_EQ(burner_.GetFilesCount(), 0);
}

TEST_F(BuildCompilationTest, AFifoInAFolderDoesNotHangTheVetting) {
  ASSERT_EQ(::mkfifo(tree_.At("src/photos/pipe").c_str(), 0600), 0);
  auto done = std::async(std::launch::async, [&] {
    return BuildCompilation(burner_, {RowForFolder(tree_.At("src/photos"))}, {TSavePath::Unchecked, false});
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let the blocked open go, so the test ends.
    const int fd = ::open(tree_.At("src/photos/pipe").c_str(), O_WRONLY | O_NONBLOCK);
    done.wait();
    if (fd >= 0) ::close(fd);
    FAIL() << "opening the FIFO for the vetting blocked";
  }
  EXPECT_TRUE(done.get());
}

// What the vetting does with files it cannot read, through the handler the
// component calls, with the size the folder listing gave.
// "Build .ISO" with Import Session on: the session of a disc written by
// another tool is merged, the image is planned and written as the program
// does, and it holds the old files' data (read from the disc) beside the new
// files, as xorriso extracts them. A new session planned after it on the same
// tree still points at the old data on the disc.
TEST(BuildIsoWithImport, TheImageHoldsTheImportedFilesData) {
  if (!test::HaveTool("xorriso")) GTEST_SKIP() << "xorriso is not installed";
  test::SourceTree tree;
  std::string old(200000, '\0');
  for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>(i * 7 + i / 2048);
  tree.File("old/old.bin", old);
  tree.File("old/sub/o.txt", "first session\n");
  tree.File("new/new.txt", "added\n");
  int status = 0;
  const std::string made =
      test::Run("xorriso -as mkisofs -J -o '" + tree.At("s1.iso") + "' '" + tree.At("old") + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << made;
  vdrive::DriveConfig d;
  d.ha = 1;
  d.target = 0;
  d.letter = 'E';
  d.medium = "cdr image=" + tree.At("s1.iso");
  vdrive::Config cfg;
  cfg.drives = {d};
  vdrive::testing::Scratch scratch;
  scratch.Use(cfg);
  setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
  {
    TVRLBurner burner;
    ASSERT_TRUE(burner.InitializeASPI(false));
    burner.SelectDevice("1:0:0");
    burner.ClearAll(kDefaultMaxFiles, kDefaultMaxDirs);
    ASSERT_TRUE(BuildCompilation(burner, {{tree.At("new/"), true}}, {TSavePath::Unchecked, false, -1}));
    ASSERT_TRUE(burner.PrepareISO());
    const std::string iso = tree.At("out.iso");
    burner.SaveToISOFile(iso, true);
    const std::string out = tree.At("x");
    const std::string got =
        test::Run("xorriso -abort_on FAILURE -indev '" + iso + "' -osirrox on -extract / '" + out + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << got;
    EXPECT_EQ(test::ReadFile(out + "/old.bin"), old);
    EXPECT_EQ(test::ReadFile(out + "/sub/o.txt"), "first session\n");
    EXPECT_EQ(test::ReadFile(out + "/new.txt"), "added\n");

    // The entry kept its disc sector: the records of a disc plan point there.
    TFEntry* f = burner.FindFile(burner.RootDir, "old.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(f->Imported);
    const std::string disc = test::ReadFile(tree.At("s1.iso"));
    EXPECT_EQ(disc.substr(static_cast<size_t>(f->Address) * 2048, old.size()), old);
  }
  UnbindDriverLibrary();
}

TEST(CompilationVetting, FilesThatCannotBeReadAreLeftOutWithTheirReason) {
  test::SourceTree tree;
  tree.File("d/data.bin", "data");
  tree.File("d/empty.txt", "");
  tree.File("d/locked.bin", "secret");
  ::chmod(tree.At("d/locked.bin").c_str(), 0);
  ASSERT_EQ(::mkfifo(tree.At("d/pipe").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sockPath = tree.At("d/sock");
  ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
  std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const bool root = ::geteuid() == 0;  // reads every file whatever its mode
  struct Case {
    std::string name;
    int64_t size;
    bool skipped;
  };
  const Case cases[] = {
      {"data.bin", 4, false},   {"empty.txt", 0, false},
      {"pipe", 0, false},      // opened without blocking, and kept as an empty file
      {"sock", 0, true},       // cannot be opened
      {"gone.bin", 10, true},  // listed, then removed before the vetting
      {"locked.bin", 6, !root},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const std::string path = tree.At("d/" + c.name);
    EXPECT_EQ(SkipFile(
                  path, c.name, [&](const std::string& l) { lines.push_back(l); }, c.size),
              c.skipped)
        << c.name;
    EXPECT_EQ(lines,
              c.skipped ? std::vector<std::string>{">>> SKIPING; FILE IS IN USE " + path} : std::vector<std::string>{})
        << c.name;
  }
  ::close(sock);
}

TEST(CompilationRows, DroppedAndDraggedPathsBecomeRows) {
  test::SourceTree tree;
  tree.File("a/file.txt", "x");
  struct Case {
    TCompilationRow row;
    std::string path;
    bool recursive;
  };
  const Case cases[] = {
      {RowForDroppedPath(tree.At("a")), tree.At("a/"), true},
      {RowForDroppedPath(tree.At("a/")), tree.At("a/"), true},
      {RowForDroppedPath(tree.At("a/file.txt")), tree.At("a/file.txt"), false},
      {RowForDroppedPath(tree.At("nothing")), tree.At("nothing"), false},
      {RowForFolder("/"), "/", true},
      {RowForFolder(tree.At("a")), tree.At("a/"), true},
      {RowForFolder(tree.At("a/")), tree.At("a/"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.row.Path, c.path);
    EXPECT_EQ(c.row.Recursive, c.recursive);
  }
}

}  // namespace
}  // namespace vrlb
