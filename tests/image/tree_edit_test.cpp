// Editing the compilation tree from real temporary directories.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <set>

#include "image/compilation.h"
#include "image/layout.h"
#include "image/tree_tempdir.h"
#include "image/zrISOLib.h"
#include "platform/FileSearch.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

using test::SourceTree;

// One message as the sink received it. The tests compare the level as well as the text: 4 comes
// with a refused name or destination, 3 with a full table.
struct LogLine {
  std::string text;
  uint8_t level;
};

// Fixture with an empty compilation, a log of its messages and a temporary source directory. The
// directory and file tables (Dirs, PathTable, PathTableJ, Files and their counters) are not
// members here but shared names, so a test can look into them beside calling b.
class TreeEdit : public ::testing::Test {
 protected:
  // Attached before the first edit, so that a test can demand an exact number of messages, or
  // none.
  void SetUp() override { b.SetLogSink(&sink); }

  std::vector<std::string> Names(const TDEntry* d) const {
    std::vector<std::string> r;
    // Follows the Next links, so the result has the order of the listing itself. Tests compare it
    // exactly, which checks the order along with the names.
    for (TFEntry* e = d->Entries; e; e = e->Next) r.push_back(e->LongName);
    return r;
  }

  // The four tables and the listings agree: used slots contiguous and unique,
  // every directory in all three directory tables, every record reachable
  // from exactly one listing, every directory but the root owned by one entry.
  void ExpectConsistent() const {
    // The directories in use, gathered from Dirs and then used as the reference for the other
    // tables. The ASSERT macros leave only this method when they fail; the calling test runs on
    // with the failure recorded.
    std::set<const TDEntry*> dirs;
    for (int i = 0; i < MaxDirs; ++i) {
      const auto s = static_cast<size_t>(i);
      // Past the counter the slots of all three tables must be null, so a removal has to clear the
      // slot it frees at the end and not just lower the counter.
      if (i >= DirCounter) {
        ASSERT_EQ(Dirs[s], nullptr);
        ASSERT_EQ(PathTable[s], nullptr);
        ASSERT_EQ(PathTableJ[s], nullptr);
        continue;
      }
      ASSERT_NE(Dirs[s], nullptr);
      ASSERT_TRUE(dirs.insert(Dirs[s]).second);
    }
    // The path tables may be sorted differently from Dirs, hence the comparison as sets. It still
    // finds duplicates: DirCounter slots can only give the DirCounter distinct pointers of dirs if
    // none of them repeats.
    ASSERT_EQ(std::set<const TDEntry*>(PathTable.begin(), PathTable.begin() + DirCounter), dirs);
    ASSERT_EQ(std::set<const TDEntry*>(PathTableJ.begin(), PathTableJ.begin() + DirCounter), dirs);
    std::set<const TFEntry*> files(Files.begin(), Files.begin() + FileCounter);
    // A pointer held twice would make the set smaller than the counter. Null has to be ruled out
    // separately, because a single null slot would count as one more distinct value.
    ASSERT_EQ(files.size(), static_cast<size_t>(FileCounter));
    ASSERT_EQ(files.count(nullptr), 0u);
    for (int i = FileCounter; i < MaxFiles; ++i) ASSERT_EQ(Files[static_cast<size_t>(i)], nullptr);
    std::set<const TFEntry*> linked;
    // The root starts out as owned because no entry leads to it. An entry that did point to the
    // root would fail the insertion below, just as a second owner of any other directory does.
    std::set<const TDEntry*> owned{b.RootDir};
    for (const TDEntry* d : dirs) {
      for (const TFEntry* e = d->Entries; e; e = e->Next) {
        ASSERT_TRUE(linked.insert(e).second) << "entry in two listings";
        if (e->Dir) {
          ASSERT_TRUE(owned.insert(e->Dir).second);
          ASSERT_EQ(e->Dir->Parent, d);
          ASSERT_EQ(e->Dir->Level, d->Level + 1);
        }
      }
    }
    // Equality works both ways: a record in the table that no listing reaches fails, and so does a
    // listed entry that has no slot in the table.
    ASSERT_EQ(linked, files);
    ASSERT_EQ(owned, dirs);
  }

  TComponent owner;  // the sender of the events
  TCompilation b{&owner};
  std::vector<LogLine> log;
  // Captures the fixture and appends to its log, so messages stay in the order in which they were
  // issued.
  test::LogTo sink{[this](const std::string& m, uint8_t t) { log.push_back({m, t}); }};
  SourceTree tmp;
};

TEST_F(TreeEdit, FindDirAndMakeDirPaths) {
  EXPECT_EQ(b.FindDir("\\"), b.RootDir);
  EXPECT_EQ(b.FindDir(""), b.RootDir);
  EXPECT_EQ(b.FindDir("DATA"), nullptr);
  TDEntry* data = b.MakeDir("DATA");  // accepted without the leading separator
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->Path, "\\DATA");
  EXPECT_EQ(b.FindDir("\\DATA\\"), data);
  EXPECT_EQ(b.FindDir("\\data"), data);
  // Look-ups ignore letter case and a trailing separator but insist on the leading one, so this is
  // null although DATA exists by now. MakeDir is the one that accepts the name without it.
  EXPECT_EQ(b.FindDir("DATA"), nullptr);

  // Missing parents are made on the way. The root has level 1, so A, B and C get 2, 3 and 4.
  TDEntry* c = b.MakeDir("\\A\\B\\C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->LongName, "C");
  EXPECT_EQ(c->Level, 4);
  EXPECT_EQ(c->Parent->Level, 3);
  EXPECT_EQ(c->Parent->Parent->Level, 2);
  EXPECT_EQ(c->Parent->Parent->Parent, b.RootDir);
  // With a trailing separator the result is null, yet X and Y are there afterwards: a null from
  // MakeDir does not prove that the tree is unchanged.
  EXPECT_EQ(b.MakeDir("\\X\\Y\\"), nullptr);
  EXPECT_NE(b.FindDir("\\X\\Y"), nullptr);
  EXPECT_EQ(b.MakeDir("\\A\\B"), c->Parent);
  EXPECT_EQ(b.CreateDir("\\A\\B\\C"), c);
  // DATA, A, B, C, X and Y; the root is not counted. Asking again for paths that exist, as the two
  // lines above do, adds nothing.
  EXPECT_EQ(b.GetDirsCount(), 6);
  ExpectConsistent();
}

TEST_F(TreeEdit, CreateDirByNameAndInvalidDestination) {
  // Separators around the name are dropped. The path keeps the space and is only put in upper
  // case, while the short name also turns the space into an underscore; the directory and its
  // entry in the parent's listing carry the same short name.
  TDEntry* d = b.CreateDir(b.RootDir, "\\My Files\\", 16);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->LongName, "My Files");
  EXPECT_EQ(d->Path, "\\MY FILES");
  EXPECT_EQ(d->ShortName, "MY_FILES");
  EXPECT_EQ(Files[0]->ShortName, "MY_FILES");
  EXPECT_EQ(Files[0]->Dir, d);
  EXPECT_EQ(b.CreateDir(b.RootDir, "my files", 16), d);  // same path: the existing one
  EXPECT_EQ(b.GetFilesCount(), 1);

  struct Case {
    const char* name;
    const char* shortName;
  };
  // The first name is cut to 13 characters. In the second the two bytes of the accented letter
  // give a single underscore, and so does each brace. In the third the dot stays and the tilde is
  // replaced.
  for (const Case& c : {Case{"a very long directory name", "A_VERY_LONG_D"}, Case{"\xC3\x84rger{x}", "_RGER_X_"},
                        Case{"v1.0~beta", "V1.0_BETA"}}) {
    TDEntry* e = b.CreateDir("\\My Files", c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->ShortName, c.shortName);
    EXPECT_EQ(e->Level, 3);
  }
  // A directory entry always carries the directory bit.
  TDEntry* plain = b.CreateDir(b.RootDir, "PLAIN", 0);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(b.FindFile(b.RootDir, "plain")->Attr, 16);

  // Unlike MakeDir, CreateDir does not make a missing parent: it returns null and logs the
  // refusal.
  EXPECT_EQ(b.CreateDir("\\NOWHERE", "X"), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "INVALID DESTINATION PATH");
  EXPECT_EQ(log[0].level, 4);
  ExpectConsistent();
}

TEST_F(TreeEdit, DotlessNamesAndDuplicates) {
  // A file and a directory of the same dot-less name. The file gets a dot at the end of both its
  // names, the directory does not, and the two halves of the test check one each.
  const std::string readme = tmp.File("README", 10);
  tmp.Dir("src/README");
  ASSERT_EQ(b.InsertFile("\\", readme, false), 1);
  TFEntry* f = b.FindFile(b.RootDir, "README.");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->LongName, "README.");
  EXPECT_EQ(f->ShortName, "README.");
  // The same dot-less file added again is the entry already there, not a
  // second one under the same identifiers.
  EXPECT_EQ(b.InsertFile("\\", readme, false), 1);
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"README."}));

  b.ClearAll(65535, 8191);
  // The result is 0 although README gets in, so it does not tell whether directories were added.
  ASSERT_EQ(b.InsertDir(b.RootDir, tmp.At("src"), "*.*", 63, true, false, false), 0);
  TDEntry* dir = b.FindDir("\\README");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->LongName, "README");
  EXPECT_EQ(dir->ShortName, "README");

  // A directory named as a file is found but not added as one.
  int events = 0;
  b.OnAddFile = [&](TObject*, const std::string&, std::string&, std::string&, TDateTime&, int32_t, int64_t, bool&) {
    ++events;
  };
  // InsertFile by path answers 1 when the source was found, even if nothing is added as here, -1
  // when there is no such source and 0 when the destination does not exist. Only GetFilesCount or
  // the listing shows whether an entry was made.
  EXPECT_EQ(b.InsertFile("\\", tmp.At("src/README"), false), 1);
  EXPECT_EQ(events, 0);
  EXPECT_EQ(b.GetFilesCount(), 1);
  EXPECT_EQ(b.InsertFile("\\", tmp.At("missing.txt"), false), -1);
  EXPECT_EQ(b.InsertFile("\\NOPE", readme, false), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "INVALID DESTINATION PATH");
}

TEST_F(TreeEdit, ReplaceFileDecidesAboutExistingNames) {
  const std::string small = tmp.File("one/data.bin", 1);
  const std::string large = tmp.File("two/DATA.BIN", 5000);
  ASSERT_EQ(b.InsertFile("\\", small, false), 1);
  TFEntry* f = b.RootDir->Entries;
  const TDateTime firstDate = f->DateTime;
  EXPECT_EQ(b.DataSize(), 2048);

  TSearchRec rec;
  ASSERT_TRUE(FindPath(large, rec));
  // A date other than the first file's, so that the check after the replacement can tell which of
  // the two the entry holds.
  rec.Time = firstDate + 1;
  // The names differ only in letter case and count as the same. With replacing off the insert
  // returns 0 and leaves source, size and total as they were.
  EXPECT_EQ(b.InsertFile(b.RootDir, rec, large, 0, false), 0);
  EXPECT_EQ(f->SourcePath, small);
  EXPECT_EQ(f->Size, 1);
  EXPECT_EQ(b.DataSize(), 2048);

  b.SetReplaceFile(true);
  TFEntry* other = nullptr;
  // A second entry behind f. Without it, replacing in place would look the same as removing f and
  // appending a new entry.
  ASSERT_EQ(b.InsertFile(b.RootDir, TSearchRec{"zzz.txt", "", faArchive, 1, 0}, "/x/zzz.txt", 0, false), 1);
  other = b.RootDir->Entries->Next;
  EXPECT_EQ(b.InsertFile(b.RootDir, rec, large, 0, false), 1);
  EXPECT_EQ(b.RootDir->Entries, f);  // replaced in place
  EXPECT_EQ(f->Next, other);
  EXPECT_EQ(f->LongName, "DATA.BIN");
  EXPECT_EQ(f->SourcePath, large);
  EXPECT_EQ(f->Size, 5000);
  EXPECT_EQ(f->SizeJ, 5000);
  EXPECT_DOUBLE_EQ(f->DateTime, firstDate + 1);
  // 5000 bytes take 3 sectors and zzz.txt takes one, 8192 bytes in all. The sector of the replaced
  // 1-byte file must have been taken off the total, or it would be 10240.
  EXPECT_EQ(b.DataSize(), 3 * 2048 + 2048);
  EXPECT_EQ(b.GetFilesCount(), 2);
  // A directory entry is never replaced by a file of the same name.
  TDEntry* dir = b.MakeDir("\\DOCS.D");
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"docs.d", "", faArchive, 7, 0}, "/x/docs.d", 0, false), 0);
  EXPECT_EQ(b.FindFile(b.RootDir, "DOCS.D")->Dir, dir);
  ExpectConsistent();
}

TEST_F(TreeEdit, LongNamesAreSkippedOrRefused) {
  struct Seen {
    std::string name;
    bool skip;
  };
  std::vector<Seen> seen;
  std::string rename;     // when set, the handler renames and clears Skip
  std::string shortName;  // when set, the handler returns this short name
  // The names and Skip come in by reference, and what the handler leaves in them is what the
  // insert goes on with. The tests steer it through the two strings above.
  b.OnAddFile = [&](TObject* sender, const std::string&, std::string& longName, std::string& sn, TDateTime&, int32_t,
                    int64_t, bool& skip) {
    EXPECT_EQ(sender, &owner);
    seen.push_back({longName, skip});
    if (!rename.empty()) longName = rename, skip = false;
    if (!shortName.empty()) sn = shortName;
  };
  // 124 + 4 = 128 characters is the length at which Skip arrives already set; with 127 it arrives
  // clear.
  const std::string n128 = std::string(124, 'n') + ".txt";
  const std::string n127 = std::string(123, 'n') + ".txt";
  const std::string p128 = tmp.File(n128, 1);

  EXPECT_EQ(b.InsertFile("\\", p128, false), 1);  // found; the insert itself declined
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].skip);
  EXPECT_EQ(b.GetFilesCount(), 0);
  EXPECT_TRUE(log.empty());

  // Clearing Skip is not enough: the name does not fit a Joliet record.
  rename = n128;
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{n128, "", 32, 1, 0}, p128, 0, false), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "NAME \"" + n128 + "\" IS TOO LONG FOR A DIRECTORY RECORD");
  EXPECT_EQ(log[0].level, 4);

  // The name set by the handler replaces the one in the search record, and the length is checked
  // on the new name. The overlong original therefore does no harm.
  rename = "short.txt";
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{n128, "", 32, 1, 0}, p128, 0, false), 1);
  EXPECT_EQ(b.RootDir->Entries->LongName, "short.txt");

  rename.clear();
  seen.clear();
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{n127, "", 32, 1, 0}, "/x", 0, false), 0);
  EXPECT_FALSE(seen.at(0).skip);  // arrives unskipped, refused for its length

  // File identifiers carry ";1": 108 characters fit, 109 do not.
  const std::string n108 = std::string(104, 'x') + ".txt";
  // A directory record has 33 fixed bytes, an even length and a length field of one byte. Joliet
  // takes two bytes a character: 108 + 2 characters give 220 + 33 = 253, padded to 254, which
  // fits; 109 + 2 give 222 + 33 = 255, padded to 256, which does not.
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{n108, "", 32, 1, 0}, "/x", 0, false), 1);
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"y" + n108, "", 32, 1, 0}, "/x", 0, false), 0);
  // ISO 9660 identifiers: 221 bytes with ";1" fit, 222 would overflow the record.
  shortName = std::string(215, 'S') + ".TXT";  // 219 + 2
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"iso1.txt", "", 32, 1, 0}, "/x", 0, false), 1);
  shortName = std::string(216, 'S') + ".TXT";
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"iso2.txt", "", 32, 1, 0}, "/x", 0, false), 0);
  // Directories have no suffix: 110 characters fit.
  EXPECT_NE(b.CreateDir(b.RootDir, std::string(110, 'd'), 16), nullptr);
  EXPECT_EQ(b.CreateDir(b.RootDir, std::string(111, 'd'), 16), nullptr);
  // The backslash separates the parts of a compilation path, so a name with one inside could not
  // be told from two directories.
  EXPECT_EQ(b.CreateDir(b.RootDir, "back\\slash", 16), nullptr);
  // short.txt, the 108-character name, iso1.txt and the 110-character directory. None of the
  // refused inserts left a record behind.
  EXPECT_EQ(b.GetFilesCount(), 4);
  EXPECT_EQ(log.back().text, "NAME \"back\\slash\" CONTAINS A BACKSLASH");
  ExpectConsistent();
}

TEST_F(TreeEdit, FilesOf4GiBAndMoreAreInsertedWithTheirSize) {
  const std::string big = tmp.At("big.img");
  const std::string under = tmp.At("under.img");
  // One size well beyond 32 bits and the largest that still fits in them, 4294967295. Growing an
  // empty file leaves a hole, so neither needs its size on the disk.
  for (auto [path, size] : {std::pair{big, int64_t{5} << 30}, std::pair{under, (int64_t{1} << 32) - 1}}) {
    tmp.File(std::filesystem::path(path).filename().string(), size_t{0});
    std::filesystem::resize_file(path, static_cast<uintmax_t>(size));  // sparse
  }
  EXPECT_EQ(b.InsertFile("\\", big, false), 1);
  EXPECT_EQ(b.InsertFile("\\", under, false), 1);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(b.GetFilesCount(), 2);
  EXPECT_EQ(b.FindFile(b.RootDir, "big.img")->Size, int64_t{5} << 30);
  // The smaller file is one byte short of 4 GiB and rounds up to exactly that in whole sectors. A
  // total or a rounding done in 32 bits would wrap to 0 here.
  EXPECT_EQ(b.DataSize(), (int64_t{5} << 30) + (int64_t{1} << 32));
}

// Adds a source tree with nested, hidden and empty members. The sizes are all different, and only
// b.jpg needs more than one sector.
class TreeEditSource : public TreeEdit {
 protected:
  void SetUp() override {
    TreeEdit::SetUp();
    tmp.File("data/photos/b.jpg", 3000);
    tmp.File("data/photos/a.jpg", 1);
    tmp.File("data/photos/.hidden", 2);
    tmp.File("data/photos/old.jpg", 5);
    tmp.File("data/photos/notes.txt", 7);
    tmp.File("data/photos/trip/day1.jpg", 9);
    tmp.File("data/photos/trip/night/moon.jpg", 11);
    tmp.Dir("data/photos/empty");
    // The one file without the archive bit, which lets the tests see whether an insert or a reset
    // goes by that bit.
    FileSetAttr(tmp.At("data/photos/old.jpg"), FileGetAttr(tmp.At("data/photos/old.jpg")) & ~faArchive);
  }
  // The compilation path that KeepPath makes of a local directory.
  std::string Kept(const std::string& rel) const {
    std::string p = tmp.At(rel);
    std::replace(p.begin(), p.end(), '/', '\\');
    return UpperCase(p);
  }
};

TEST_F(TreeEditSource, InsertDirTopLevelOnlyAndMask) {
  std::vector<std::string> dirsSeen;
  b.OnAddDir = [&](TObject*, std::string& l, std::string&, bool&) { dirsSeen.push_back(l); };
  EXPECT_EQ(b.InsertDir(b.RootDir, tmp.At("data/photos"), "", 63, false, false, false), 1);
  EXPECT_TRUE(dirsSeen.empty());
  // An empty mask takes every file. The hidden file stands where its short name HIDDEN~1. would
  // sort, not where its leading dot would put it.
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"a.jpg", "b.jpg", ".hidden", "notes.txt", "old.jpg"}));
  EXPECT_EQ(b.GetDirsCount(), 0);
  TFEntry* hidden = b.FindFile(b.RootDir, ".hidden");
  EXPECT_TRUE(hidden->Attr & faHidden);
  EXPECT_EQ(hidden->ShortName, "HIDDEN~1.");
  EXPECT_EQ(hidden->SourcePath, tmp.At("data/photos/.hidden"));
  // 3000 bytes need two sectors and each of the other four files one, which makes six.
  EXPECT_EQ(b.DataSize(), 6 * 2048);

  b.ClearAll(65535, 8191);
  // The mask ignores letter case, and the slash at the end of the source changes nothing.
  EXPECT_EQ(b.InsertDir("\\", tmp.At("data/photos/"), "*.JPG", 63, false, false, false), 1);
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"a.jpg", "b.jpg", "old.jpg"}));
  EXPECT_EQ(b.InsertDir("\\NONE", tmp.At("data/photos/"), "", 63, false, false, false), 0);
  EXPECT_EQ(log.back().text, "INVALID DESTINATION PATH");
}

TEST_F(TreeEditSource, InsertDirRecursiveWithVeto) {
  b.OnAddDir = [&](TObject*, std::string& l, std::string& s, bool& skip) {
    EXPECT_FALSE(skip);
    EXPECT_EQ(s, UpperCase(l));
    // Setting Skip keeps out the directory with everything below it: neither NIGHT nor its
    // moon.jpg may appear.
    skip = l == "night";
  };
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, true, false, false);
  EXPECT_EQ(Names(b.RootDir),
            (std::vector<std::string>{"a.jpg", "b.jpg", "empty", ".hidden", "notes.txt", "old.jpg", "trip"}));
  TDEntry* trip = b.FindDir("\\TRIP");
  ASSERT_NE(trip, nullptr);
  EXPECT_EQ(Names(trip), std::vector<std::string>{"day1.jpg"});
  EXPECT_EQ(b.FindDir("\\TRIP\\NIGHT"), nullptr);
  EXPECT_NE(b.FindDir("\\EMPTY"), nullptr);
  ExpectConsistent();

  // This switch is not part of the compilation, so it outlives the test. It goes back to false
  // before the checks; left on, it would reorder the listings that later tests in the same process
  // compare.
  DirectoryFirst = true;
  b.ClearAll(65535, 8191);
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, true, false, false);
  DirectoryFirst = false;
  EXPECT_EQ(Names(b.RootDir),
            (std::vector<std::string>{"empty", "trip", "a.jpg", "b.jpg", ".hidden", "notes.txt", "old.jpg"}));
}

TEST_F(TreeEditSource, InsertDirDoesNotFollowLinksBackIntoItsOwnPath) {
  ASSERT_EQ(symlink("..", tmp.At("data/photos/trip/up").c_str()), 0);           // back to photos
  ASSERT_EQ(symlink("../trip", tmp.At("data/photos/empty/trip2").c_str()), 0);  // a sibling: followed
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, true, false, false);
  // The link leads to photos, which is still being read at that moment. Following it would enter
  // trip and the link again and again.
  EXPECT_EQ(b.FindDir("\\TRIP\\UP"), nullptr);
  ASSERT_NE(b.FindDir("\\EMPTY\\TRIP2\\NIGHT"), nullptr);
  EXPECT_EQ(b.FindDir("\\EMPTY\\TRIP2\\UP"), nullptr);  // photos is still being read
  EXPECT_EQ(b.GetDirsCount(), 5);                       // EMPTY, TRIP2, its NIGHT, TRIP, NIGHT
  ExpectConsistent();
}

// Folders that cannot be listed (no read or no search permission, empty or
// not) are named in the log and add none of their entries; their siblings
// and the files beside them come as ever. Permissions bind only an ordinary
// user: run as root, the compilation is made in a child process that has
// become nobody, which reports the tree and the log it saw.
TEST_F(TreeEditSource, InsertDirNamesFoldersThatCannotBeListed) {
  tmp.File("data/photos/closed/in.jpg", 1);     // neither read nor search
  tmp.File("data/photos/blind/in.jpg", 1);      // read, no search
  tmp.Dir("data/photos/blind_empty");           // read, no search, nothing in it
  tmp.File("data/photos/opaque/in.jpg", 1);     // search, no read
  tmp.File("data/photos/open/deep/in.jpg", 1);  // below them all, readable
  // Read permission on a folder gives the names in it, search permission gives access to what the
  // names stand for. Each folder lacks at least one of the two, and blind_empty shows that the
  // lack is reported even where there is nothing to miss.
  const std::vector<std::pair<std::string, mode_t>> modes{
      {"closed", 0000}, {"blind", 0600}, {"blind_empty", 0600}, {"opaque", 0300}};
  // Root passes over permission bits. In that case the whole source tree is first opened to
  // everybody, and only then are the four folders closed, so that these are the only obstacles the
  // child meets.
  const bool root = ::geteuid() == 0;
  if (root)
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.Path()))
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  ::chmod(tmp.Path().c_str(), 0755);
  for (const auto& [name, mode] : modes) ASSERT_EQ(::chmod(tmp.At("data/photos/" + name).c_str(), mode), 0);

  // Puts the listings and the log into one string, because a child process changes only its own
  // copy of b and log. "(none)" keeps a directory that is absent apart from one that is there but
  // empty.
  const auto compile = [&] {
    b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, true, false, false);
    std::string report;
    for (const char* d : {"\\", "\\CLOSED", "\\BLIND", "\\BLIND_EMPTY", "\\OPAQUE", "\\OPEN\\DEEP"}) {
      const TDEntry* dir = b.FindDir(d);
      report += std::string(d) + ":";
      if (dir == nullptr) report += " (none)";
      else
        for (const std::string& n : Names(dir)) report += " " + n;
      report += "\n";
    }
    for (const LogLine& l : log) report += "log " + l.text + "\n";
    return report;
  };
  std::string report;
  if (!root) {
    report = compile();
  } else {
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe[0]);
      // The order matters: groups and group id can only be changed while the process is still
      // root, so the user id goes last. The child leaves through _exit on every path, which keeps
      // it from running the rest of the test and the fixture's destructors a second time.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0)
        ::_exit(2);
      const std::string r = compile();
      ::_exit(::write(pipe[1], r.data(), r.size()) == static_cast<ssize_t>(r.size()) ? 0 : 3);
    }
    ::close(pipe[1]);
    char buf[4096];
    // The read ends only when no write end is open any more, which is why the parent has closed
    // its own. Reading comes before waitpid, since a report larger than the pipe's buffer would
    // leave the child blocked in write and the parent waiting for it.
    for (ssize_t n; (n = ::read(pipe[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<size_t>(n));
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Exit status 2 means that the child could not give up its rights, 3 that it could not write
    // the report in full.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Done before the checks, so that the folders are open again whatever the outcome: an ordinary
  // user cannot empty a folder that it may not search.
  for (const auto& [name, mode] : modes) ::chmod(tmp.At("data/photos/" + name).c_str(), 0755);

  const std::string photos = tmp.At("data/photos/");
  EXPECT_EQ(report,
            "\\: a.jpg b.jpg blind blind_empty closed empty .hidden notes.txt old.jpg opaque open trip\n"
            "\\CLOSED:\n\\BLIND:\n\\BLIND_EMPTY:\n\\OPAQUE:\n\\OPEN\\DEEP: in.jpg\n"
            "log CAN'T READ FILE \"" +
                photos +
                "blind/\"\n"
                "log CAN'T READ FILE \"" +
                photos +
                "blind_empty/\"\n"
                "log CAN'T READ FILE \"" +
                photos +
                "closed/\"\n"
                "log CAN'T READ FILE \"" +
                photos + "opaque/\"\n");
}

TEST_F(TreeEditSource, InsertDirArchiveBitOnlyAndClearingIt) {
  // The last argument limits the insert to files with the archive bit, so old.jpg stays out, and
  // marks the entries it makes for ResetFilesArchiveBit.
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, true, false, true);
  EXPECT_EQ(b.FindFile(b.RootDir, "old.jpg"), nullptr);
  TFEntry* a = b.FindFile(b.RootDir, "a.jpg");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->ResetArchive);
  EXPECT_TRUE(b.FindFile(b.FindDir("\\TRIP\\NIGHT"), "moon.jpg")->ResetArchive);
  // An entry added one by one is not marked.
  b.InsertFile("\\", tmp.At("data/photos/old.jpg"), false);
  FileSetAttr(tmp.At("data/photos/old.jpg"), faArchive);
  b.InsertFile(b.RootDir, TSearchRec{"again.jpg", "", faArchive, 1, 0}, tmp.At("data/photos/old.jpg"), 0, false);

  // Clears the bit only on the sources of marked entries. old.jpg has two entries by now, neither
  // of them marked, so it keeps its bit until ResetAllFilesArchiveBit goes over all of them.
  ASSERT_TRUE(b.ResetFilesArchiveBit());
  EXPECT_FALSE(FileGetAttr(tmp.At("data/photos/a.jpg")) & faArchive);
  EXPECT_FALSE(FileGetAttr(tmp.At("data/photos/trip/night/moon.jpg")) & faArchive);
  EXPECT_TRUE(FileGetAttr(tmp.At("data/photos/old.jpg")) & faArchive);
  ASSERT_TRUE(b.ResetAllFilesArchiveBit());
  EXPECT_FALSE(FileGetAttr(tmp.At("data/photos/old.jpg")) & faArchive);
}

TEST_F(TreeEditSource, KeepPathRecreatesTheSourceDirectory) {
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, false, true, false);
  TDEntry* kept = b.FindDir(Kept("data/photos"));
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(Names(kept).size(), 5u);
  EXPECT_EQ(b.RootDir->Entries->Next, nullptr);  // only the first path component at the root

  b.ClearAll(65535, 8191);
  TDEntry* sub = b.MakeDir("\\SUB");
  // The kept path is built below the given destination, not from the root.
  b.InsertDir(sub, tmp.At("data/photos/"), "*.*", 63, false, true, false);
  EXPECT_NE(b.FindDir("\\SUB" + Kept("data/photos")), nullptr);

  b.ClearAll(65535, 8191);
  b.LastDirectoryOnly = true;
  b.InsertDir(b.RootDir, tmp.At("data/photos"), "*.*", 63, false, true, false);
  TDEntry* last = b.FindDir("\\PHOTOS");
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->Parent, b.RootDir);
  // With the path kept, the destination given here plays no part: \IGNORED does not exist, and
  // still the file goes into \TRIP, named after the last directory of its source.
  EXPECT_EQ(b.InsertFile("\\IGNORED", tmp.At("data/photos/trip/day1.jpg"), true), 1);
  EXPECT_NE(b.FindFile(b.FindDir("\\TRIP"), "day1.jpg"), nullptr);

  b.LastDirectoryOnly = false;
  EXPECT_EQ(b.InsertFile("", tmp.At("data/photos/trip/night/moon.jpg"), true), 1);
  EXPECT_NE(b.FindFile(b.FindDir(Kept("data/photos/trip/night")), "moon.jpg"), nullptr);
  ExpectConsistent();
}

TEST_F(TreeEditSource, RemovalsKeepTheTablesConsistent) {
  b.InsertDir(b.RootDir, tmp.At("data"), "*.*", 63, true, false, false);
  // Removing the very first record ever added (PHOTOS' entry, in slot 0).
  ASSERT_EQ(Files[0]->LongName, "photos");
  b.MakeDir("\\OTHER\\DEEP");
  b.InsertFile("\\OTHER", tmp.At("data/photos/a.jpg"), false);
  OrderPathTables();  // the path tables no longer follow Dirs
  // Directories: photos, trip, night, empty, OTHER and DEEP. Files: an entry for each of these
  // six, the seven source files and the copy of a.jpg in OTHER.
  const int dirs = b.GetDirsCount(), files = b.GetFilesCount();
  ASSERT_EQ(dirs, 6);
  ASSERT_EQ(files, 14);
  TDEntry* root = b.RootDir;
  TFEntry* first = Files[0];
  // Takes 4 directories with their entries and 7 files, so 14 - 11 = 3 records remain. The pointer
  // passed in is set to null, which is why the test hands over variables of its own.
  ASSERT_TRUE(b.RemoveFile(root, first));
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(b.GetDirsCount(), 2);   // OTHER and DEEP remain
  EXPECT_EQ(b.GetFilesCount(), 3);  // their entries and a.jpg
  EXPECT_EQ(b.FindDir("\\PHOTOS\\TRIP"), nullptr);
  EXPECT_EQ(b.FindDir("\\PHOTOS"), nullptr);
  ExpectConsistent();

  EXPECT_TRUE(b.RemoveFile("\\OTHER", "A.JPG"));
  EXPECT_FALSE(b.RemoveFile("\\OTHER", "a.jpg"));
  EXPECT_FALSE(b.RemoveFile("\\MISSING", "x"));
  TDEntry* rootRef = b.RootDir;
  // The root is refused by pointer and by path alike; everything else in the tree relies on it
  // being there.
  EXPECT_FALSE(b.RemoveDir(rootRef));
  EXPECT_FALSE(b.RemoveDir("\\"));
  EXPECT_FALSE(b.RemoveDir("\\MISSING"));
  EXPECT_TRUE(b.RemoveDir("\\OTHER"));
  EXPECT_EQ(b.GetDirsCount(), 0);
  EXPECT_EQ(b.GetFilesCount(), 0);
  EXPECT_EQ(b.RootDir->Entries, nullptr);
  ExpectConsistent();
}

TEST_F(TreeEdit, RemovalThroughReferencesTheRemovalRewrites) {
  for (const char* n : {"a.txt", "b.txt", "c.txt"})
    b.InsertFile(b.RootDir, TSearchRec{n, "", 32, 1, 0}, "/x", 0, false);
  b.MakeDir("\\D1\\SUB");
  b.MakeDir("\\D2");
  // The argument is a reference to the very link that unhooking the entry rewrites. If the method
  // read it again after that, it would find b.txt in it and go on with the wrong entry.
  ASSERT_TRUE(b.RemoveFile(b.RootDir, b.RootDir->Entries));  // the listing's head link
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"b.txt", "c.txt", "D1", "D2"}));
  ASSERT_TRUE(b.RemoveFile(b.RootDir, Files[0]));  // a table slot
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"c.txt", "D1", "D2"}));
  // The table closes up after a removal, so the slot that was passed in holds the next record and
  // not null.
  ASSERT_NE(Files[0], nullptr);
  ASSERT_TRUE(b.RemoveDir(Dirs[1]));  // D1 and SUB
  EXPECT_EQ(Names(b.RootDir), (std::vector<std::string>{"c.txt", "D2"}));
  EXPECT_EQ(Dirs[1], b.FindDir("\\D2"));
  ExpectConsistent();
}

TEST_F(TreeEdit, RemoveEmptyDirsWorksUpwards) {
  b.MakeDir("\\A\\B");
  b.MakeDir("\\KEEP\\EMPTY");
  b.InsertFile(b.FindDir("\\KEEP"), TSearchRec{"f.txt", "", 32, 1, 0}, "/x/f.txt", 0, false);
  // B goes first and leaves A empty, so A goes too. KEEP loses EMPTY but has a file and stays: one
  // directory, and two records counting its own entry.
  ASSERT_TRUE(b.RemoveEmptyDirs());
  EXPECT_EQ(b.FindDir("\\A"), nullptr);
  EXPECT_EQ(b.FindDir("\\KEEP\\EMPTY"), nullptr);
  ASSERT_NE(b.FindDir("\\KEEP"), nullptr);
  EXPECT_EQ(b.GetDirsCount(), 1);
  EXPECT_EQ(b.GetFilesCount(), 2);
  ExpectConsistent();
}

TEST_F(TreeEdit, MoveFileRehangsDirectorySubtrees) {
  TDEntry* deep = b.MakeDir("\\A\\B\\D");
  TDEntry* c = b.MakeDir("\\C");
  TDEntry* a = b.FindDir("\\A");
  TDEntry* bdir = b.FindDir("\\A\\B");
  b.InsertFile(a, TSearchRec{"f.txt", "", 32, 1, 0}, "/x/f.txt", 0, false);
  // Destination first, then the source directory and the name. The objects themselves are moved,
  // so pointers to B and D stay valid, while the paths of the whole subtree are written anew.
  EXPECT_TRUE(b.MoveFile("\\C", "\\A", "B"));
  EXPECT_EQ(bdir->Parent, c);
  EXPECT_EQ(bdir->Path, "\\C\\B");
  EXPECT_EQ(bdir->Level, 3);
  EXPECT_EQ(deep->Path, "\\C\\B\\D");
  EXPECT_EQ(deep->Level, 4);
  EXPECT_EQ(b.FindDir("\\C\\B\\D"), deep);
  EXPECT_EQ(b.FindDir("\\A\\B"), nullptr);
  EXPECT_EQ(Names(a), std::vector<std::string>{"f.txt"});
  ExpectConsistent();

  // Files move to the end of the destination listing; nothing checks names.
  EXPECT_TRUE(b.MoveFile(c, a, a->Entries));
  EXPECT_EQ(Names(c), (std::vector<std::string>{"B", "f.txt"}));
  // A directory cannot move below itself, and unknown names do not move.
  EXPECT_FALSE(b.MoveFile("\\C\\B\\D", "\\C", "B"));
  // The last argument is the name of one entry in that listing, not a path into the tree below it.
  EXPECT_FALSE(b.MoveFile("\\C", "\\C", "B\\D"));
  EXPECT_FALSE(b.MoveFile("\\NOWHERE", "\\C", "B"));
  EXPECT_FALSE(b.MoveFile(a, a, c->Entries));  // not in that listing
  ExpectConsistent();
}

// Many edits on two listings whose names collide in every way (letter case,
// shared short names, dot-less names), checked after each step against what
// a walk of the listings gives: look-ups find the first entry of the name in
// listing order, and no two entries of a listing share an identifier in
// either tree. Enough entries come and go that the look-up index grows and
// carries removed slots.
TEST_F(TreeEdit, LookUpsAndUniqueNamesHoldThroughManyEdits) {
  TDEntry* dirs[2] = {b.MakeDir("\\ONE"), b.MakeDir("\\TWO")};
  // A fixed seed, so that a failure comes back at the same step.
  std::mt19937 rng(5);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> forms{"name%.txt", "NAME%.TXT", "Name%", "a rather long name %.dat"};
  auto nameFor = [&](size_t k) {
    std::string n = forms[pick(forms.size())];
    n.replace(n.find('%'), 1, std::to_string(k));
    return n;
  };
  // The reference for FindFile: a plain walk that returns the first entry whose name matches
  // without regard to case, or null.
  auto firstNamed = [](const TDEntry* d, const std::string& name) -> TFEntry* {
    for (TFEntry* e = d->Entries; e; e = e->Next)
      if (UpperCase(e->LongName) == UpperCase(name)) return e;
    return nullptr;
  };
  for (int step = 0; step < 1500; ++step) {
    TDEntry* d = dirs[pick(2)];
    const size_t op = pick(10);
    // Six in ten steps insert, two remove and two move. An empty listing always gets an insert, so
    // the other branch has an entry to work on.
    if (op < 6 || d->Entries == nullptr) {
      b.SetReplaceFile(pick(2) == 0);
      // Every long name of the third form gives the same short name.
      const std::string name = nameFor(pick(60));
      // These names arrive with one and the same short name, which the insert must make unique
      // within the listing. The others bring none and get theirs from the long name.
      const std::string shortName = name[0] == 'a' ? "A_RATH~1.DAT" : "";
      b.InsertFile(d, TSearchRec{name, shortName, 32, 1 + static_cast<int64_t>(pick(5000)), 0}, "", 20, false);
    } else {
      TFEntry* e = d->Entries;
      for (size_t i = pick(40); i > 0 && e->Next; --i) e = e->Next;
      if (op < 8) {
        ASSERT_TRUE(b.RemoveFile(d, e));
      } else {
        ASSERT_TRUE(b.MoveFile(dirs[0] == d ? dirs[1] : dirs[0], d, e));
      }
    }
    for (const TDEntry* dir : dirs) {
      std::set<std::string> iso, joliet;
      for (const TFEntry* e = dir->Entries; e; e = e->Next) {
        ASSERT_TRUE(iso.insert(e->ShortName).second) << "step " << step << ": " << e->ShortName;
        ASSERT_TRUE(joliet.insert(JolietName(*e)).second) << "step " << step << ": " << e->LongName;
      }
    }
    for (int k = 0; k < 3; ++k) {
      TDEntry* dir = dirs[pick(2)];
      const std::string name = nameFor(pick(60));
      // The name may well be absent, in which case both sides must be null. The look-up after it
      // takes a name that is certainly listed, so both outcomes are tried.
      ASSERT_EQ(b.FindFile(dir, name), firstNamed(dir, name)) << "step " << step << ": " << name;
      if (dir->Entries != nullptr) {
        const std::string& listed = dir->Entries->LongName;
        ASSERT_EQ(b.FindFile(dir, listed), firstNamed(dir, listed)) << "step " << step << ": " << listed;
      }
    }
  }
  ExpectConsistent();
}

TEST_F(TreeEdit, RenameFileChangesNothing) {
  b.InsertFile(b.RootDir, TSearchRec{"f.txt", "", 32, 1, 0}, "/x/f.txt", 0, false);
  EXPECT_FALSE(b.RenameFile(b.RootDir->Entries, "g.txt", "G.TXT"));
  EXPECT_FALSE(b.RenameFile("\\", "f.txt", "g.txt", "G.TXT"));
  EXPECT_EQ(b.RootDir->Entries->LongName, "f.txt");
  EXPECT_EQ(b.RootDir->Entries->ShortName, "F.TXT");
}

TEST_F(TreeEdit, TestFilesReportsUnreadableSources) {
  const std::string one = tmp.File("one.txt", 1), two = tmp.File("two.txt", 1), three = tmp.File("three.txt", 1);
  for (const auto& p : {one, two, three}) b.InsertFile("\\", p, false);
  b.MakeDir("\\DIR");
  b.InsertFile(b.RootDir, TSearchRec{"old.txt", "", 32, 10, 0}, "", 1234, false);  // from an earlier session
  // The directory entry and the one with an address but no source path have no local file to open,
  // and they do not count as failures.
  EXPECT_TRUE(b.TestFiles());
  std::filesystem::remove(one);
  std::filesystem::remove(three);
  EXPECT_FALSE(b.TestFiles());  // no handler: stops at the first

  std::vector<std::string> failed;
  // Stop arrives set, so a handler that leaves it alone ends the test at the first failure.
  // Clearing it goes on to the next file, but the result stays false.
  b.OnFileTestFailed = [&](TObject*, const std::string& p, bool& stop) {
    EXPECT_TRUE(stop);
    failed.push_back(p);
    stop = false;
  };
  EXPECT_FALSE(b.TestFiles());
  EXPECT_EQ(failed, (std::vector<std::string>{one, three}));
  failed.clear();
  b.OnFileTestFailed = [&](TObject*, const std::string& p, bool&) { failed.push_back(p); };
  EXPECT_FALSE(b.TestFiles());
  EXPECT_EQ(failed, std::vector<std::string>{one});
}

TEST_F(TreeEdit, GetDirSizeSumsTrees) {
  tmp.File("t/a", 10);
  tmp.File("t/sub/b", 2049);
  tmp.File("t/sub/deeper/c", 1);
  // 10 + 2049 + 1: plain bytes, not rounded up to sectors as DataSize does. A path to a file gives
  // that file's size, and one that does not exist gives 0.
  EXPECT_EQ(b.GetDirSize(tmp.At("t/")), 2060u);
  EXPECT_EQ(b.GetDirSize(tmp.At("t/sub/b")), 2049u);
  EXPECT_EQ(b.GetDirSize(tmp.At("t/none")), 0u);
}

TEST_F(TreeEdit, ImportedEntriesKeepTheirAddressAndDoNotCount) {
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"OLD.TXT", "", 32, 5000, 0}, "", 11400, false), 1);
  TFEntry* f = b.RootDir->Entries;
  EXPECT_TRUE(f->Imported);
  EXPECT_EQ(f->Address, 11400);
  EXPECT_EQ(f->AddressJ, 11400);
  // The data already has an address, so it adds nothing to the amount still to be written.
  EXPECT_EQ(b.DataSize(), 0);
  // Replacing an imported entry by a local file counts only the new file.
  b.SetReplaceFile(true);
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"old.txt", "", 32, 10, 0}, "/x/old.txt", 0, false), 1);
  EXPECT_FALSE(f->Imported);
  EXPECT_EQ(b.DataSize(), 2048);
}

TEST_F(TreeEdit, TablesFillUpWhileEditing) {
  // 8190 directories and the root fill the table of 8191.
  for (int i = 1; i < 8191; ++i) ASSERT_NE(b.MakeDir("\\D" + std::to_string(i)), nullptr) << i;
  // Already ONE finds no slot, and the single message shows that MakeDir gives up there instead of
  // trying MORE as well.
  EXPECT_EQ(b.MakeDir("\\ONE\\MORE"), nullptr);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM DIRECTORIES CAN BE 8191");
  EXPECT_EQ(log[0].level, 3);
  EXPECT_EQ(b.GetDirsCount(), 8190);
  EXPECT_EQ(b.GetFilesCount(), 8190);
  ExpectConsistent();

  // 8190 directory entries plus 57345 files fill the file table.
  log.clear();
  int added = 0;
  // Eight files to a directory, from slot 1 on. 57345 = 7168 * 8 + 1, so the count ends the loops
  // in slot 7169, long before the directories run out.
  for (int d = 1; d < 8191 && added < 65535 - 8190; ++d)
    for (int k = 0; k < 8 && added < 65535 - 8190; ++k, ++added)
      ASSERT_EQ(
          b.InsertFile(Dirs[static_cast<size_t>(d)], TSearchRec{"f" + std::to_string(k), "", 32, 1, 0}, "/x", 0, false),
          1);
  EXPECT_EQ(b.GetFilesCount(), 65535);
  EXPECT_EQ(b.InsertFile(b.RootDir, TSearchRec{"last", "", 32, 1, 0}, "/x", 0, false), 0);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "MAXIMUM FILES CAN BE 65535");
  EXPECT_EQ(log[0].level, 3);
}

}  // namespace
}  // namespace vrlb
