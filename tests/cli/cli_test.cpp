// vrlb-cli as a user meets it: a child process, its exit code, its messages
// and the image it leaves, read back by independent tools.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/cli_process.h"

namespace fs = std::filesystem;

namespace {

using vrlb::test::kCli;
using Outcome = vrlb::test::CliOutcome;

// Runs vrlb-cli with args. With a FIFO in slowOutput (the image named by -o)
// the test drains it slowly; once stderr has shown the planning line (the
// write is starting), onPlanned is called with the child's process id.
Outcome RunCli(const std::vector<std::string>& args, const std::function<void(pid_t)>& onPlanned = {},
               const fs::path& slowOutput = {}) {
  vrlb::test::CliOptions options;
  options.quietStdout = true;
  options.when = "MiB\n";
  options.onSeen = onPlanned;
  options.slowReader = slowOutput;
  return vrlb::test::RunCliProcess(args, options);
}

std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vrlb-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "src" / "photos" / "2024");
    std::ofstream(dir_ / "src" / "photos" / "2024" / "beach.txt") << "sand\n";
    std::ofstream(dir_ / "src" / "photos" / "list.txt") << "one\ntwo\n";
    std::ofstream(dir_ / "src" / "notes.txt") << "notes\n";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A 64 MiB source file, so that a write lasts long enough to be interrupted.
  void AddBigSource() {
    std::ofstream big(dir_ / "src" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'y');
    for (int i = 0; i < 64; ++i) big << chunk;
  }

  // Paths in the image's Joliet tree, as bsdtar lists them.
  std::string Listing(const fs::path& iso) { return Capture("bsdtar -tf '" + iso.string() + "' 2>&1"); }

  fs::path dir_;
};

TEST_F(Cli, SavePathModesPlaceFoldersAsTheProgramDoes) {
  struct Case {
    const char* mode;
    const char* present;
    const char* absent;
  };
  const std::string src = (dir_ / "src" / "photos").string();
  const std::string full = src.substr(1) + "/2024/beach.txt";  // the source path without its leading "/"
  const Case cases[] = {
      {"unchecked", "2024/beach.txt", "photos/"},
      {"grayed", "photos/2024/beach.txt", "src/photos"},
      {"checked", full.c_str(), "\nphotos/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path iso = dir_ / (std::string(c.mode) + ".iso");
    const Outcome o = RunCli({"image", "-q", "-o", iso.string(), "--save-path", c.mode, src});
    ASSERT_EQ(o.code, 0) << o.err;
    const std::string list = "\n" + Listing(iso);
    EXPECT_NE(list.find(c.present), std::string::npos) << list;
    EXPECT_EQ(list.find(c.absent), std::string::npos) << list;
  }
}

TEST_F(Cli, SynchronousAndAsynchronousImagesAreTheSame) {
  const fs::path a = dir_ / "async.iso", s = dir_ / "sync.iso";
  // Rock Ridge records the sources' access times, which the first write
  // changes by reading them: the two images are compared without it.
  ASSERT_EQ(RunCli({"image", "-q", "--no-postgap", "--no-rock-ridge", "-V", "SAME", "-o", a.string(),
                    (dir_ / "src").string()})
                .code,
            0);
  ASSERT_EQ(RunCli({"image", "-q", "--no-postgap", "--no-rock-ridge", "--sync", "-V", "SAME", "-o", s.string(),
                    (dir_ / "src").string()})
                .code,
            0);
  const std::string bytes = ReadAll(a);
  ASSERT_GT(bytes.size(), 16u * 2048);
  EXPECT_EQ(bytes, ReadAll(s));
  EXPECT_NE(Capture("isoinfo -d -i '" + a.string() + "'").find("Volume id: SAME"), std::string::npos);
  EXPECT_EQ(Capture("bsdtar -xOf '" + a.string() + "' photos/2024/beach.txt"), "sand\n");
}

TEST_F(Cli, LeftOutItemsAreListedCountedAndFailUnderStrict) {
  const fs::path src = dir_ / "src";
  // A file name over 107 characters, a folder name of 64 characters, and an
  // empty folder, which is no left-out item; nor is a sparse file of 5 GiB,
  // which is recorded in several extents.
  { std::ofstream(src / "huge.bin"); }
  fs::resize_file(src / "huge.bin", std::uintmax_t{5} << 30);
  const std::string longFile(110, 'f'), longDir(64, 'd');
  std::ofstream(src / longFile) << "x";
  fs::create_directories(src / longDir);
  std::ofstream(src / longDir / "inside.txt") << "x";
  fs::create_directories(src / "empty");

  // --strict refuses before anything is written: the 5 GiB file costs nothing here.
  const fs::path iso = dir_ / "left.iso";
  // The name limits are those of an image without Rock Ridge.
  Outcome o = RunCli({"image", "--strict", "--no-rock-ridge", "-o", iso.string(), src.string()});
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("2 items left out"), std::string::npos) << o.err;
  EXPECT_EQ(o.err.find("huge.bin"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(iso));
  fs::remove(src / "huge.bin");

  o = RunCli({"image", "--no-rock-ridge", "-o", iso.string(), src.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("FILE NAME LENGTH > 107 " + (src / longFile).string()), std::string::npos) << o.err;
  EXPECT_NE(o.err.find(longDir), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("2 items left out"), std::string::npos) << o.err;
  const std::string list = "\n" + Listing(iso);
  EXPECT_NE(list.find("\nempty\n"), std::string::npos) << list;
  EXPECT_NE(list.find("\nnotes.txt"), std::string::npos) << list;

  // Rock Ridge (the default) keeps both names whole, Joliet gets them cut.
  o = RunCli({"image", "--strict", "-o", iso.string(), src.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("0 items left out"), std::string::npos) << o.err;

  ASSERT_EQ(RunCli({"image", "-q", "--drop-empty-dirs", "-o", iso.string(), src.string()}).code, 0);
  EXPECT_EQ(("\n" + Listing(iso)).find("\nempty\n"), std::string::npos);

  fs::remove(iso);
  fs::remove(src / longFile);
  fs::remove_all(src / longDir);
  o = RunCli({"image", "--strict", "-o", iso.string(), src.string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.err.find("0 items left out"), std::string::npos) << o.err;
}

TEST_F(Cli, UserMistakesGiveAClearMessageAndFail) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* message;
  };
  const std::string src = (dir_ / "src").string();
  const Case cases[] = {
      {"missing folder",
       {"image", "-o", (dir_ / "x.iso").string(), (dir_ / "nope").string()},
       "no such file or folder"},
      {"unwritable output", {"image", "-o", (dir_ / "no" / "such" / "dir.iso").string(), src}, "CAN'T CREATE FILE"},
      {"unwritable output, synchronous", {"image", "--sync", "-o", (dir_ / "no" / "x.iso").string(), src}, "x.iso"},
      {"unknown mode", {"image", "--save-path", "sideways", "-o", (dir_ / "x.iso").string(), src}, "sideways"},
      {"missing boot image",
       {"image", "-b", (dir_ / "boot.img").string(), "-o", (dir_ / "x.iso").string(), src},
       "boot image"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = RunCli(c.args);
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
  }
}

TEST_F(Cli, FullDiskIsAnError) {
  const fs::path mnt = dir_ / "small";
  fs::create_directories(mnt);
  if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
    GTEST_SKIP() << "cannot mount a size-limited tmpfs here (" << std::strerror(errno) << "); needs root";
  {
    std::ofstream big(dir_ / "src" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 3; ++i) big << chunk;
  }
  for (bool sync : {false, true}) {
    SCOPED_TRACE(sync ? "synchronous" : "asynchronous");
    std::vector<std::string> args{"image", "-q", "-o", (mnt / "full.iso").string(), (dir_ / "src").string()};
    if (sync) args.push_back("--sync");
    const Outcome o = RunCli(args);
    EXPECT_NE(o.code, 0);
    EXPECT_NE(o.err.find("full.iso"), std::string::npos) << o.err;
  }
  ::umount(mnt.c_str());
}

TEST_F(Cli, InterruptAbortsTheWriteAndKeepsAnOutputThatIsNoFile) {
  AddBigSource();
  // The image goes into a FIFO drained slowly, so the write is still running
  // when the signal arrives however fast the machine is. Like a device node,
  // a FIFO named by -o is the user's and stays.
  const fs::path fifo = dir_ / "aborted.pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  const Outcome o = RunCli(
      {"image", "-o", fifo.string(), (dir_ / "src").string()}, [](pid_t pid) { ::kill(pid, SIGINT); }, fifo);
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("OPERATION ABORTED BY USER"), std::string::npos) << o.err;
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

TEST_F(Cli, InterruptAbortsTheWriteAndRemovesThePartialImage) {
  AddBigSource();
  const fs::path iso = dir_ / "aborted.iso";
  // The child is stopped as soon as the image has its first bytes, so the
  // interrupt meets a write in progress: Ctrl-C arrives as it runs again.
  bool finishedFirst = false;
  auto interruptMidWrite = [&](pid_t pid) {
    std::error_code ec;
    for (int i = 0; i < 10000 && !(fs::exists(iso) && fs::file_size(iso, ec) > 0); ++i)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    ::kill(pid, SIGSTOP);
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
    if (info.si_code != CLD_STOPPED) {
      finishedFirst = true;
      return;
    }
    EXPECT_GT(fs::file_size(iso, ec), 0u) << "the write has begun";
    ::kill(pid, SIGINT);
    ::kill(pid, SIGCONT);
  };
  const Outcome o = RunCli({"image", "-o", iso.string(), (dir_ / "src").string()}, interruptMidWrite);
  if (finishedFirst) GTEST_SKIP() << "the child ended before it could be stopped: " << o.err;
  EXPECT_NE(o.code, 0);
  EXPECT_NE(o.err.find("OPERATION ABORTED BY USER"), std::string::npos) << o.err;
  EXPECT_FALSE(fs::exists(iso));
}

}  // namespace
