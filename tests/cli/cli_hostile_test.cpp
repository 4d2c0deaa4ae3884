// Discs no writer would make, read through vrlb-cli: whatever of the tree is
// refused or cut (a loop, a tree deeper than 100 levels, a file beyond the
// disc, more entries than a compilation holds) is named on stderr without -v
// with a count, ls and extract exit 1 and still give everything else; names
// with control characters are shown escaped and extracted with "_"; a root
// folder forged to 4 GiB on a large sparse disc ends at its first empty sector.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli_process.h"
#include "image/hand_made_image.h"
#include "image/image_checks.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;
using test::HandMadeImage;
using test::HandRecord;

constexpr uint32_t kOkData = 40;  // the sector of ok.txt's bytes

// A root holding ok.txt ("ok\n", its data at sector okAt) and the given records.
HandMadeImage WithOk(std::vector<TDirectoryRecord> records, uint32_t rootLength = kSectorSize,
                     uint32_t okAt = kOkData) {
  HandMadeImage img(rootLength);
  records.insert(records.begin(), HandRecord("ok.txt", okAt, 3, false));
  img.Dir(HandMadeImage::kRoot, records);
  img.Data(okAt, "ok\n");
  return img;
}

std::string Loop() { return WithOk({HandRecord("loop", HandMadeImage::kRoot, kSectorSize, true)}).Bytes(); }

std::string Deep() {
  HandMadeImage img = WithOk({HandRecord("d", 100, kSectorSize, true)});
  for (uint32_t i = 0; i < 110; ++i) img.Dir(100 + i, {HandRecord("d", 101 + i, kSectorSize, true)}, 99 + i);
  img.Data(kOkData, "ok\n");
  return img.Bytes();
}

std::string Beyond() { return WithOk({HandRecord("far.bin", 1000000, 10, false)}).Bytes(); }

std::string TooMany() {
  std::vector<TDirectoryRecord> recs;
  char name[16];
  for (int i = 0; i < 65540; ++i) {
    std::snprintf(name, sizeof name, "f%05d", i);
    recs.push_back(HandRecord(name, 2000, 3, false));
  }
  // 65,541 records of 40 bytes, 51 to a sector: sectors 20 to 1305.
  HandMadeImage img = WithOk(recs, (65541 / 51 + 1) * kSectorSize, 2000);
  return img.Bytes();
}

std::string Controls() {
  return WithOk({HandRecord("a\x1b[31mred", kOkData, 3, false),
                 HandRecord("evil\xE2\x80\xAEtxt.exe", kOkData, 3, false),
                 HandRecord("c1\xC2\x85x", kOkData, 3, false)})
      .Bytes();
}

std::string ForgedRoot() { return WithOk({}, 0xFFFFF800u).Bytes(); }

struct Case {
  const char* name;
  std::function<std::string()> image;
  uint64_t sparseTo;                   // bytes the image file is grown to (holes), 0: as made
  int code;                            // of ls and of extract
  std::vector<std::string> err;        // parts of stderr, both commands
  std::vector<std::string> listed;     // lines of the listing
  std::vector<std::string> extracted;  // local names below the destination
  int lines = -1;                      // lines of the listing, -1: not counted
};

TEST(CliHostile, PartsRefusedAreNamedAndCountedAndTheRestComes) {
  const std::string partial = "some of the tree could not be read (1 part refused";
  const Case cases[] = {
      {"a folder that loops back to the root",
       Loop,
       0,
       1,
       {"(loop): ALREADY READ (A LOOP)", partial},
       {"/ok.txt", "/loop/"},
       {"ok.txt"}},
      {"a tree deeper than 100 levels", Deep, 0, 1, {"(d): DEEPER THAN 100 LEVELS", partial}, {"/ok.txt"}, {"ok.txt"}},
      {"a file beyond the disc",
       Beyond,
       0,
       1,
       {"far.bin: EXTENT 1000000 OF 10 BYTES ENDS BEYOND", partial},
       {"/ok.txt"},
       {"ok.txt"}},
      {"more entries than a compilation holds",
       TooMany,
       0,
       1,
       {"6 ENTRIES BEYOND 65535 NOT READ", partial},
       {"/ok.txt", "/f65533"},
       {},
       65535},
      {"names with control characters",
       Controls,
       0,
       0,
       {},
       {"/a\\x1b[31mred", "/evil\\u202etxt.exe", "/c1\\x85x"},
       {"a_[31mred", "evil_txt.exe", "c1_x"}},
      {"a root forged to 4 GiB on a large sparse disc",
       ForgedRoot,
       uint64_t{5} << 30,
       0,
       {"ONLY 65536 SECTORS READ", "SECTOR 21 HOLDS NO RECORD, THE 65534 SECTORS AFTER IT NOT READ"},
       {"/ok.txt"},
       {"ok.txt"}},
  };
  const test::TempDir tmp;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp.Path() / std::to_string(++n);
    fs::create_directories(dir / "dest");
    const std::string iso = (dir / "disc.iso").string();
    test::WriteFile(iso, c.image());
    if (c.sparseTo != 0) fs::resize_file(iso, c.sparseTo);
    std::ofstream(dir / "vdrive.conf") << "scale = 0.001\n[drive 1:0:0]\nmedium = cdrom image=" << iso << "\n";
    const std::string drive = "vdrive:" + (dir / "vdrive.conf.state").string();

    int status = -1;
    const std::string listing =
        test::Run("'" + test::kCli + "' ls --drive '" + drive + "' 2>'" + (dir / "err").string() + "'", &status);
    EXPECT_EQ(status, c.code);
    const std::string err = test::ReadFile((dir / "err").string());
    for (const std::string& part : c.err)
      EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err.substr(0, 2000);
    for (const std::string& line : c.listed)
      EXPECT_NE(("\n" + listing).find("\n" + line + "\n"), std::string::npos) << line;
    if (c.lines >= 0) {
      EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), c.lines);
    }

    if (c.extracted.empty()) continue;
    test::CliOptions quiet;
    quiet.quietStdout = true;
    const auto r = test::RunCliProcess({"extract", "--drive", drive, "/", "-C", (dir / "dest").string()}, quiet);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& part : c.err) EXPECT_NE(r.err.find(part), std::string::npos) << part;
    for (const std::string& name : c.extracted)
      EXPECT_EQ(test::ReadFile((dir / "dest" / name).string()), "ok\n") << name;
  }
}

}  // namespace
}  // namespace vrlb
