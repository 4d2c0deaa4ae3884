// vrlb-cli reading discs on the emulated drive, named by its state file: the
// drive list, the disc summary, a session's listing and extraction, with a
// disc made by genisoimage, a sector that cannot be read and hostile names.
#include <gtest/gtest.h>

#include <signal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_process.h"
#include "image/canary.h"
#include "image/hand_made_image.h"
#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

const std::string kCli = VRLB_BINARY_DIR "/src/cli/vrlb-cli";

struct Result {
  int code = -1;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CliRead : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v genisoimage >/dev/null 2>&1") != 0) GTEST_SKIP() << "genisoimage missing";
    dir_ = fs::temp_directory_path() / ("vrlb-cli-read-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "Docs" / "a" / "b" / "c");
    std::string big(300000, '\0');
    std::mt19937 rng(3);
    for (char& c : big) c = static_cast<char>(rng());
    std::ofstream(dir_ / "src" / "Docs" / "big.bin", std::ios::binary) << big;
    std::ofstream(dir_ / "src" / "readme.txt") << "hello\n";
    std::ofstream(dir_ / "src" / "Docs" / "a" / "b" / "c" / "Grüße.txt") << "deep\n";
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  // The disc: an image of src made by genisoimage in a pressed disc, with
  // extra configuration lines; returns the --drive argument.
  std::string Disc(const std::string& extra = "", const std::function<void(std::string&)>& patch = {}) {
    const fs::path iso = dir_ / "disc.iso";
    const std::string cmd =
        "genisoimage -quiet -input-charset utf-8 -J -o '" + iso.string() + "' '" + (dir_ / "src").string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    if (patch) {
      std::string bytes = Slurp(iso);
      patch(bytes);
      std::ofstream(iso, std::ios::binary) << bytes;
    }
    std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdrom image="
                                        << iso.string() << "\n"
                                        << extra;
    return "vdrive:" + (dir_ / "vdrive.conf.state").string();
  }
  Result Run(const std::vector<std::string>& args) {
    // A hang (a write into a FIFO nobody reads) ends as a failure, not a stuck suite.
    std::string cmd = "timeout 120 '" + kCli + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (dir_ / "out.txt").string() + "' 2>'" + (dir_ / "err.txt").string() + "'";
    Result r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = Slurp(dir_ / "out.txt");
    r.err = Slurp(dir_ / "err.txt");
    return r;
  }
  // Every file below root, relative path -> content.
  static std::map<std::string, std::string> Files(const fs::path& root) {
    std::map<std::string, std::string> m;
    for (auto& f : fs::recursive_directory_iterator(root))
      if (f.is_regular_file()) m[fs::relative(f.path(), root).string()] = Slurp(f.path());
    return m;
  }
  fs::path dir_;
};

TEST_F(CliRead, DrivesInfoListAndExtractOnTheEmulatedDrive) {
  const std::string drive = Disc();
  Result r = Run({"drives", "--drive", drive});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("1:0:0,E: VRLB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("letter: E"), std::string::npos) << r.out;

  r = Run({"info", "--json", "--drive", drive});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"medium\": \"CD-ROM\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"sessions\": [{\"number\": 1, \"start\": 0, \"size\": "), std::string::npos) << r.out;

  r = Run({"ls", "-l", "--drive", drive});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("      300000  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/Docs/a/b/c/Grüße.txt"), std::string::npos) << r.out;
  r = Run({"ls", "--drive", drive, "/Docs/a"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "/b/\n/b/c/\n/b/c/Grüße.txt\n");

  fs::create_directories(dir_ / "all");
  r = Run({"extract", "--drive", drive, "/", "-C", (dir_ / "all").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Files(dir_ / "all"), Files(dir_ / "src"));
  // Dates kept.
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat((dir_ / "src" / "Docs" / "big.bin").c_str(), &a), 0);
  ASSERT_EQ(::stat((dir_ / "all" / "Docs" / "big.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_mtime, b.st_mtime);

  // A folder and a single file by their paths.
  fs::create_directories(dir_ / "some");
  r = Run({"extract", "--drive", drive, "--session", "1", "/Docs/a", "readme.txt", "-C", (dir_ / "some").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ / "some" / "a" / "b" / "c" / "Grüße.txt"), "deep\n");
  EXPECT_EQ(Slurp(dir_ / "some" / "readme.txt"), "hello\n");

  r = Run({"extract", "--drive", drive, "/nothing/here", "-C", (dir_ / "some").string()});
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("/nothing/here"), std::string::npos) << r.err;
  r = Run({"ls", "--drive", "vdrive:" + (dir_ / "elsewhere" / "nowhere.state").string()});
  EXPECT_NE(r.code, 0);
}

TEST_F(CliRead, AnUnreadableFileIsNamedAndTheOthersStillCome) {
  // Reading the session takes nine reads (three descriptors, the first sector
  // of the primary root, which tells whether Rock Ridge names are there, five
  // folders); the tenth is the first file in disc order, Docs/a/b/c/Grüße.txt.
  const std::string drive = Disc("fault = check op=28 key=3 asc=11 ascq=00 after=9 count=1\n");
  fs::create_directories(dir_ / "out");
  const fs::path lost = dir_ / "out" / "Docs" / "a" / "b" / "c" / "Grüße.txt";
  Result r = Run({"extract", "--drive", drive, "/", "-C", (dir_ / "out").string()});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("could not extract " + lost.string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Grüße.txt: READ FAILED AT SECTOR "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(lost));
  EXPECT_EQ(Slurp(dir_ / "out" / "Docs" / "big.bin"), Slurp(dir_ / "src" / "Docs" / "big.bin"));
  EXPECT_EQ(Slurp(dir_ / "out" / "readme.txt"), "hello\n");
}

TEST_F(CliRead, NamesFromTheDiscStayInsideTheDestination) {
  std::ofstream(dir_ / "src" / "xxxxxx") << "payload";
  // The Joliet name "xxxxxx" becomes "../../" on the disc.
  const std::string drive = Disc("", [](std::string& bytes) {
    const std::string from = std::string("\0x\0x\0x\0x\0x\0x", 12), to = std::string("\0.\0.\0/\0.\0.\0/", 12);
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, from.size(), to);
  });
  fs::create_directories(dir_ / "dest");
  Result r = Run({"extract", "--drive", drive, "/", "-C", (dir_ / "dest").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Slurp(dir_ / "dest" / ".._.._"), "payload");
  for (auto& e : fs::directory_iterator(dir_))
    EXPECT_TRUE(e.path().filename() != "xxxxxx" || e.path().parent_path() == dir_ / "src") << e.path();
  r = Run({"ls", "--drive", drive});
  EXPECT_NE(r.out.find("/.._.._"), std::string::npos) << r.out;
}

// Ctrl-C stops an extraction between two files: every file written is
// whole, the rest are left out, and the command says how many.
TEST_F(CliRead, CtrlCStopsAnExtractionBetweenTwoFiles) {
  constexpr int kFiles = 300;
  fs::create_directories(dir_ / "src" / "many");
  for (int i = 0; i < kFiles; ++i)
    std::ofstream(dir_ / "src" / "many" / ("f" + std::to_string(i) + ".txt"))
        << std::string(20000, static_cast<char>('a' + i % 26));
  const std::string drive = Disc();
  fs::create_directories(dir_ / "out");
  vrlb::test::CliOptions options;
  options.quietStdout = true;
  options.when = "%";  // the first progress line: one file is out
  options.onSeen = [](pid_t pid) { ::kill(pid, SIGINT); };
  const auto o = vrlb::test::RunCliProcess({"extract", "--drive", drive, "/", "-C", (dir_ / "out").string()}, options);
  if (o.code == 0) GTEST_SKIP() << "the extraction ended before the signal came";
  EXPECT_EQ(o.code, 130) << o.err;
  EXPECT_NE(o.err.find("files were not extracted"), std::string::npos) << o.err;
  int whole = 0;
  for (int i = 0; i < kFiles; ++i) {
    const fs::path out = dir_ / "out" / "many" / ("f" + std::to_string(i) + ".txt");
    if (!fs::exists(out)) continue;
    EXPECT_EQ(Slurp(out), std::string(20000, static_cast<char>('a' + i % 26))) << out;
    ++whole;
  }
  EXPECT_LT(whole, kFiles);
}

// What the destination already holds is never a way out of it: a folder that
// is a symbolic link is refused by name (its files are not written), and a
// file name held by a symbolic link, a hard link to a file elsewhere or a FIFO
// is replaced by the extracted file, never written through.
TEST_F(CliRead, ExtractionNeverWritesThroughWhatTheDestinationHolds) {
  std::ofstream(dir_ / "src" / "Docs" / "x.txt") << "disc x";
  for (const char* n : {"h.txt", "f.txt", "p.txt"}) std::ofstream(dir_ / "src" / n) << "disc " << n;
  const std::string drive = Disc();
  const fs::path outside = dir_ / "outside", dest = dir_ / "dest";
  fs::create_directories(outside / "folder");
  fs::create_directories(dest);
  std::ofstream(outside / "folder" / "keep.txt") << "outside keep";
  std::ofstream(outside / "h.txt") << "outside h";
  std::ofstream(outside / "f.txt") << "outside f";
  fs::create_directory_symlink(outside / "folder", dest / "Docs");
  fs::create_hard_link(outside / "h.txt", dest / "h.txt");
  fs::create_symlink(outside / "f.txt", dest / "f.txt");
  ASSERT_EQ(::mkfifo((dest / "p.txt").c_str(), 0644), 0);
  const auto before = vrlb::test::FolderState(outside);

  Result r = Run({"extract", "--drive", drive, "/", "-C", dest.string()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Docs: A SYMBOLIC LINK"), std::string::npos) << r.err;
  EXPECT_EQ(vrlb::test::FolderState(outside), before);
  EXPECT_TRUE(fs::is_symlink(dest / "Docs"));
  for (const char* n : {"h.txt", "f.txt", "p.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / n))) << n;
    EXPECT_EQ(Slurp(dest / n), std::string("disc ") + n);
  }
  EXPECT_EQ(Slurp(dest / "readme.txt"), "hello\n");

  // The folder and a file in it named on the command line: refused the same way.
  r = Run({"extract", "--drive", drive, "/Docs", "/Docs/x.txt", "-C", dest.string()});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("Docs: A SYMBOLIC LINK"), std::string::npos) << r.err;
  EXPECT_EQ(vrlb::test::FolderState(outside), before);
}

// Discs of other writers come back with their own names: case twins (files
// and folders) as two entries, a name without extension without a dot, a ";"
// inside a name, names of 130 and 200 characters where the disc records them
// whole (Rock Ridge, ISO 9660:1999). Joliet alone cuts long names and turns
// ";" into "_" itself: that disc's names must be the ones a peer reads, isoinfo -J.
TEST_F(CliRead, NamesComeBackAsTheDiscRecordsThem) {
  const fs::path src = dir_ / "names";
  fs::create_directories(src / "same");
  fs::create_directories(src / "SAME");
  const std::map<std::string, std::string> files = {
      {"readme", "lower"},           {"README", "upper"},        {"readme.txt", "lower txt"},
      {"ReadMe.TXT", "mixed TXT"},   {"same/in1", "lower dir"},  {"SAME/in2", "upper dir"},
      {"Makefile", "all:"},          {"semi;colon.txt", "semi"}, {std::string(130, 'L'), "130"},
      {std::string(200, 'M'), "200"}};
  for (const auto& [rel, content] : files) std::ofstream(src / rel) << content;
  struct Case {
    const char* name;
    std::string command;  // OUT and SRC replaced
    bool whole;           // every name recorded whole
  } cases[] = {
      {"genisoimage -J", "genisoimage -quiet -input-charset utf-8 -J -o OUT SRC", false},
      {"genisoimage -J -R", "genisoimage -quiet -input-charset utf-8 -J -R -o OUT SRC", true},
      {"genisoimage -iso-level 4", "genisoimage -quiet -iso-level 4 -o OUT SRC", true},
      {"xorriso -as mkisofs -R -J", "xorriso -as mkisofs -quiet -R -J -o OUT SRC", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path iso = dir_ / ("names" + std::to_string(++n) + ".iso");
    std::string cmd = c.command;
    cmd.replace(cmd.find("OUT"), 3, "'" + iso.string() + "'");
    cmd.replace(cmd.find("SRC"), 3, "'" + src.string() + "'");
    ASSERT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nmedium = cdrom image=" << iso.string()
                                        << "\n";
    const std::string drive = "vdrive:" + (dir_ / "vdrive.conf.state").string();
    const fs::path dest = dir_ / ("out" + std::to_string(n));
    fs::create_directories(dest);
    const Result r = Run({"extract", "--drive", drive, "/", "-C", dest.string()});
    EXPECT_EQ(r.code, 0) << r.err;
    if (c.whole) {
      EXPECT_EQ(Files(dest), files);
      continue;
    }
    // Every name as isoinfo reads the Joliet tree, each with its content.
    std::istringstream peer(vrlb::test::Run("isoinfo -J -f -i '" + iso.string() + "'"));
    std::set<std::string> want, got;
    for (std::string line; std::getline(peer, line);)
      if (!fs::is_directory(src / line.substr(1))) want.insert(line.substr(1));
    for (const auto& [rel, content] : Files(dest)) {
      got.insert(rel);
      const auto it = files.find(rel);
      if (it != files.end()) {
        EXPECT_EQ(content, it->second) << rel;
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(Slurp(dest / "semi_colon.txt"), "semi");
  }
}

// Dates as the disc records them: local time of the writer with its offset
// from GMT (a disc made in Tokyo gives each file and folder its own moment,
// whatever the zone of the reader), folders dated after their contents are
// in; a date no calendar holds (31 February) is listed as unknown and the
// file gets the volume's creation date, never a day it was carried over to.
TEST_F(CliRead, DatesKeepTheirOffsetFromGmt) {
  const fs::path src = dir_ / "dated";
  fs::create_directories(src / "Docs");
  std::ofstream(src / "Docs" / "a.txt") << "a";
  std::ofstream(src / "b.txt") << "b";
  const std::map<std::string, time_t> times = {{"Docs/a.txt", 1600000000}, {"b.txt", 1400000000}, {"Docs", 1500000000}};
  for (const auto& [rel, t] : times) {
    const timespec ts[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src / rel).c_str(), ts, 0), 0);
  }
  const fs::path iso = dir_ / "tokyo.iso";
  ASSERT_EQ(std::system(("TZ=Asia/Tokyo genisoimage -quiet -input-charset utf-8 -J -o '" + iso.string() + "' '" +
                         src.string() + "' >/dev/null 2>&1")
                            .c_str()),
            0);
  std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nmedium = cdrom image=" << iso.string() << "\n";
  const std::string drive = "vdrive:" + (dir_ / "vdrive.conf.state").string();
  for (const char* zone : {"UTC", "America/New_York"}) {
    SCOPED_TRACE(zone);
    const fs::path dest = dir_ / (std::string("out-") + (zone[0] == 'U' ? "utc" : "ny"));
    fs::create_directories(dest);
    ::setenv("TZ", zone, 1);
    const Result r = Run({"extract", "--drive", drive, "/", "-C", dest.string()});
    ::unsetenv("TZ");
    EXPECT_EQ(r.code, 0) << r.err;
    for (const auto& [rel, t] : times) {
      struct stat st {};
      ASSERT_EQ(::stat((dest / rel).c_str(), &st), 0) << rel;
      EXPECT_EQ(st.st_mtime, t) << rel;
    }
  }

  // 31 February 2020 on a record, the volume created 2021-03-04 05:06:07 one hour east of GMT.
  vrlb::test::HandMadeImage img;
  vrlb::TDirectoryRecord bad = vrlb::test::HandRecord("bad.txt", 40, 4, false);
  bad.Date = {120, 2, 31, 10, 0, 0, 0};
  img.Dir(vrlb::test::HandMadeImage::kRoot, {bad});
  img.Data(40, "bad\n");
  const char created[] = "2021030405060700";
  std::copy(created, created + 16, img.Creation.begin());
  img.Creation[16] = 4;
  const fs::path handMade = dir_ / "hand-made.iso";
  std::ofstream(handMade, std::ios::binary) << img.Bytes();
  std::ofstream(dir_ / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nmedium = cdrom image=" << handMade.string()
                                      << "\n";
  ::setenv("TZ", "UTC", 1);
  Result r = Run({"ls", "-l", "--drive", drive});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("unknown"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("2020-03-02"), std::string::npos) << r.out;
  fs::create_directories(dir_ / "bad");
  r = Run({"extract", "--drive", drive, "/", "-C", (dir_ / "bad").string()});
  ::unsetenv("TZ");
  EXPECT_EQ(r.code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "bad" / "bad.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1614834367 - 3600);  // 2021-03-04 05:06:07 UTC, less the hour
}

}  // namespace
