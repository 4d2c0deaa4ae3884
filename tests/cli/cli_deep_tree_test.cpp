// A folder tree deeper than ISO 9660 allows (eight levels), written by
// vrlb-cli with Rock Ridge: the ISO 9660 tree keeps the deep folders in
// rr_moved, the Rock Ridge view and the Joliet tree show them where they
// are. Read back by xorriso, bsdtar, isoinfo and vrlb-cli's own reader, and
// held against genisoimage -R's image of the same source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

using vrlb::test::kCli;

void Spill(const fs::path& p, const std::string& c) { vrlb::test::WriteFile(p, c); }

// "d1/d2/.../dN" below base.
fs::path Deep(const fs::path& base, int levels, int from = 1) {
  fs::path p = base;
  for (int i = from; i <= levels; ++i) p /= "d" + std::to_string(i);
  return p;
}

// The folders a path table names ("isoinfo -p", with args for Joliet), by
// path from the root with the extent each record gives; every record must
// follow its parent, the table run by parent number.
std::map<std::string, uint32_t> PathTableFolders(const std::string& args, const std::string& image) {
  int status = -1;
  const std::string text = vrlb::test::Run("isoinfo -p " + args + " -i '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::string> paths;
  std::map<std::string, uint32_t> out;
  std::istringstream in(text);
  int lastParent = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string number, name;
    int parent = 0;
    uint32_t extent = 0;
    if (!(fields >> number >> parent >> std::hex >> extent) || number.empty() || number.back() != ':') continue;
    std::getline(fields >> std::ws, name);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    const int self = std::stoi(number);
    EXPECT_EQ(self, static_cast<int>(paths.size()) + 1) << line;
    EXPECT_GE(parent, lastParent) << "the table does not run by parent number: " << line;
    EXPECT_TRUE(parent >= 1 && (parent < self || self == 1)) << line;
    lastParent = parent;
    const std::string path =
        self == 1 ? ""
                  : (parent >= 1 && parent <= static_cast<int>(paths.size()) ? paths[parent - 1] : "?") + "/" + name;
    paths.push_back(path);
    if (self != 1) out[path] = extent;
  }
  return out;
}

// The folders the directory records hold, by path, with their extents.
std::map<std::string, uint32_t> ListedFolders(const std::string& args, const std::string& image) {
  std::map<std::string, uint32_t> out;
  for (const auto& [path, e] : vrlb::test::IsoinfoListing(args, image))
    if (e.flags & 2) out[path] = e.extent;
  return out;
}

class DeepTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrlb-deeptree-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    vdrive_.dir = dir_;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Twelve levels with a file on each and one at the bottom, a second
  // branch whose ninth-level folder has the name of the first's (both move
  // into one folder), and a third of twenty levels.
  void MakeSource(const fs::path& src, int levels = 12) {
    for (int i = 1; i <= levels; ++i)
      Spill(Deep(src, i) / ("f" + std::to_string(i) + ".txt"), "level " + std::to_string(i));
    Spill(Deep(src, levels) / "bottom.txt", "the bottom\n");
    Spill(Deep(src / "b", 9, 2) / "twin.txt", "the other d8\n");
    // Twenty levels: a moved folder's subtree moves again, twice.
    if (levels == 12) Spill(Deep(src / "c", 20, 2) / "x.txt", "twenty levels down\n");
  }

  void Drive(const std::string& medium) { vdrive_.Configure(medium); }

  vrlb::test::CliOutcome Run(const std::vector<std::string>& args) const { return vdrive_.Run(args); }

  fs::path Image(const std::string& name, const fs::path& src, const std::vector<std::string>& options = {}) {
    const fs::path iso = dir_ / name;
    std::vector<std::string> args{"image", "-q", "--sync", "-o", iso.string()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(src.string());
    const auto r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    return iso;
  }

  // What a peer extracts of an image (or of the session at sbsector of a disc file).
  std::map<std::string, std::string> Xorriso(const fs::path& iso, const std::string& tag, int64_t sbsector = -1) {
    const fs::path out = dir_ / ("xorriso-" + tag);
    const std::string load = sbsector >= 0 ? " -load sbsector " + std::to_string(sbsector) : "";
    int status = -1;
    const std::string log = vrlb::test::Run("xorriso -abort_on FAILURE -indev '" + iso.string() + "'" + load +
                                                " -osirrox on -extract / '" + out.string() + "' 2>&1",
                                            &status);
    EXPECT_EQ(status, 0) << log;
    return vrlb::test::TreeContents(out);
  }
  std::map<std::string, std::string> Bsdtar(const fs::path& iso, const std::string& tag) {
    const fs::path out = dir_ / ("bsdtar-" + tag);
    fs::create_directories(out);
    int status = -1;
    const std::string log =
        vrlb::test::Run("bsdtar -xf '" + iso.string() + "' -C '" + out.string() + "' 2>&1", &status);
    EXPECT_EQ(status, 0) << log;
    EXPECT_EQ(log, "");
    return vrlb::test::TreeContents(out);
  }
  // vrlb-cli extract of the last session in the drive.
  std::map<std::string, std::string> Ours(const std::string& tag) {
    const fs::path out = dir_ / ("ours-" + tag);
    fs::create_directories(out);
    const auto r = Run({"extract", "--drive", "vdrive:" + (dir_ / "state").string(), "-C", out.string(), "/"});
    EXPECT_EQ(r.code, 0) << r.err;
    return vrlb::test::TreeContents(out);
  }
  static std::set<std::string> Paths(const std::map<std::string, vrlb::test::IsoinfoEntry>& listing) {
    std::set<std::string> out;
    for (const auto& [path, e] : listing) out.insert(path);
    return out;
  }

  fs::path dir_;
  vrlb::test::TestVdrive vdrive_;
};

TEST_F(DeepTree, RockRidgeShowsTheTreeWhileIso9660KeepsEightLevels) {
  const fs::path src = dir_ / "src";
  MakeSource(src);
  const fs::path iso = Image("deep.iso", src);
  const std::map<std::string, std::string> source = vrlb::test::TreeContents(src);
  // The folder of moved ones is in the root of the ISO 9660 tree; readers
  // that show it show it empty, as with genisoimage -R.
  std::map<std::string, std::string> withMoved = source;
  withMoved["rr_moved"] = "/";

  if (vrlb::test::HaveTool("bsdtar")) {
    EXPECT_EQ(Bsdtar(iso, "ours"), source);
  }
  if (vrlb::test::HaveTool("xorriso")) {
    EXPECT_EQ(Xorriso(iso, "ours"), withMoved);
  }
  Drive("cdrom image=" + iso.string());
  EXPECT_EQ(Ours("image"), source);

  if (!vrlb::test::HaveTool("isoinfo")) return;
  // Plain ISO 9660: no folder below the eighth level, every file reachable.
  const auto plain = vrlb::test::IsoinfoListing("", iso.string());
  size_t files = 0;
  for (const auto& [path, e] : plain) {
    EXPECT_LE(std::count(path.begin(), path.end(), '/'), 8) << path;
    if (path.ends_with(";1")) ++files;
  }
  size_t sourceFiles = 0;
  for (const auto& [path, content] : source) sourceFiles += content != "/" ? 1 : 0;
  EXPECT_EQ(files, sourceFiles);
  EXPECT_TRUE(plain.contains("/RR_MOVED")) << "no RR_MOVED in the root";
  size_t bottoms = 0;
  for (const auto& [path, e] : plain)
    if (path.ends_with("/D9/D10/D11/D12/BOTTOM.TXT;1")) bottoms += path.starts_with("/RR_MOVED/D8") ? 1 : 100;
  EXPECT_EQ(bottoms, 1u);
  // Joliet: the folders where they are, no rr_moved.
  const auto joliet = vrlb::test::IsoinfoListing("-J", iso.string());
  EXPECT_TRUE(joliet.contains("/d1/d2/d3/d4/d5/d6/d7/d8/d9/d10/d11/d12/bottom.txt;1"));
  for (const auto& [path, e] : joliet) EXPECT_EQ(path.find("rr_moved"), std::string::npos) << path;
  // Each tree's path table follows that tree: the ISO 9660 one the moved
  // folders in RR_MOVED, the Joliet one the folders where they are.
  EXPECT_EQ(PathTableFolders("", iso.string()), ListedFolders("", iso.string()));
  EXPECT_EQ(PathTableFolders("-J", iso.string()), ListedFolders("-J", iso.string()));
  EXPECT_TRUE(PathTableFolders("", iso.string()).contains("/RR_MOVED/D8000/D9/D10/D11/D12"));
  // isoinfo -R follows no CL entry: it lists what it lists for genisoimage -R's image of the source.
  if (vrlb::test::HaveTool("genisoimage")) {
    const fs::path peer = dir_ / "peer.iso";
    int status = -1;
    const std::string log =
        vrlb::test::Run("genisoimage -quiet -R -J -o '" + peer.string() + "' '" + src.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    EXPECT_EQ(Paths(vrlb::test::IsoinfoListing("-R", iso.string())),
              Paths(vrlb::test::IsoinfoListing("-R", peer.string())));
    EXPECT_EQ(Paths(plain), Paths(vrlb::test::IsoinfoListing("", peer.string())));
    EXPECT_EQ(PathTableFolders("", peer.string()), ListedFolders("", peer.string()));
    if (vrlb::test::HaveTool("xorriso")) {
      EXPECT_EQ(Xorriso(peer, "peer"), withMoved);
    }
    // Our reader shows genisoimage's image as the source too.
    Drive("cdrom image=" + peer.string());
    EXPECT_EQ(Ours("peer"), source);
  }
}

// Without Rock Ridge there is nothing to show the folders where they are:
// the ISO 9660 tree keeps them deep, as it always did.
TEST_F(DeepTree, WithoutRockRidgeTheFoldersStayDeep) {
  if (!vrlb::test::HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  const fs::path src = dir_ / "src";
  MakeSource(src);
  const fs::path iso = Image("plain.iso", src, {"--no-rock-ridge"});
  const auto plain = vrlb::test::IsoinfoListing("", iso.string());
  EXPECT_TRUE(plain.contains("/D1/D2/D3/D4/D5/D6/D7/D8/D9/D10/D11/D12/BOTTOM.TXT;1"));
  for (const auto& [path, e] : plain) EXPECT_EQ(path.find("RR_MOVED"), std::string::npos) << path;
}

// A folder of the root named rr_moved keeps its own files, and the moved
// folders beside them where no reader shows them.
TEST_F(DeepTree, AFolderNamedRrMovedKeepsItsFiles) {
  const fs::path src = dir_ / "src";
  MakeSource(src, 10);
  Spill(src / "rr_moved" / "keep.txt", "mine\n");
  const fs::path iso = Image("named.iso", src);
  const std::map<std::string, std::string> source = vrlb::test::TreeContents(src);
  Drive("cdrom image=" + iso.string());
  EXPECT_EQ(Ours("named"), source);
  if (vrlb::test::HaveTool("bsdtar")) {
    EXPECT_EQ(Bsdtar(iso, "named"), source);
  }
  if (vrlb::test::HaveTool("xorriso")) {
    EXPECT_EQ(Xorriso(iso, "named"), source);
  }
  if (vrlb::test::HaveTool("isoinfo")) {
    const auto plain = vrlb::test::IsoinfoListing("", iso.string());
    EXPECT_TRUE(plain.contains("/RR_MOVED/KEEP.TXT;1"));
    EXPECT_TRUE(plain.contains("/RR_MOVED/D8/D9/TWIN.TXT;1"));
    EXPECT_TRUE(plain.contains("/RR_MOVED/D8000/D9/D10/BOTTOM.TXT;1"));
    EXPECT_EQ(PathTableFolders("", iso.string()), ListedFolders("", iso.string()));
  }
}

// A file of the root named rr_moved leaves the folder of moved ones the
// other name readers know it by: bsdtar refuses any third one.
TEST_F(DeepTree, ARootFileNamedRrMovedLeavesTheMovedFoldersReadable) {
  const fs::path src = dir_ / "src";
  MakeSource(src, 10);
  Spill(src / "rr_moved", "a file of mine\n");
  const fs::path iso = Image("file.iso", src);
  const std::map<std::string, std::string> source = vrlb::test::TreeContents(src);
  Drive("cdrom image=" + iso.string());
  EXPECT_EQ(Ours("file"), source);
  if (vrlb::test::HaveTool("bsdtar")) {
    EXPECT_EQ(Bsdtar(iso, "file"), source);
  }
  if (vrlb::test::HaveTool("xorriso")) {
    // As it shows rr_moved where nothing else is named so: empty.
    std::map<std::string, std::string> shown = source;
    shown[".rr_moved"] = "/";
    EXPECT_EQ(Xorriso(iso, "file"), shown);
  }
  if (vrlb::test::HaveTool("isoinfo")) {
    const auto plain = vrlb::test::IsoinfoListing("", iso.string());
    EXPECT_TRUE(plain.contains("/RR_MOVED.;1"));
    EXPECT_TRUE(plain.contains("/RR_MOVED_1/D8/D9/TWIN.TXT;1"));
  }
}

// A second session on a CD-R imports the deep tree (written by vrlb-cli or
// by genisoimage -R) and adds deeper folders, into it and beside it: the new
// session moves them all again, and every reader shows both sources as one tree.
TEST_F(DeepTree, ASecondSessionImportsTheDeepTreeAndMovesAgain) {
  for (const bool peer : {false, true}) {
    SCOPED_TRACE(peer ? "first session by genisoimage -R" : "first session by vrlb-cli");
    if (peer && !vrlb::test::HaveTool("genisoimage")) continue;
    fs::remove_all(dir_ / "state.1_0_0.sectors");
    fs::remove_all(dir_ / "state");
    Drive("cdr");
    const fs::path one = dir_ / "one", two = dir_ / "two";
    fs::remove_all(one);
    fs::remove_all(two);
    MakeSource(one);
    Spill(Deep(two, 10) / "d11b" / "added.txt", "beside d11\n");
    Spill(Deep(two / "e1", 11, 2) / "e.txt", "a new branch\n");
    const std::string drive = "vdrive:" + (dir_ / "state").string();
    if (peer) {
      const fs::path iso = dir_ / "one.iso";
      int status = -1;
      const std::string log =
          vrlb::test::Run("genisoimage -quiet -R -J -o '" + iso.string() + "' '" + one.string() + "' 2>&1", &status);
      ASSERT_EQ(status, 0) << log;
      const auto r = Run({"burn-image", "--drive", drive, iso.string()});
      ASSERT_EQ(r.code, 0) << r.err;
    } else {
      const auto r = Run({"burn", "--drive", drive, one.string()});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    const auto r = Run({"burn", "--drive", drive, "--import-session", "last", two.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("from sector ([0-9]+)"))) << r.err;
    const int64_t start = std::stoll(m[1]);
    ASSERT_GT(start, 0);

    std::map<std::string, std::string> both = vrlb::test::TreeContents(one);
    for (const auto& [path, content] : vrlb::test::TreeContents(two)) both[path] = content;
    const std::string tag = peer ? "peer" : "ours";
    EXPECT_EQ(Ours("two sessions " + tag), both);
    if (vrlb::test::HaveTool("xorriso")) {
      // The first session's rr_moved is not carried over: one, the new session's.
      std::map<std::string, std::string> shown = both;
      shown["rr_moved"] = "/";
      EXPECT_EQ(Xorriso(dir_ / "state.1_0_0.sectors", "two sessions " + tag, start), shown);
    }
  }
}

}  // namespace
