// Images built by the library, read back by independent tools: bsdtar and
// xorriso extract the tree, isoinfo lists both trees, xorriso reports the
// El Torito boot entry. Each must see the source tree: names, sizes, dates
// and contents. The image is built, planned and written by a compilation
// alone, with no device object.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <iterator>
#include <sstream>

#include "image_checks.h"
#include "image/compilation.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;

struct Node {
  bool dir = false;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string content;
  bool operator==(const Node&) const = default;
};
using Tree = std::map<std::string, Node>;  // relative path -> node

std::ostream& operator<<(std::ostream& os, const Node& n) {
  return os << (n.dir ? "dir" : "file") << " size " << n.size << " mtime " << n.mtime;
}

// Files always carry a dot in the image (README is recorded as "README.");
// some readers show that dot, others drop a trailing one.
std::string ImageName(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return e.is_directory() || name.find('.') != std::string::npos ? name : name + ".";
}

// The tree below root; with renameDotless under the names the image records.
Tree Snapshot(const fs::path& root, bool renameDotless, bool withTimes) {
  Tree t;
  std::map<fs::path, std::string> names{{root, ""}};
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string parent = names[it->path().parent_path()];
    const std::string rel =
        (parent.empty() ? "" : parent + "/") + (renameDotless ? ImageName(*it) : it->path().filename().string());
    names[it->path()] = rel;
    Node n;
    n.dir = it->is_directory();
    if (!n.dir) {
      n.size = static_cast<int64_t>(it->file_size());
      n.content = test::ReadFile(it->path().string());
      struct stat st {};
      stat(it->path().c_str(), &st);
      if (withTimes) n.mtime = st.st_mtime;
    }
    t[rel] = n;
  }
  return t;
}

class PeersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new test::TempDir;
    const fs::path src = tmp->Path() / "src";
    std::mt19937 rng(7);
    auto random = [&rng](size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    };
    const std::map<std::string, std::string> files = {
        {"README", "no dot in this name\n"},
        {"hello world.txt", "spaces\n"},
        {"Ünïcödé-名前.txt", "non-ASCII name\n"},
        {"empty.dat", ""},
        {".hidden", "hidden by its name\n"},
        {"big.bin", random(300001)},
        {"docs/notes.txt", "notes\n"},
        {"docs/nested/deeper/data.bin", random(70000)},
        {"docs/nested/sector.bin", random(2048)},
        {"Mixed Case Dir/Long file name with many words.text", "long name\n"},
    };
    for (const auto& [rel, content] : files) test::WriteFile((src / rel).string(), content);
    fs::create_directories(src / "emptydir");
    // Whole seconds, in the past, distinct per file.
    int64_t when = 1100000000;
    for (auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_directory()) continue;
      const struct timespec times[2] = {{when, 0}, {when, 0}};
      utimensat(AT_FDCWD, e.path().c_str(), times, 0);
      when += 86400 + 3661;
    }
    test::WriteFile(tmp->Path() / "boot.img", random(1474560));

    TCompilation b;
    b.ClearAll(65535, 8191);
    b.SetIdVolume("PEERS");
    ASSERT_GT(b.InsertDir(b.RootDir, src.string(), "*.*", faAnyFile, true, false, false), 0);
    b.Bootable = true;
    b.BootImage = (tmp->Path() / "boot.img").string();
    ASSERT_TRUE(b.PrepareISO());
    image = (tmp->Path() / "peers.iso").string();
    ASSERT_EQ(b.SaveToISOFile(image), 1);
    bootSector = b.BootImageAddress / 2048;
    source = src;
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }

  static void RequireTool(const std::string& tool) {
    if (!test::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Extracts with command (given the output directory) and compares with the source.
  void ExpectExtractedTree(const std::string& name, const std::string& command, bool showsTrailingDot) {
    const Tree expected = Snapshot(source, showsTrailingDot, true);
    const fs::path out = tmp->Path() / ("out-" + name);
    fs::create_directories(out);
    int status = -1;
    const std::string log = test::Run(command + " '" + out.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const Tree got = Snapshot(out, false, true);
    for (const auto& [rel, node] : expected) {
      auto it = got.find(rel);
      ASSERT_NE(it, got.end()) << name << " lost " << rel;
      EXPECT_EQ(it->second, node) << name << ": " << rel;
    }
    EXPECT_EQ(got.size(), expected.size()) << name << " extracted other entries";
  }

  static test::TempDir* tmp;
  static std::string image;
  static int64_t bootSector;
  static fs::path source;
};

test::TempDir* PeersTest::tmp = nullptr;
std::string PeersTest::image;
int64_t PeersTest::bootSector = 0;
fs::path PeersTest::source;

TEST_F(PeersTest, BsdtarExtractsTheSameTree) {
  RequireTool("bsdtar");
  // The Joliet tree records README without the dot its ISO 9660 name needs.
  ExpectExtractedTree("bsdtar", "bsdtar -x -f '" + image + "' -C", false);
}

TEST_F(PeersTest, XorrisoExtractsTheSameTree) {
  RequireTool("xorriso");
  ExpectExtractedTree("xorriso", "xorriso -abort_on FAILURE -joliet on -osirrox on -indev '" + image + "' -extract / ",
                      false);
}

TEST_F(PeersTest, XorrisoReportsTheBootEntry) {
  RequireTool("xorriso");
  int status = -1;
  const std::string report = test::Run("xorriso -indev '" + image + "' -report_el_torito plain 2>&1", &status);
  ASSERT_EQ(status, 0) << report;
  // One bootable entry: 80x86 platform, 1.44 MB floppy emulation, at the planned sector.
  const std::vector<std::string> expected = {"1",      "BIOS", "y", "fd1.4",
                                             "0x0000", "0x00", "1", std::to_string(bootSector)};
  const std::string label = "El Torito boot img :";
  const size_t at = report.find(label);
  ASSERT_NE(at, std::string::npos) << report;
  std::istringstream line(report.substr(at + label.size(), report.find('\n', at) - at - label.size()));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(line), {}};
  EXPECT_EQ(fields, expected) << report;
}

// "isoinfo -l" listing by path, with the version suffix ";1" dropped when asked.
struct Listed {
  int64_t size;
  std::string date;
};
std::map<std::string, Listed> IsoinfoListing(const std::string& args, const std::string& image, bool stripVersion) {
  std::map<std::string, Listed> entries;
  for (const auto& [path, e] : test::IsoinfoListing(args, image)) {
    std::string name = path;
    if (stripVersion && name.size() > 2 && name.ends_with(";1")) name.resize(name.size() - 2);
    entries[name] = Listed{e.size, e.date};
  }
  return entries;
}

std::string ListingDate(int64_t unixTime) {
  char buf[32];
  struct tm tm {};
  localtime_r(reinterpret_cast<const time_t*>(&unixTime), &tm);
  strftime(buf, sizeof buf, "%b %e %Y", &tm);
  return buf;
}

TEST_F(PeersTest, IsoinfoListsTheJolietTree) {
  RequireTool("isoinfo");
  // isoinfo prints names in its own character sets only: compare the ASCII ones.
  const auto listed = IsoinfoListing("-J", image, true);
  const Tree expected = Snapshot(source, false, true);
  ASSERT_EQ(listed.size(), expected.size());
  for (const auto& [rel, node] : expected) {
    SCOPED_TRACE(rel);
    if (std::any_of(rel.begin(), rel.end(), [](char c) { return c & 0x80; })) continue;
    auto it = listed.find("/" + rel);
    ASSERT_NE(it, listed.end());
    if (node.dir) continue;
    EXPECT_EQ(it->second.size, node.size);
    EXPECT_EQ(it->second.date, ListingDate(node.mtime));
  }
}

TEST_F(PeersTest, IsoinfoListsThePlainTreeWithShortNames) {
  RequireTool("isoinfo");
  const auto listed = IsoinfoListing("", image, false);
  ASSERT_EQ(listed.size(), Snapshot(source, true, false).size());
  // Short names: upper case, synthesized 8.3 names where the long name is no valid 8.3 name.
  const std::map<std::string, int64_t> some = {{"/README.;1", 20},
                                               {"/EMPTY.DAT;1", 0},
                                               {"/BIG.BIN;1", 300001},
                                               {"/DOCS/NOTES.TXT;1", 6},
                                               {"/DOCS/NESTED/DEEPER/DATA.BIN;1", 70000},
                                               {"/HELLOW~1.TXT;1", 7}};
  for (const auto& [path, size] : some) {
    auto it = listed.find(path);
    ASSERT_NE(it, listed.end()) << path;
    EXPECT_EQ(it->second.size, size) << path;
  }
}

}  // namespace
}  // namespace vrlb
