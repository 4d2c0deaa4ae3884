// Rock Ridge images made by vrlb-cli, read back by the tools a Linux user
// has (xorriso, bsdtar, isoinfo) and by vrlb-cli's own reader on the
// emulated drive: every name, mode, size, content and time that lstat
// shows of the source comes back, field by field, as the rationalised
// default or, with --keep-owners, as it is.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

struct TSeen {
  mode_t mode = 0;
  off_t size = 0;
  time_t mtime = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string target;
  std::string content;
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
    out[it->path().lexically_relative(root).string()] = s;
  }
  return out;
}

// Folders change their times while they are filled: they get theirs last.
class RockRidgeWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = dir_.Path() / "src";
    file("Run.sh", "#!/bin/sh\necho run\n", 0755);
    file("run.sh", "private\n", 0600);
    file("plain.txt", "plain\n", 0644);
    // 255 bytes of UTF-8: more than one NM entry holds, and with the rest of
    // the record's entries more than the record holds.
    for (int i = 0; i < 85; ++i) longName_ += "\xe2\x82\xac";  // "€"
    file(longName_, "long name\n", 0644);
    // Longer than Joliet holds: whole in Rock Ridge, cut for Joliet.
    file(std::string(251, 'a') + ".txt", "255 bytes of ASCII\n", 0644);
    file(std::string(200, 'F') + "/inner", "in a long folder\n", 0644);
    // Enough long names in one folder to fill more than one continuation sector.
    for (int i = 0; i < 24; ++i) {
      std::string name = std::to_string(100 + i);
      for (int k = 0; k < 70; ++k) name += "\xe2\x82\xac";
      file("many/" + name, "many " + std::to_string(i) + "\n", 0644);
    }
    file("hard1", "one file, two names\n", 0644);
    ASSERT_EQ(::link((src_ / "hard1").c_str(), (src_ / "hard2").c_str()), 0);
    fs::create_directory_symlink("../outside/file", src_ / "relative");
    fs::create_symlink("/etc/passwd", src_ / "absolute");
    fs::create_symlink("nowhere", src_ / "dangling");
    fs::create_directory_symlink("private", src_ / "tofolder");
    // A target component longer than one SL entry holds.
    fs::create_symlink(std::string(254, 'x') + "/../" + std::string(200, 'y'), src_ / "longlink");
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
    SetTime("absolute", 1300000000);
    SetTime("private", 1600000000);
    SetTime("many", 1400000000);
  }
  void file(const std::string& rel, const std::string& text, mode_t mode) {
    vrlb::test::WriteFile((src_ / rel).string(), text);
    ASSERT_EQ(::chmod((src_ / rel).c_str(), mode), 0);
  }
  void SetTime(const std::string& rel, int64_t t) {
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ / rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  int Cli(const std::string& args) {
    const std::string cmd = "timeout 120 '" + kCli + "' " + args + " 2>'" + (dir_ / "err.txt") + "'";
    int status = 0;
    out_ = vrlb::test::Run(cmd, &status);
    err_ = vrlb::test::ReadFile(dir_ / "err.txt");
    return status;
  }
  std::string Image(const std::string& name, const std::string& options) {
    const std::string image = dir_ / name;
    EXPECT_EQ(Cli("image -q --sync " + options + " -o '" + image + "' '" + src_.string() + "'"), 0) << err_;
    return image;
  }
  // The mode the image records for a source entry of mode m.
  static mode_t Recorded(mode_t m, bool keepOwners) {
    if (keepOwners) return m;
    const mode_t exec = (S_ISDIR(m) || S_ISLNK(m) || (m & 0111)) ? 0111 : 0;
    return (m & S_IFMT) | 0444 | exec;
  }
  // The mode an extracted entry shows (a link's own mode means nothing on Linux).
  static mode_t Extracted(mode_t m, bool keepOwners) { return S_ISLNK(m) ? m : Recorded(m, keepOwners); }
  // What a reader extracted into out against the source, field by field
  // (with alsoOthers, out may hold more than this source).
  void ExpectSameTree(const fs::path& out, bool keepOwners, bool folderTimes, const std::string& reader,
                      const fs::path& from = {}, bool alsoOthers = false) {
    SCOPED_TRACE(reader);
    const std::map<std::string, TSeen> source = Walk(from.empty() ? src_ : from), got = Walk(out);
    if (!alsoOthers) {
      for (const auto& [rel, s] : got) EXPECT_TRUE(source.contains(rel)) << "not in the source: " << rel;
    }
    for (const auto& [rel, want] : source) {
      SCOPED_TRACE(rel);
      const auto it = got.find(rel);
      if (it == got.end()) {
        ADD_FAILURE() << "missing";
        continue;
      }
      const TSeen& s = it->second;
      EXPECT_EQ(s.mode, Extracted(want.mode, keepOwners)) << std::oct << s.mode << " " << want.mode;
      EXPECT_EQ(s.size, want.size);
      EXPECT_EQ(s.content, want.content);
      EXPECT_EQ(s.target, want.target);
      if (S_ISREG(want.mode) || folderTimes) {
        EXPECT_EQ(s.mtime, want.mtime);
      }
    }
  }
  // "isoinfo -R -l": path -> "mode [links] uid gid [-> target]" of every entry.
  std::map<std::string, std::string> IsoinfoRockRidge(const std::string& image) {
    std::map<std::string, std::string> out;
    for (const auto& [path, e] : vrlb::test::IsoinfoListing("-R", image))
      out[path] = e.mode + " " + (e.mode[0] == '-' ? e.links + " " : "") + e.uid + " " + e.gid +
                  (e.target.empty() ? "" : " -> " + e.target);
    return out;
  }
  static std::string ModeText(mode_t m) {
    std::string t = S_ISDIR(m) ? "d" : S_ISLNK(m) ? "l" : "-";
    const char* rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; ++i) t += (m & (0400 >> i)) ? rwx[i] : '-';
    return t;
  }
  // The image in the emulated drive's CD-ROM; returns the --drive argument.
  std::string Drive(const std::string& image) {
    std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdrom image=" << image
                                        << "\n";
    fs::remove(dir_ / "vdrive.conf.state");
    return "vdrive:" + (dir_ / "vdrive.conf.state");
  }

  vrlb::test::TempDir dir_;
  fs::path src_;
  std::string longName_;
  std::string out_, err_;
};

TEST_F(RockRidgeWrite, PeersAndOurReaderSeeTheSourceTree) {
  for (const bool keepOwners : {false, true}) {
    SCOPED_TRACE(keepOwners ? "--keep-owners" : "rationalised");
    const std::string tag = keepOwners ? "keep" : "plain";
    const std::string image = Image(tag + ".iso", keepOwners ? "--keep-owners" : "");
    if (vrlb::test::HaveTool("xorriso")) {
      const fs::path out = dir_.Path() / ("xorriso-" + tag);
      int status = -1;
      const std::string log =
          vrlb::test::Run("xorriso -osirrox on -indev '" + image + "' -extract / '" + out.string() + "' 2>&1", &status);
      ASSERT_EQ(status, 0) << log;
      ExpectSameTree(out, keepOwners, false, "xorriso -extract");
    }
    if (vrlb::test::HaveTool("bsdtar")) {
      const fs::path out = dir_.Path() / ("bsdtar-" + tag);
      fs::create_directories(out);
      int status = -1;
      const std::string log = vrlb::test::Run("bsdtar -xpf '" + image + "' -C '" + out.string() + "' 2>&1", &status);
      ASSERT_EQ(status, 0) << log;
      ExpectSameTree(out, keepOwners, false, "bsdtar");
    }
    if (vrlb::test::HaveTool("isoinfo")) {
      const std::map<std::string, std::string> listed = IsoinfoRockRidge(image);
      const std::map<std::string, TSeen> source = Walk(src_);
      EXPECT_EQ(listed.size(), source.size());
      for (const auto& [rel, s] : source) {
        const uid_t uid = keepOwners ? s.uid : 0;
        const gid_t gid = keepOwners ? s.gid : 0;
        const auto it = listed.find("/" + rel);
        ASSERT_NE(it, listed.end()) << "isoinfo -R -l lacks /" << rel;
        // isoinfo shows owners in octal; the link count of files (both
        // names of the hard link count), the target of links.
        std::ostringstream owners;
        owners << std::oct << uid << " " << gid;
        const std::string links = S_ISREG(s.mode) ? (rel.starts_with("hard") ? "2 " : "1 ") : "";
        EXPECT_EQ(it->second, ModeText(Recorded(s.mode, keepOwners)) + " " + links + owners.str() +
                                  (s.target.empty() ? "" : " -> " + s.target))
            << rel;
      }
    }
    if (vrlb::test::HaveTool("isoinfo")) {
      // The Joliet tree holds no links.
      int status = -1;
      const std::string joliet = vrlb::test::Run("isoinfo -J -l -i '" + image + "' 2>&1", &status);
      EXPECT_NE(joliet.find("hard1"), std::string::npos) << joliet;
      EXPECT_NE(joliet.find(std::string(96, 'a') + ".txt;1"), std::string::npos) << joliet;
      EXPECT_NE(joliet.find("/" + std::string(104, 'F') + "/"), std::string::npos) << joliet;
      for (const char* link : {"absolute", "relative", "dangling", "tofolder", "longlink"})
        EXPECT_EQ(joliet.find(link), std::string::npos) << link << "\n" << joliet;
    }
    // Our reader through the emulated drive: names, modes and times of
    // folders too (extract restores them).
    const fs::path out = dir_.Path() / ("ours-" + tag);
    fs::create_directories(out);
    ASSERT_EQ(Cli("extract --drive '" + Drive(image) + "' / -C '" + out.string() + "'"), 0) << err_;
    ExpectSameTree(out, keepOwners, true, "vrlb-cli extract");
  }
}

// Two sessions on the emulated CD-R, the second importing the first: each
// session read by xorriso holds what it was given, the imported entries
// with the names, modes, times and links the first recorded.
TEST_F(RockRidgeWrite, TwoSessionsOnACdREachReadByXorriso) {
  if (!vrlb::test::HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  const fs::path second = dir_.Path() / "second";
  vrlb::test::WriteFile((second / "tool.sh").string(), "#!/bin/sh\n");
  ASSERT_EQ(::chmod((second / "tool.sh").c_str(), 0750), 0);
  fs::create_symlink("tool.sh", second / "tool");
  std::ofstream(dir_ / "vdrive.conf") << "state = " << (dir_ / "state")
                                      << "\nscale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdr\n"
                                      << "close_ms = 50\nleadout_ms = 200\n";
  const std::string env = "VDRIVE_CONFIG='" + (dir_ / "vdrive.conf") + "' VRLB_ASPI_LIBRARY='" VDRIVE_LIBRARY "' ";
  const std::string drive = " --drive 'vdrive:" + (dir_ / "state") + "' ";
  std::vector<uint32_t> starts;
  for (const std::string& args : {"burn" + drive + "'" + src_.string() + "'",
                                  "burn" + drive + "--import-session last '" + second.string() + "'"}) {
    const std::string cmd = env + "timeout 120 '" + kCli + "' " + args + " 2>&1";
    int status = -1;
    const std::string log = vrlb::test::Run(cmd, &status);
    ASSERT_EQ(status, 0) << cmd << "\n" << log;
    // "... session of N sectors from sector S on CD-R"
    const size_t at = log.find("from sector ");
    ASSERT_NE(at, std::string::npos) << log;
    starts.push_back(static_cast<uint32_t>(std::stoul(log.substr(at + 12))));
  }
  int status = -1;
  const std::string toc;
  ASSERT_EQ(starts.size(), 2u) << toc;
  for (size_t k = 0; k < 2; ++k) {
    SCOPED_TRACE("session " + std::to_string(k + 1));
    const fs::path out = dir_.Path() / ("session" + std::to_string(k + 1));
    const std::string cmd = "xorriso -abort_on FAILURE -indev '" + (dir_ / "state.1_0_0.sectors") +
                            "' -load sbsector " + std::to_string(starts[k]) + " -osirrox on -extract / '" +
                            out.string() + "' 2>&1";
    const std::string log = vrlb::test::Run(cmd, &status);
    ASSERT_EQ(status, 0) << log;
    ExpectSameTree(out, false, false, "xorriso", src_, k == 1);
    if (k == 1) ExpectSameTree(out, false, false, "xorriso", second, true);
  }
}

TEST_F(RockRidgeWrite, FollowLinksRecordsWhatLinksPointToInEveryTree) {
  if (!vrlb::test::HaveTool("isoinfo")) GTEST_SKIP() << "isoinfo missing";
  const std::string image = Image("follow.iso", "--follow-links");
  for (const char* tree : {"-R", "-J"}) {
    SCOPED_TRACE(tree);
    int status = -1;
    const std::string listing =
        vrlb::test::Run(std::string("isoinfo ") + tree + " -l -i '" + image + "' 2>&1", &status);
    EXPECT_NE(listing.find("Directory listing of /tofolder/"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" -> "), std::string::npos) << "no link is recorded:\n" << listing;
    // A link that leads nowhere has nothing to record.
    EXPECT_EQ(listing.find("dangling"), std::string::npos) << listing;
  }
  const fs::path out = dir_.Path() / "followed";
  fs::create_directories(out);
  ASSERT_EQ(Cli("extract --drive '" + Drive(image) + "' / -C '" + out.string() + "'"), 0) << err_;
  EXPECT_EQ(vrlb::test::ReadFile(out / "tofolder" / "inner.txt"), "inner\n");
  EXPECT_EQ(vrlb::test::ReadFile(out / "absolute"), vrlb::test::ReadFile("/etc/passwd"));
}

TEST_F(RockRidgeWrite, NoRockRidgeLeavesTheNamesToJolietAndModesToTheReader) {
  const std::string with = Image("with.iso", ""), without = Image("without.iso", "--no-rock-ridge");
  ASSERT_EQ(Cli("ls -l --drive '" + Drive(with) + "'"), 0) << err_;
  EXPECT_NE(out_.find("-r-xr-xr-x"), std::string::npos) << out_;
  EXPECT_NE(out_.find(longName_), std::string::npos) << out_;
  ASSERT_EQ(Cli("ls -l --drive '" + Drive(without) + "'"), 0) << err_;
  EXPECT_EQ(out_.find("-r-xr-xr-x"), std::string::npos) << "no modes recorded without Rock Ridge:\n" << out_;
  // Without system use entries every record is shorter and no continuation area is laid out.
  EXPECT_LT(fs::file_size(without), fs::file_size(with));
}

}  // namespace
