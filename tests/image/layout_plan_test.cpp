// Layout planning of image files: addresses of every part, the records the
// plan writes into MetaStream, and the listing of the compilation.
#include <gtest/gtest.h>

#include <cstring>

#include "image/el_torito.h"
#include "image/layout.h"
#include "image_checks.h"
#include "platform/Unicode.h"
#include "image/compilation.h"

namespace vrlb {
namespace {

using test::MakeRec;

// Plans small compilations and reads the result back out of MetaStream, where the plan leaves
// descriptors, path tables and directory records. A test builds a tree with CreateDir and AddFile,
// calls PrepareISO, and then compares addresses or fetches records through Records and
// RecordNamed. Those helpers take their positions from the plan's base addresses and from the
// extent fields of the directories, so they are good only after a plan and describe the latest
// one. Some tests clear the stream and call the record writers directly to choose their own base
// sectors.
class LayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    b.ClearAll(65535, 8191);
    b.SetLogSink(&sink);
  }

  TFEntry* AddFile(TDEntry* dir, const std::string& name, int64_t size, int32_t attr = faArchive,
                   int32_t importedAt = 0) {
    // The source path does not exist, so these tests depend on planning from the record's size and
    // attributes alone, without opening the file.
    EXPECT_EQ(b.InsertFile(dir, MakeRec(name, size, attr), "/nonexistent/" + name, importedAt, false), 1) << name;
    return b.FindFile(dir, name);
  }
  TFEntry* EntryOf(TDEntry* d) { return b.FindFile(d->Parent, d->LongName); }

  // The sector counts from the start of the stream, which equals the image's sector number because
  // these plans start at address 0. Fetch the pointer again after each plan, which rewrites the
  // stream.
  const uint8_t* Sector(int64_t s) const { return b.MetaStream->Memory() + s * kSectorSize; }
  std::vector<TDirectoryRecord> Records(const TDEntry* d, TTree tree) const {
    const bool j = tree == TTree::Joliet;
    // The base addresses are in bytes, but a directory's extent sector is relative to its tree's
    // base. With the base at sector 24 and extent sector 1, the records start at 24 * 2048 + 2048
    // = 51200.
    const int64_t at =
        (j ? b.DirRecordsAddressJ : b.DirRecordsAddress) + (j ? d->ExtentSectorJ : d->ExtentSector) * 2048;
    return test::ReadExtent(b.MetaStream->Memory() + at, j ? d->ExtentSizeJ : d->ExtentSize);
  }
  const TDirectoryRecord* RecordNamed(const TDEntry* d, TTree tree, const std::string& name, bool file) const {
    // The returned pointer points into this static vector, so the next call overwrites what it
    // refers to. Finish with one record before asking for another.
    static std::vector<TDirectoryRecord> keep;
    keep = Records(d, tree);
    // The version suffix is added before the conversion, because a Joliet identifier holds it in
    // UCS-2 as well: "a.txt;1" is 7 bytes in one tree and 14 in the other. Names are compared
    // exactly, so ISO 9660 names must be given in upper case.
    std::string id = name + (file ? ";1" : "");
    if (tree == TTree::Joliet) {
      const auto u = Ucs2BE(id);
      id.assign(u.begin(), u.end());
    }
    for (const auto& r : keep)
      if (r.Identifier == id) return &r;
    return nullptr;
  }

  TCompilation b;
  // Entry i here and entry i of levels belong to the same message, since the sink pushes to both
  // together.
  std::vector<std::string> lines;
  std::vector<uint8_t> levels;
  test::LogTo sink{[this](const std::string& line, uint8_t level) {
    lines.push_back(line);
    levels.push_back(level);
  }};
};

// The image maps of a first session, with Joliet, with a boot image and without Joliet.
TEST_F(LayoutTest, ImageMapsOfAFirstSession) {
  test::TempDir tmp;
  const std::string boot = tmp / "boot.img";
  // 1474560 bytes are 720 sectors, the size of a 1.44 MB floppy; the catalogue's media type 2
  // below follows from it.
  test::WriteFile(boot, std::string(1474560, '\xB0'));
  // Numbers are sectors, and 0 stands for a part that the case does not have. Each tree has two
  // directories of one sector each, so with Joliet the directories run 24 to 25 and 26 to 27, and
  // files start at 28.
  struct Case {
    bool joliet, bootable;
    int64_t pvd, br, pvdCopy, jvd, tvd, ptl, ptm, ptlJ, ptmJ, dirs, dirsJ, catalog, image, files;
  } cases[] = {
      {true, false, 16, 0, 17, 18, 19, 20, 21, 22, 23, 24, 26, 0, 0, 28},
      {true, true, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 29, 30, 750},
      {false, false, 16, 0, 17, 0, 18, 19, 20, 21, 0, 21, 0, 0, 0, 23},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "joliet " << c.joliet << " bootable " << c.bootable);
    // The fixture's compilation is reused, so each case starts from a cleared one and builds its
    // tree again.
    b.ClearAll(65535, 8191);
    TDEntry* sub = b.CreateDir(b.RootDir, "Sub", faDirectory);
    AddFile(b.RootDir, "a.txt", 10);
    AddFile(sub, "b.txt", 3000);
    b.SetJolietFileSystem(c.joliet);
    b.Bootable = c.bootable;
    b.BootImage = c.bootable ? boot : "";
    ASSERT_TRUE(b.PrepareISO());
    EXPECT_EQ(b.StartAddress, 0);
    EXPECT_EQ(b.PVDAddress, c.pvd * 2048);
    if (c.bootable) {
      EXPECT_EQ(b.BootRecordAddress, c.br * 2048);
    }
    EXPECT_EQ(b.PVDCopyAddress, c.pvdCopy * 2048);
    if (c.joliet) {
      EXPECT_EQ(b.JolietVDAddress, c.jvd * 2048);
    }
    EXPECT_EQ(b.TerminatorAddress, c.tvd * 2048);
    EXPECT_EQ(b.PathTableLAddress, c.ptl * 2048);
    EXPECT_EQ(b.PathTableMAddress, c.ptm * 2048);
    // Checked without Joliet too: the Joliet tables then take no room, and this address falls on
    // sector 21, where the directory records begin.
    EXPECT_EQ(b.PathTableLAddressJ, c.ptlJ * 2048);
    if (c.joliet) {
      EXPECT_EQ(b.PathTableMAddressJ, c.ptmJ * 2048);
    }
    EXPECT_EQ(b.DirRecordsAddress, c.dirs * 2048);
    if (c.joliet) {
      EXPECT_EQ(b.DirRecordsAddressJ, c.dirsJ * 2048);
    }
    // The catalogue takes one sector and the image follows it: 29, then 30, and the files start at
    // 30 + 720 = 750.
    if (c.bootable) {
      EXPECT_EQ(b.BootCatalogAddress, c.catalog * 2048);
      EXPECT_EQ(b.BootImageAddress, c.image * 2048);
      EXPECT_EQ(b.BootImageSize, 1474560);
    }
    EXPECT_EQ(b.FirstFileAddress, c.files * 2048);
    EXPECT_EQ(b.FileSectors, 3);  // 10 bytes and 3000 bytes
    // EndSector is the first sector after the files: with files from 28, the three sectors are 28
    // to 30 and the end is 31. It equals the image size only because the plan starts at 0.
    EXPECT_EQ(b.EndSector, c.files + 3);
    EXPECT_EQ(b.ImageSize, c.files + 3);
    // MetaStream ends where the boot image or the files begin.
    EXPECT_EQ(b.MetaStream->Size(), (c.bootable ? c.image : c.files) * 2048);

    // Descriptor types in the order of the map.
    EXPECT_EQ(DescriptorType(Sector(c.pvd)), 1);
    // The copy must match byte for byte, so a change to the primary descriptor has to reach both
    // sectors.
    EXPECT_EQ(0, std::memcmp(Sector(c.pvd), Sector(c.pvdCopy), 2048));
    if (c.joliet) {
      EXPECT_EQ(DescriptorType(Sector(c.jvd)), 2);
    }
    EXPECT_EQ(DescriptorType(Sector(c.tvd)), 255);
    // The path table directly follows the terminator; -1 shows that its sector is not taken for
    // another descriptor.
    EXPECT_EQ(DescriptorType(Sector(c.ptl)), -1);
    if (c.bootable) {
      const auto br = TBootRecord::Parse(Sector(c.br));
      ASSERT_TRUE(br);
      EXPECT_EQ(br->CatalogSector, static_cast<uint32_t>(c.catalog));
      const auto cat = TBootCatalog::Parse(Sector(c.catalog));
      ASSERT_TRUE(cat);
      EXPECT_EQ(cat->ImageSector, static_cast<uint32_t>(c.image));
      EXPECT_EQ(cat->MediaType, 2);
    }
    const auto pvd = TVolumeDescriptor::Parse(Sector(c.pvd));
    ASSERT_TRUE(pvd);
    EXPECT_EQ(pvd->VolumeSpaceSize, static_cast<uint32_t>(b.ImageSize));
    EXPECT_EQ(pvd->Root.Extent, static_cast<uint32_t>(c.dirs));
    EXPECT_EQ(pvd->PathTableL, static_cast<uint32_t>(c.ptl));
    EXPECT_EQ(pvd->PathTableM, static_cast<uint32_t>(c.ptm));
    // The file of the subdirectory follows the root's file.
    EXPECT_EQ(RecordNamed(sub, TTree::Iso9660, "B.TXT", true)->Extent, static_cast<uint32_t>(c.files + 1));
  }
}

TEST_F(LayoutTest, ReadmeRecordsAre46And58Bytes) {
  TFEntry* f = AddFile(b.RootDir, "readme.txt", 1000);
  ASSERT_TRUE(b.PrepareISO());
  // Set after planning, which assigns addresses itself. The writers below add the file base of 28
  // they are given, so the record must show 28 + 5 = 33.
  f->Address = f->AddressJ = 5;
  for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
    // The stream is emptied so that the root's extent starts at offset 0 in both passes.
    b.MetaStream->Clear();
    if (tree == TTree::Iso9660) b.WriteFileAndDirDescriptor_r(b.RootDir, 24, 28);
    else b.WriteFileAndDirDescriptorJ_r(b.RootDir, 26, 28);
    ASSERT_EQ(b.MetaStream->Size(), 2048);
    // Skips "." and "..", which take 33 fixed bytes plus a one-byte identifier each, 34 together
    // with no padding.
    const uint8_t* rec = b.MetaStream->Memory() + 68;
    const auto r = TDirectoryRecord::Parse(rec, 2048 - 68);
    ASSERT_TRUE(r);
    const bool j = tree == TTree::Joliet;
    // "README.TXT;1" gives 33 + 12 = 45 bytes and its UCS-2 form 33 + 24 = 57. Record lengths must
    // be even, so each gets one pad byte.
    EXPECT_EQ(rec[0], j ? 58 : 46);
    EXPECT_EQ(r->Extent, 33u);
    EXPECT_EQ(r->DataLength, 1000u);
    EXPECT_EQ(r->Flags, 0);
    EXPECT_EQ(r->Identifier.size(), j ? 24u : 12u);
    EXPECT_EQ(rec[33 + r->Identifier.size()], 0);  // pad byte
    const std::string name = j ? FromUcs2BE(reinterpret_cast<const uint8_t*>(r->Identifier.data()), 24) : r->Identifier;
    EXPECT_EQ(name, j ? "readme.txt;1" : "README.TXT;1");
  }
}

TEST_F(LayoutTest, FlagsAndAddressesOfEachKindOfEntry) {
  TDEntry* hiddenDir = b.CreateDir(b.RootDir, ".cache", faDirectory | faHidden);
  AddFile(b.RootDir, "one.bin", 1);
  AddFile(b.RootDir, ".secret", 5, faArchive | faHidden);
  AddFile(b.RootDir, "empty.txt", 0);
  // The last argument is the sector at which an earlier session holds the data. The image plan
  // ignores it for the extent, while the disc plan further down uses it.
  AddFile(b.RootDir, "old.dat", 4096, faArchive, 11000);
  AddFile(b.RootDir, "two.bin", 2049);
  ASSERT_TRUE(b.PrepareISO());
  const uint32_t files = static_cast<uint32_t>(b.FirstFileAddress / 2048);
  // Flags are 1 for hidden and 2 for a directory, so a hidden directory has 3. File extents run in
  // order of insertion, and the empty file gets extent 0 without moving the next one.
  struct Case {
    const char* iso;
    const char* joliet;
    bool file;
    uint8_t flags;
    uint32_t extent, length;
  } cases[] = {
      {".CACHE", ".cache", false, 3, static_cast<uint32_t>(b.DirRecordsAddress / 2048 + hiddenDir->ExtentSector), 2048},
      {"ONE.BIN", "one.bin", true, 0, files, 1},
      {".SECRET", ".secret", true, 1, files + 1, 5},
      {"EMPTY.TXT", "empty.txt", true, 0, 0, 0},
      // Imported: an image holds a copy of its data in the file area.
      {"OLD.DAT", "old.dat", true, 0, files + 2, 4096},
      {"TWO.BIN", "two.bin", true, 0, files + 4, 2049},
  };
  for (const Case& c : cases) {
    for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
      SCOPED_TRACE(testing::Message() << c.iso << (tree == TTree::Joliet ? " joliet" : " iso"));
      const TDirectoryRecord* r = RecordNamed(b.RootDir, tree, tree == TTree::Joliet ? c.joliet : c.iso, c.file);
      ASSERT_NE(r, nullptr);
      EXPECT_EQ(r->Flags, c.flags);
      uint32_t extent = c.extent;
      // Both trees point at the same file data, but each has its own extent for a directory, so
      // only the directory's expectation changes with the tree.
      if (!c.file && tree == TTree::Joliet)
        extent = static_cast<uint32_t>(b.DirRecordsAddressJ / 2048 + hiddenDir->ExtentSectorJ);
      EXPECT_EQ(r->Extent, extent);
      EXPECT_EQ(r->DataLength, c.length);
      EXPECT_EQ(r->VolumeSequence, 1);
    }
  }
  // 1 + 5 + 4096 + 2049 bytes take 1 + 1 + 2 + 2 sectors; empty files none.
  EXPECT_EQ(b.FileSectors, 6);

  // A disc plan of the same tree points at the earlier session's sectors, and
  // its file area holds the new files alone.
  struct Planner : TDiscPlanner {
    // Does nothing on purpose: the planner only has to be present, because a disc plan without one
    // throws.
    void DiscSteps(TCompilation&, TDEntry*) override {}
  } planner;
  b.SetDiscPlanner(&planner);
  ASSERT_TRUE(b.Prepare(false, nullptr));
  for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
    const TDirectoryRecord* r = RecordNamed(b.RootDir, tree, tree == TTree::Joliet ? "old.dat" : "OLD.DAT", true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Extent, 11000u);
    EXPECT_EQ(r->DataLength, 4096u);
  }
  // old.dat's two sectors drop out of the six of the image plan.
  EXPECT_EQ(b.FileSectors, 4);
}

TEST_F(LayoutTest, DotRecordsAndEmptyDirectories) {
  TDEntry* empty = b.CreateDir(b.RootDir, "Empty", faDirectory);
  ASSERT_TRUE(b.PrepareISO());
  for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
    const bool j = tree == TTree::Joliet;
    const uint32_t base = static_cast<uint32_t>((j ? b.DirRecordsAddressJ : b.DirRecordsAddress) / 2048);
    const auto root = Records(b.RootDir, tree);
    ASSERT_EQ(root.size(), 3u);
    for (int i : {0, 1}) {  // "." and ".." of the root both point at the root
      EXPECT_EQ(root[i].Extent, base);
      EXPECT_EQ(root[i].DataLength, 2048u);
      EXPECT_EQ(root[i].Flags, 2);
      EXPECT_EQ(root[i].VolumeSequence, 1);
      // These records carry an all-zero date, so nothing here depends on the clock.
      EXPECT_EQ(root[i].Date, TRecordingDate{});
      // The identifiers are the single bytes 0 and 1 in both trees; Joliet does not widen them to
      // UCS-2.
      EXPECT_EQ(root[i].Identifier, std::string(1, char(i)));
    }
    EXPECT_EQ((j ? empty->ExtentSizeJ : empty->ExtentSize), 2048);
    const auto sub = Records(empty, tree);
    ASSERT_EQ(sub.size(), 2u);
    // "." points at the directory itself, one sector after the root, and ".." points back at the
    // root.
    EXPECT_EQ(sub[0].Extent, base + 1);
    EXPECT_EQ(sub[1].Extent, base);
    // After the two 34-byte records the rest must be zero, since a zero length byte tells a reader
    // that the sector holds no more records.
    const uint8_t* extent = b.MetaStream->Memory() + (base + 1) * 2048;
    for (int i = 68; i < 2048; ++i) ASSERT_EQ(extent[i], 0) << i;
  }
}

TEST_F(LayoutTest, DirectoryWhoseRecordsExactlyFillASector) {
  // "F0000.TXT;1" is 11 bytes, a 44-byte record: 68 + 45 * 44 = 2048.
  auto name = [](int i) {
    char n[32];
    std::snprintf(n, sizeof n, "F%04d.TXT", i);
    return std::string(n);
  };
  for (int i = 0; i < 45; ++i) AddFile(b.RootDir, name(i), 1);
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_EQ(b.RootDir->ExtentSize, 2048);
  // The 45 files plus "." and "..".
  EXPECT_EQ(Records(b.RootDir, TTree::Iso9660).size(), 47u);

  AddFile(b.RootDir, name(45), 1);
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_EQ(b.RootDir->ExtentSize, 4096);
  // Records do not cross a sector boundary, so the 46th file's record must begin exactly here.
  const uint8_t* second = b.MetaStream->Memory() + b.DirRecordsAddress + 2048;
  const auto r = TDirectoryRecord::Parse(second, 2048);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Identifier, name(45) + ";1");
  // Joliet records of 56 bytes: 35 fit the first sector, 11 open the second.
  EXPECT_EQ(b.RootDir->ExtentSizeJ, 4096);
  // 46 files and the two dot records. In Joliet, 68 + 35 * 56 = 2028 leaves 20 bytes, too few for
  // another record, so the gap must be skipped when reading.
  EXPECT_EQ(Records(b.RootDir, TTree::Joliet).size(), 48u);
}

TEST_F(LayoutTest, PathTableSizesAtTheSectorBoundary) {
  // Root 10 bytes + 254 directories of 16 bytes + 10 + 12 = 4096.
  for (int i = 0; i < 254; ++i) {
    char n[32];
    // Eight characters, so each record is 8 fixed bytes plus 8 for the name, with no padding.
    std::snprintf(n, sizeof n, "D%07d", i);
    ASSERT_NE(b.CreateDir(b.RootDir, n, faDirectory), nullptr);
  }
  b.CreateDir(b.RootDir, "X", faDirectory);
  TDEntry* last = b.CreateDir(b.RootDir, "YYYY", faDirectory);
  b.SetJolietFileSystem(false);
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_EQ(b.PathTableSize, 4096);
  EXPECT_EQ(b.PathTableMAddress - b.PathTableLAddress, 2 * 2048);
  // Records are even, so the next size up is 4098 bytes: three sectors.
  last->ShortName = "YYYYYY";
  ASSERT_TRUE(b.PrepareISO());
  // The last record grew from 12 to 14 bytes. Two bytes past the boundary cost a whole further
  // sector in each table.
  EXPECT_EQ(b.PathTableSize, 4098);
  EXPECT_EQ(b.PathTableMAddress - b.PathTableLAddress, 3 * 2048);
  const uint8_t* pad = b.MetaStream->Memory() + b.PathTableLAddress + 4098;
  for (int i = 0; i < 3 * 2048 - 4098; ++i) ASSERT_EQ(pad[i], 0);
}

TEST_F(LayoutTest, PathTablesFollowPathTableOrderInBothByteOrders) {
  // Created \B, \A, \A\C, \B\D: numbered root 1, A 2, B 3, C 4, D 5.
  TDEntry* bdir = b.CreateDir(b.RootDir, "B", faDirectory);
  TDEntry* adir = b.CreateDir(b.RootDir, "A", faDirectory);
  TDEntry* c = b.CreateDir(adir, "C", faDirectory);
  TDEntry* d = b.CreateDir(bdir, "D", faDirectory);
  ASSERT_TRUE(b.PrepareISO());
  // Parents are given by record number, which follows depth first, then the parent's number, then
  // the name. D therefore names 3, the number of B, although B was created first.
  const std::vector<std::pair<std::string, uint16_t>> expected = {
      {std::string(1, '\0'), 1}, {"A", 1}, {"B", 1}, {"C", 2}, {"D", 3}};
  // Must stay in the same order as expected, since both are indexed by record number.
  const TDEntry* dirs[] = {b.RootDir, adir, bdir, c, d};
  for (bool big : {false, true}) {
    for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
      const bool j = tree == TTree::Joliet;
      const int64_t at =
          j ? (big ? b.PathTableMAddressJ : b.PathTableLAddressJ) : (big ? b.PathTableMAddress : b.PathTableLAddress);
      const uint32_t base = static_cast<uint32_t>((j ? b.DirRecordsAddressJ : b.DirRecordsAddress) / 2048);
      size_t pos = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "big " << big << " joliet " << j << " record " << i);
        const auto r = TPathTableRecord::Parse(b.MetaStream->Memory() + at + pos, 2048 - pos, big);
        ASSERT_TRUE(r);
        std::string id = expected[i].first;
        // A Joliet letter becomes two bytes, high byte first, but the root keeps its single zero
        // byte.
        if (j && i > 0) id = std::string({'\0', id[0]});
        EXPECT_EQ(r->Identifier, id);
        EXPECT_EQ(r->Parent, expected[i].second);
        EXPECT_EQ(r->Extent, base + (j ? dirs[i]->ExtentSectorJ : dirs[i]->ExtentSector));
        pos += r->Length();
      }
      // Five records of 10 bytes give 50 in both trees: one-byte names are padded to two, and
      // two-byte names need no padding.
      EXPECT_EQ(pos, static_cast<size_t>(j ? b.PathTableSizeJ : b.PathTableSize));
    }
  }
}

TEST_F(LayoutTest, DescriptorTextFieldsDatesAndEscape) {
  // The field has 32 bytes, so the primary descriptor keeps 32 letters and the Joliet one 16;
  // "tail" must not appear in either.
  b.SetIdVolume(std::string(40, 'V') + "tail");
  b.SetIdSystem("");
  b.SetDateCreation(EncodeDateTime(2004, 3, 14, 10, 5, 9, 470));
  b.SetFileCopyright(std::string(40, 'C'));
  for (bool joliet : {true, false}) {
    b.SetJolietFileSystem(joliet);
    ASSERT_TRUE(b.PrepareISO());
    const uint8_t* pvd = Sector(16);
    EXPECT_EQ(std::string(pvd + 40, pvd + 72), std::string(32, 'V'));
    EXPECT_EQ(std::string(pvd + 8, pvd + 40), std::string(32, ' '));
    EXPECT_EQ(std::string(pvd + 72, pvd + 80), std::string(8, '\0'));
    // A primary descriptor with an escape sequence is taken for the Joliet one by readers.
    EXPECT_EQ(std::string(pvd + 88, pvd + 91), std::string(3, '\0'));
    // Sixteen digits ending in hundredths, so 470 ms becomes 47, followed by the one-byte offset
    // from GMT, here 0.
    EXPECT_EQ(std::string(pvd + 813, pvd + 830), std::string("2004031410050947") + '\0');
    // A date that was not set is written as sixteen '0' characters, not as zero bytes.
    EXPECT_EQ(std::string(pvd + 847, pvd + 863), std::string(16, '0'));
    EXPECT_EQ(std::string(pvd + 702, pvd + 739), std::string(37, 'C'));
    // Without Joliet, sector 18 holds the terminator, so the checks below would read the wrong
    // descriptor.
    if (!joliet) continue;
    const uint8_t* jvd = Sector(18);
    EXPECT_EQ(jvd[0], 2);
    EXPECT_EQ(std::string(jvd + 88, jvd + 91), "%/@");
    for (int i = 0; i < 16; ++i) {
      EXPECT_EQ(jvd[40 + 2 * i], 0);
      EXPECT_EQ(jvd[41 + 2 * i], 'V');
      EXPECT_EQ(jvd[8 + 2 * i], 0);  // empty system identifier: 16 pairs 0, 32
      EXPECT_EQ(jvd[9 + 2 * i], ' ');
    }
    // The field has 37 bytes, an odd number: 18 UCS-2 characters fill 36 of them, the last ending
    // at offset 737, and the byte left over at 738 stays zero.
    EXPECT_EQ(jvd[702 + 35], 'C');
    EXPECT_EQ(jvd[738], 0);
    EXPECT_EQ(std::string(jvd + 813, jvd + 829), "2004031410050947");
    const auto d = TVolumeDescriptor::Parse(jvd);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Root.Extent, static_cast<uint32_t>(b.DirRecordsAddressJ / 2048));
    EXPECT_EQ(d->PathTableSize, static_cast<uint32_t>(b.PathTableSizeJ));
  }
}

TEST_F(LayoutTest, RecordingDatesCarryTheOffsetOfTheirOwnLocalTime) {
  const char* oldTz = getenv("TZ");
  // Copied because setenv may invalidate the string that getenv returned; afterwards the old
  // pointer serves only to tell whether the variable was set.
  const std::string savedTz = oldTz ? oldTz : "";
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  struct Case {
    TDateTime local;
    // Years count from 1900, so 123 is 2023. The last field is the offset from GMT in quarter
    // hours: 8 is two hours, 4 is one.
    TRecordingDate recorded;
  } cases[] = {
      {EncodeDateTime(2023, 7, 15, 12, 0, 0), {123, 7, 15, 12, 0, 0, 8}},    // summer time, UTC+2
      {EncodeDateTime(2023, 1, 15, 12, 0, 0), {123, 1, 15, 12, 0, 0, 4}},    // standard time, UTC+1
      {EncodeDateTime(2023, 10, 29, 2, 30, 0), {123, 10, 29, 2, 30, 0, 8}},  // occurs twice: read as summer time
      {EncodeDateTime(2023, 3, 26, 2, 30, 0), {123, 3, 26, 2, 30, 0, 8}},    // skipped by the change: summer time
      {EncodeDateTime(2023, 3, 26, 1, 59, 59), {123, 3, 26, 1, 59, 59, 4}},  // the last second before it
      // Its last millisecond shares the second; 0.7 ms later the time rounds
      // to the next one, which the change skipped.
      {EncodeDateTime(2023, 3, 26, 1, 59, 59, 999), {123, 3, 26, 1, 59, 59, 4}},
      {EncodeDateTime(2023, 3, 26, 1, 59, 59, 999) + 0.0007 / 86400, {123, 3, 26, 2, 0, 0, 8}},
      {EncodeDateTime(2200, 6, 1, 8, 0, 0), {255, 12, 31, 23, 59, 59, 4}},  // past 2155: the last second of 2155
      {EncodeDateTime(1850, 6, 1, 8, 0, 0), {0, 1, 1, 0, 0, 0, 4}},         // before 1900: its first second
  };
  std::vector<TFEntry*> files;
  for (size_t i = 0; i < std::size(cases); ++i) {
    files.push_back(AddFile(b.RootDir, "d" + std::to_string(i) + ".txt", 1));
    // Must be set before planning, because PrepareISO writes the dates into the records.
    files.back()->DateTime = cases[i].local;
  }
  // A general offset of 4 is in force, yet the summer dates must be recorded with 8: the offset
  // comes from each date itself.
  TimeZoneDiff = 4;
  ASSERT_TRUE(b.PrepareISO());
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (TTree tree : {TTree::Iso9660, TTree::Joliet}) {
      const std::string name = "d" + std::to_string(i) + ".txt";
      const TDirectoryRecord* r = RecordNamed(b.RootDir, tree, tree == TTree::Joliet ? name : UpperCase(name), true);
      ASSERT_NE(r, nullptr) << name;
      EXPECT_EQ(r->Date, cases[i].recorded) << name;
    }
  }
  if (oldTz) setenv("TZ", savedTz.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(LayoutTest, EmptyCompilationAndPostGap) {
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_EQ(b.RootDir->ExtentSize, 2048);
  EXPECT_EQ(b.FileSectors, 0);
  EXPECT_EQ(b.ImageSize, b.EndSector - b.StartAddress);
  // Two copies of the primary descriptor, the Joliet one and the terminator take 16 to 19, the
  // four path tables 20 to 23, and the two root extents 24 and 25.
  EXPECT_EQ(b.ImageSize, 26);  // one extent per tree, files from sector 26
  EXPECT_EQ(b.GetImageSize(), 300);
  // The post-gap setting changes only what GetImageSize reports, 300 against 26 here; it takes
  // effect without planning again.
  b.SetWritePostGap(false);
  EXPECT_EQ(b.GetImageSize(), b.ImageSize);
}

TEST_F(LayoutTest, PreparingTwiceGivesTheSameMetaStream) {
  TDEntry* sub = b.CreateDir(b.RootDir, "Docs", faDirectory);
  AddFile(sub, "x.doc", 70000);
  AddFile(b.RootDir, "y.txt", 12);
  ASSERT_TRUE(b.PrepareISO());
  // A copy, since the second plan rewrites the stream. That plan starts from a tree that already
  // carries addresses, so any value left over from the first would show as a difference.
  const std::vector<uint8_t> first = b.MetaStream->Bytes();
  ASSERT_TRUE(b.PrepareISO());
  EXPECT_EQ(b.MetaStream->Bytes(), first);
}

// A boot image that is missing or empty is planned as no boot image at all:
// the same metadata as without one, no boot record, no catalogue.
TEST_F(LayoutTest, MissingOrEmptyBootImageTurnsBootingOff) {
  test::TempDir tmp;
  const std::string empty = tmp / "empty.img";
  test::WriteFile(empty, "");
  AddFile(b.RootDir, "a.txt", 3000);
  ASSERT_TRUE(b.PrepareISO());
  const std::vector<uint8_t> plain = b.MetaStream->Bytes();
  const int64_t plainFiles = b.FirstFileAddress;
  for (const std::string& boot : {std::string("/nonexistent/boot.img"), empty}) {
    SCOPED_TRACE(boot);
    // Set again in each pass, because the plan before it has switched booting off.
    b.Bootable = true;
    b.BootImage = boot;
    ASSERT_TRUE(b.PrepareISO());
    EXPECT_FALSE(b.Bootable);
    // With a boot record at 17 the copy would be at 18.
    EXPECT_EQ(b.PVDCopyAddress, 17 * 2048);
    EXPECT_EQ(b.FirstFileAddress, plainFiles);
    EXPECT_TRUE(b.MetaStream->Bytes() == plain) << "the plan differs from one without a boot image";
  }
}

TEST_F(LayoutTest, DiscPlansAreRefusedUntilDiscStepsExist) { EXPECT_THROW(b.Prepare(false, nullptr), EVrlbError); }

TEST_F(LayoutTest, SectorsBeyondTwoGiBDoNotWrap) {
  TDEntry* sub = b.CreateDir(b.RootDir, "S", faDirectory);
  AddFile(sub, "f.bin", 10);
  ASSERT_TRUE(b.PrepareISO());
  // A session starting past 2 GiB: 1,100,000 sectors is 2,252,800,000 bytes.
  const int64_t dirBase = 1100000, fileBase = 1100100;
  // Only the path table and the directories are written now, so the table fills sector 0 of the
  // stream and the directories start at sector 1. The earlier PrepareISO is still needed for the
  // relative extents.
  b.MetaStream->Clear();
  b.WritePathTable(dirBase, false);
  b.WriteFileAndDirDescriptor(dirBase, fileBase);
  // Skips the root's 10-byte record to reach that of the subdirectory.
  const auto pt = TPathTableRecord::Parse(b.MetaStream->Memory() + 10, 2038, false);
  ASSERT_TRUE(pt);
  EXPECT_EQ(pt->Extent, static_cast<uint32_t>(dirBase + sub->ExtentSector));
  const auto recs = test::ReadExtent(b.MetaStream->Memory() + 2048 * (1 + sub->ExtentSector), 2048);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].Extent, static_cast<uint32_t>(dirBase + sub->ExtentSector));
  // The only file lies at the start of the file area, so its extent is the file base itself, after
  // the two dot records.
  EXPECT_EQ(recs[2].Extent, static_cast<uint32_t>(fileBase));
}

TEST_F(LayoutTest, NameTooLongForARecordStopsPlanning) {
  TFEntry* f = AddFile(b.RootDir, "ok.txt", 1);
  f->ShortName = std::string(220, 'N');  // + ";1" = 222 bytes: a 256-byte record
  // The length field is one byte, so 255 is its limit: 33 + 222 = 255 is padded to 256 and cannot
  // be stored. With 219 letters it is 33 + 221 = 254, which fits, and the same compilation can be
  // planned again after the exception.
  EXPECT_THROW(b.PrepareISO(), ERecordError);
  f->ShortName = std::string(219, 'N');
  EXPECT_TRUE(b.PrepareISO());
}

TEST_F(LayoutTest, ListingOfTheCompilation) {
  TDEntry* sub = b.CreateDir(b.RootDir, "Sub", faDirectory);
  AddFile(sub, "a.txt", 1234);
  b.Print_D1();
  // Headings show the path in short names, entries the long name padded to 40 columns. Directories
  // are numbered from 1 across the listing, entries anew within each, and one more blank line
  // closes the whole.
  const std::vector<std::string> expected = {
      "( 1) \\",
      std::string(102, '-'),
      "  1 Sub" + std::string(37, ' ') + "  <<dir>> ",
      " ",
      "( 2) \\SUB",
      std::string(102, '-'),
      "  1 a.txt" + std::string(35, ' ') + "     1234   /nonexistent/a.txt",
      " ",
      " ",
  };
  EXPECT_EQ(lines, expected);
  for (uint8_t level : levels) EXPECT_EQ(level, 1);
}

}  // namespace
}  // namespace vrlb
