// What vrlb-cli says about what is there, as a user meets it on the emulated
// drive: a blank disc, a session the disc does not hold, a busy drive, no
// disc, a driver library that cannot be loaded, a drive that does not exist,
// bad arguments, and a step the write goes past.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli/cli_process.h"

namespace fs = std::filesystem;

namespace {

using vrlb::test::CliOutcome;

class CliAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrlb-answers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "src");
    std::ofstream(dir_ / "src" / "a.txt") << "one file\n";
    Drive("dvdr");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One writer holding medium; extra lines go to its section. A new
  // generation starts the fault counters and the disc again.
  void Drive(const std::string& medium, const std::string& extra = "") {
    fs::remove(dir_ / "state");
    std::ofstream(dir_ / "vdrive.conf") << "generation = " << ++generation_ << "\nstate = " << (dir_ / "state").string()
                                        << "\nscale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = " << medium
                                        << "\nclose_ms = 50\nleadout_ms = 200\n"
                                        << extra;
  }

  // vrlb-cli with the emulated drive as its driver library, unless env
  // replaces it (later settings win).
  CliOutcome Run(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::string, std::string>>& env = {}) {
    vrlb::test::CliOptions options;
    options.env = {{"VDRIVE_CONFIG", (dir_ / "vdrive.conf").string()}, {"VRLB_ASPI_LIBRARY", VDRIVE_LIBRARY}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.quietStdout = true;
    return vrlb::test::RunCliProcess(args, options);
  }

  // stdout of a read command, from a shell redirect.
  std::string Stdout(const std::vector<std::string>& args, int& code) {
    std::string cmd = "VDRIVE_CONFIG='" + (dir_ / "vdrive.conf").string() +
                      "' VRLB_ASPI_LIBRARY='" VDRIVE_LIBRARY "' '" + vrlb::test::kCli + "'";
    for (const auto& a : args) cmd += " '" + a + "'";
    cmd += " >'" + (dir_ / "out.txt").string() + "' 2>/dev/null";
    const int status = std::system(cmd.c_str());
    code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(dir_ / "out.txt");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  void Burn(int sessions) {
    for (int k = 0; k < sessions; ++k) {
      const CliOutcome o = Run({"burn", "-q", "--drive", "1:0:0", (dir_ / "src").string()});
      ASSERT_EQ(o.code, 0) << o.err;
    }
  }

  fs::path dir_;
  int generation_ = 0;
};

size_t Lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

TEST_F(CliAnswers, ABlankDiscIsBlankInInfoAndRefusedByTheReadCommandsInOneLine) {
  int code = -1;
  std::string out = Stdout({"info"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("medium: DVD-R (DVD-R), blank\n"), std::string::npos) << out;
  EXPECT_NE(out.find("sessions: 0\n"), std::string::npos) << out;
  out = Stdout({"info", "--json"}, code);
  EXPECT_EQ(code, 0);
  EXPECT_NE(out.find("\"blank\": true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"sessions\": []"), std::string::npos) << out;

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"ls"}, {"ls", "-l", "--session", "1"}, {"extract", "/", "-C", dir_.string()}}) {
    SCOPED_TRACE(args.front());
    const CliOutcome o = Run(args);
    EXPECT_EQ(o.code, 3);
    EXPECT_NE(o.err.find("is blank: it holds no session to read"), std::string::npos) << o.err;
    EXPECT_EQ(Lines(o.err), 1u) << o.err;
  }

  // Written once, the same disc is no longer blank.
  Burn(1);
  out = Stdout({"info"}, code);
  EXPECT_EQ(out.find("blank"), std::string::npos) << out;
  EXPECT_NE(out.find("sessions: 1\n"), std::string::npos) << out;
}

TEST_F(CliAnswers, ASessionBeyondTheDiscsIsRefusedWithWhatTheDiscHas) {
  Burn(1);
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case one[] = {
      {{"ls", "--session", "5"}, "the disc has 1 session; there is no session 5"},
      {{"ls", "-l", "--session", "2", "/"}, "the disc has 1 session; there is no session 2"},
      {{"extract", "--session", "2", "/", "-C", dir_.string()}, "the disc has 1 session; there is no session 2"},
      {{"burn", "--import-session", "4", (dir_ / "src").string()}, "the disc has 1 session; there is no session 4"},
  };
  for (const Case& c : one) {
    SCOPED_TRACE(c.args.front() + " " + c.message);
    const CliOutcome o = Run(c.args);
    EXPECT_EQ(o.code, 3);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
  // The session there is still listed.
  int code = -1;
  EXPECT_EQ(Stdout({"ls", "--session", "1"}, code), "/a.txt\n");
  EXPECT_EQ(code, 0);

  Burn(1);
  const CliOutcome o = Run({"ls", "--session", "3"});
  EXPECT_EQ(o.code, 3);
  EXPECT_NE(o.err.find("the disc has 2 sessions; there is no session 3"), std::string::npos) << o.err;
}

TEST_F(CliAnswers, ABusyDriveIsNamedBusyAndAnEmptyOneHasNoDisc) {
  struct Case {
    const char* fault;
    const char* message;
  };
  const Case cases[] = {
      {"fault = check op=00 key=2 asc=04 ascq=07\n",
       "is busy: NOT READY (LOGICAL UNIT NOT READY, OPERATION IN PROGRESS)"},
      {"fault = check op=00 key=2 asc=04 ascq=08\n",
       "is busy: NOT READY (LOGICAL UNIT NOT READY, LONG WRITE IN PROGRESS)"},
      {"fault = removed\n", "no disc in 1:0:0,E:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    Drive("dvdr", c.fault);
    for (const char* command : {"info", "ls"}) {
      const CliOutcome o = Run({command});
      EXPECT_EQ(o.code, 1) << command;
      EXPECT_NE(o.err.find(c.message), std::string::npos) << command << ": " << o.err;
      EXPECT_EQ(o.err.find("no session could be read"), std::string::npos) << o.err;
    }
  }
}

// Every command that needs a drive exits 4 when there is no transport or no
// such drive, and says why.
TEST_F(CliAnswers, NoTransportOrNoSuchDriveIsExit4ForEveryCommand) {
  std::ofstream(dir_ / "x.iso") << std::string(2048 * 20, 'x');
  const std::string src = (dir_ / "src").string();
  const std::vector<std::vector<std::string>> commands = {
      {"drives"},    {"info"},
      {"ls"},        {"extract", "/", "-C", dir_.string()},
      {"burn", src}, {"burn-image", (dir_ / "x.iso").string()},
      {"erase"},     {"load"},
      {"eject"},     {"image", "-o", (dir_ / "y.iso").string(), "--import-session", "last", src},
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> extra;
    std::vector<std::string> messages;
  };
  const Case cases[] = {
      {"a library that is not there",
       {{"VRLB_ASPI_LIBRARY", (dir_ / "libnone.so").string()}},
       {},
       {"cannot load the driver library " + (dir_ / "libnone.so").string() + ": ", "No such file or directory"}},
      {"a library without the entry points",
       {{"VRLB_ASPI_LIBRARY", NO_ASPI_LIBRARY}},
       {},
       {std::string("cannot load the driver library ") + NO_ASPI_LIBRARY, "GetASPI32SupportInfo"}},
      {"a drive ID that names no drive", {}, {"--drive", "3:0:0"}, {"no drive 3:0:0; the drives are: 1:0:0,E: VRLB"}},
      {"a letter that names no drive", {}, {"--drive", "Q"}, {"no drive with the letter Q; the drives are: 1:0:0,E:"}},
  };
  for (const Case& c : cases) {
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(c.what) + ": " + command.front());
      std::vector<std::string> args = command;
      args.insert(args.begin() + 1, c.extra.begin(), c.extra.end());
      const CliOutcome o = Run(args, c.env);
      EXPECT_EQ(o.code, 4) << o.err;
      for (const std::string& m : c.messages) EXPECT_NE(o.err.find(m), std::string::npos) << o.err;
    }
  }
}

// Without a driver library the system's drives are looked for; a machine
// without any is told where the command looked and how to reach the
// emulated drive.
TEST_F(CliAnswers, NoDriveAtAllSaysWhereItLookedAndNamesTheEmulatedDrive) {
  // No library named: the search of the default library and /dev/sr*.
  const std::string cmd = "env -u VRLB_ASPI_LIBRARY -u VDRIVE_CONFIG '" + vrlb::test::kCli + "' drives >/dev/null 2>'" +
                          (dir_ / "err.txt").string() + "'";
  const int status = std::system(cmd.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 0) GTEST_SKIP() << "this machine has a CD or DVD drive";
  std::ifstream in(dir_ / "err.txt");
  const std::string err{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(code, 4);
  for (const char* m :
       {"no CD or DVD drive found", "the driver library WNASPI32.DLL", "/dev/sr", "--drive vdrive:STATEFILE"})
    EXPECT_NE(err.find(m), std::string::npos) << err;
}

TEST_F(CliAnswers, BadArgumentsAreExit2AndHelpIsNot) {
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {{}, 2},
      {{"nosuch"}, 2},
      {{"ls", "--bogus"}, 2},
      {{"info", "--json", "extra"}, 2},
      {{"burn"}, 2},
      {{"ls", "--session", "x"}, 2},
      {{"ls", "--session", "0"}, 2},
      {{"--help"}, 0},
      {{"ls", "--help"}, 0},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    vrlb::test::CliOptions options;
    options.quietStdout = true;
    const CliOutcome o = vrlb::test::RunCliProcess(c.args, options);
    EXPECT_EQ(o.code, c.code) << o.err;
  }
}

// A refused power calibration is a step the write goes past: shown with -v,
// not otherwise; the write's own lines and plurals stay.
TEST_F(CliAnswers, AFailedCalibrationShowsOnlyWithVerbose) {
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "no -v");
    Drive("dvdr", "fault = check op=54 key=5 asc=20 ascq=00\n");
    std::vector<std::string> args = {"burn", "--verify", (dir_ / "src").string()};
    if (verbose) args.insert(args.begin() + 1, "-v");
    const CliOutcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.err.find("SEND OPC INFORMATION") != std::string::npos, verbose) << o.err;
    EXPECT_NE(o.err.find("verifying 1 file...\n"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("0 folders, 1 entry, session of "), std::string::npos) << o.err;
  }
}

}  // namespace

namespace {

// Speeds as the box of the disc in the drive says them: a 16x DVD writer
// shows 16x with a DVD (not the 126 CD multiples its page gives), and the
// same drive with a CD its CD multiples; the write's log line and --speed
// speak the same unit.
TEST_F(CliAnswers, SpeedsAreShownInTheMultiplesOfTheDiscInTheDrive) {
  const std::string speeds =
      "write_speeds.dvd = 2770 5540 11080 22160\nread_speeds.dvd = 22160\n"
      "write_speeds.cd = 1412 2824 7056\nread_speeds.cd = 8467\n"
      "write_speeds.bd = 8991 17982 53946 71928\nread_speeds.bd = 53946\n";
  struct Case {
    const char* medium;
    std::vector<std::string> drives;  // lines of `drives`
    const char* info;                 // the speed line of `info`
    std::string speed;                // --speed given, "" for none
    const char* log;                  // the write's start line
  };
  const Case cases[] = {
      {"dvdr",
       {"  max read speed: 16x DVD\n", "  max write speed: 16x DVD\n"},
       "max write speed: 16x DVD\n",
       "",
       ">>> STARTING WRITE PROCESS ON DVD-R AT 16X\n"},
      {"dvdr", {}, "max write speed: 16x DVD\n", "4", ">>> STARTING WRITE PROCESS ON DVD-R AT 4X\n"},
      {"dvd+rw formatted=1",
       {"  max write speed: 16x DVD\n"},
       "max write speed: 16x DVD\n",
       "8",
       ">>> STARTING WRITE PROCESS ON DVD+RW AT 8X\n"},
      // A BD's 16x (71928 kB/s) is beyond the capabilities page's 16-bit
      // fields: the drive's list of write speeds tells it, and --speed picks
      // from that list.
      {"bd-r",
       {"  max write speed: 16x BD\n"},
       "max write speed: 16x BD\n",
       "",
       ">>> STARTING WRITE PROCESS ON BD-R AT 16X\n"},
      {"bd-r", {}, "max write speed: 16x BD\n", "4", ">>> STARTING WRITE PROCESS ON BD-R AT 4X\n"},
      {"dvd+r",
       {"  max write speed: 16x DVD\n"},
       "max write speed: 16x DVD\n",
       "8",
       ">>> STARTING WRITE PROCESS ON DVD+R AT 8X\n"},
      {"cdr",
       {"  max read speed: 48x\n", "  max write speed: 40x\n"},
       "max write speed: 40x\n",
       "16",
       ">>> STARTING WRITE PROCESS ON CD-R AT 16X\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.medium) + " --speed " + c.speed);
    Drive(c.medium, speeds);
    int code = -1;
    const std::string drives = Stdout({"drives"}, code);
    EXPECT_EQ(code, 0);
    for (const std::string& line : c.drives) EXPECT_NE(drives.find(line), std::string::npos) << drives;
    const std::string info = Stdout({"info"}, code);
    EXPECT_NE(info.find(c.info), std::string::npos) << info;
    std::vector<std::string> args = {"burn", "-v", (dir_ / "src").string()};
    if (!c.speed.empty()) args.insert(args.begin() + 1, {"--speed", c.speed});
    const CliOutcome o = Run(args);
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_NE(o.err.find(c.log), std::string::npos) << o.err;
  }
}

}  // namespace
