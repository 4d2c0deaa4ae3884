// Sessions written by other tools, read back through the burner and the
// emulated drive loaded as the driver library: images of genisoimage and
// xorriso as pressed discs, and a CD-R with three sessions written one after
// the other. Every file extracted must equal its source byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "device/driver_library.h"
#include "import_disc.h"
#include "platform/Unicode.h"
#include "transport/zrASPI.h"
#include "tree_tempdir.h"
#include "write_session.h"
#include "vdrive/testing.h"
#include "writer/zrCDBC.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;

// Ties a burner to one emulated drive. A test calls Insert with a description of the medium,
// imports a session through burner_, then passes the root folder to ExtractAll and compares the
// extracted tree with its source by way of Contents. The burner's messages gather in log_, which
// the checks print when they fail.
class ImportOnDrive : public ::testing::Test {
 protected:
  // The configuration and the environment variable are set before InitializeASPI. "1:0:0" must
  // agree with ha 1 and target 0 of the drive configured here. A failed ASSERT leaves only this
  // method, and the calling test runs on.
  void Insert(const std::string& medium) {
    vdrive::DriveConfig d;
    d.ha = 1;
    d.target = 0;
    d.letter = 'E';
    d.medium = medium;
    vdrive::Config cfg;
    cfg.drives = {d};
    scratch_.Use(cfg);
    setenv(kASPILibraryEnv, VDRIVE_LIBRARY, 1);
    ASSERT_TRUE(burner_.InitializeASPI(false));
    burner_.SelectDevice("1:0:0");
    burner_.OnDebugMessage = [this](TObject*, const std::string& m, uint8_t l) {
      log_ += std::to_string(l) + " " + m + "\n";
    };
    burner_.Initialize();
  }
  // Runs even when an ASSERT ended the test body early, so the library does not stay bound for the
  // next test.
  void TearDown() override { UnbindDriverLibrary(); }

  // Extracts every file below dir into dest, folders made from the names.
  void ExtractAll(TDEntry* dir, const fs::path& dest) {
    // Made before the entries are walked, so an empty folder appears too and files find their
    // parent in place.
    fs::create_directories(dest);
    for (TFEntry* e = dir->Entries; e; e = e->Next) {
      const fs::path to = dest / LocalNameOf(e->LongName);
      if (e->Dir) {
        ExtractAll(e->Dir, to);
      } else {
        EXPECT_TRUE(burner_.ExtractFile(e, to.string())) << e->LongName << "\n" << log_;
      }
    }
  }
  // Relative path -> content of every file below root.
  static std::map<std::string, std::string> Contents(const fs::path& root) {
    std::map<std::string, std::string> m;
    // Folders are not recorded, so a missing empty folder would not show in a comparison.
    for (auto& f : fs::recursive_directory_iterator(root))
      if (f.is_regular_file()) m[fs::relative(f.path(), root).string()] = test::ReadFile(f.path().string());
    return m;
  }

  vdrive::testing::Scratch scratch_;
  TVRLBurner burner_;
  std::string log_;
  test::TempDir tmp_;
};

// A tree with a deep path, names beyond ASCII, an empty file and a file of
// several megabytes.
void MakeSource(test::SourceTree& src) {
  // 3146962 bytes are 1536 sectors of 2048 and 1234 bytes more, so extraction has to cut the last
  // sector. The fixed seed gives the same bytes in each run.
  std::string big(3 * 1024 * 1024 + 1234, '\0');
  std::mt19937 rng(7);
  for (char& c : big) c = static_cast<char>(rng());
  src.File("big.bin", big);
  src.File("readme.txt", "hello\n");
  src.File("empty.dat", "");
  src.File("Grüße/Ærø smörgåsbord.txt", "unicode\n");
  // Ten folders go past the eight levels of plain ISO 9660; -D in the genisoimage commands keeps
  // them in place instead of moving the deep ones.
  std::string deep = "d1/d2/d3/d4/d5/d6/d7/d8/d9/d10";
  src.File(deep + "/bottom.txt", "deep\n");
  // A Joliet record takes 33 bytes and two per character, at least 69 for these names, so forty of
  // them overflow one 2048-byte directory sector.
  for (int i = 0; i < 40; ++i) src.File("many/entry number " + std::to_string(i) + ".txt", std::to_string(i));
}

TEST_F(ImportOnDrive, PeerImagesExtractByteEqual) {
  test::SourceTree src;
  MakeSource(src);
  struct Peer {
    const char* name;
    std::string command;
    bool joliet;
  } peers[] = {
      {"genisoimage joliet", "genisoimage -quiet -input-charset utf-8 -D -J -joliet-long -o OUT SRC", true},
      {"genisoimage plain", "genisoimage -quiet -input-charset utf-8 -D -o OUT SRC", false},
      {"xorriso joliet", "xorriso -abort_on FAILURE -outdev OUT -joliet on -map SRC / 2>/dev/null", true},
      {"xorriso plain", "xorriso -abort_on FAILURE -outdev OUT -joliet off -map SRC / 2>/dev/null", false},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    const std::string tool = std::string(p.name).substr(0, std::string(p.name).find(' '));
    if (!test::HaveTool(tool)) continue;
    const std::string iso = tmp_ / (std::string(p.name).replace(std::string(p.name).find(' '), 1, "_") + ".iso");
    std::string cmd = p.command;
    // The search is case-sensitive, so "-outdev" in the xorriso commands is not hit.
    cmd.replace(cmd.find("OUT"), 3, "'" + iso + "'");
    cmd.replace(cmd.find("SRC"), 3, "'" + src.At() + "'");
    int status = 0;
    test::Run(cmd + " >/dev/null", &status);
    ASSERT_EQ(status, 0) << cmd;
    Insert("cdrom image=" + iso);
    // Drops the messages of the drive's set-up, leaving those of this import and its extraction.
    log_.clear();
    ASSERT_TRUE(burner_.ImportSession(-1, nullptr)) << log_;
    const fs::path dest = tmp_.Path() / (std::string("out ") + p.name);
    ExtractAll(burner_.RootDir, dest);
    auto want = Contents(src.Path()), got = Contents(dest);
    if (p.joliet) {
      // The loop below looks up only wanted names; the equal count is what catches a surplus file.
      EXPECT_EQ(got.size(), want.size());
      for (auto& [rel, content] : want) {
        auto it = got.find(rel);
        // A dot-less name is recorded with a dot ("README." in the compilation).
        if (it == got.end()) it = got.find(rel + ".");
        ASSERT_NE(it, got.end()) << rel << "\n" << log_;
        EXPECT_TRUE(it->second == content) << rel;
      }
    } else {
      // ISO 9660 names are the tools' upper-case 8.3 forms: compare the contents.
      std::multiset<std::string> a, b;
      // A multiset keeps duplicates, so a file extracted twice or lost still makes the two sides
      // differ.
      for (auto& [rel, c] : want) a.insert(c);
      for (auto& [rel, c] : got) b.insert(c);
      EXPECT_TRUE(a == b) << want.size() << " files, got " << got.size() << "\n" << log_;
    }
    // The next pass calls Insert again with another image, so the library is released here and not
    // just in TearDown.
    UnbindDriverLibrary();
  }
}

TEST_F(ImportOnDrive, ThreeSessionsOnACdR) {
  if (!test::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
  test::SourceTree s1, s2, s3;
  s1.File("first.txt", "one");
  s2.File("second.txt", std::string(100000, '2'));
  s3.File("third.txt", "three");
  const std::string first = test::Genisoimage(s1.At(), tmp_ / "s1.iso", true);
  ASSERT_FALSE(first.empty());
  Insert("cdr image=" + (tmp_ / "s1.iso"));
  for (auto* s : {&s2, &s3}) {
    ASSERT_TRUE(burner_.ReadTrackInformation(255));
    const uint32_t nwa = burner_.TrackInfo().NextWritable;
    // The writable address moves with each session written, so it is asked for anew and the image
    // is built to start there; its recorded sectors are then absolute on the disc.
    const std::string image = test::Genisoimage(s->At(), tmp_ / "next.iso", true, nwa);
    ASSERT_FALSE(image.empty());
    test::WriteSession(burner_, image);
  }
  ASSERT_EQ(burner_.SessionsOnDisc(), 3u);

  // Both -1 and a number past the last session pick the third. Its image was made from its own
  // folder alone, hence one file and not three.
  for (int8_t session : {int8_t{-1}, int8_t{5}}) {
    burner_.Initialize();
    ASSERT_TRUE(burner_.ImportSession(session, nullptr)) << log_;
    EXPECT_NE(burner_.Compilation().FindFile(burner_.RootDir, "third.txt"), nullptr);
    EXPECT_EQ(burner_.GetFilesCount(), 1);
  }
  burner_.Initialize();
  ASSERT_TRUE(burner_.ImportSession(2, nullptr)) << log_;
  TFEntry* f = burner_.Compilation().FindFile(burner_.RootDir, "second.txt");
  ASSERT_NE(f, nullptr);
  // The file fills 49 sectors, the last with 1696 bytes, so the extraction below also checks the
  // cut at the end.
  EXPECT_GT(f->Address, 300) << "an absolute sector beyond the first session";
  ASSERT_TRUE(burner_.ExtractFile(f, tmp_ / "second.out")) << log_;
  EXPECT_EQ(test::ReadFile(tmp_ / "second.out"), std::string(100000, '2'));
}

}  // namespace
}  // namespace vrlb
