// Directory search: synthesized 8.3 names, masks and attributes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "image/tree_tempdir.h"
#include "platform/FileSearch.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

using test::SourceTree;

// A table of names that are 8.3 already, in either letter case, and of names that each break one
// rule: nine characters in the base, a second dot, a leading or trailing dot, a space, a
// four-letter extension, a non-ASCII letter, a "+", or nothing at all.
TEST(ShortNames, ValidNamesNeedNone) {
  struct Case {
    const char* name;
    bool valid;
  };
  for (const Case& c :
       {Case{"README.TXT", true}, Case{"readme.txt", true}, Case{"Makefile", true}, Case{"A-B_C{}.~!", true},
        Case{"LongName1", false}, Case{"a.b.c", false}, Case{".bashrc", false}, Case{"a b", false},
        Case{"x.jpeg", false}, Case{"file.", false}, Case{"\xC3\xA9.txt", false}, Case{"A+B", false}, Case{"", false}})
    EXPECT_EQ(IsValid83Name(c.name), c.valid) << c.name;
}

TEST(ShortNames, SynthesizedLikeTheDesignExpects) {
  const std::vector<std::string> names{"Program Files",    "Program Data", "PROGRA~1",        "readme.txt",
                                       "Long name.html",   ".profile",     "x.jpeg",          "a.b.c.d",
                                       "na\xC3\xAFve.txt", "  .txt",       "my+file;1.tar.gz"};
  // Spaces and all dots but the last are dropped, "+", ";" and a non-ASCII character each become
  // one "_", and the base is cut to six characters and the extension to three. So
  // "my+file;1.tar.gz" gives MY_FIL and GZ. A base left empty, as in "  .txt", becomes "_". Names
  // that are valid already get an empty string.
  const std::map<std::string, std::string> expected{
      {"Program Data", "PROGRA~2"},  // PROGRA~1 is a real name of the directory
      {"Program Files", "PROGRA~3"},
      {"PROGRA~1", ""},
      {"readme.txt", ""},
      {"Long name.html", "LONGNA~1.HTM"},
      {".profile", "PROFIL~1"},
      {"x.jpeg", "X~1.JPE"},
      {"a.b.c.d", "ABC~1.D"},
      {"na\xC3\xAFve.txt", "NA_VE~1.TXT"},
      {"  .txt", "_~1.TXT"},
      {"my+file;1.tar.gz", "MY_FIL~1.GZ"},
  };
  std::vector<std::string> shuffled = names;
  for (int round = 0; round < 2; ++round) {
    const std::vector<std::string> shortNames = MakeShortNames(shuffled);
    // The loop below indexes both lists with the same i, so a size mismatch has to stop the test
    // here.
    ASSERT_EQ(shortNames.size(), shuffled.size());
    for (size_t i = 0; i < shuffled.size(); ++i) EXPECT_EQ(shortNames[i], expected.at(shuffled[i])) << shuffled[i];
    std::reverse(shuffled.begin(), shuffled.end());  // the numbering does not follow the input order
  }
}

// Results stand at the index of their input name, so s[10] belongs to the name ending in 10. It is
// numbered third, because "." sorts before "0" and "1" before "2".
TEST(ShortNames, TenthCollisionShortensTheBase) {
  std::vector<std::string> names;
  for (int i = 0; i < 11; ++i) names.push_back("abcdefghij" + std::to_string(i) + ".txt");
  const std::vector<std::string> s = MakeShortNames(names);
  // Numbered in byte order of the names: ...0, ...1, ...10, ...2, ..., ...9.
  EXPECT_EQ(s[0], "ABCDEF~1.TXT");
  EXPECT_EQ(s[1], "ABCDEF~2.TXT");
  EXPECT_EQ(s[10], "ABCDEF~3.TXT");
  EXPECT_EQ(s[2], "ABCDEF~4.TXT");
  EXPECT_EQ(s[7], "ABCDEF~9.TXT");
  // Base, "~" and number share eight characters: "~9" leaves six for the base, "~10" only five.
  EXPECT_EQ(s[8], "ABCDE~10.TXT");
  EXPECT_EQ(s[9], "ABCDE~11.TXT");
}

// Every name gets the smallest number its stem leaves free, however many
// siblings share the stem, across the base shortening at ~10 and ~100 and with
// real 8.3 names taking numbers away: checked against the plain search.
TEST(ShortNames, NumberingIsTheSmallestFreeNumberAtAnyScale) {
  // The fixed seed gives repeated runs of a build the same names, so a failure can be reproduced.
  std::mt19937 rng(5);
  std::vector<std::string> names;
  // All four stems begin with "shared", so their long names compete for the same numbers under
  // SHARED. The two extensions, cut to TXT and TEX, form separate series.
  const std::vector<std::string> stems{"shared_prefix_", "shared_prefiy", "sharedZ", "shared"};
  for (int i = 0; i < 1500; ++i)
    names.push_back(stems[rng() % stems.size()] + std::to_string(rng() % 100000) + (rng() % 3 ? ".txt" : ".text"));
  // Real names occupying one-, two- and three-digit numbers. The lower-case one blocks
  // SHARED~7.TXT as well, since names are compared in upper case.
  for (const char* real : {"SHARED~1.TXT", "SHARE~12.TXT", "SHAR~105.TXT", "shared~7.txt"}) names.push_back(real);
  // Sorting serves twice: std::unique removes only neighbouring duplicates, and the search below
  // must hand out numbers in byte order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  // Filled with every real 8.3 name before any number is given out, so that one sorting later
  // still blocks its number.
  std::set<std::string> taken;
  for (const auto& n : names)
    if (IsValid83Name(n)) taken.insert(UpperCase(n));
  std::vector<std::string> expected(names.size());
  for (size_t i = 0; i < names.size(); ++i) {  // names are in byte order already
    if (IsValid83Name(names[i])) continue;
    for (int k = 1;; ++k) {
      const std::string cand = NumberedShortName(ShortNameStemOf(names[i]), k);
      // The insertion succeeds only for a free candidate, so the test and the claim are one step.
      if (taken.insert(cand).second) {
        expected[i] = cand;
        break;
      }
    }
  }
  EXPECT_EQ(MakeShortNames(names), expected);
}

TEST(ShortNames, GeneratedNamesAreValidAndUniqueInTheirDirectory) {
  // Pieces chosen to hit the awkward cases when joined: dots and spaces at either end, several
  // dots, a non-ASCII letter, and a "~" that can look like a generated number.
  const std::vector<std::string> pieces{"Program", " ", ".", "txt", "a", "B", "\xC3\xA9", "~", "+", "long name", "1"};
  std::mt19937 rng(11);
  std::set<std::string> unique;
  while (unique.size() < 400) {
    std::string n;
    for (unsigned k = 0, len = 1 + rng() % 6; k < len; ++k) n += pieces[rng() % pieces.size()];
    // "." and ".." stand for folders in a listing and cannot be names of entries, yet the pieces
    // can form them.
    if (n != "." && n != "..") unique.insert(n);
  }
  const std::vector<std::string> names(unique.begin(), unique.end());
  const std::vector<std::string> s = MakeShortNames(names);
  std::set<std::string> seen;
  for (size_t i = 0; i < names.size(); ++i) {
    if (IsValid83Name(names[i])) {
      EXPECT_EQ(s[i], "") << names[i];
      continue;
    }
    EXPECT_TRUE(IsValid83Name(s[i])) << names[i] << " -> " << s[i];
    EXPECT_NE(s[i].find('~'), std::string::npos) << s[i];
    EXPECT_TRUE(seen.insert(s[i]).second) << "duplicate " << s[i];
  }
  // A second pass, because seen is complete only after the first: no generated name may equal a
  // real one, whichever comes first in the list.
  for (size_t i = 0; i < names.size(); ++i) {
    if (s[i].empty()) {
      EXPECT_EQ(seen.count(UpperCase(names[i])), 0u) << names[i];
    }
  }
}

TEST(Masks, WildcardsIgnoreAsciiCase) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  };
  // "*.*" also takes a name without a dot, and an empty mask takes everything. "?" needs exactly
  // one character, so "ac" fails "a?c", and a mask must reach the end of the name, so "data*4"
  // refuses data2005.
  for (const Case& c : {Case{"noext", "*.*", true}, Case{"A.TXT", "*.txt", true}, Case{"a.txt.bak", "*.txt", false},
                        Case{"abc", "a?c", true}, Case{"ac", "a?c", false}, Case{"photo.jpg", "*.JPG", true},
                        Case{"x", "", true}, Case{"data2004", "data*4", true}, Case{"data2005", "data*4", false}})
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match) << c.name << " " << c.mask;
}

class Search : public ::testing::Test {
 protected:
  SourceTree tmp;
};

TEST_F(Search, ListsEntriesWithNamesSizesAndDates) {
  tmp.File("d/Program Files", 3);
  tmp.File("d/Program Data", 5);
  tmp.File("d/.hidden", 1);
  tmp.Dir("d/Sub Dir");
  // Its target does not exist, so the link must be absent from the names compared below.
  symlink("/nonexistent/target", tmp.At("d/dangling").c_str());
  const std::vector<TSearchRec> all = FindFiles(tmp.At("d"), "*.*");
  std::vector<std::string> names;
  for (const auto& r : all) names.push_back(r.Name);
  // Byte order puts "." before "P" before "S"; the indexes into all below rely on this order.
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "Program Data", "Program Files", "Sub Dir"}));
  EXPECT_EQ(all[1].ShortName, "PROGRA~1");
  EXPECT_EQ(all[1].Size, 5);
  EXPECT_EQ(all[3].Attr & faDirectory, faDirectory);
  EXPECT_EQ(all[3].Size, 0);
  EXPECT_EQ(all[0].Attr & faHidden, faHidden);
  EXPECT_EQ(all[1].Attr & faHidden, 0);

  struct stat st {};
  ASSERT_EQ(stat(tmp.At("d/Program Data").c_str(), &st), 0);
  // Compared down to the nanoseconds of the modification time, so a listing that kept whole
  // seconds would normally fail.
  EXPECT_DOUBLE_EQ(all[1].Time, UnixToDateTime(st.st_mtim.tv_sec, static_cast<int32_t>(st.st_mtim.tv_nsec)));

  // A mask filters, but the numbering still counts every name of the directory.
  const std::vector<TSearchRec> some = FindFiles(tmp.At("d/"), "Program F*");
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].ShortName, "PROGRA~2");

  TSearchRec one;
  // A look-up of a single path still numbers across the whole folder: "Program Data" holds ~1, so
  // this one is ~2 again.
  ASSERT_TRUE(FindPath(tmp.At("d/Program Files"), one));
  EXPECT_EQ(one.Name, "Program Files");
  EXPECT_EQ(one.ShortName, "PROGRA~2");
  EXPECT_EQ(one.Size, 3);
  ASSERT_TRUE(FindPath(tmp.At("d/Sub Dir/"), one));
  EXPECT_EQ(one.Name, "Sub Dir");
  EXPECT_EQ(one.Attr & faDirectory, faDirectory);
  EXPECT_FALSE(FindPath(tmp.At("d/none"), one));
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(FindFiles(tmp.At("missing"), "*.*").empty());
  EXPECT_TRUE(FileExists(tmp.At("d/.hidden")));
  EXPECT_FALSE(FileExists(tmp.At("d/Sub Dir")));
}

// The listing says read permission was granted only for regular files: a
// FIFO or a folder answers the attribute look-up without any permission
// check, and the one behind a link that leads nowhere is not listed at all.
TEST_F(Search, ReadGrantedOnlyForRegularFiles) {
  tmp.File("g/file.txt", "data");
  tmp.File("g/empty.txt", "");
  tmp.Dir("g/sub");
  ASSERT_EQ(::mkfifo(tmp.At("g/pipe").c_str(), 0600), 0);
  // The target is relative to the link's own folder. It leads to a regular file, so the link
  // counts as one.
  ASSERT_EQ(::symlink("file.txt", tmp.At("g/link").c_str()), 0);
  std::map<std::string, bool> granted;
  for (const TSearchRec& r : FindFiles(tmp.At("g"))) granted[r.Name] = r.ReadGranted;
  const std::map<std::string, bool> expected{
      {"empty.txt", true}, {"file.txt", true}, {"link", true}, {"pipe", false}, {"sub", false}};
  // Comparing whole maps also catches an entry that is missing or should not be listed.
  EXPECT_EQ(granted, expected);
}

TEST_F(Search, ArchiveAttributeFollowsClearingAndChanges) {
  const std::string f = tmp.File("a.txt", "one");
  ASSERT_EQ(FileGetAttr(f) & faArchive, faArchive);  // a new file carries it
  ASSERT_TRUE(FileSetAttr(f, FileGetAttr(f) & ~faArchive));
  EXPECT_EQ(FileGetAttr(f) & faArchive, 0);
  EXPECT_EQ(FindFiles(tmp.At(), "a.txt").at(0).Attr & faArchive, 0);

  // A content change (a new modification time) brings it back.
  std::ofstream(f, std::ios::app) << "two";
  // The modification time is set by hand because an append within one clock tick could leave it
  // unchanged. The temporary stream above is already closed, so no late write can replace the
  // value.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  EXPECT_EQ(FileGetAttr(f) & faArchive, faArchive);

  ASSERT_TRUE(FileSetAttr(f, 0));
  ASSERT_TRUE(FileSetAttr(f, faArchive));  // setting it again
  EXPECT_EQ(FileGetAttr(f) & faArchive, faArchive);
  EXPECT_FALSE(FileSetAttr(tmp.At("none"), 0));
  // Check for -1 before masking: it has every bit set, so a missing file would seem to carry each
  // attribute.
  EXPECT_EQ(FileGetAttr(tmp.At("none")), -1);
}

TEST_F(Search, ReadOnlyFollowsTheOwnerWriteBit) {
  const std::string f = tmp.File("ro.txt", "x");
  EXPECT_EQ(FileGetAttr(f) & faReadOnly, 0);
  ASSERT_TRUE(FileSetAttr(f, faReadOnly));  // also clears the archive attribute
  struct stat st {};
  stat(f.c_str(), &st);
  // Read-only takes the write bit from group and others too, not just from the owner.
  EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
  EXPECT_EQ(FileGetAttr(f) & (faReadOnly | faArchive), faReadOnly);
  // The call replaces the attributes instead of adding to them: leaving out faReadOnly makes the
  // file writable again.
  ASSERT_TRUE(FileSetAttr(f, faArchive));
  stat(f.c_str(), &st);
  EXPECT_NE(st.st_mode & S_IWUSR, 0u);
  EXPECT_EQ(FileGetAttr(f) & (faReadOnly | faArchive), faArchive);
}

}  // namespace
}  // namespace vrlb
