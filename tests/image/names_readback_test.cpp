// Names that used to go wrong, in an image read back by independent tools:
// folders merged from two sources whose files share their numbered short
// names, names that differ only in letter case, dot-less names, characters
// Joliet forbids, and dates in summer time and far in the future. Every file
// of the sources must come back, with its content, under a name unique in its
// directory in both trees.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "image/compilation.h"
#include "image/layout.h"
#include "image_checks.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;

// Builds one image from two source folders full of awkward names, has outside programs extract or
// list it, and compares the outcome with the source files on disk. The fixture writes the sources,
// plans and saves the image once, and its tests then share that image and the captured log without
// changing them. Expected names come from the sources with the few documented renames applied, so
// names, contents and times are compared together. Two further tests at the end work on the tree
// in memory alone, for replacing and moving entries whose names collide.
struct Got {
  std::string content;
  // Whole seconds of Unix time; fractions are dropped, as a recording date in the image has none.
  int64_t mtime = 0;
  bool operator==(const Got&) const = default;
};
// Failure messages show size and time in place of the content.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << g.content.size() << " bytes, mtime " << g.mtime;
}
using Files = std::map<std::string, Got>;  // relative path of every file

// Collects regular content by path relative to root. Directories are passed over, so an empty or
// additional folder makes no difference to a comparison.
Files FilesBelow(const fs::path& root) {
  Files out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    struct stat st {};
    stat(it->path().c_str(), &st);
    out[fs::relative(it->path(), root).string()] = Got{test::ReadFile(it->path().string()), st.st_mtime};
  }
  return out;
}

// Interprets the fields in the current zone, so call it after TZ has been set. Noon on 15 July
// 2023 in Berlin gives 10:00 UTC.
int64_t LocalUnix(int y, int mo, int d, int h, int mi, int s) {
  struct tm t {};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  // Lets mktime decide whether summer time applies; 0 would shift the July date by an hour.
  t.tm_isdst = -1;
  return mktime(&t);
}

class NamesReadBack : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tz = getenv("TZ");
    // A null pointer records that TZ was not set, which is different from being set to an empty
    // value and is restored differently.
    savedTz = tz ? new std::string(tz) : nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    tmp = new test::TempDir;
    const fs::path a = tmp->Path() / "a", c = tmp->Path() / "c";
    // Two folders added into one image directory: their long names share
    // the first characters, so both number their short names from ~1.
    const std::map<std::string, std::string> files = {
        {"a/longname_alpha.txt", "alpha\n"},
        {"a/longname_gamma.txt", "gamma\n"},
        {"c/longname_beta.txt", "beta\n"},
        {"c/longname_delta.txt", "delta\n"},
        {"a/readme.txt", "lower case\n"},
        {"a/README.TXT", "upper case\n"},
        {"a/Sub/one.txt", "in Sub\n"},
        {"a/SUB/two.txt", "in SUB\n"},
        {"a/Sub/same.txt", "Sub's same\n"},
        {"a/SUB/same.txt", "SUB's same\n"},
        {"a/README", "no dot\n"},
        {"a/file;1", "semicolon\n"},
        {"a/what?*:.txt", "forbidden\n"},
        {"a/summer.txt", "summer\n"},
        {"a/future.txt", "far future\n"},
        {"c/sub/three.txt", "merged into Sub\n"},
    };
    for (const auto& [rel, content] : files) test::WriteFile((tmp->Path() / rel).string(), content);
    int64_t when = 1100000000;
    for (const fs::path& root : {a, c})
      for (auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_directory()) continue;
        const std::string name = e.path().filename().string();
        // Moves the clock on by a day, an hour, a minute and a second for each file, so the times
        // are distinct: the first file gets 1100090061. The order of iteration is not fixed, which
        // does no harm because the expected times are read back from disk.
        int64_t t = when += 86400 + 3661;
        if (name == "summer.txt") t = LocalUnix(2023, 7, 15, 12, 0, 0);
        // Lies past 2155, the last year that a recording date can hold, so the image must store a
        // limited date.
        if (name == "future.txt") t = LocalUnix(2200, 1, 1, 12, 0, 0);
        const struct timespec times[2] = {{t, 0}, {t, 0}};
        utimensat(AT_FDCWD, e.path().c_str(), times, 0);
      }

    TCompilation b;
    b.ClearAll(65535, 8191);
    // The lambda uses the static log pointer when it runs, so log has to be allocated before the
    // sink is attached to b.
    test::LogTo sink([](const std::string& text, uint8_t) { log->push_back(text); });
    log = new std::vector<std::string>;
    b.SetLogSink(&sink);
    ASSERT_GT(b.InsertDir(b.RootDir, a.string(), "*.*", faAnyFile, true, false, false), 0);
    // The order matters: the first folder brings in Sub and SUB, and the second folder's "sub"
    // then has to be merged into one of them.
    ASSERT_GT(b.InsertDir(b.RootDir, c.string(), "*.*", faAnyFile, true, false, false), 0);
    ASSERT_TRUE(b.PrepareISO());
    image = new std::string((tmp->Path() / "names.iso").string());
    ASSERT_EQ(b.SaveToISOFile(*image), 1);
    // The sink is declared after b and so is destroyed before it; detaching it keeps b from
    // holding a pointer to a dead object.
    b.SetLogSink(nullptr);
  }
  // Removes the shared files and puts the time zone back for suites that run later in the same
  // process.
  static void TearDownTestSuite() {
    delete tmp;
    delete image;
    delete log;
    if (savedTz) setenv("TZ", savedTz->c_str(), 1);
    else unsetenv("TZ");
    tzset();
    delete savedTz;
  }
  static void RequireTool(const std::string& tool) {
    if (!test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }

  // Every source file under the name the Joliet tree records.
  static Files ExpectedJoliet() {
    Files expected;
    for (const char* root : {"a", "c"})
      for (auto& [rel, got] : FilesBelow(tmp->Path() / root)) {
        std::string name = rel;
        if (name == "sub/three.txt") name = "SUB/three.txt";  // merged into the first folder of that name
        // Joliet forbids the semicolon, since it separates the version number, and each of the
        // other forbidden characters likewise becomes one underscore: "?*:" turns into "___".
        if (name == "file;1") name = "file_1";
        if (name == "what?*:.txt") name = "what___.txt";
        // Later dates are recorded as the last second of 2155, read as local time.
        if (name == "future.txt") got.mtime = LocalUnix(2155, 12, 31, 23, 59, 59);
        expected[name] = got;
      }
    return expected;
  }
  // Extracts with command (given the output directory); returns what came out.
  static Files Extract(const std::string& name, const std::string& command) {
    // A separate directory per extraction keeps the output of one tool from being counted as that
    // of another.
    const fs::path out = tmp->Path() / ("out-" + name);
    fs::create_directories(out);
    int status = -1;
    // The output directory is appended as the last argument, so a command has to end where a path
    // is expected, as in "-C". Error output is captured as well, to be shown if the status is not
    // 0.
    const std::string output = test::Run(command + " '" + out.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << output;
    return FilesBelow(out);
  }

  static test::TempDir* tmp;
  static std::string* image;
  static std::vector<std::string>* log;
  static std::string* savedTz;
};

test::TempDir* NamesReadBack::tmp = nullptr;
std::string* NamesReadBack::image = nullptr;
std::vector<std::string>* NamesReadBack::log = nullptr;
std::string* NamesReadBack::savedTz = nullptr;

// Comparing whole maps catches a missing file, an extra one, a wrong name, changed content and a
// wrong time alike. Either tool is enough for the check, and the test is skipped if neither is
// installed.
TEST_F(NamesReadBack, JolietTreeHoldsEverySourceFileUnderItsName) {
  const Files expected = ExpectedJoliet();
  if (test::HaveTool("xorriso")) {
    EXPECT_EQ(
        Extract("xorriso", "xorriso -abort_on FAILURE -joliet on -osirrox on -indev '" + *image + "' -extract / "),
        expected);
  }
  if (test::HaveTool("bsdtar")) {
    EXPECT_EQ(Extract("bsdtar", "bsdtar -x -f '" + *image + "' -C"), expected);
  }
  if (!test::HaveTool("xorriso") && !test::HaveTool("bsdtar")) GTEST_SKIP() << "neither xorriso nor bsdtar";
}

TEST_F(NamesReadBack, Iso9660TreeLosesNoFile) {
  RequireTool("bsdtar");
  // Without Joliet the reader sees the short names: every content must still
  // be there, once, in the folder it belongs to.
  const Files got = Extract("bsdtar-iso", "bsdtar -x --options 'iso9660:!joliet' -f '" + *image + "' -C");
  // Pairs each content with its upper-case folder and ignores the file name, because short names
  // are numbered. A multiset keeps equal pairs apart, so a lost duplicate would still be noticed.
  auto byFolder = [](const Files& files) {
    std::multiset<std::pair<std::string, std::string>> out;
    for (const auto& [rel, g] : files) {
      std::string folder = fs::path(rel).parent_path().string();
      std::transform(folder.begin(), folder.end(), folder.begin(), ::toupper);
      out.insert({folder, g.content});
    }
    return out;
  };
  auto expected = byFolder(ExpectedJoliet());
  auto seen = byFolder(got);
  // Sub and SUB are twins: the later folder's short name is numbered.
  std::multiset<std::pair<std::string, std::string>> renamed;
  // Folds the numbered twin folder back to "SUB", since both source folders become "SUB" in upper
  // case. The two files named same.txt differ in content, so losing one of them still shows.
  for (auto [folder, content] : seen) renamed.insert({folder.starts_with("SUB~") ? "SUB" : folder, content});
  std::multiset<std::pair<std::string, std::string>> wanted;
  for (auto [folder, content] : expected) wanted.insert({UpperCase(folder), content});
  EXPECT_EQ(renamed, wanted);
}

TEST_F(NamesReadBack, IsoinfoListsUniqueIdentifiersInBothTrees) {
  RequireTool("isoinfo");
  for (const std::string args : {"", "-J"}) {
    SCOPED_TRACE("isoinfo " + args);
    const auto listed = test::IsoinfoListing(args, *image);
    // isoinfo keys its listing by path, so a duplicate identifier shows as a
    // missing entry: count them against the sources.
    size_t files = 0;
    // Flag bit 1 marks a directory, so this adds one for each file. The sources hold 16 files, and
    // both trees must list as many.
    for (const auto& [path, e] : listed) files += (e.flags & 2) == 0;
    EXPECT_EQ(files, ExpectedJoliet().size());
  }
  const auto iso = test::IsoinfoListing("", *image);
  // README gains the dot that ISO 9660 names need, and one of the readme.txt twins is numbered.
  // The four longname files come from two folders, so their numbers must run on from ~1 to ~4
  // instead of starting again.
  for (const char* path : {"/README.;1", "/README.TXT;1", "/README~1.TXT;1", "/LONGNA~1.TXT;1", "/LONGNA~2.TXT;1",
                           "/LONGNA~3.TXT;1", "/LONGNA~4.TXT;1"})
    EXPECT_TRUE(iso.contains(path)) << path;
  const auto joliet = test::IsoinfoListing("-J", *image);
  // Joliet keeps letter case, so both readme files stay under their own names, and README has no
  // added dot.
  for (const char* path : {"/README;1", "/readme.txt;1", "/README.TXT;1", "/file_1;1", "/SUB/three.txt;1"})
    EXPECT_TRUE(joliet.contains(path)) << path;
}

TEST_F(NamesReadBack, TwinsAreLoggedByBothNames) {
  // Looks for one log line that has both names in quotes, in either order. The quotes keep a short
  // name such as SUB from matching inside a longer one.
  auto logged = [](const std::string& a, const std::string& b) {
    return std::any_of(log->begin(), log->end(), [&](const std::string& l) {
      return l.find('"' + a + '"') != std::string::npos && l.find('"' + b + '"') != std::string::npos;
    });
  };
  EXPECT_TRUE(logged("README.TXT", "readme.txt")) << ::testing::PrintToString(*log);
  EXPECT_TRUE(logged("SUB", "Sub")) << ::testing::PrintToString(*log);
}

// With replacing switched on, a later insert takes the place of an entry whose name differs in
// letter case alone, where the image above keeps both. One entry must remain, pointing at the
// second source.
TEST(NamesInTree, ReplaceFileBetweenRowsStillReplacesAcrossLetterCase) {
  test::TempDir tmp;
  test::WriteFile(tmp / "one/Notes.txt", "first\n");
  test::WriteFile(tmp / "two/NOTES.TXT", "second!\n");
  TCompilation b;
  b.ClearAll(65535, 8191);
  b.SetReplaceFile(true);
  ASSERT_EQ(b.InsertDir(b.RootDir, tmp / "one", "*.*", faAnyFile, true, false, false), 1);
  ASSERT_EQ(b.InsertDir(b.RootDir, tmp / "two", "*.*", faAnyFile, true, false, false), 1);
  ASSERT_NE(b.RootDir->Entries, nullptr);
  EXPECT_EQ(b.RootDir->Entries->Next, nullptr);
  EXPECT_EQ(b.RootDir->Entries->SourcePath, tmp / "two/NOTES.TXT");
  // Eight bytes round up to one sector; had both files stayed, the sum would be 4096.
  EXPECT_EQ(b.DataSize(), 2048);
}

TEST(NamesInTree, MovedEntriesKeepIdentifiersUnique) {
  TCompilation b;
  b.ClearAll(65535, 8191);
  TDEntry* x = b.CreateDir(b.RootDir, "X", faDirectory);
  ASSERT_EQ(b.InsertFile(b.RootDir, test::MakeRec("a.txt", 1), "", 0, false), 1);
  ASSERT_EQ(b.InsertFile(x, test::MakeRec("a.txt", 2), "", 0, false), 1);
  TFEntry* moved = b.FindFile(x, "a.txt");
  // Moves a.txt from X into the root, which already has a file of that name, so the moved entry
  // needs a new name in both trees.
  ASSERT_TRUE(b.MoveFile(b.RootDir, x, moved));
  std::set<std::string> iso, joliet;
  for (const TFEntry* e = b.RootDir->Entries; e; e = e->Next) {
    // insert reports false for a name that is already in the set, so the check fails at the
    // duplicate itself.
    EXPECT_TRUE(iso.insert(e->ShortName).second) << e->ShortName;
    EXPECT_TRUE(joliet.insert(JolietName(*e)).second) << e->LongName;
  }
  // X and the two files: the move must not drop or overwrite an entry.
  EXPECT_EQ(iso.size(), 3u);
}

}  // namespace
}  // namespace vrlb
