// A disc made without Rock Ridge (genisoimage -J) gets a second session from
// vrlb-cli, with Rock Ridge and without. Readers that prefer Rock Ridge as
// soon as a session has it (the kernel, xorriso) must still show the old
// files under the names the Joliet tree gave them, beside the new ones.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cli_process.h"
#include "image/image_checks.h"

namespace fs = std::filesystem;

namespace {

void Spill(const fs::path& p, const std::string& c) { vrlb::test::WriteFile(p, c); }

// Each pass builds one virtual CD-R from scratch: the genisoimage image is burnt as the first
// session, vrlb-cli adds a second that imports it, and the merged tree is then read back by
// vrlb-cli extract and, where installed, by xorriso.
TEST(ImportPlain, AJolietDiscGetsASessionWithAndWithoutRockRidge) {
  if (!vrlb::test::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
  for (const bool rockRidge : {true, false}) {
    SCOPED_TRACE(rockRidge ? "Rock Ridge" : "--no-rock-ridge");
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array,
    // filled afresh on each pass.
    char tmpl[] = "/tmp/vrlb-importplain-XXXXXX";
    const fs::path dir = ::mkdtemp(tmpl);
    const fs::path old = dir / "old", added = dir / "new";
    Spill(old / "Long Folder Name" / "A long file name.txt", "old long\n");
    Spill(old / "README", "no extension\n");
    Spill(old / "MixedCase.Txt", "mixed\n");
    Spill(added / "new file.txt", "new\n");
    // This folder exists in both sources, so the second session has to merge the two: the old
    // long-named file and the new one must appear side by side in it.
    Spill(added / "Long Folder Name" / "added inside.txt", "new inside\n");
    const fs::path iso = dir / "old.iso";
    int status = -1;
    const std::string log =
        vrlb::test::Run("genisoimage -quiet -J -o '" + iso.string() + "' '" + old.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    // The state path and the drive address 1:0:0 set here return below: the drive argument names
    // the state path, and xorriso reads the sectors file whose name ends in 1_0_0.
    Spill(dir / "vdrive.conf", "generation = 1\nstate = " + (dir / "state").string() +
                                   "\nscale = 0.001\n[drive 1:0:0]\nletter = E\nmedium = cdr\n"
                                   "close_ms = 50\nleadout_ms = 200\n");
    vrlb::test::CliOptions options;
    options.env = {{"VDRIVE_CONFIG", (dir / "vdrive.conf").string()}, {"VRLB_ASPI_LIBRARY", VDRIVE_LIBRARY}};
    options.quietStdout = true;
    const std::string drive = "vdrive:" + (dir / "state").string();
    auto r = vrlb::test::RunCliProcess({"burn-image", "--drive", drive, iso.string()}, options);
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> burn{"burn", "--drive", drive, "--import-session", "last"};
    if (!rockRidge) burn.push_back("--no-rock-ridge");
    burn.push_back(added.string());
    r = vrlb::test::RunCliProcess(burn, options);
    ASSERT_EQ(r.code, 0) << r.err;
    std::smatch m;
    // The start of the second session is known only from what the burn printed, so it must be
    // taken before r is reused for the extract. It stays text because it is only pasted into
    // xorriso command lines.
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("from sector ([0-9]+)"))) << r.err;
    const std::string start = m[1];

    // The expected tree is the union of both sources; on a shared path the added entry would win,
    // but here only the folder is shared.
    std::map<std::string, std::string> both = vrlb::test::TreeContents(old);
    for (const auto& [path, content] : vrlb::test::TreeContents(added)) both[path] = content;
    const fs::path ours = dir / "ours";
    fs::create_directories(ours);
    r = vrlb::test::RunCliProcess({"extract", "--drive", drive, "-C", ours.string(), "/"}, options);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(vrlb::test::TreeContents(ours), both);
    if (vrlb::test::HaveTool("xorriso")) {
      const fs::path out = dir / "xorriso";
      const std::string x =
          vrlb::test::Run("xorriso -abort_on FAILURE -indev '" + (dir / "state.1_0_0.sectors").string() +
                              "' -load sbsector " + start + " -osirrox on -extract / '" + out.string() + "' 2>&1",
                          &status);
      EXPECT_EQ(status, 0) << x;
      EXPECT_EQ(vrlb::test::TreeContents(out), both);
      // The old files keep the mode xorriso gave them on the old disc (the
      // kernel's as well: r-xr-xr-x); the new ones have theirs.
      const auto modes = [&](const std::string& load) {
        // A line is kept if it has a quoted name: its first ten characters are the mode. For
        // 'README' with the blank before the quote at 40, the line is 49 long and 49 - 40 - 3 = 6
        // characters are taken, leaving out the closing quote.
        std::map<std::string, std::string> listed;
        std::istringstream in(vrlb::test::Run("xorriso -indev '" + (dir / "state.1_0_0.sectors").string() + "'" + load +
                                              " -lsl / '/Long Folder Name' 2>/dev/null"));
        for (std::string line; std::getline(in, line);)
          if (const size_t q = line.find(" '"); line.size() > 10 && q != std::string::npos)
            listed[line.substr(q + 2, line.size() - q - 3)] = line.substr(0, 10);
        return listed;
      };
      const std::map<std::string, std::string> before = modes(" -load sbsector 0"),
                                               after = modes(" -load sbsector " + start);
      // The listing discards stderr and exit status, so a failed run shows up only as an empty
      // map, with which the loop below would pass without comparing anything.
      ASSERT_FALSE(before.empty());
      // A name lost in the second session compares as an empty string and fails here under its own
      // name, where at() alone would throw.
      for (const auto& [name, mode] : before) EXPECT_EQ(after.count(name) ? after.at(name) : "", mode) << name;
      if (rockRidge) {
        EXPECT_EQ(after.count("new file.txt") ? after.at("new file.txt") : "", "-r--r--r--");
      }
    }
    fs::remove_all(dir);
  }
}

}  // namespace
