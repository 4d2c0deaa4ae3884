// vrlb-cli verify and check-media on the emulated drive and on image files:
// sessions burned with their checksums verify without the sources, a sector
// that reads back altered or not at all is named by its file, every session
// of a multisession disc is checked with --all, a disc of another tool is
// verified structurally, and peers read an image with checksums as before.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

using vrlb::test::kCli;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spill(const fs::path& p, const std::string& c) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << c;
}

std::string Content(size_t n, int seed) {
  std::string c(n, '\0');
  for (size_t i = 0; i < n; ++i) c[i] = static_cast<char>((i * 131 + seed * 17 + i / 4096) % 256);
  return c;
}

struct Result {
  int code = -1;
  std::string out, err;
};

class VerifyCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrlb-verifycli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    Spill(dir_ / "src" / "big.bin", Content(300000, 1));
    Spill(dir_ / "src" / "Docs" / "notes.txt", "notes\n");
    Spill(dir_ / "src" / "Docs" / "mid.dat", Content(70000, 2));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The drive's configuration; a new generation keeps the disc and restarts the faults.
  void Drive(const std::string& medium, const std::string& extra = "", const std::string& scale = "0.001") {
    Spill(dir_ / "vdrive.conf", "generation = " + std::to_string(++generation_) +
                                    "\nstate = " + (dir_ / "state").string() + "\nscale = " + scale +
                                    "\n[drive 1:0:0]\nletter = E\nmedium = " + medium +
                                    "\nclose_ms = 50\nleadout_ms = 200\n" + extra);
  }
  std::string State() const { return "vdrive:" + (dir_ / "state").string(); }
  fs::path Sectors() const { return dir_ / "state.1_0_0.sectors"; }

  Result Run(const std::vector<std::string>& args) {
    std::string cmd = "VDRIVE_CONFIG='" + (dir_ / "vdrive.conf").string() + "' VRLB_ASPI_LIBRARY='" + VDRIVE_LIBRARY +
                      "' XDG_CONFIG_HOME='" + (dir_ / "config").string() + "' timeout 120 '" + kCli + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (dir_ / "out.txt").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    Result r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ / "out.txt");
    r.err = Slurp(dir_ / "err.txt");
    return r;
  }

  // The first sector of a file of the session at start (its ISO 9660 name), read by isoinfo.
  uint32_t ExtentOf(const std::string& name, uint32_t start = 0) {
    const std::string args = start ? "-T " + std::to_string(start) : "";
    const auto listing = vrlb::test::IsoinfoListing(args, Sectors().string());
    const auto it = listing.find(name);
    EXPECT_NE(it, listing.end()) << name;
    return it == listing.end() ? 0 : it->second.extent;
  }

  fs::path dir_;
  int generation_ = 0;
};

TEST_F(VerifyCli, ABurnedSessionVerifiesAndFaultsAreNamedByFile) {
  if (!vrlb::test::HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  Drive("cdr");
  Result r = Run({"burn", "-q", "--drive", State(), (dir_ / "src").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"verify", "-q", "--drive", State()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("3 files in 1 session verified against recorded checksums: all good"), std::string::npos)
      << r.out;

  const uint32_t mid = ExtentOf("/DOCS/MID.DAT;1"), big = ExtentOf("/BIG.BIN;1");
  ASSERT_GT(mid, 0u);
  ASSERT_GT(big, 0u);
  // A sector in the middle of a file that reads back altered: the file and
  // that sector are named, and no other.
  Drive("cdr", "fault = corrupt lba=" + std::to_string(mid + 3) + " offset=10 length=1\n");
  r = Run({"verify", "-q", "--drive", State()});
  EXPECT_EQ(r.code, 5) << r.out;
  EXPECT_NE(
      r.out.find("differs: /Docs/mid.dat: sector " + std::to_string(mid + 3) + " differs from its recorded checksum"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("big.bin"), std::string::npos) << r.out;
  r = Run({"verify", "--json", "--drive", State()});
  EXPECT_NE(r.out.find("{\"kind\": \"differs\", \"path\": \"/Docs/mid.dat\", \"sector\": " + std::to_string(mid + 3)),
            std::string::npos)
      << r.out;

  // A sector the drive does not give: named with its file and the sector, the rest verified.
  Drive("cdr", "fault = read_error lba=" + std::to_string(big + 40) + "\n");
  r = Run({"verify", "--json", "--drive", State()});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("{\"kind\": \"unreadable\", \"path\": \"/big.bin\", \"sector\": " + std::to_string(big + 40)),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("mid.dat"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"files\": 3"), std::string::npos) << r.out;

  // Without checksums the same disc is verified structurally and says so.
  fs::remove_all(dir_ / "state");
  fs::remove(Sectors());
  Drive("cdr");
  ASSERT_EQ(Run({"burn", "-q", "--no-checksums", "--drive", State(), (dir_ / "src").string()}).code, 0);
  r = Run({"verify", "-q", "--drive", State()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("verified structurally: no recorded checksums"), std::string::npos) << r.out;
}

// Each session imports the last and adds a file: --all checks every session,
// each carried file once; one session alone checks its carried files against
// the session that wrote them.
TEST_F(VerifyCli, ThreeSessionsWithAll) {
  Drive("cdr");
  for (int s = 1; s <= 3; ++s) {
    Spill(dir_ / ("add" + std::to_string(s)) / ("file" + std::to_string(s) + ".bin"), Content(9000 * s, s));
    std::vector<std::string> args{"burn", "-q", "--drive", State()};
    if (s > 1) args.insert(args.end(), {"--import-session", "last"});
    args.push_back((dir_ / ("add" + std::to_string(s))).string());
    const Result b = Run(args);
    ASSERT_EQ(b.code, 0) << b.err;
  }
  Result r = Run({"verify", "-q", "--all", "--json", "--drive", State()});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  for (const char* part : {"{\"session\": 1, \"start\": 0, \"checksums\": true, \"files\": 1, \"carried\": 0",
                           "{\"session\": 2, \"start\": ", "\"files\": 1, \"carried\": 1",
                           "{\"session\": 3, \"start\": ", "\"files\": 1, \"carried\": 2"})
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
  r = Run({"verify", "-q", "--session", "3", "--drive", State()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("3 files in 1 session verified against recorded checksums: all good"), std::string::npos)
      << r.out;
  r = Run({"verify", "-q", "--session", "4", "--drive", State()});
  EXPECT_EQ(r.code, 3) << r.out << r.err;
}

// The files a session carried from an earlier one are read once the trees
// are read, after what its own array names: one that reads back altered is
// named there as with the session that wrote it, and --all names it once.
TEST_F(VerifyCli, ACarriedFileThatDiffersIsNamedByTheSessionVerified) {
  if (!vrlb::test::HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  Drive("cdr");
  for (int s = 1; s <= 2; ++s) {
    Spill(dir_ / ("add" + std::to_string(s)) / ("file" + std::to_string(s) + ".bin"), Content(9000 * s, s));
    std::vector<std::string> args{"burn", "-q", "--drive", State()};
    if (s > 1) args.insert(args.end(), {"--import-session", "last"});
    args.push_back((dir_ / ("add" + std::to_string(s))).string());
    ASSERT_EQ(Run(args).code, 0);
  }
  const uint32_t first = ExtentOf("/FILE1.BIN;1");
  ASSERT_GT(first, 0u);
  Drive("cdr", "fault = corrupt lba=" + std::to_string(first + 2) + " offset=100 length=1\n");
  const std::string finding =
      "{\"kind\": \"differs\", \"path\": \"/file1.bin\", \"sector\": " + std::to_string(first + 2) + ", ";
  Result r = Run({"verify", "-q", "--json", "--drive", State()});
  EXPECT_EQ(r.code, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("{\"session\": 2, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"files\": 2, \"carried\": 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(finding), std::string::npos) << r.out;
  r = Run({"verify", "-q", "--all", "--json", "--drive", State()});
  EXPECT_EQ(r.code, 5) << r.out << r.err;
  const size_t at = r.out.find(finding);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_LT(at, r.out.find("{\"session\": 2, ")) << r.out;
  EXPECT_NE(r.out.find("\"files\": 1, \"carried\": 1"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(finding, at + 1), std::string::npos) << r.out;
}

TEST_F(VerifyCli, DiscsOfOtherToolsAreVerifiedStructurally) {
  for (const std::string tool : {"genisoimage", "xorriso"}) {
    SCOPED_TRACE(tool);
    if (!vrlb::test::HaveTool(tool)) continue;
    const fs::path iso = dir_ / (tool + ".iso");
    const std::string cmd = tool == "genisoimage"
                                ? "genisoimage -quiet -J -R -o '" + iso.string() + "' '" + (dir_ / "src").string() + "'"
                                : "xorriso -as mkisofs -quiet -J -R -o '" + iso.string() + "' '" +
                                      (dir_ / "src").string() + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    Result r = Run({"verify", "-q", iso.string()});
    EXPECT_EQ(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("3 files in 1 session verified structurally (no recorded checksums): all good"),
              std::string::npos)
        << r.out;
    // On the drive, an unreadable sector of a file is named.
    Drive("cdrom image=" + iso.string());
    const auto listing = vrlb::test::IsoinfoListing("", iso.string());
    ASSERT_TRUE(listing.count("/BIG.BIN;1"));
    const uint32_t bad = listing.at("/BIG.BIN;1").extent + 2;
    Drive("cdrom image=" + iso.string(), "fault = read_error lba=" + std::to_string(bad) + "\n");
    r = Run({"verify", "-q", "--drive", State()});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.out.find("unreadable: /big.bin: sector " + std::to_string(bad) + " cannot be read"), std::string::npos)
        << r.out;
  }
}

// An image file verifies the same way; the one written on the calling thread
// is the same byte for byte; peers show exactly what they show without checksums.
TEST_F(VerifyCli, ImageFilesVerifyAndPeersReadThemAsBefore) {
  ASSERT_EQ(Run({"image", "-q", "-o", (dir_ / "with.iso").string(), (dir_ / "src").string()}).code, 0);
  ASSERT_EQ(Run({"image", "-q", "--sync", "-o", (dir_ / "sync.iso").string(), (dir_ / "src").string()}).code, 0);
  ASSERT_EQ(Run({"image", "-q", "--no-checksums", "-o", (dir_ / "without.iso").string(), (dir_ / "src").string()}).code,
            0);
  const std::string with = Slurp(dir_ / "with.iso"), sync = Slurp(dir_ / "sync.iso");
  // The same but for the padding to 300 sectors and the dates the descriptors
  // and records carry (written a moment apart).
  ASSERT_LE(sync.size(), with.size());
  size_t differing = 0;
  for (size_t i = 0; i < sync.size(); ++i) differing += with[i] != sync[i];
  EXPECT_LT(differing, 200u);
  Result r = Run({"verify", "-q", (dir_ / "with.iso").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("against recorded checksums: all good"), std::string::npos) << r.out;
  r = Run({"verify", "-q", (dir_ / "sync.iso").string()});
  EXPECT_EQ(r.code, 0) << r.out;

  using vrlb::test::Run;
  if (vrlb::test::HaveTool("isoinfo")) {
    for (const std::string args : {"", "-J"}) {
      auto a = vrlb::test::IsoinfoListing(args, (dir_ / "with.iso").string());
      auto b = vrlb::test::IsoinfoListing(args, (dir_ / "without.iso").string());
      ASSERT_EQ(a.size(), b.size());
      for (const auto& [name, e] : a) {
        ASSERT_TRUE(b.count(name)) << name;
        EXPECT_EQ(e.size, b[name].size) << name;
        EXPECT_EQ(e.extent, b[name].extent) << name;
      }
    }
  }
  if (vrlb::test::HaveTool("bsdtar")) {
    for (const char* which : {"with", "without"}) {
      fs::create_directories(dir_ / (std::string("x-") + which));
      const std::string cmd = "bsdtar -xf '" + (dir_ / (std::string(which) + ".iso")).string() + "' -C '" +
                              (dir_ / (std::string("x-") + which)).string() + "'";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    EXPECT_EQ(Run("cd '" + (dir_ / "x-with").string() + "' && find . -type f | sort | xargs sha256sum"),
              Run("cd '" + (dir_ / "src").string() + "' && find . -type f | sort | xargs sha256sum"));
    EXPECT_EQ(Run("cd '" + (dir_ / "x-with").string() + "' && find . | sort"),
              Run("cd '" + (dir_ / "x-without").string() + "' && find . | sort"));
  }
  if (vrlb::test::HaveTool("xorriso")) {
    const auto list = [&](const char* which) {
      return Run("xorriso -indev '" + (dir_ / (std::string(which) + ".iso")).string() +
                 "' -find / -exec lsdl 2>/dev/null | sed 's/  *[A-Z][a-z][a-z] [ 0-9][0-9] [0-9:]*  */ /'");
    };
    EXPECT_EQ(list("with"), list("without"));
  }
}

// Two names of one file (a hard link, recorded once with Rock Ridge) share
// one checksum entry: the data are read once and both names count as checked.
TEST_F(VerifyCli, HardLinksShareTheirEntry) {
  fs::create_hard_link(dir_ / "src" / "big.bin", dir_ / "src" / "Docs" / "same.bin");
  ASSERT_EQ(Run({"image", "-q", "-o", (dir_ / "links.iso").string(), (dir_ / "src").string()}).code, 0);
  const Result r = Run({"verify", "-q", "--json", (dir_ / "links.iso").string()});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("\"checksums\": true, \"files\": 4, \"carried\": 0"), std::string::npos) << r.out;
}

TEST_F(VerifyCli, CheckMediaNamesUnreadableRangesAndSlowZones) {
  Spill(dir_ / "src" / "more.bin", Content(1200000, 3));
  Drive("cdr");
  ASSERT_EQ(Run({"burn", "-q", "--drive", State(), (dir_ / "src").string()}).code, 0);
  // Real time from here: the drive reads at 4000 kB/s, twenty times slower in
  // one zone. The drive's pace is slow enough for a sanitizer build on a busy
  // machine to keep up with it, so that the zone stands out from the median.
  Drive("cdr",
        "fault = read_error lba=100 to=104\nfault = slow_read from=300 to=379 kbps=200\nfault = slow_read "
        "kbps=4000\n",
        "1");
  Result r = Run({"check-media", "-q", "--drive", State(), "--retries", "2", "--plot", (dir_ / "speed.png").string()});
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  // Only the sectors of the session: the run-out blocks after it are no data.
  EXPECT_NE(r.out.find("unreadable: sectors 100-104 (5 sectors, 2 retries each)\nslow: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n5 unreadable sectors\n"), std::string::npos) << r.out;
  // The zone, found to the resolution of the samples (31-sector reads).
  bool zone = false;
  const std::regex slow("slow: sectors ([0-9]+)-([0-9]+) at");
  for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), slow); it != std::sregex_iterator(); ++it)
    zone |= std::abs(std::stol((*it)[1]) - 300) <= 31 && std::abs(std::stol((*it)[2]) - 379) <= 31;
  EXPECT_TRUE(zone) << r.out;
  const std::string png = Slurp(dir_ / "speed.png");
  ASSERT_GT(png.size(), 100u);
  EXPECT_EQ(png.substr(1, 3), "PNG");

  r = Run({"check-media", "-q", "--json", "--drive", State(), "--from", "200", "--to", "260"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("{\"from\": 200, \"to\": 260,"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"unreadable_sectors\": 0"), std::string::npos) << r.out;
}

}  // namespace
