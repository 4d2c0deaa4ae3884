// Reading volumes written elsewhere: descriptor sets and directories through a
// sector reader, and whole images made by genisoimage and xorriso walked
// record by record and compared with what isoinfo and xorriso list.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>

#include "image/ecma119_reader.h"
#include "image_checks.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A medium held in memory: sectors by number; a missing one cannot be read.
struct FakeDisc {
  std::map<uint32_t, Bytes> sectors;
  std::vector<uint32_t> reads;

  TSectorReader Reader() {
    return [this](uint32_t s, uint8_t* buf) {
      reads.push_back(s);
      auto it = sectors.find(s);
      if (it == sectors.end()) return false;
      std::memcpy(buf, it->second.data(), kSectorSize);
      return true;
    };
  }
  Bytes& At(uint32_t s) { return sectors.emplace(s, Bytes(kSectorSize, 0)).first->second; }
};

TVolumeDescriptor Descriptor(uint8_t type, uint32_t rootExtent, std::array<uint8_t, 3> escape = {}) {
  TVolumeDescriptor vd;
  vd.Type = type;
  vd.Root.Extent = rootExtent;
  vd.Root.DataLength = kSectorSize;
  vd.Root.Flags = TDirectoryRecord::kDirectory;
  vd.Root.Identifier.assign(1, '\0');
  std::copy(escape.begin(), escape.end(), vd.EscapeSequences.begin());
  return vd;
}

TEST(Ecma119Reader, DescriptorSetOfASessionUpToItsTerminator) {
  FakeDisc disc;
  const uint32_t start = 1000;
  Descriptor(TVolumeDescriptor::kPrimary, 1030).Write(disc.At(start + 16).data());
  // start + 17 cannot be read
  std::memcpy(disc.At(start + 18).data(), "junk", 4);
  Descriptor(TVolumeDescriptor::kSupplementary, 1040).Write(disc.At(start + 19).data());  // no escape: not Joliet
  Bytes& broken = disc.At(start + 20);
  Descriptor(TVolumeDescriptor::kSupplementary, 1050, kJolietLevel1Escape).Write(broken.data());
  broken[87] ^= 1;  // volume space size halves disagree
  Descriptor(TVolumeDescriptor::kSupplementary, 1060, kJolietLevel2Escape).Write(disc.At(start + 21).data());
  TBootRecord{1070}.Write(disc.At(start + 22).data());
  WriteTerminator(disc.At(start + 23).data());
  Descriptor(TVolumeDescriptor::kPrimary, 1080).Write(disc.At(start + 24).data());  // after the terminator

  const TVolumeDescriptorSet set = ReadVolumeDescriptors(disc.Reader(), start);
  EXPECT_TRUE(set.Terminated);
  ASSERT_TRUE(set.Primary);
  EXPECT_EQ(set.Primary->Root.Extent, 1030u);
  ASSERT_EQ(set.Supplementary.size(), 2u);
  ASSERT_NE(set.Joliet(), nullptr);
  EXPECT_EQ(set.Joliet()->Root.Extent, 1060u);
  EXPECT_EQ(set.Joliet()->JolietLevel(), 2);
  ASSERT_TRUE(set.Boot);
  EXPECT_EQ(set.Boot->CatalogSector, 1070u);
  const std::vector<std::string> refused = {"SECTOR 1017: UNREADABLE", "SECTOR 1018: NO STANDARD IDENTIFIER CD001",
                                            "SECTOR 1020: VOLUME SPACE SIZE HALVES DISAGREE (LITTLE-ENDIAN 0, "
                                            "BIG-ENDIAN 1)"};
  EXPECT_EQ(set.Refused, refused);
  EXPECT_EQ(disc.reads.back(), start + 23) << "nothing is read after the terminator";

  // Without a terminator the scan ends after count sectors.
  disc.sectors.erase(start + 23);
  disc.reads.clear();
  const TVolumeDescriptorSet open = ReadVolumeDescriptors(disc.Reader(), start, 21);
  EXPECT_FALSE(open.Terminated);
  EXPECT_EQ(disc.reads.size(), 21u);
  EXPECT_EQ(disc.reads.back(), start + 36);
  EXPECT_EQ(open.Primary->Root.Extent, 1030u) << "the first primary descriptor counts";
}

// A directory of n sectors at extent, each holding "." / ".." or one file record.
void PutDirectory(FakeDisc& disc, uint32_t extent, int sectors) {
  for (int i = 0; i < sectors; ++i) {
    TDirectoryRecord r;
    r.Extent = 500 + i;
    r.DataLength = 10;
    r.Identifier = "F" + std::to_string(i) + ";1";
    r.Write(disc.At(extent + i).data());
  }
}

TEST(Ecma119Reader, DirectoryExtentsStayWithinTheVolumeAndEndAtAFailedRead) {
  FakeDisc disc;
  PutDirectory(disc, 40, 3);
  TDirectoryRecord dir;
  dir.Extent = 40;
  dir.DataLength = 3 * kSectorSize;
  dir.Flags = TDirectoryRecord::kDirectory;

  TDirectoryListing all = ReadDirectory(disc.Reader(), dir, 100);
  ASSERT_EQ(all.Records.size(), 3u);
  EXPECT_EQ(all.Records[2].Identifier, "F2;1");
  EXPECT_TRUE(all.Refused.empty());

  // Ending exactly at the volume's end is fine; one sector beyond is not read at all.
  EXPECT_EQ(ReadDirectory(disc.Reader(), dir, 43).Records.size(), 3u);
  disc.reads.clear();
  const TDirectoryListing beyond = ReadDirectory(disc.Reader(), dir, 42);
  EXPECT_TRUE(beyond.Records.empty());
  EXPECT_EQ(beyond.Refused, std::vector<std::string>{"EXTENT 40 OF 6144 BYTES ENDS BEYOND SECTOR 42"});
  EXPECT_TRUE(disc.reads.empty());
  dir.DataLength = 0xFFFFFFFF;  // a hostile data length costs no reads
  EXPECT_EQ(ReadDirectory(disc.Reader(), dir, 400000).Refused.size(), 1u);
  EXPECT_TRUE(disc.reads.empty());

  dir.DataLength = 3 * kSectorSize;
  disc.sectors.erase(41);
  const TDirectoryListing cut = ReadDirectory(disc.Reader(), dir, 100);
  ASSERT_EQ(cut.Records.size(), 1u);
  EXPECT_EQ(cut.Refused, std::vector<std::string>{"SECTOR 41: UNREADABLE"});
  EXPECT_EQ(disc.reads.back(), 41u) << "a failed read ends the directory";

  // The records follow an extended attribute record.
  dir.ExtAttrLength = 1;
  dir.Extent = 39;
  PutDirectory(disc, 40, 3);
  EXPECT_EQ(ReadDirectory(disc.Reader(), dir, 100).Records.size(), 3u);
}

// ---- Images written by other tools ----

// What one walk of a tree found: every entry by its full path ("/SUB/DATA.BIN;1",
// directories without a trailing slash), and what it could not accept.
struct Walk {
  std::map<std::string, TDirectoryRecord> entries;
  std::vector<std::string> refused;
  int directories = 1;
};

std::string Name(const TDirectoryRecord& r, bool joliet) {
  return joliet ? FromUcs2BE(reinterpret_cast<const uint8_t*>(r.Identifier.data()), r.Identifier.size()) : r.Identifier;
}

void WalkTree(const TSectorReader& read, const TDirectoryRecord& dir, const TDirectoryRecord& parent,
              const std::string& path, uint64_t volume, bool joliet, Walk& out, int depth) {
  ASSERT_LT(depth, 20) << path;
  const TDirectoryListing listing = ReadDirectory(read, dir, volume);
  for (const std::string& why : listing.Refused) out.refused.push_back(path + ": " + why);
  ASSERT_GE(listing.Records.size(), 2u) << path;
  // "." and ".." come first and point at the directory and its parent.
  EXPECT_TRUE(listing.Records[0].IsSelf()) << path;
  EXPECT_EQ(listing.Records[0].Extent, dir.Extent) << path;
  EXPECT_TRUE(listing.Records[1].IsParent()) << path;
  // xorriso 1.5.4 records the Joliet ".." with the directory's own extent: a
  // reader goes down by the entries' records and never up by "..".
  const uint32_t up = listing.Records[1].Extent;
  EXPECT_TRUE(up == parent.Extent || (joliet && up == dir.Extent)) << path << " .. at " << up;
  for (size_t i = 2; i < listing.Records.size(); ++i) {
    const TDirectoryRecord& r = listing.Records[i];
    const std::string full = (path == "/" ? "/" : path + "/") + Name(r, joliet);
    out.entries[full] = r;
    if (r.Flags & TDirectoryRecord::kDirectory) {
      ++out.directories;
      WalkTree(read, r, dir, full, volume, joliet, out, depth + 1);
    }
  }
}

// A file as xorriso reports it.
struct Listed {
  uint32_t extent = 0;
  int64_t size = 0;
};

// "isoinfo -p": the primary path table, "   2:    1 1d SUB" (number, parent, extent in hex, name).
struct PathListed {
  int parent;
  uint32_t extent;
  std::string name;
  bool operator==(const PathListed&) const = default;
};
std::vector<PathListed> IsoinfoPathTable(const std::string& image) {
  int status = -1;
  const std::string out = test::Run("isoinfo -p -i '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::vector<PathListed> table;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const size_t colon = line.find(':');
    if (line.starts_with("Path table") || colon == std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    PathListed p{};
    fields >> p.parent >> std::hex >> p.extent;
    std::getline(fields >> std::ws, p.name);
    table.push_back(p);
  }
  return table;
}

// xorriso's report of the data extents of the Joliet tree:
// "File data lba:  0 ,   33 ,   1 ,   3 , '/readme.txt'".
std::map<std::string, Listed> XorrisoJolietFiles(const std::string& image) {
  int status = -1;
  const std::string out = test::Run(
      "LC_ALL=C.UTF-8 xorriso -indev '" + image + "' -rockridge off -joliet on -find / -exec report_lba 2>/dev/null",
      &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, Listed> files;
  std::istringstream in(out);
  std::string line;
  const std::string head = "File data lba:";
  while (std::getline(in, line)) {
    if (!line.starts_with(head)) continue;
    std::istringstream fields(line.substr(head.size()));
    int extentNumber = 0;
    int64_t blocks = 0;
    char comma;
    Listed l;
    fields >> extentNumber >> comma >> l.extent >> comma >> blocks >> comma >> l.size >> comma;
    const size_t q = line.find('\'');
    files[line.substr(q + 1, line.rfind('\'') - q - 1)] = l;
  }
  return files;
}

// The path of each path-table record, by its chain of parents.
std::vector<std::string> TablePaths(const std::vector<TPathTableRecord>& table, bool joliet) {
  std::vector<std::string> paths;
  for (size_t i = 0; i < table.size(); ++i) {
    if (i == 0) {
      paths.push_back("/");
      continue;
    }
    const std::string& parent = paths[table[i].Parent - 1];
    TDirectoryRecord asRecord;
    asRecord.Identifier = table[i].Identifier;
    paths.push_back((parent == "/" ? "/" : parent + "/") + Name(asRecord, joliet));
  }
  return paths;
}

// The L and M path tables of a descriptor, read from the image's bytes.
TParsed<std::vector<TPathTableRecord>> PathTablesOf(const std::string& image, const TVolumeDescriptor& vd) {
  const uint64_t l = uint64_t{vd.PathTableL} * kSectorSize, m = uint64_t{vd.PathTableM} * kSectorSize;
  if (std::max(l, m) + vd.PathTableSize > image.size())
    return TParsed<std::vector<TPathTableRecord>>::Refused("PATH TABLES OUTSIDE THE IMAGE");
  const auto* p = reinterpret_cast<const uint8_t*>(image.data());
  return ParsePathTables(p + l, p + m, vd.PathTableSize);
}

class PeerImagesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp = new test::TempDir;
    source = tmp->Path() / "src";
    const std::map<std::string, std::string> files = {
        {"readme.txt", "hi\n"},
        {"empty.dat", ""},
        {"sub/data.bin", std::string(5000, 'd')},
        {"sub/deeper/Long Name.text", "long\n"},
        {"a/b/c/d/e/f/deep.txt", "deep\n"},
        {"Ünïcödé.txt", "latin\n"},
        {"名前.txt", "cjk\n"},
    };
    for (const auto& [rel, content] : files) test::WriteFile((source / rel).string(), content);
    // Enough records for directories of several sectors in both trees.
    for (int i = 0; i < 150; ++i)
      test::WriteFile((source / "many" / ("file number " + std::to_string(1000 + i) + " of many.txt")).string(),
                      std::string(static_cast<size_t>(i), 'x'));
  }
  static void TearDownTestSuite() {
    delete tmp;
    tmp = nullptr;
  }

  // Makes an image with command (given the output path and the source) and checks it.
  void CheckPeerImage(const std::string& name, const std::string& tool, const std::string& command, bool joliet) {
    for (const char* t : {tool.c_str(), "isoinfo", "xorriso"})
      if (!test::HaveTool(t)) GTEST_SKIP() << t << " is not installed";
    const std::string image = (tmp->Path() / (name + ".iso")).string();
    int status = -1;
    const std::string log = test::Run(command + " -o '" + image + "' '" + source.string() + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << log;
    const std::string bytes = test::ReadFile(image);
    const TSectorReader read = [&bytes](uint32_t s, uint8_t* buf) {
      if ((uint64_t{s} + 1) * kSectorSize > bytes.size()) return false;
      std::memcpy(buf, bytes.data() + uint64_t{s} * kSectorSize, kSectorSize);
      return true;
    };

    const TVolumeDescriptorSet set = ReadVolumeDescriptors(read, 0);
    EXPECT_TRUE(set.Terminated);
    EXPECT_TRUE(set.Refused.empty()) << set.Refused.front();
    ASSERT_TRUE(set.Primary);
    ASSERT_EQ(set.Joliet() != nullptr, joliet);
    const uint64_t volume = set.Primary->VolumeSpaceSize;
    EXPECT_LE(volume * kSectorSize, bytes.size());

    // The ISO 9660 tree: every record accepted, and the same records isoinfo lists.
    Walk iso;
    WalkTree(read, set.Primary->Root, set.Primary->Root, "/", volume, false, iso, 0);
    EXPECT_TRUE(iso.refused.empty()) << iso.refused.front();
    const auto listed = test::IsoinfoListing("", image);
    ASSERT_EQ(iso.entries.size(), listed.size());
    for (const auto& [path, r] : iso.entries) {
      SCOPED_TRACE(path);
      auto it = listed.find(path);
      ASSERT_NE(it, listed.end());
      EXPECT_EQ(r.Extent, it->second.extent);
      EXPECT_EQ(r.DataLength, it->second.size);
      EXPECT_EQ(r.Flags, it->second.flags);
    }
    EXPECT_GT(iso.entries.at("/MANY").DataLength, uint32_t{kSectorSize}) << "a directory of several sectors";

    // Its path tables: L and M agree, isoinfo reads the same, and each
    // directory's extent is the one its directory record gives.
    const TVolumeDescriptor& pvd = *set.Primary;
    auto table = PathTablesOf(bytes, pvd);
    ASSERT_TRUE(table) << table.Reason();
    ASSERT_EQ(table->size(), static_cast<size_t>(iso.directories));
    std::vector<PathListed> ours;
    for (const TPathTableRecord& r : *table)
      ours.push_back({r.Parent, r.Extent, r.Identifier == std::string(1, '\0') ? "" : r.Identifier});
    EXPECT_EQ(ours, IsoinfoPathTable(image));
    const std::vector<std::string> paths = TablePaths(*table, false);
    EXPECT_EQ((*table)[0].Extent, pvd.Root.Extent);
    for (size_t i = 1; i < paths.size(); ++i)
      EXPECT_EQ((*table)[i].Extent, iso.entries.at(paths[i]).Extent) << paths[i];

    if (!joliet) return;
    // The Joliet tree: names decoded from UCS-2 and the file extents xorriso reports.
    const TVolumeDescriptor& svd = *set.Joliet();
    EXPECT_EQ(svd.JolietLevel(), 3);
    Walk jol;
    WalkTree(read, svd.Root, svd.Root, "/", volume, true, jol, 0);
    EXPECT_TRUE(jol.refused.empty()) << jol.refused.front();
    std::map<std::string, Listed> files;
    for (const auto& [path, r] : jol.entries) {
      if (r.Flags & TDirectoryRecord::kDirectory) continue;
      files[path.ends_with(";1") ? path.substr(0, path.size() - 2) : path] = Listed{r.Extent, r.DataLength};
    }
    const auto reported = XorrisoJolietFiles(image);
    for (const auto& [path, l] : reported) {
      SCOPED_TRACE(path);
      auto it = files.find(path);
      ASSERT_NE(it, files.end());
      EXPECT_EQ(it->second.extent, l.extent);
      EXPECT_EQ(it->second.size, l.size);
    }
    // Empty files: xorriso reports them where the writer gave them a sector.
    for (const auto& [path, l] : files) {
      if (l.size > 0) {
        EXPECT_TRUE(reported.count(path)) << path;
      }
    }
    EXPECT_TRUE(files.count("/名前.txt") && files.count("/sub/deeper/Long Name.text"));
    auto tableJ = PathTablesOf(bytes, svd);
    ASSERT_TRUE(tableJ) << tableJ.Reason();
    ASSERT_EQ(tableJ->size(), static_cast<size_t>(jol.directories));
    const std::vector<std::string> pathsJ = TablePaths(*tableJ, true);
    for (size_t i = 1; i < pathsJ.size(); ++i)
      EXPECT_EQ((*tableJ)[i].Extent, jol.entries.at(pathsJ[i]).Extent) << pathsJ[i];
  }

  static test::TempDir* tmp;
  static fs::path source;
};

test::TempDir* PeerImagesTest::tmp = nullptr;
fs::path PeerImagesTest::source;

TEST_F(PeerImagesTest, GenisoimageWithJolietAndRockRidge) {
  CheckPeerImage("genisoimage-jr", "genisoimage", "genisoimage -quiet -input-charset utf-8 -J -R", true);
}

TEST_F(PeerImagesTest, GenisoimagePlain) {
  CheckPeerImage("genisoimage-plain", "genisoimage", "genisoimage -quiet -input-charset utf-8", false);
}

TEST_F(PeerImagesTest, XorrisoWithJolietAndRockRidge) {
  CheckPeerImage("xorriso-jr", "xorriso", "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet -J -R", true);
}

TEST_F(PeerImagesTest, XorrisoWithoutJoliet) {
  CheckPeerImage("xorriso-plain", "xorriso", "LC_ALL=C.UTF-8 xorriso -as mkisofs -quiet", false);
}

}  // namespace
}  // namespace vrlb
