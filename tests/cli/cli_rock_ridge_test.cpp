// vrlb-cli listing and extracting discs that other tools made with Rock Ridge,
// pressed into the emulated drive: names, modes, times, owners and symbolic
// links of what is extracted equal what the tool was given, field by field,
// through a folder relocated for depth and beside links that point outside.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

const std::string kCli = VRLB_BINARY_DIR "/src/cli/vrlb-cli";

// What Rock Ridge carries of one entry, as lstat sees it.
struct TSeen {
  mode_t mode = 0;
  off_t size = 0;
  time_t mtime = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string target;   // of a link
  std::string content;  // of a file
};

std::map<std::string, TSeen> Walk(const fs::path& root) {
  std::map<std::string, TSeen> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    TSeen s;
    s.mode = st.st_mode;
    s.size = S_ISREG(st.st_mode) ? st.st_size : 0;
    s.mtime = st.st_mtime;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    if (S_ISLNK(st.st_mode)) s.target = fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) s.content = vrlb::test::ReadFile(it->path().string());
    out[fs::relative(it->path(), root).string()] = s;
  }
  return out;
}

struct TPeer {
  const char* name;
  const char* command;  // OUT and SRC replaced
  bool rational;        // -r: owners 0, read bits for all, execute for all where any, no write bits
  const char* tool;
};

class CliRockRidge : public ::testing::TestWithParam<TPeer> {
 protected:
  void SetUp() override {
    if (!vrlb::test::HaveTool(GetParam().tool)) GTEST_SKIP() << GetParam().tool << " missing";
    src_ = dir_.Path() / "src";
    const auto file = [&](const std::string& rel, const std::string& text, mode_t mode) {
      vrlb::test::WriteFile((src_ / rel).string(), text);
      ASSERT_EQ(::chmod((src_ / rel).c_str(), mode), 0);
    };
    file("Run.sh", "#!/bin/sh\necho run\n", 0755);
    file("run.sh", "private\n", 0600);
    file("plain.txt", "plain\n", 0644);
    std::string longName;
    for (int i = 0; i < 127; ++i) longName += "\xc3\xa9";  // 254 bytes of "é", then one more byte
    file(longName + "x", "long name\n", 0644);
    std::string deep;
    for (int i = 1; i <= 12; ++i) deep += "level" + std::to_string(i) + "/";
    file(deep + "bottom.txt", "twelve levels down\n", 0644);
    file("hard1", "one file, two names\n", 0644);
    ASSERT_EQ(::link((src_ / "hard1").c_str(), (src_ / "hard2").c_str()), 0);
    fs::create_directory_symlink("../outside/file", src_ / "relative");
    fs::create_symlink("/etc/passwd", src_ / "absolute");
    fs::create_symlink("nowhere", src_ / "dangling");
    fs::create_directory_symlink("level1", src_ / "tofolder");
    file("early", "1970\n", 0644);
    file("late", "2155\n", 0644);
    file("private/inner.txt", "inner\n", 0640);
    ASSERT_EQ(::chmod((src_ / "private").c_str(), 0700), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((src_ / "plain.txt").c_str(), 1234, 4321), 0);
    }
    SetTime("early", 1);
    struct tm late {};
    late.tm_year = 2155 - 1900;
    late.tm_mon = 11;
    late.tm_mday = 31;
    late.tm_hour = 23;
    late.tm_min = 59;
    late.tm_sec = 59;
    SetTime("late", static_cast<int64_t>(::timegm(&late)));
    // Folders last: making their contents changed their times.
    SetTime("private", 1600000000);
    SetTime(deep + "bottom.txt", 1500000000);
  }
  void SetTime(const std::string& rel, int64_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  // The disc made by the peer in the emulated drive; returns the --drive argument.
  std::string Disc() {
    std::string cmd = GetParam().command;
    cmd.replace(cmd.find("OUT"), 3, dir_ / "disc.iso");
    cmd.replace(cmd.find("SRC"), 3, src_.string());
    int status = 0;
    const std::string out = vrlb::test::Run(cmd + " 2>&1", &status);
    EXPECT_EQ(status, 0) << cmd << "\n" << out;
    std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdrom image="
                                        << (dir_ / "disc.iso") << "\n";
    return "vdrive:" + (dir_ / "vdrive.conf.state");
  }
  int Cli(const std::string& args, std::string* out = nullptr) {
    const std::string cmd = "timeout 120 '" + kCli + "' " + args + " 2>'" + (dir_ / "err.txt") + "'";
    int status = 0;
    const std::string text = vrlb::test::Run(cmd, &status);
    if (out) *out = text;
    err_ = vrlb::test::ReadFile(dir_ / "err.txt");
    return status;
  }
  // The mode the peer gives an entry of mode m.
  mode_t Expected(mode_t m) const {
    if (!GetParam().rational || S_ISLNK(m)) return m;
    const mode_t exec = (S_ISDIR(m) || (m & 0111)) ? 0111 : 0;
    return (m & S_IFMT) | 0444 | exec;
  }

  vrlb::test::TempDir dir_;
  fs::path src_;
  std::string err_;
};

TEST_P(CliRockRidge, ListsAndExtractsWhatThePeerWasGiven) {
  const std::string drive = Disc();
  std::string listing;
  ASSERT_EQ(Cli("ls -l --drive '" + drive + "'", &listing), 0) << err_;
  // genisoimage -r gives links the modes of files that run (the link's own
  // mode means nothing on Linux; it is listed as recorded).
  EXPECT_NE(listing.find(GetParam().rational ? "lr-xr-xr-x" : "lrwxrwxrwx"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/absolute -> /etc/passwd"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/tofolder -> level1"), std::string::npos) << listing;
  EXPECT_NE(listing.find(GetParam().rational ? "-r--r--r--" : "-rw-------"), std::string::npos) << listing;
  EXPECT_NE(listing.find("/level1/level2/level3/level4/level5/level6/level7/level8/level9/level10/level11/level12/"
                         "bottom.txt"),
            std::string::npos)
      << listing;
  EXPECT_EQ(listing.find("rr_moved"), std::string::npos) << listing;

  const std::map<std::string, TSeen> source = Walk(src_);
  for (const bool keepOwners : {false, true}) {
    SCOPED_TRACE(keepOwners ? "--keep-owners" : "owners of the caller");
    const fs::path out = dir_.Path() / (keepOwners ? "owned" : "plain");
    fs::create_directories(out);
    ASSERT_EQ(Cli("extract --drive '" + drive + "' / -C '" + out.string() + "'" + (keepOwners ? " --keep-owners" : "")),
              0)
        << err_;
    const std::map<std::string, TSeen> got = Walk(out);
    std::vector<std::string> names, gotNames;
    for (const auto& [rel, s] : source) names.push_back(rel);
    for (const auto& [rel, s] : got) gotNames.push_back(rel);
    EXPECT_EQ(gotNames, names);
    for (const auto& [rel, want] : source) {
      SCOPED_TRACE(rel);
      const auto it = got.find(rel);
      if (it == got.end()) continue;
      const TSeen& s = it->second;
      EXPECT_EQ(s.mode, Expected(want.mode)) << std::oct << s.mode << " " << want.mode;
      EXPECT_EQ(s.size, want.size);
      EXPECT_EQ(s.content, want.content);
      EXPECT_EQ(s.target, want.target);
      EXPECT_EQ(s.mtime, want.mtime);
      const bool owners = keepOwners && ::geteuid() == 0;
      EXPECT_EQ(s.uid, owners ? (GetParam().rational ? 0 : want.uid) : ::geteuid());
      EXPECT_EQ(s.gid, owners ? (GetParam().rational ? 0 : want.gid) : ::getegid());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, CliRockRidge,
    ::testing::Values(
        TPeer{"genisoimage_R", "genisoimage -quiet -input-charset utf-8 -R -o OUT SRC", false, "genisoimage"},
        TPeer{"genisoimage_r", "genisoimage -quiet -input-charset utf-8 -r -o OUT SRC", true, "genisoimage"},
        TPeer{"xorriso_R", "xorriso -as mkisofs -quiet -R -o OUT SRC", false, "xorriso"}),
    [](const ::testing::TestParamInfo<TPeer>& i) { return std::string(i.param.name); });

// The discs of the corpus broken by hand in their Rock Ridge fields, pressed
// into the emulated drive: extraction names the refused entry and ends with
// exit code 1, and the rest of the disc (a.txt, sub/d.txt) is extracted.
TEST(CliRockRidgeHostile, RefusedFieldsEndExtractionWithTheirLineAndExitCode1) {
  const struct {
    const char* seed;
    const char* line;
  } cases[] = {
      {"ce-loop", "CONTINUATION AREAS OVERLAP"},
      {"ce-outside-disc", "CONTINUATION AREA AT SECTOR 900000 OUTSIDE THE DISC"},
      {"ce-beyond-sector", "RUNS BEYOND ITS SECTOR"},
      {"ce-chain-too-long", "MORE THAN 8 CONTINUATION AREAS"},
      {"nm-chain-over-1023", "NM LONGER THAN 1023 BYTES"},
      {"nm-over-255", "NM LONGER THAN 255 BYTES"},
      {"nm-current", "NM NAMES THE FOLDER ITSELF OR ITS PARENT"},
      {"sl-component-over-255", "SL COMPONENT LONGER THAN 255 BYTES"},
      {"sl-chain-over-1023", "SL TARGET LONGER THAN 1023 BYTES"},
      {"sl-beyond-entry", "SL COMPONENT RUNS BEYOND ITS ENTRY"},
      {"tf-short", "TF SHORTER THAN ITS FLAGS SAY"},
      {"cl-loop-to-root", "ALREADY READ (A LOOP)"},
      {"cl-to-file", "WHICH HOLDS NO FOLDER"},
      {"cl-outside-disc", "CL POINTS TO SECTOR 900000, OUTSIDE THE DISC"},
      {"re-without-cl", "NO CL ENTRY LEADS TO IT"},
      {"sp-bad-skip", "SP SKIPS 250 BYTES"},
  };
  vrlb::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seed);
    const std::string image = VRLB_SOURCE_DIR "/fuzz/corpus/broken-rr-" + std::string(c.seed);
    ASSERT_TRUE(fs::exists(image));
    std::ofstream(dir / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdrom image=" << image
                                       << "\n";
    const fs::path out = dir.Path() / c.seed;
    fs::create_directories(out);
    int status = 0;
    vrlb::test::Run("timeout 120 '" + kCli + "' extract --drive 'vdrive:" + (dir / "vdrive.conf.state") + "' / -C '" +
                        out.string() + "' 2>'" + (dir / "err.txt") + "'",
                    &status);
    const std::string err = vrlb::test::ReadFile(dir / "err.txt");
    EXPECT_EQ(status, 1) << err;
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    // The untouched entries of the disc, by their Rock Ridge names unless
    // Rock Ridge was refused as a whole.
    const bool rockRidge = std::string(c.seed) != "sp-bad-skip";
    EXPECT_EQ(vrlb::test::ReadFile((out / (rockRidge ? "a.txt" : "A.TXT")).string()), "a\n") << err;
    if (std::string(c.seed) != "re-without-cl") {
      EXPECT_EQ(vrlb::test::ReadFile((out / (rockRidge ? "sub/d.txt" : "SUB/D.TXT")).string()), "d\n") << err;
    }
    for (const auto& e : fs::recursive_directory_iterator(out)) EXPECT_FALSE(e.is_symlink()) << e.path();
  }
}

}  // namespace
