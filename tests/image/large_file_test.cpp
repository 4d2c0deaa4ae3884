// Files of 4 GiB and more: recorded in several extents (one directory record
// per extent, same name, all but the last flagged), read back by the peers and
// by the session importer, and imported from a disc that another tool wrote.
// Sources are sparse: a few distinct MiB at the start, across the extent
// boundary and at the end, holes between. Contents are compared as streams;
// only one image of real size is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "../fuzz/import_target.h"
#include "image/layout.h"
#include "import_disc.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;
constexpr int64_t k4GiB = int64_t{1} << 32;
constexpr int64_t kExtent = TDirectoryRecord::kExtentBytes;

// The records of the root directory of a planned image, in one tree.
std::vector<TDirectoryRecord> RootRecords(const TCompilation& b, TTree tree) {
  const bool j = tree == TTree::Joliet;
  // The metadata stream starts at the session's first sector.
  const int64_t at = (j ? b.DirRecordsAddressJ : b.DirRecordsAddress) - int64_t{b.StartAddress} * kSectorSize +
                     int64_t{j ? b.RootDir->ExtentSectorJ : b.RootDir->ExtentSector} * kSectorSize;
  return test::ReadExtent(b.MetaStream->Memory() + at, j ? b.RootDir->ExtentSizeJ : b.RootDir->ExtentSize);
}

// Each file's records by identifier, in recorded order; "." and ".." left out.
std::map<std::string, std::vector<TDirectoryRecord>> ByName(const std::vector<TDirectoryRecord>& records) {
  std::map<std::string, std::vector<TDirectoryRecord>> out;
  for (const TDirectoryRecord& r : records)
    if (!r.IsSelf() && !r.IsParent()) out[r.Identifier].push_back(r);
  return out;
}

// Records of one file: consecutive, each extent right after the one before,
// every one but the last a full extent flagged "more follow", sizes summing
// to size.
void ExpectOneRun(const std::vector<TDirectoryRecord>& recs, int64_t size) {
  ASSERT_EQ(static_cast<int64_t>(recs.size()), TDirectoryRecord::ExtentsFor(size));
  int64_t sum = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    const bool last = i + 1 == recs.size();
    EXPECT_EQ((recs[i].Flags & TDirectoryRecord::kMultiExtent) != 0, !last) << i;
    if (!last) {
      EXPECT_EQ(recs[i].DataLength, kExtent) << i;
    }
    if (i > 0) {
      EXPECT_EQ(recs[i].Extent, recs[i - 1].Extent + kExtent / kSectorSize) << i;
    }
    sum += recs[i].DataLength;
  }
  EXPECT_EQ(sum, size);
}

// Lines of "isoinfo -l" (with the given options) that name a file.
std::vector<std::string> IsoinfoLines(const std::string& args, const std::string& image, const std::string& name) {
  std::istringstream in(test::Run("isoinfo " + args + " -l -i '" + image + "' 2>&1"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find(" " + name + " ") != std::string::npos || line.ends_with(" " + name)) lines.push_back(line);
  return lines;
}

// The first byte at which the stream fd and the file at path differ, the
// shorter one's length when one is a prefix of the other, -1 when equal.
int64_t FirstDifference(int fd, const std::string& path) {
  const int src = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return 0;
  constexpr size_t kChunk = size_t{1} << 20;
  std::vector<char> a(kChunk), b(kChunk);
  int64_t at = 0;
  int64_t result = -1;
  for (;;) {
    size_t got = 0;
    while (got < kChunk) {
      const ssize_t n = ::read(fd, a.data() + got, kChunk - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    const ssize_t want = ::read(src, b.data(), got == 0 ? 1 : got);
    if (want != static_cast<ssize_t>(got) && !(got == 0 && want == 0)) {
      result = at + std::min<int64_t>(std::max<ssize_t>(want, 0), static_cast<int64_t>(got));
      break;
    }
    if (got == 0) break;
    if (std::memcmp(a.data(), b.data(), got) != 0) {
      size_t i = 0;
      while (a[i] == b[i]) ++i;
      result = at + static_cast<int64_t>(i);
      break;
    }
    at += static_cast<int64_t>(got);
  }
  ::close(src);
  return result;
}

// FirstDifference of a command's standard output against a file.
int64_t CommandDiffers(const std::string& command, const std::string& path) {
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return 0;
  const int64_t at = FirstDifference(fileno(p), path);
  // Drained so that the command ends by itself, not by a broken pipe.
  std::vector<char> rest(1 << 16);
  while (fread(rest.data(), 1, rest.size(), p) > 0) {
  }
  pclose(p);
  return at;
}

// A sparse file of size bytes with a MiB of distinct bytes at the start,
// around each extent boundary and at the end.
void SparseSource(const std::string& path, int64_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string mib(size_t{1} << 20, '\0');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  std::vector<int64_t> at = {0, size - static_cast<int64_t>(mib.size())};
  for (int64_t b = kExtent; b < size; b += kExtent) at.push_back(b - static_cast<int64_t>(mib.size() / 2));
  for (const int64_t off : at) {
    for (char& c : mib) c = static_cast<char>(rng());
    ASSERT_EQ(::pwrite(fd, mib.data(), mib.size(), off), static_cast<ssize_t>(mib.size()));
  }
  ::close(fd);
}

// The session importer's view of an image file: one session from sector 0.
TSessionSource ImageSource(int fd) {
  return fuzz::OneSessionSource(
      [fd](uint32_t lba, uint16_t count, uint8_t* buf) {
        const auto n = size_t{count} * kSectorSize;
        return ::pread(fd, buf, n, off_t{lba} * kSectorSize) == static_cast<ssize_t>(n);
      },
      [fd] {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) / kSectorSize : 0;
      });
}

class LargeFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    b_.SetLogSink(&sink_);
    b_.Initialize();
  }
  std::string LogText() const { return log_; }

  TCompilationTables tables_;
  TCompilation b_{nullptr, tables_};
  std::string log_;
  test::LogTo sink_{[this](const std::string& t, uint8_t l) { log_ += std::to_string(l) + " " + t + "\n"; }};
  test::TempDir tmp_;
};

// Planned only (the files have no source): the records of both trees, the
// directory's size with the extra records, the file area and the image size,
// and what isoinfo and xorriso make of the records.
TEST_F(LargeFiles, EachExtentHasItsRecordInBothTrees) {
  const std::map<std::string, int64_t> sizes = {{"UNDER.BIN", k4GiB - 1},
                                                {"FOUR.BIN", k4GiB},
                                                {"FIVE.BIN", 5 * (int64_t{1} << 30)},
                                                {"THREE.BIN", 3 * kExtent},
                                                {"FOURX.BIN", 3 * kExtent + 1}};
  for (auto& [name, size] : sizes) ASSERT_EQ(b_.InsertFile(b_.RootDir, test::MakeRec(name, size), "", 0, false), 1);
  // Enough small files that the records fill more than one sector.
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(b_.InsertFile(b_.RootDir, test::MakeRec("S" + std::to_string(100 + i) + ".TXT", 1), "", 0, false), 1);
  ASSERT_TRUE(b_.PrepareISO()) << LogText();

  const auto iso = ByName(RootRecords(b_, TTree::Iso9660));
  const auto joliet = ByName(RootRecords(b_, TTree::Joliet));
  EXPECT_GE(b_.RootDir->ExtentSize, 2 * kSectorSize);
  int64_t sectors = 0;
  for (auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    const auto& i = iso.at(name + ";1");
    const std::vector<uint8_t> j16 = Ucs2BE(name + ";1");
    const auto& j = joliet.at(std::string(j16.begin(), j16.end()));
    ExpectOneRun(i, size);
    ExpectOneRun(j, size);
    ASSERT_EQ(i.size(), j.size());
    for (size_t k = 0; k < i.size(); ++k) EXPECT_EQ(i[k].Extent, j[k].Extent);
    sectors += Sectors(size);
  }
  EXPECT_EQ(b_.FileSectors, sectors + 50);
  EXPECT_EQ(b_.GetImageSize(), b_.EndSector);
  EXPECT_GT(b_.GetImageSize() * kSectorSize, 25 * (int64_t{1} << 30));

  // The metadata in an image file of full size whose data is one hole.
  const std::string image = tmp_ / "plan.iso";
  b_.MetaStream->SaveToFile(image);
  fs::resize_file(image, static_cast<uintmax_t>(b_.GetImageSize() * kSectorSize));
  for (const char* args : {"", "-J"}) {
    SCOPED_TRACE(args);
    const std::vector<std::string> lines = IsoinfoLines(args, image, "FIVE.BIN;1");
    ASSERT_EQ(lines.size(), 2u) << test::Run(std::string("isoinfo -l -i '") + image + "' " + args);
    EXPECT_NE(lines[0].find(" 4294965248 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" 1073743872 "), std::string::npos) << lines[1];
  }
  if (test::HaveTool("xorriso")) {
    const std::string ls = test::Run("xorriso -indev '" + image + "' -lsl / 2>/dev/null");
    EXPECT_NE(ls.find(" 5368709120 "), std::string::npos) << ls;
    EXPECT_NE(ls.find(" 4294967296 "), std::string::npos) << ls;
    EXPECT_NE(ls.find(" " + std::to_string(3 * kExtent + 1) + " "), std::string::npos) << ls;
  }
}

// A disc written by another tool: each file of several extents is imported
// as one file of the summed size at its first extent, and the next session
// records it again over the same sectors.
TEST_F(LargeFiles, ImportsAnotherToolsMultiExtentFileWhole) {
  if (!test::HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  const fs::path src = tmp_.Path() / "src";
  fs::create_directories(src);
  const std::map<std::string, int64_t> sizes = {{"big5.bin", 5 * (int64_t{1} << 30)}, {"just.bin", k4GiB + 1}};
  for (auto& [name, size] : sizes) {
    { std::ofstream(src / name); }
    fs::resize_file(src / name, static_cast<uintmax_t>(size));
  }
  // The directories lie in the first megabytes; the data is never read.
  const std::string head = tmp_ / "xorriso-head.iso";
  test::Run("xorriso -as mkisofs -iso-level 3 -J -o - '" + src.string() + "' 2>/dev/null | head -c 4194304 > '" + head +
            "'");
  const std::string bytes = test::ReadFile(head);
  ASSERT_EQ(bytes.size(), 4194304u);
  test::MemDisc disc;
  disc.AddSession(0, bytes);
  const uint32_t end =
      GetBoth32(reinterpret_cast<const uint8_t*>(bytes.data()) + 16 * kSectorSize + TVolumeDescriptor::kSpaceSizeAt);
  disc.SetEnd(end);

  ASSERT_TRUE(TSessionImport(b_, disc.Source()).ImportSession(-1, nullptr)) << LogText();
  EXPECT_EQ(LogText().find("EXTENT"), std::string::npos) << LogText();
  for (auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    const TFEntry* f = b_.FindFile(b_.RootDir, name);
    ASSERT_NE(f, nullptr) << LogText();
    EXPECT_TRUE(f->Imported);
    EXPECT_EQ(f->Size, size);
  }
  EXPECT_EQ(b_.GetFilesCount(), 2);

  // The next session on the disc: its records point at the extents the
  // other tool wrote.
  struct Planner : TDiscPlanner {
    int32_t Start = 0;
    void DiscSteps(TCompilation& Plan, TDEntry*) override { Plan.StartAddress = Start; }
  } planner;
  planner.Start = static_cast<int32_t>(end);
  b_.SetDiscPlanner(&planner);
  ASSERT_TRUE(b_.Prepare(false, nullptr)) << LogText();
  EXPECT_EQ(b_.FileSectors, 0);
  const auto again = ByName(RootRecords(b_, TTree::Iso9660));
  for (auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    std::string upper = name;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& recs = again.at(upper + ";1");
    ExpectOneRun(recs, size);
    const std::vector<std::string> theirs = IsoinfoLines("", head, upper + ";1");
    ASSERT_EQ(theirs.size(), recs.size());
    for (size_t k = 0; k < recs.size(); ++k) {
      char extent[16];
      std::snprintf(extent, sizeof extent, "[%7u ", recs[k].Extent);
      EXPECT_NE(theirs[k].find(extent), std::string::npos) << theirs[k];
    }
  }
}

// The one image of real size: a file just over 4 GiB, written by the
// compilation, read back by xorriso, bsdtar (Joliet and ISO 9660 names),
// isoinfo and the session importer.
TEST_F(LargeFiles, AFileJustOver4GiBReadsBackEqual) {
  const fs::path src = tmp_.Path() / "src";
  fs::create_directories(src);
  const int64_t size = k4GiB + (int64_t{3} << 20) + 123;
  const std::string big = (src / "just over.bin").string();
  SparseSource(big, size, 11);
  test::WriteFile((src / "small.txt").string(), "small\n");
  ASSERT_EQ(b_.InsertDir("\\", src.string(), "*", faArchive, true, false, false), 1) << LogText();
  ASSERT_EQ(b_.GetFilesCount(), 2) << LogText();
  ASSERT_TRUE(b_.PrepareISO()) << LogText();
  const std::string image = tmp_ / "big.iso";
  ASSERT_EQ(b_.SaveToISOFile(image), 1);
  struct Cleanup {
    std::string path;
    ~Cleanup() { ::unlink(path.c_str()); }
  } cleanup{image};
  EXPECT_EQ(static_cast<int64_t>(fs::file_size(image)), b_.GetImageSize() * kSectorSize);

  // isoinfo: two records in each tree.
  const std::string isoName = b_.FindFile(b_.RootDir, "just over.bin")->ShortName;
  for (auto [args, name] : {std::pair<std::string, std::string>{"", isoName + ";1"}, {"-J", "just over.bin;1"}}) {
    SCOPED_TRACE(args);
    const std::vector<std::string> lines = IsoinfoLines(args, image, name);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" 4294965248 "), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find(" " + std::to_string(size - kExtent) + " "), std::string::npos) << lines[1];
  }
  if (test::HaveTool("bsdtar")) {
    // Names and sizes in both trees; the bytes through the Joliet names (each
    // stream of 4 GiB costs many seconds: bench/large_file_readback.sh streams
    // a 5 GiB file through both).
    for (auto [opts, name] :
         {std::pair<std::string, std::string>{"", "just over.bin"}, {"--options iso9660:!joliet ", isoName}}) {
      SCOPED_TRACE(opts);
      const std::string listing = test::Run("bsdtar " + opts + "-tvf '" + image + "' 2>&1");
      EXPECT_NE(listing.find(" " + std::to_string(size) + " "), std::string::npos) << listing;
      EXPECT_NE(listing.find(" " + name + "\n"), std::string::npos) << listing;
    }
    EXPECT_EQ(CommandDiffers("bsdtar -xOf '" + image + "' 'just over.bin'", big), -1);
  }
  if (test::HaveTool("xorriso")) {
    // Byte ranges across the start, the extent boundary and the end.
    for (const int64_t from : {int64_t{0}, kExtent - (int64_t{1} << 19), size - (int64_t{1} << 20)}) {
      SCOPED_TRACE(from);
      const std::string part = tmp_ / "part";
      test::Run("xorriso -osirrox on -indev '" + image + "' -extract_cut '/just over.bin' " + std::to_string(from) +
                " 1048576 '" + part + "' 2>/dev/null");
      std::string expect(1 << 20, '\0');
      const int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::pread(fd, expect.data(), expect.size(), from), static_cast<ssize_t>(expect.size()));
      ::close(fd);
      EXPECT_TRUE(test::ReadFile(part) == expect);
      fs::remove(part);
    }
  }

  // The importer reads it back as one file and extracts every extent.
  TCompilationTables tables;
  TCompilation c(nullptr, tables);
  c.SetLogSink(&sink_);
  c.Initialize();
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TSessionImport importer(c, ImageSource(fd));
  ASSERT_TRUE(importer.ImportSession(-1, nullptr)) << LogText();
  const TFEntry* f = c.FindFile(c.RootDir, "just over.bin");
  ASSERT_NE(f, nullptr) << LogText();
  EXPECT_EQ(f->Size, size);
  const std::string fifo = tmp_ / "extracted";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int64_t differs = 0;
  std::thread reader([&] {
    const int in = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
    differs = FirstDifference(in, big);
    ::close(in);
  });
  const int out = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(out, 0);
  if (out >= 0) {
    EXPECT_TRUE(importer.ExtractFileTo(f, out)) << LogText();
    ::close(out);
  }
  reader.join();
  EXPECT_EQ(differs, -1);
  ::close(fd);
}

}  // namespace
}  // namespace vrlb
