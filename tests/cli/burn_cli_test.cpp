// The disc commands of vrlb-cli against the emulated drive loaded as the
// driver library: sessions read back by xorriso, refusals before anything is
// written, image burns, Ctrl-C, erasing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_process.h"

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

class BurnCli : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrlb-burncli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One writer with medium; extra lines go to its section.
  void Drive(const std::string& medium, const std::string& extra = "", const std::string& scale = "0.001") {
    Spill(dir_ / "vdrive.conf", "generation = " + std::to_string(++generation_) +
                                    "\nstate = " + (dir_ / "state").string() + "\nscale = " + scale +
                                    "\n[drive 1:0:0]\nletter = E\nmedium = " + medium +
                                    "\nclose_ms = 50\nleadout_ms = 200\n" + extra);
  }

  // Runs the CLI with the emulated drive as its driver library; onStart sees
  // the child once its stderr shows text containing `when`.
  vrlb::test::CliOutcome Run(const std::vector<std::string>& args, const std::string& when = "",
                             const std::function<void(pid_t)>& onStart = {}) {
    vrlb::test::CliOptions options;
    options.env = {{"VDRIVE_CONFIG", (dir_ / "vdrive.conf").string()}, {"VRLB_ASPI_LIBRARY", VDRIVE_LIBRARY}};
    options.when = when;
    options.onSeen = onStart;
    return vrlb::test::RunCliProcess(args, options);
  }

  fs::path Sectors() const { return dir_ / "state.1_0_0.sectors"; }

  // Start sector of the session the CLI just burned, from its plan line.
  static uint32_t StartOf(const std::string& err) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(err, m, std::regex("from sector ([0-9]+)"))) << err;
    return m.empty() ? 0 : static_cast<uint32_t>(std::stoul(m[1]));
  }

  // Every file below `source` read back from the session at `start` by xorriso.
  void ExpectSession(uint32_t start, const fs::path& source) {
    const fs::path out = dir_ / ("x" + std::to_string(start));
    const std::string cmd = "xorriso -abort_on FAILURE -indev '" + Sectors().string() + "' -load sbsector " +
                            std::to_string(start) + " -osirrox on -extract / '" + out.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(source)) {
      if (!e.is_regular_file()) continue;
      EXPECT_EQ(Slurp(out / fs::relative(e.path(), source)), Slurp(e.path())) << e.path();
      ++files;
    }
    EXPECT_GT(files, 0u);
  }

  fs::path dir_;
  int generation_ = 0;
};

// Each session imports the last and adds files: after every burn each session
// read from its own start holds its own files and those of every earlier one.
TEST_F(BurnCli, ThreeSessionsEachImportingTheLastReadBackByXorriso) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  for (const std::string medium : {"cdr", "dvdr"}) {
    SCOPED_TRACE(medium);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Drive(medium);
    std::vector<uint32_t> starts;
    for (int s = 1; s <= 3; ++s) {
      SCOPED_TRACE(s);
      const fs::path src = dir_ / ("src" + std::to_string(s));
      Spill(src / ("file" + std::to_string(s) + ".bin"), Content(70000 * s + 3, s));
      Spill(src / ("sub" + std::to_string(s)) / ("n" + std::to_string(s) + ".txt"), "session " + std::to_string(s));
      std::vector<std::string> args{"burn", "--drive", "vdrive:" + (dir_ / "state").string(), "--verify"};
      if (s > 1) args.insert(args.end(), {"--import-session", "last"});
      args.push_back(src.string());
      const auto o = Run(args);
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_NE(o.err.find("the disc is appendable"), std::string::npos) << o.err;
      EXPECT_NE(o.err.find("verified"), std::string::npos) << o.err;
      starts.push_back(StartOf(o.err));
      for (size_t k = 0; k < starts.size(); ++k)
        for (size_t from = 1; from <= k + 1; ++from) ExpectSession(starts[k], dir_ / ("src" + std::to_string(from)));
    }
    EXPECT_EQ(starts[0], 0u);
    EXPECT_GT(starts[1], starts[0]);
    EXPECT_GT(starts[2], starts[1]);
    // The disc stays open: what is left after the third session is free.
    const std::string cmd = "VDRIVE_CONFIG='" + (dir_ / "vdrive.conf").string() + "' VRLB_ASPI_LIBRARY='" +
                            VDRIVE_LIBRARY + "' '" + kCli + "' info --drive 'vdrive:" + (dir_ / "state").string() +
                            "' 2>&1";
    std::string info;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) info.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << info;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("free: ([0-9]+) blocks"))) << info;
    EXPECT_GT(std::stoul(m[1]), 100000u) << info;
  }
}

// An image of new files on top of the disc's last session stands alone: the
// old files' data are read from the disc into it, as xorriso and bsdtar read
// them back. A disc sector that cannot be read refuses the image, naming the
// file and the sector, and leaves no image behind.
TEST_F(BurnCli, ImageImportingASessionHoldsTheOldFilesData) {
  if (std::system("command -v xorriso >/dev/null 2>&1 && command -v bsdtar >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xorriso or bsdtar missing";
  Drive("cdr");
  const std::string old = Content(150000, 1);
  Spill(dir_ / "old" / "old.bin", old);
  Spill(dir_ / "old" / "sub" / "o.txt", "the first session\n");
  ASSERT_EQ(Run({"burn", "--drive", "vdrive:" + (dir_ / "state").string(), (dir_ / "old").string()}).code, 0);
  Spill(dir_ / "new" / "new.bin", Content(90000, 2));
  Spill(dir_ / "new" / "sub" / "n.txt", "added in the image\n");
  const fs::path iso = dir_ / "x.iso";
  const std::vector<std::string> image{"image",
                                       "--drive",
                                       "vdrive:" + (dir_ / "state").string(),
                                       "--import-session",
                                       "last",
                                       "-o",
                                       iso.string(),
                                       (dir_ / "new").string()};
  auto o = Run(image);
  ASSERT_EQ(o.code, 0) << o.err;
  const std::vector<std::pair<std::string, std::string>> readers{
      {"xorriso", "xorriso -abort_on FAILURE -indev '" + iso.string() + "' -osirrox on -extract / '"},
      {"bsdtar", "bsdtar -x -f '" + iso.string() + "' -C '"}};
  for (const auto& [name, command] : readers) {
    SCOPED_TRACE(name);
    const fs::path out = dir_ / ("out-" + name);
    fs::create_directories(out);
    const std::string cmd = command + out.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const char* tree : {"old", "new"}) {
      for (const auto& e : fs::recursive_directory_iterator(dir_ / tree)) {
        if (e.is_regular_file()) {
          EXPECT_TRUE(Slurp(out / fs::relative(e.path(), dir_ / tree)) == Slurp(e.path())) << e.path();
        }
      }
    }
  }

  const size_t at = Slurp(Sectors()).find(old);
  ASSERT_NE(at, std::string::npos);
  const std::string bad = std::to_string(at / 2048 + 40);
  Drive("cdr", "fault = read_error lba=" + bad + "\n");
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    fs::remove(iso);
    std::vector<std::string> args = image;
    if (sync) args.insert(args.begin() + 1, "--sync");
    o = Run(args);
    EXPECT_NE(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("CAN'T READ IMPORTED FILE \"\\old.bin\" FROM THE DISC (SECTOR " + bad + ")"),
              std::string::npos)
        << o.err;
    EXPECT_FALSE(fs::exists(iso));
  }
}

TEST_F(BurnCli, ImportingASessionTheDiscDoesNotHoldIsRefused) {
  Drive("cdr");
  Spill(dir_ / "src" / "a.txt", "a\n");
  auto o = Run({"burn", "--import-session", "last", (dir_ / "src").string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_NE(o.err.find("no session to import"), std::string::npos) << o.err;
  ASSERT_EQ(Run({"burn", (dir_ / "src").string()}).code, 0);
  o = Run({"burn", "--import-session", "2", (dir_ / "src").string()});
  EXPECT_EQ(o.code, 3) << o.err;
  o = Run({"burn", "--import-session", "x", (dir_ / "src").string()});
  EXPECT_EQ(o.code, 2) << o.err;
}

// A sector the drive reads back wrong is caught and named: a file of a
// compilation by its path, an image by the sector.
TEST_F(BurnCli, VerifyCatchesASectorTheDriveReadsBackWrong) {
  const std::string data = Content(300000, 7);
  Spill(dir_ / "src" / "deep" / "data.bin", data);
  Spill(dir_ / "src" / "other.txt", "other\n");
  Drive("cdr");
  auto o = Run({"burn", "--verify", (dir_ / "src").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  const size_t at = Slurp(Sectors()).find(data);
  ASSERT_NE(at, std::string::npos);
  const uint32_t lba = static_cast<uint32_t>(at / 2048) + 40;

  // The same burn on a fresh disc lays the file out the same way.
  fs::remove_all(dir_ / "x");
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.path().filename().string().rfind("state", 0) == 0) fs::remove(e.path());
  Drive("cdr", "fault = corrupt lba=" + std::to_string(lba) + " offset=100 length=1\n");
  o = Run({"burn", "--verify", (dir_ / "src").string()});
  EXPECT_EQ(o.code, 5) << o.err;
  EXPECT_NE(o.err.find("/deep/data.bin: differs from its source at byte " + std::to_string(40 * 2048 + 100)),
            std::string::npos)
      << o.err;
  EXPECT_EQ(o.err.find("other.txt"), std::string::npos) << o.err;

  Spill(dir_ / "image.iso", Content(2048 * 200 + 77, 3));
  Drive("cdrw label=second", "fault = corrupt lba=150\n");
  o = Run({"burn-image", "--verify", (dir_ / "image.iso").string()});
  EXPECT_EQ(o.code, 5) << o.err;
  EXPECT_NE(o.err.find("sector 150 differs"), std::string::npos) << o.err;
  Drive("cdrw label=third");
  o = Run({"burn-image", "--verify", (dir_ / "image.iso").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("verified"), std::string::npos) << o.err;
}

TEST_F(BurnCli, TooLargeForTheDiscIsRefusedBeforeWriting) {
  Drive("cdr capacity=400");
  Spill(dir_ / "big" / "big.bin", Content(2 * 1024 * 1024, 1));
  const auto o = Run({"burn", (dir_ / "big").string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_NE(o.err.find("nothing was written"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Sectors()) && fs::file_size(Sectors()) > 0);
}

TEST_F(BurnCli, BurnImageWritesTheFileAndRefusesASecondTime) {
  Drive("cdr");
  const std::string image = Content(2048 * 1000, 4);
  Spill(dir_ / "image.iso", image);
  auto o = Run({"burn-image", "--close-disc", (dir_ / "image.iso").string()});
  // --close-disc belongs to burn only.
  EXPECT_NE(o.code, 0);
  o = Run({"burn-image", (dir_ / "image.iso").string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(Slurp(Sectors()).substr(0, image.size()), image);
  o = Run({"burn-image", (dir_ / "image.iso").string()});
  EXPECT_EQ(o.code, 3) << o.err;
  EXPECT_NE(o.err.find("ALREADY HOLDS A SESSION"), std::string::npos) << o.err;
}

TEST_F(BurnCli, CtrlCAbortsAndSaysWhatTheDiscIsLeftWith) {
  // A drive recording at 1x CD with a 64 KiB buffer, at a hundredth of real
  // time: the burn of 20 MB lasts over a second, long enough to interrupt.
  Drive("cdr", "write_rate = 176\nbuffer_kb = 64\n", "0.01");
  Spill(dir_ / "src" / "big.bin", Content(20 * 1024 * 1024, 2));
  const auto o = Run({"burn", (dir_ / "src").string()}, "from sector", [](pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::kill(pid, SIGINT);
  });
  EXPECT_EQ(o.code, 130) << o.err;
  EXPECT_NE(o.err.find("OPERATION ABORTED BY USER"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the disc is "), std::string::npos) << o.err;
}

// Ctrl-C while the compilation is still being built: the burn ends before
// anything reaches the disc (it used to be forgotten, and the burn went on).
TEST_F(BurnCli, CtrlCBeforeTheWriteWritesNothing) {
  Drive("cdr");
  Spill(dir_ / "src" / "a.txt", "a\n");
  // A name the vetting leaves out: its line shows the build is under way.
  Spill(dir_ / "src" / std::string(108, 'n'), "n\n");
  // (Rock Ridge would keep the name: the image is made without it.)
  const auto o =
      Run({"burn", "--no-rock-ridge", (dir_ / "src").string()}, ">>> SKIPING", [](pid_t pid) { ::kill(pid, SIGINT); });
  if (o.err.find("OPERATION ABORTED BY USER") != std::string::npos)
    GTEST_SKIP() << "the signal came after the write had started: " << o.err;
  EXPECT_EQ(o.code, 130) << o.err;
  EXPECT_NE(o.err.find("interrupted: nothing was written"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(Sectors()) && fs::file_size(Sectors()) > 0);
}

TEST_F(BurnCli, EraseBlanksARewritableDiscAndTheTrayCommandsWork) {
  Drive("cdrw", "blank_ms = 100\nminimal_blank_ms = 50\n");
  Spill(dir_ / "src" / "a.txt", "a\n");
  ASSERT_EQ(Run({"burn", (dir_ / "src").string()}).code, 0);
  for (const bool full : {false, true}) {
    auto o = full ? Run({"erase", "--full"}) : Run({"erase"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find("the disc is blank"), std::string::npos) << o.err;
  }
  EXPECT_EQ(Run({"eject"}).code, 0);
  EXPECT_EQ(Run({"load"}).code, 0);
  EXPECT_EQ(Run({"eject", "--drive", "1:7:0"}).code, 4);
}

}  // namespace

namespace {

// The media a current drive takes beyond the design's, burned as a user
// would: each written session after session, refused where it cannot take
// what is asked, and failing loudly when its session is not closed.
class NewMediaCli : public BurnCli {
 protected:
  std::string State() const { return "vdrive:" + (dir_ / "state").string(); }
  uintmax_t Written() const { return fs::exists(Sectors()) ? fs::file_size(Sectors()) : 0; }
  // What a read command prints on stdout.
  std::string Stdout(const std::vector<std::string>& args) {
    std::string cmd = "VDRIVE_CONFIG='" + (dir_ / "vdrive.conf").string() +
                      "' VRLB_ASPI_LIBRARY='" VDRIVE_LIBRARY "' '" + vrlb::test::kCli + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (dir_ / "out.txt").string() + "' 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return Slurp(dir_ / "out.txt");
  }
  // A new source folder with a file of its own.
  fs::path Source(int n) {
    const fs::path src = dir_ / ("src" + std::to_string(n));
    Spill(src / ("file" + std::to_string(n) + ".bin"), Content(50000 * n + 7, n));
    Spill(src / "sub" / ("n" + std::to_string(n) + ".txt"), "session " + std::to_string(n));
    return src;
  }
};

TEST_F(NewMediaCli, TwoSessionsEachImportingTheLastReadBackByXorriso) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  for (const std::string medium : {"dvd+r", "dvd+r-dl", "dvd-r-dl", "bd-r"}) {
    SCOPED_TRACE(medium);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Drive(medium);
    std::vector<uint32_t> starts;
    for (int s = 1; s <= 2; ++s) {
      SCOPED_TRACE(s);
      std::vector<std::string> args{"burn", "--drive", State(), "--verify"};
      if (s > 1) args.insert(args.end(), {"--import-session", "last"});
      args.push_back(Source(s).string());
      const auto o = Run(args);
      ASSERT_EQ(o.code, 0) << o.err;
      EXPECT_NE(o.err.find("the disc is appendable"), std::string::npos) << o.err;
      starts.push_back(StartOf(o.err));
      for (size_t k = 0; k < starts.size(); ++k)
        for (size_t from = 1; from <= k + 1; ++from) ExpectSession(starts[k], dir_ / ("src" + std::to_string(from)));
    }
    EXPECT_EQ(starts[0], 0u);
    EXPECT_GT(starts[1], starts[0]);
  }
}

// A random-writable disc with a session imported grows in place: each new
// session goes after the volume and sector 16 is pointed at its tree, which
// holds the files of every burn before it. After each burn xorriso reads the
// whole disc as one volume from sector 16; info and ls show one session, the
// newest tree.
TEST_F(NewMediaCli, RandomWritableMediaGrowTheVolumeInPlace) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  for (const std::string medium : {"dvd+rw formatted=1", "dvd+rw-dl formatted=1", "dvdrw-ro", "dvdram", "bd-re"}) {
    SCOPED_TRACE(medium);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Drive(medium, "format_ms = 100\n");
    const uint32_t ecc = medium == "bd-re" ? 32 : 16;
    uint32_t last = 0;
    for (int s = 1; s <= 3; ++s) {
      SCOPED_TRACE(s);
      std::vector<std::string> args{"burn", "--drive", State(), "--verify"};
      if (s > 1) args.insert(args.end(), {"--import-session", "last"});
      args.push_back(Source(s).string());
      const auto o = Run(args);
      ASSERT_EQ(o.code, 0) << o.err;
      const uint32_t start = StartOf(o.err);
      EXPECT_EQ(o.err.find("growing the volume in place") != std::string::npos, s > 1) << o.err;
      if (s == 1) {
        EXPECT_EQ(start, 0u);
      } else {
        EXPECT_GT(start, last);
        EXPECT_EQ(start % ecc, 0u);
      }
      last = start;
      for (int from = 1; from <= s; ++from) ExpectSession(0, dir_ / ("src" + std::to_string(from)));
      const std::string info = Stdout({"info", "--drive", State()});
      EXPECT_NE(info.find("sessions: 1\n"), std::string::npos) << info;
      const std::string ls = Stdout({"ls", "--drive", State()});
      for (int from = 1; from <= s; ++from)
        EXPECT_NE(ls.find("/file" + std::to_string(from) + ".bin"), std::string::npos) << ls;
    }
  }
}

// A growing write that fails in its data, or while it points sector 16 at
// the new tree, leaves the old tree readable with every file it held; the
// next burn grows the volume as if the failed one had not been.
TEST_F(NewMediaCli, AnInterruptedGrowingWriteLeavesTheOldTreeReadable) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  for (const std::string fault : {"fault = check op=2A key=3 asc=0C ascq=00 after=1", "fault = write_error lba=16"}) {
    SCOPED_TRACE(fault);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Drive("dvd+rw formatted=1");
    ASSERT_EQ(Run({"burn", "--drive", State(), Source(1).string()}).code, 0);
    ASSERT_EQ(Run({"burn", "--drive", State(), "--import-session", "last", Source(2).string()}).code, 0);
    Drive("dvd+rw formatted=1", fault + "\n");
    const auto o = Run({"burn", "--drive", State(), "--import-session", "last", Source(3).string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("MEDIUM ERROR"), std::string::npos) << o.err;
    ExpectSession(0, dir_ / "src1");
    ExpectSession(0, dir_ / "src2");
    const std::string ls = Stdout({"ls", "--drive", State()});
    EXPECT_NE(ls.find("/file2.bin"), std::string::npos) << ls;
    EXPECT_EQ(ls.find("/file3.bin"), std::string::npos) << "the old tree is the disc's: " << ls;
    Drive("dvd+rw formatted=1");
    ASSERT_EQ(Run({"burn", "--drive", State(), "--import-session", "last", Source(3).string()}).code, 0);
    for (int from = 1; from <= 3; ++from) ExpectSession(0, dir_ / ("src" + std::to_string(from)));
  }
}

// A volume another tool made with a shorter descriptor set (primary and
// terminator only, its own structures from sector 18 on) grows with the
// longer set of a grown session (Joliet's descriptor too), which is written
// over those sectors. The set goes in one WRITE (10) inside the first ECC
// block, which the drive records whole or not at all: a write that fails
// there leaves the whole block as it was, the old tree readable with every
// file; the next burn grows the volume and both trees' files read back.
TEST_F(NewMediaCli, ALongerDescriptorSetGrowsAVolumeOfAnotherToolAndAFailedOneChangesNothing) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  const fs::path image = dir_ / "other.iso";
  const std::string make = "xorriso -as mkisofs -quiet -o '" + image.string() + "' '" + Source(1).string() + "' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const std::string made = Slurp(image);
  ASSERT_EQ(made.substr(17 * 2048, 6),
            "\xFF"
            "CD001")
      << "a set of two sectors";
  Drive("dvd+rw formatted=1");
  ASSERT_EQ(Run({"burn-image", "--drive", State(), image.string()}).code, 0);
  ExpectSession(0, dir_ / "src1");
  const std::string before = Slurp(Sectors()).substr(0, 32 * 2048);
  Drive("dvd+rw formatted=1", "fault = write_error lba=16\n");
  const auto failed = Run({"burn", "--drive", State(), "--import-session", "last", Source(2).string()});
  EXPECT_EQ(failed.code, 1) << failed.err;
  EXPECT_EQ(Slurp(Sectors()).substr(0, 32 * 2048), before) << "the first ECC block as the other tool left it";
  ExpectSession(0, dir_ / "src1");
  Drive("dvd+rw formatted=1");
  const auto o = Run({"burn", "--drive", State(), "--verify", "--import-session", "last", Source(2).string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("growing the volume in place"), std::string::npos) << o.err;
  const std::string grown = Slurp(Sectors());
  EXPECT_EQ(grown.substr(18 * 2048, 6),
            "\x02"
            "CD001")
      << "Joliet's descriptor where the other tool's structures were";
  ExpectSession(0, dir_ / "src1");
  ExpectSession(0, dir_ / "src2");
}

// Without a session imported a random-writable disc is written from sector 0
// as designed, and a plan that would cover an imported file is refused.
TEST_F(NewMediaCli, WithoutAnImportARandomWritableDiscIsWrittenFromSectorZero) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  Drive("dvd+rw formatted=1");
  ASSERT_EQ(Run({"burn", "--drive", State(), Source(1).string()}).code, 0);
  const auto o = Run({"burn", "--drive", State(), Source(2).string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(StartOf(o.err), 0u);
  EXPECT_EQ(o.err.find("growing"), std::string::npos) << o.err;
  ExpectSession(0, dir_ / "src2");
  const std::string ls = Stdout({"ls", "--drive", State()});
  EXPECT_NE(ls.find("/file2.bin"), std::string::npos) << ls;
  EXPECT_EQ(ls.find("/file1.bin"), std::string::npos) << ls;
}

// A blank BD-RE is formatted first and then written from its first sector.
TEST_F(NewMediaCli, ABlankBdReIsFormattedThenWritten) {
  if (std::system("command -v xorriso >/dev/null 2>&1") != 0) GTEST_SKIP() << "xorriso missing";
  Drive("bd-re", "format_ms = 100\n");
  const auto o = Run({"burn", "--drive", State(), "--verify", Source(1).string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("formatting the blank BD-RE"), std::string::npos) << o.err;
  EXPECT_EQ(StartOf(o.err), 0u);
  ExpectSession(0, dir_ / "src1");
}

// Refused before a sector is written, exit 3: a test write where the medium
// has no simulation (the drive would write for real), a closed disc (also
// when a session is to be imported from it), a read-only kind.
TEST_F(NewMediaCli, WhatTheMediumCannotTakeIsRefusedBeforeWriting) {
  const struct {
    const char* medium;
    bool closeFirst;  // a first burn closes the disc
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {"dvd+r", false, {"--test"}, "A DVD+R HAS NO TEST WRITE"},
      {"bd-r", false, {"--test"}, "A BD-R HAS NO TEST WRITE"},
      {"dvd-r-dl", false, {"--test"}, "A DVD-R DL HAS NO TEST WRITE"},
      {"dvd+r", true, {}, "the disc is closed"},
      {"bd-r", true, {"--import-session", "last"}, "the disc is closed"},
      {"cdr", true, {"--import-session", "last"}, "the disc is closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + (c.closeFirst ? " closed" : ""));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    Drive(c.medium);
    if (c.closeFirst) {
      const auto first = Run({"burn", "--drive", State(), "--close-disc", Source(1).string()});
      ASSERT_EQ(first.code, 0) << first.err;
      EXPECT_NE(first.err.find("the disc is complete"), std::string::npos) << first.err;
    }
    const uintmax_t before = Written();
    std::vector<std::string> args{"burn", "--drive", State()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(Source(2).string());
    const auto o = Run(args);
    EXPECT_EQ(o.code, 3) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("nothing was written"), std::string::npos) << o.err;
    EXPECT_EQ(Written(), before);
  }
}

// A session the drive will not close is the burn's failure, in the drive's
// words; `close` then closes it, and with --disc finalises the disc (DVD+R
// and BD-R by their own close function; a CD only by closing a session).
TEST_F(NewMediaCli, AFailedCloseFailsTheBurnAndCloseFinishesIt) {
  for (const auto& [medium, finalisesAlone] :
       {std::pair<std::string, bool>{"dvd+r", true}, {"bd-r", true}, {"cdr", false}}) {
    SCOPED_TRACE(medium);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Every session close (CLOSE TRACK/SESSION function 2) of the burn fails:
    // SESSION FIXATION ERROR.
    Drive(medium, "fault = check op=5B key=5 asc=72 ascq=00 count=2\n");
    const auto o = Run({"burn", "--drive", State(), Source(1).string()});
    EXPECT_EQ(o.code, 1) << o.err;
    EXPECT_NE(o.err.find("THE DRIVE DID NOT CLOSE THE SESSION"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("SESSION FIXATION ERROR"), std::string::npos) << o.err;
    EXPECT_EQ(o.err.find("done;"), std::string::npos) << o.err;

    const auto closed = Run({"close", "--drive", State()});
    EXPECT_EQ(closed.code, 0) << closed.err;
    EXPECT_NE(closed.err.find("the disc is appendable"), std::string::npos) << closed.err;
    const auto finalised = Run({"close", "--disc", "--drive", State()});
    if (finalisesAlone) {
      EXPECT_EQ(finalised.code, 0) << finalised.err;
      EXPECT_NE(finalised.err.find("the disc is complete"), std::string::npos) << finalised.err;
      const auto again = Run({"close", "--drive", State()});
      EXPECT_EQ(again.code, 3) << again.err;
      EXPECT_NE(again.err.find("closed already"), std::string::npos) << again.err;
    } else {
      EXPECT_EQ(finalised.code, 3) << finalised.err;
      EXPECT_NE(finalised.err.find("no session is open"), std::string::npos) << finalised.err;
    }
  }
}

}  // namespace
