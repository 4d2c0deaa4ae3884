// Devices, FIFOs and sockets in a Rock Ridge image made by vrlb-cli: recorded
// by type (PX) and a device by its numbers (PN), out of the Joliet tree,
// never opened; read back by xorriso, isoinfo and vrlb-cli's own reader,
// carried into a later session, and never made into nodes by `extract`.
// Without Rock Ridge they are left out, as always.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "cli_process.h"
#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

void Spill(const fs::path& p, const std::string& c) { vrlb::test::WriteFile(p, c); }

class SpecialFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vrlb-special-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    vdrive_.dir = dir_;
    src_ = dir_ / "src";
    Spill(src_ / "a.txt", "plain\n");
    ASSERT_EQ(::mkfifo((src_ / "pipe").c_str(), 0644), 0);
    // No device node can be made unprivileged: one of the system's, by path.
    struct stat st {};
    ASSERT_EQ(::stat("/dev/null", &st), 0);
    ASSERT_TRUE(S_ISCHR(st.st_mode));
    numbers_ = std::to_string(major(st.st_rdev)) + ", " + std::to_string(minor(st.st_rdev));
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Drive(const std::string& medium) { vdrive_.Configure(medium); }
  vrlb::test::CliOutcome Run(const std::vector<std::string>& args) const { return vdrive_.Run(args); }
  std::string Ls() {
    const std::string drive = "vdrive:" + (dir_ / "state").string();
    return vrlb::test::Run("VDRIVE_CONFIG='" + (dir_ / "vdrive.conf").string() + "' VRLB_ASPI_LIBRARY='" +
                           VDRIVE_LIBRARY + "' '" + vrlb::test::kCli + "' ls -l --drive '" + drive + "' 2>&1");
  }
  // The line of a listing that ends with name.
  static std::string LineOf(const std::string& listing, const std::string& name) {
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
      if (line.ends_with(name)) return line;
    return "";
  }

  fs::path dir_, src_;
  std::string numbers_;  // "major, minor" of /dev/null
  vrlb::test::TestVdrive vdrive_;
};

TEST_F(SpecialFiles, RockRidgeRecordsThemAndTheJolietTreeLeavesThemOut) {
  const fs::path iso = dir_ / "special.iso";
  auto r = Run({"image", "-q", "--sync", "--strict", "-o", iso.string(), src_.string(), "/dev/null"});
  ASSERT_EQ(r.code, 0) << r.err;

  if (vrlb::test::HaveTool("xorriso")) {
    const std::string lsl = vrlb::test::Run("xorriso -indev '" + iso.string() + "' -lsl / 2>/dev/null");
    std::string compact = numbers_;
    compact.erase(compact.find(' '), 1);
    EXPECT_TRUE(std::regex_search(LineOf(lsl, "'null'"), std::regex("^cr--r--r-- .* " + compact + " "))) << lsl;
    EXPECT_TRUE(LineOf(lsl, "'pipe'").starts_with("pr--r--r-- ")) << lsl;
  }
  if (vrlb::test::HaveTool("isoinfo")) {
    const std::string rr = vrlb::test::Run("isoinfo -R -l -i '" + iso.string() + "' 2>&1");
    EXPECT_TRUE(LineOf(rr, "null ").starts_with("cr--r--r--")) << rr;
    const std::string pipe = LineOf(rr, "pipe ");
    ASSERT_FALSE(pipe.empty()) << rr;
    EXPECT_TRUE(pipe[0] != '-' && pipe[0] != 'd') << pipe;
    const std::string joliet = vrlb::test::Run("isoinfo -J -l -i '" + iso.string() + "' 2>&1");
    EXPECT_NE(joliet.find("a.txt"), std::string::npos) << joliet;
    EXPECT_EQ(joliet.find("null"), std::string::npos) << joliet;
    EXPECT_EQ(joliet.find("pipe"), std::string::npos) << joliet;
  }

  Drive("cdrom image=" + iso.string());
  const std::string ls = Ls();
  EXPECT_TRUE(std::regex_search(LineOf(ls, "/null"), std::regex("^cr--r--r-- +" + numbers_ + "  "))) << ls;
  EXPECT_TRUE(LineOf(ls, "/pipe").starts_with("pr--r--r-- ")) << ls;
  // Extraction makes no node of either: plain files of no bytes.
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  r = Run({"extract", "--drive", "vdrive:" + (dir_ / "state").string(), "-C", out.string(), "/"});
  EXPECT_EQ(r.code, 0) << r.err;
  for (const char* name : {"null", "pipe"}) {
    EXPECT_EQ(fs::symlink_status(out / name).type(), fs::file_type::regular) << name;
    EXPECT_EQ(fs::file_size(out / name), 0u) << name;
  }
  EXPECT_EQ(vrlb::test::ReadFile((out / "a.txt").string()), "plain\n");
}

TEST_F(SpecialFiles, WithoutRockRidgeTheyAreLeftOut) {
  const fs::path iso = dir_ / "plain.iso";
  auto r =
      Run({"image", "-q", "--sync", "--strict", "--no-rock-ridge", "-o", iso.string(), src_.string(), "/dev/null"});
  EXPECT_EQ(r.code, 3) << r.err;
  r = Run({"image", "-q", "--sync", "--no-rock-ridge", "-o", iso.string(), src_.string(), "/dev/null"});
  ASSERT_EQ(r.code, 0) << r.err;
  if (vrlb::test::HaveTool("isoinfo")) {
    const auto listed = vrlb::test::IsoinfoListing("", iso.string());
    EXPECT_TRUE(listed.contains("/A.TXT;1"));
    EXPECT_EQ(listed.size(), 1u);
  }
}

// A later session imports them with their types and numbers.
TEST_F(SpecialFiles, ASecondSessionKeepsThem) {
  Drive("cdr");
  const std::string drive = "vdrive:" + (dir_ / "state").string();
  auto r = Run({"burn", "--drive", drive, src_.string(), "/dev/null"});
  ASSERT_EQ(r.code, 0) << r.err;
  Spill(dir_ / "two" / "b.txt", "second\n");
  r = Run({"burn", "--drive", drive, "--import-session", "last", (dir_ / "two").string()});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string ls = Ls();
  EXPECT_TRUE(std::regex_search(LineOf(ls, "/null"), std::regex("^cr--r--r-- +" + numbers_ + "  "))) << ls;
  EXPECT_TRUE(LineOf(ls, "/pipe").starts_with("pr--r--r-- ")) << ls;
  EXPECT_FALSE(LineOf(ls, "/b.txt").empty()) << ls;
}

}  // namespace
