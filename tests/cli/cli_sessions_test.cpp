// Later sessions of large media read back through vrlb-cli: a DVD-R whose
// second session starts beyond what an MSF address can name (255:59:74, about
// 1,152,000 blocks), and a disc of Blu-ray size whose second session starts
// beyond 4,500,000. The first session is a small genisoimage image made sparse
// up to that size, the second is written through the library and the emulated
// drive; `ls --session` and `extract --session` must give each session's own files.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cli_process.h"
#include "device/driver_library.h"
#include "image/image_checks.h"
#include "image/write_session.h"
#include "transport/zrASPI.h"
#include "vdrive/testing.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first track descriptor's address of READ TOC format 0 from track 2, in
// MSF (true) or LBA form, straight from the emulated drive.
std::vector<uint8_t> TocAddress(bool msf) {
  const auto r = vdrive::testing::Exec({1, 0, 0}, {0x43, uint8_t(msf ? 2 : 0), 0, 0, 0, 0, 2, 0, 12, 0}, 0x08, 12);
  EXPECT_TRUE(r.Ok());
  return {r.data.begin() + 8, r.data.begin() + 12};
}

TEST(CliSessions, ALaterSessionBeyondTheMsfRangeIsReadFromItsOwnAddress) {
  if (!test::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
  struct Case {
    const char* name;
    const char* medium;
    uint32_t firstSession;  // blocks of the first session
  } cases[] = {{"DVD-R", "dvdr", 1'200'000}, {"Blu-ray size", "dvdr capacity=5000000", 4'600'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vdrive::testing::Scratch scratch;
    const fs::path dir = scratch.Path();
    fs::create_directories(dir / "s1" / "Docs");
    fs::create_directories(dir / "s2" / "Docs");
    std::ofstream(dir / "s1" / "first.txt") << "one";
    std::ofstream(dir / "s1" / "Docs" / "a.txt") << "first a";
    std::ofstream(dir / "s2" / "second.txt") << std::string(100000, '2');
    std::ofstream(dir / "s2" / "Docs" / "b.txt") << "second b";
    const std::string s1 = (dir / "s1.iso").string();
    int status = 0;
    test::Run("genisoimage -quiet -J -o '" + s1 + "' '" + (dir / "s1").string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0);
    fs::resize_file(s1, uint64_t{c.firstSession} * 2048);  // sparse

    vdrive::DriveConfig d;
    d.ha = 1;
    d.letter = 'E';
    d.medium = std::string(c.medium) + " image=" + s1;
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    {
      TVRLBurner burner;
      ASSERT_TRUE(burner.InitializeASPI(false));
      burner.SelectDevice("1:0:0");
      ASSERT_TRUE(burner.ReadTrackInformation(255));
      const uint32_t nwa = burner.TrackInfo().NextWritable;
      ASSERT_GT(nwa, c.firstSession);
      const std::string s2 = (dir / "s2.iso").string();
      test::Run(
          "genisoimage -quiet -J -C 0," + std::to_string(nwa) + " -o '" + s2 + "' '" + (dir / "s2").string() + "' 2>&1",
          &status);
      ASSERT_EQ(status, 0);
      test::WriteSession(burner, test::ReadFile(s2));
      ASSERT_EQ(burner.SessionsOnDisc(), 2u);
      // The drive names the address exactly in LBA form, and saturates in MSF.
      const std::vector<uint8_t> lba = TocAddress(false);
      EXPECT_EQ(uint32_t{lba[0]} << 24 | lba[1] << 16 | lba[2] << 8 | lba[3], nwa);
      EXPECT_EQ(TocAddress(true), (std::vector<uint8_t>{0, 255, 59, 74}));
    }
    UnbindDriverLibrary();

    const std::string drive = "vdrive:" + scratch.File("state");
    std::string listing = test::Run("'" + test::kCli + "' ls --drive '" + drive + "' --session 2 2>&1");
    EXPECT_EQ(listing, "/Docs/\n/Docs/b.txt\n/second.txt\n");
    listing = test::Run("'" + test::kCli + "' ls --drive '" + drive + "' --session 1 2>&1");
    EXPECT_EQ(listing, "/Docs/\n/Docs/a.txt\n/first.txt\n");
    fs::create_directories(dir / "dest");
    test::CliOptions quiet;
    quiet.quietStdout = true;
    const auto r =
        test::RunCliProcess({"extract", "--drive", drive, "--session", "2", "/", "-C", (dir / "dest").string()}, quiet);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Slurp(dir / "dest" / "second.txt"), std::string(100000, '2'));
    EXPECT_EQ(Slurp(dir / "dest" / "Docs" / "b.txt"), "second b");
    EXPECT_FALSE(fs::exists(dir / "dest" / "first.txt"));
  }
}

}  // namespace
}  // namespace vrlb
