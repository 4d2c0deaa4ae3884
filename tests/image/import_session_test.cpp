// Importing earlier sessions into a compilation and extracting their files,
// on discs held in memory: sessions made by genisoimage at their start
// sectors, and hand-made hostile directories that must end with a log line.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fcntl.h>

#include <set>

#include "image/canary.h"
#include "import_disc.h"
#include "platform/Unicode.h"
#include "tree_tempdir.h"

namespace vrlb {
namespace {

using test::MemDisc;

class ImportSession : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::HaveTool("genisoimage")) GTEST_SKIP() << "genisoimage missing";
    comp_.SetLogSink(&sink_);
    comp_.Initialize();
  }
  TSessionImport Importer() { return TSessionImport(comp_, disc_.Source()); }
  bool Logged(const std::string& part, int level = -1) const {
    for (auto& [t, l] : log_)
      if (t.find(part) != std::string::npos && (level < 0 || l == level)) return true;
    return false;
  }
  std::string LogText() const {
    std::string s;
    for (auto& [t, l] : log_) s += std::to_string(l) + " " + t + "\n";
    return s;
  }
  // An image of a folder made with the given files (relative path -> content).
  std::string Image(const std::map<std::string, std::string>& files, bool joliet, uint32_t start = 0) {
    test::SourceTree src;
    for (auto& [rel, content] : files) src.File(rel, content);
    return test::Genisoimage(src.At(), tmp_ / ("s" + std::to_string(start) + ".iso"), joliet, start);
  }
  TFEntry* Find(const std::string& dir, const std::string& name) { return comp_.FindFile(comp_.FindDir(dir), name); }

  TCompilation comp_{nullptr, tables_};
  static inline TCompilationTables tables_;
  std::vector<std::pair<std::string, int>> log_;
  test::LogTo sink_{[this](const std::string& t, uint8_t l) { log_.emplace_back(t, l); }};
  MemDisc disc_;
  test::TempDir tmp_;
};

TEST_F(ImportSession, ChoosesTheSessionAndStartsAtItsFirstTrack) {
  disc_.AddSession(0, Image({{"one.txt", "1"}}, true));
  disc_.AddSession(2000, Image({{"two.txt", "2"}}, true, 2000));
  disc_.AddSession(4000, Image({{"three.txt", "3"}}, true, 4000));
  struct Case {
    int8_t session;
    const char* expect;  // the file imported, or null for nothing
  } cases[] = {{-1, "three.txt"}, {5, "three.txt"}, {2, "two.txt"}, {1, "one.txt"}, {0, nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int{c.session});
    comp_.Initialize();
    log_.clear();
    disc_.Reads.clear();
    EXPECT_EQ(Importer().ImportSession(c.session, nullptr), c.expect != nullptr);
    if (c.expect == nullptr) {
      EXPECT_TRUE(log_.empty()) << LogText();
      EXPECT_TRUE(disc_.Reads.empty());
      continue;
    }
    EXPECT_EQ(comp_.GetFilesCount(), 1);
    TFEntry* f = Find("", c.expect);
    ASSERT_NE(f, nullptr) << LogText();
    EXPECT_TRUE(f->Imported);
    const int n = c.session == 5 || c.session == -1 ? 3 : c.session;
    EXPECT_TRUE(Logged(">>> IMPORTING SESSION # " + std::to_string(n), 1));
    // Session 1 starts at 00:02:00: its descriptors are searched from sector 16.
    const uint32_t start = n == 1 ? 0 : (n == 2 ? 2000 : 4000);
    ASSERT_FALSE(disc_.Reads.empty());
    EXPECT_EQ(disc_.Reads.front().first, start + 16);
  }
}

TEST_F(ImportSession, JolietNamesOrUpperCaseIsoNames) {
  const std::map<std::string, std::string> files = {
      {"readme.txt", "hello"}, {"Docs/MixedCase Name.txt", "m"}, {"Grüße/Ærø.txt", "ø"}};
  for (bool joliet : {true, false}) {
    SCOPED_TRACE(joliet);
    comp_.Initialize();
    disc_ = MemDisc();
    disc_.AddSession(0, Image(files, joliet));
    ASSERT_TRUE(Importer().ImportSession(-1, nullptr)) << LogText();
    TFEntry* readme = Find("", joliet ? "readme.txt" : "README.TXT");
    ASSERT_NE(readme, nullptr) << LogText();
    EXPECT_EQ(readme->LongName, joliet ? "readme.txt" : "README.TXT");
    EXPECT_EQ(readme->ShortName, "README.TXT");
    EXPECT_TRUE(readme->Imported);
    EXPECT_EQ(readme->Address, readme->AddressJ);
    EXPECT_EQ(readme->Size, 5);
    // The sector recorded for it holds its bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(disc_.Sector(static_cast<uint32_t>(readme->Address))), 5), "hello");
    if (joliet) {
      EXPECT_NE(Find("\\Docs", "MixedCase Name.txt"), nullptr);
      TFEntry* u = Find("\\Grüße", "Ærø.txt");
      ASSERT_NE(u, nullptr) << LogText();
      EXPECT_EQ(u->LongName, "Ærø.txt");
    } else {
      TDEntry* docs = comp_.FindDir("\\DOCS");
      ASSERT_NE(docs, nullptr);
      ASSERT_NE(docs->Entries, nullptr);
      EXPECT_EQ(docs->Entries->LongName.rfind("MIXEDCASE", 0), 0u) << docs->Entries->LongName;
    }
  }
}

// Case twins of one disc folder both come into the compilation, each with its
// own sectors, so that a session written after the import keeps both.
TEST_F(ImportSession, CaseTwinsOfTheDiscAreBothImported) {
  disc_.AddSession(0, Image({{"readme", "lower"}, {"README", "upper"}, {"same/in1", "1"}, {"SAME/in2", "2"}}, true));
  ASSERT_TRUE(Importer().ImportSession(-1, nullptr)) << LogText();
  EXPECT_EQ(comp_.GetFilesCount(), 6) << LogText();  // four files and two folder entries
  std::set<int32_t> addresses;
  int folders = 0;
  for (TFEntry* e = comp_.RootDir->Entries; e; e = e->Next) {
    if (e->Dir != nullptr) {
      ++folders;
      ASSERT_NE(e->Dir->Entries, nullptr) << e->LongName;
      addresses.insert(e->Dir->Entries->Address);
    } else {
      addresses.insert(e->Address);
    }
  }
  EXPECT_EQ(folders, 2);
  EXPECT_EQ(addresses.size(), 4u) << "each file keeps its own sectors";
}

TEST_F(ImportSession, MergesIntoAnExistingFolderWithOrWithoutReplacing) {
  disc_.AddSession(0, Image({{"DOCS/a.txt", "old a"}, {"DOCS/b.txt", "old b"}}, true));
  test::SourceTree local;
  const std::string a = local.File("a.txt", "new a, longer");
  for (bool replace : {false, true}) {
    SCOPED_TRACE(replace);
    comp_.Initialize();
    comp_.SetReplaceFile(replace);
    TDEntry* docs = comp_.MakeDir("\\DOCS");
    ASSERT_EQ(comp_.InsertFile("\\DOCS", a, false), 1);
    const int64_t before = comp_.DataSize();
    ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
    EXPECT_EQ(comp_.FindDir("\\DOCS"), docs) << "the folder is reused";
    EXPECT_EQ(comp_.GetDirsCount(), 1);
    TFEntry* fa = Find("\\DOCS", "a.txt");
    ASSERT_NE(fa, nullptr);
    EXPECT_EQ(fa->Imported, replace);
    EXPECT_EQ(fa->Size, replace ? 5 : 13);
    ASSERT_NE(Find("\\DOCS", "b.txt"), nullptr);
    EXPECT_TRUE(Find("\\DOCS", "b.txt")->Imported);
    // Imported files take no place in the new session's data.
    EXPECT_EQ(comp_.DataSize(), replace ? 0 : before);
    // A second import finds everything present.
    const int files = comp_.GetFilesCount();
    ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
    EXPECT_EQ(comp_.GetFilesCount(), files);
  }
}

// An image file holds the imported files' data, read from the disc into its
// file area; without a disc, or with a sector the disc does not give, it is
// refused and no file is left. A disc plan of the same tree afterwards points
// at the old session again and gives its file area to the new files only.
TEST_F(ImportSession, ImportedFilesAreCopiedIntoAnImageAndStayOnTheDiscInADiscPlan) {
  if (!test::HaveTool("xorriso")) GTEST_SKIP() << "xorriso missing";
  std::string old(5000, 'o');
  old.back() = 'e';
  disc_.AddSession(0, Image({{"old.bin", old}}, true));
  test::SourceTree local;
  ASSERT_EQ(comp_.InsertFile("\\", local.File("new.bin", std::string(3000, 'n')), false), 1);
  ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
  TFEntry* f = Find("", "old.bin");
  ASSERT_NE(f, nullptr);
  const int32_t onDisc = f->Address;
  ASSERT_TRUE(comp_.PrepareISO());
  ASSERT_EQ(comp_.FileArea.size(), 2u);
  EXPECT_EQ(comp_.FileSectors, 2 + 3);
  EXPECT_EQ(f->Address, onDisc) << "the entry keeps the disc's sector";

  const std::string iso = tmp_ / "out.iso";
  try {
    comp_.SaveToISOFile(iso);
    ADD_FAILURE() << "an image without a disc to read from";
  } catch (const EVrlbError& e) {
    EXPECT_NE(std::string(e.what()).find("NO DISC TO READ IMPORTED FILE \"\\old.bin\""), std::string::npos) << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(iso));

  comp_.SetDiscReader(disc_.Source().Read);
  disc_.Bad.insert(static_cast<uint32_t>(onDisc + 1));
  try {
    comp_.SaveToISOFile(iso);
    ADD_FAILURE() << "a sector the disc does not give";
  } catch (const EVrlbError& e) {
    EXPECT_NE(std::string(e.what()).find("\\old.bin\" FROM THE DISC (SECTOR " + std::to_string(onDisc + 1) + ")"),
              std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(std::filesystem::exists(iso));

  disc_.Bad.clear();
  comp_.SaveToISOFile(iso);
  const std::string out = tmp_ / "x";
  int status = 0;
  const std::string said =
      test::Run("xorriso -abort_on FAILURE -indev '" + iso + "' -osirrox on -extract / '" + out + "' 2>&1", &status);
  ASSERT_EQ(status, 0) << said;
  EXPECT_EQ(test::ReadFile(out + "/old.bin"), old);
  EXPECT_EQ(test::ReadFile(out + "/new.bin"), std::string(3000, 'n'));

  struct Planner : TDiscPlanner {
    void DiscSteps(TCompilation& Plan, TDEntry*) override { Plan.StartAddress = 3000; }
  } planner;
  comp_.SetDiscPlanner(&planner);
  ASSERT_TRUE(comp_.Prepare(false, nullptr));
  ASSERT_EQ(comp_.FileArea.size(), 1u);
  EXPECT_EQ(comp_.FileArea[0].Entry->LongName, "new.bin");
  const int64_t root = comp_.DirRecordsAddress - int64_t{comp_.StartAddress} * kSectorSize;
  bool seen = false;
  for (const TDirectoryRecord& r : test::ReadExtent(comp_.MetaStream->Memory() + root, comp_.RootDir->ExtentSize))
    if (r.Identifier == "OLD.BIN;1") {
      seen = true;
      EXPECT_EQ(r.Extent, static_cast<uint32_t>(onDisc));
    }
  EXPECT_TRUE(seen);
}

TEST_F(ImportSession, ReadsADirectoryOfSeveralSectorsInOneRead) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 60; ++i) files["many/file with a rather long name number " + std::to_string(i) + ".txt"] = "x";
  disc_.AddSession(0, Image(files, true));
  disc_.Reads.clear();
  ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
  TDEntry* many = comp_.FindDir("\\many");
  ASSERT_NE(many, nullptr);
  int n = 0;
  for (TFEntry* e = many->Entries; e; e = e->Next) ++n;
  EXPECT_EQ(n, 60) << LogText();
  // Its extent of three or more sectors comes in one READ (10), not one a sector.
  const auto whole = std::find_if(disc_.Reads.begin(), disc_.Reads.end(), [](auto& r) { return r.second >= 3; });
  EXPECT_NE(whole, disc_.Reads.end());
}

TEST_F(ImportSession, ExtractsExactBytesInChunksOf31SectorsWithTheDate) {
  std::string data(100000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 2048);
  disc_.AddSession(0, Image({{"big.bin", data}}, true));
  ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
  TFEntry* f = Find("", "big.bin");
  ASSERT_NE(f, nullptr);
  f->DateTime = EncodeDateTime(2011, 6, 7, 8, 9, 10);
  disc_.Reads.clear();
  const std::string out = tmp_ / "big.out";
  test::WriteFile(out, std::string(200000, 'z'));  // replaced, not overwritten in place
  ASSERT_TRUE(Importer().ExtractFile(f, out)) << LogText();
  ASSERT_EQ(disc_.Reads.size(), 2u);
  EXPECT_EQ(disc_.Reads[0], std::make_pair(static_cast<uint32_t>(f->Address), uint16_t{31}));
  EXPECT_EQ(disc_.Reads[1], std::make_pair(static_cast<uint32_t>(f->Address + 31), uint16_t{18}));
  EXPECT_EQ(test::ReadFile(out), data);
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, DateTimeToUnix(f->DateTime));
  EXPECT_TRUE(Logged(">>> EXTRACTING FILE big.bin TO " + out, 1));

  // A sector that cannot be read stops the extraction: false, the file and
  // the sector named, no partial file left behind and the name keeps what it
  // held; without an earlier copy nothing is there at all.
  disc_.Bad.insert(static_cast<uint32_t>(f->Address + 40));
  EXPECT_FALSE(Importer().ExtractFile(f, out));
  EXPECT_TRUE(Logged("big.bin: READ FAILED AT SECTOR " + std::to_string(f->Address + 31), 4)) << LogText();
  EXPECT_EQ(test::ReadFile(out), data);
  std::filesystem::remove(out);
  EXPECT_FALSE(Importer().ExtractFile(f, out));
  for (const auto& e : std::filesystem::directory_iterator(tmp_.Path()))
    EXPECT_EQ(e.path().filename().string().find("big.out"), std::string::npos) << "a partial file is left";
}

// The call the program's file viewer makes, a file name below a folder the
// user chose: a name there that is a symbolic link, a hard link to a file
// elsewhere or a FIFO is replaced by the extracted file, never written through.
TEST_F(ImportSession, ExtractionReplacesWhatTheNameHeldAndLeavesOutsideAlone) {
  disc_.AddSession(0, Image({{"f.txt", "disc f"}, {"h.txt", "disc h"}, {"p.txt", "disc p"}}, true));
  ASSERT_TRUE(Importer().ImportSession(-1, nullptr));
  const std::filesystem::path outside = tmp_ / "outside", dest = tmp_ / "dest";
  std::filesystem::create_directories(outside / "folder");
  std::filesystem::create_directories(dest);
  test::WriteFile(outside / "f.txt", "outside f");
  test::WriteFile(outside / "h.txt", "outside h");
  std::filesystem::create_symlink(outside / "f.txt", dest / "f.txt");
  std::filesystem::create_hard_link(outside / "h.txt", dest / "h.txt");
  ASSERT_EQ(::mkfifo((dest / "p.txt").c_str(), 0644), 0);
  // A reader holds the FIFO open, so a write into it would not block but go to the reader.
  const int reader = ::open((dest / "p.txt").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const auto before = test::FolderState(outside);
  for (const char* name : {"f.txt", "h.txt", "p.txt"}) {
    SCOPED_TRACE(name);
    const TFEntry* f = Find("", name);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(Importer().ExtractFile(f, (dest / name).string())) << LogText();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dest / name)));
    EXPECT_EQ(test::ReadFile(dest / name), "disc " + std::string(name).substr(0, 1));
  }
  // Folders below the chosen one are never followed when they are links, nor
  // taken when they are no folders; the chosen folder itself is the caller's.
  std::filesystem::create_directory_symlink(outside / "folder", dest / "sub");
  test::WriteFile(dest / "plain", "a file");
  const TFEntry* f = Find("", "f.txt");
  struct Case {
    const char* rel;
    const char* why;  // logged; null when the extraction succeeds
  } cases[] = {{"sub/f.txt", "sub: A SYMBOLIC LINK, NOT FOLLOWED"},
               {"new/sub2/f.txt", nullptr},
               {"plain/f.txt", "plain: NOT A FOLDER"},
               {"new/../sub/f.txt", "..: NOT A NAME BELOW THE FOLDER"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    log_.clear();
    EXPECT_EQ(Importer().ExtractFile(f, dest.string(), c.rel), c.why == nullptr);
    if (c.why == nullptr) EXPECT_EQ(test::ReadFile(dest / c.rel), "disc f");
    else EXPECT_TRUE(Logged(std::string("f.txt: ") + c.why, 4)) << LogText();
  }
  char buf[16];
  EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "written into the FIFO";
  ::close(reader);
  EXPECT_EQ(test::FolderState(outside), before);
}

// ---- hostile discs, made by hand ----

TDirectoryRecord Rec(const std::string& id, uint32_t extent, uint32_t length, uint8_t flags) {
  TDirectoryRecord r;
  r.Identifier = id;
  r.Extent = extent;
  r.DataLength = length;
  r.Flags = flags;
  r.Date = EncodeRecordingDate(EncodeDateTime(2020, 5, 6, 7, 8, 9), 0);
  return r;
}
std::string J(const std::string& utf8) {
  auto b = Ucs2BE(utf8);
  return std::string(b.begin(), b.end());
}
constexpr uint8_t kDir = TDirectoryRecord::kDirectory;

class HostileDisc : public ImportSession {
 protected:
  void SetUp() override {
    comp_.SetLogSink(&sink_);
    comp_.Initialize();
    disc_.AddSession(0, std::string(30 * kSectorSize, '\0'));
    disc_.SetEnd(1000);
  }
  // A directory sector with "." and ".." and the given records.
  void Dir(uint32_t sector, const std::vector<TDirectoryRecord>& recs, uint32_t self = 0) {
    std::vector<TDirectoryRecord> all = {Rec(std::string(1, '\0'), self ? self : sector, 2048, kDir),
                                         Rec(std::string(1, '\1'), 20, 2048, kDir)};
    all.insert(all.end(), recs.begin(), recs.end());
    uint8_t* p = disc_.Sector(sector);
    std::memset(p, 0, kSectorSize);
    int pos = 0;
    for (auto& r : all) {
      r.Write(p + pos);
      pos += r.Length();
    }
  }
  // Descriptors at 16 (primary) and 17 (Joliet when asked), terminator after.
  void Descriptors(bool joliet, uint32_t root = 20) {
    TVolumeDescriptor pvd;
    pvd.Root = Rec(std::string(1, '\0'), root, 2048, kDir);
    pvd.VolumeSpaceSize = 1000;
    pvd.Write(disc_.Sector(16));
    uint32_t next = 17;
    if (joliet) {
      TVolumeDescriptor svd = pvd;
      svd.Type = TVolumeDescriptor::kSupplementary;
      std::copy(kJolietLevel3Escape.begin(), kJolietLevel3Escape.end(), svd.EscapeSequences.begin());
      svd.Write(disc_.Sector(next++));
    }
    WriteTerminator(disc_.Sector(next));
  }
  void ExpectEndsWithLogLine(const std::string& part) {
    EXPECT_TRUE(Importer().ImportSession(-1, nullptr));
    EXPECT_TRUE(Logged(part, 4)) << LogText();
    EXPECT_LT(disc_.Reads.size(), 500u);
  }
};

TEST_F(HostileDisc, LoopsEndWithALogLine) {
  struct Case {
    const char* what;
    std::vector<TDirectoryRecord> root, sub;
  } cases[] = {
      {"sub points at the root", {Rec("SUB", 20, 2048, kDir)}, {}},
      {"sub points at itself", {Rec("SUB", 21, 2048, kDir)}, {Rec("AGAIN", 21, 2048, kDir)}},
      {"sibling shares an extent", {Rec("A", 21, 2048, kDir), Rec("B", 21, 2048, kDir)}, {Rec("F.TXT;1", 25, 3, 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    comp_.Initialize();
    log_.clear();
    disc_.Reads.clear();
    Descriptors(false);
    Dir(20, c.root);
    Dir(21, c.sub);
    ExpectEndsWithLogLine("ALREADY READ (A LOOP)");
  }
}

TEST_F(HostileDisc, AbsurdLengthsEndTheirBranch) {
  Descriptors(false);
  Dir(20, {Rec("HUGE", 21, 0xFFFFF000u, kDir), Rec("FAR", 5000, 2048, kDir), Rec("BIG.BIN;1", 900, 0x7FFFFFFF, 0),
           Rec("OK.TXT;1", 25, 3, 0)});
  // A record whose length byte is too short, one whose identifier runs past it.
  uint8_t* p = disc_.Sector(20);
  int pos = 0;
  while (p[pos] != 0) pos += p[pos];
  TDirectoryRecord bad = Rec("BAD.TXT;1", 25, 3, 0);
  bad.Write(p + pos);
  p[pos + TDirectoryRecord::kIdentifierLengthAt] = 200;
  pos += bad.Length();
  bad.Write(p + pos);
  p[pos] = 20;
  ExpectEndsWithLogLine("BEYOND THE DISC");
  EXPECT_TRUE(Logged("BIG.BIN")) << LogText();
  EXPECT_TRUE(Logged("SECTOR 20 BYTE " + std::to_string(pos - bad.Length())));
  EXPECT_NE(Find("", "OK.TXT"), nullptr) << "the good entries stay";
  EXPECT_EQ(Find("", "BIG.BIN"), nullptr);
}

TEST_F(HostileDisc, DepthIsBounded) {
  Descriptors(false);
  // 150 nested directories, each in its own sector: no loop, only depth.
  for (uint32_t i = 0; i < 150; ++i) Dir(20 + i * 2, {Rec("D", 22 + i * 2, 2048, kDir)});
  disc_.SetEnd(1000);
  ExpectEndsWithLogLine("DEEPER THAN");
}

// A local name holds 255 bytes: a longer name from the disc is cut at a
// character boundary and keeps its extension; a name that fits is untouched.
TEST(LocalNames, LongerThanAFileNameMayBeAreCutAndKeepTheirExtension) {
  const std::string kana = "\xe3\x81\x82";  // three bytes
  std::string joliet;
  for (int i = 0; i < 99; ++i) joliet += kana;
  struct Case {
    std::string disc;
    std::string local;
  } cases[] = {
      {std::string(255, 'a'), std::string(255, 'a')},
      {std::string(300, 'a') + ".txt", std::string(251, 'a') + ".txt"},
      {joliet + ".txt", joliet.substr(0, 83 * 3) + ".txt"},
      {std::string(256, 'b'), std::string(255, 'b')},
  };
  for (const Case& c : cases) {
    const std::string local = LocalNameOf(c.disc);
    EXPECT_EQ(local, c.local) << c.disc.size();
    EXPECT_LE(local.size(), 255u);
  }
}

TEST_F(HostileDisc, NamesNeverLeaveTheDestination) {
  Descriptors(true);
  const std::string payload = "data";
  std::memcpy(disc_.Sector(25), payload.data(), payload.size());
  Dir(20, {Rec(J(".."), 25, 4, 0), Rec(J("."), 25, 4, 0), Rec(J("../../escape.txt"), 25, 4, 0),
           Rec(J("a\\b.txt"), 25, 4, 0), Rec(std::string("\0e\0v\0i\0l\0\0\0x", 12), 25, 4, 0),
           Rec(J("bell\x07.txt"), 25, 4, 0), Rec(J(".."), 21, 2048, kDir), Rec(std::string(220, 'A'), 25, 4, 0)});
  Dir(21, {Rec(J("inner.txt"), 25, 4, 0)});
  EXPECT_TRUE(Importer().ImportSession(-1, nullptr));
  EXPECT_TRUE(Logged("ERROR IMPORTING SESSION, FILE NAME LENGTH EXCEEDS 120 CHARS", 4)) << LogText();
  test::TempDir outer;
  const std::string dest = outer / "dest";
  std::filesystem::create_directory(dest);
  int extracted = 0;
  for (TFEntry* e = comp_.RootDir->Entries; e; e = e->Next) {
    const std::string local = LocalNameOf(e->LongName);
    EXPECT_EQ(local.find('/'), std::string::npos) << e->LongName;
    EXPECT_NE(local, "..");
    EXPECT_NE(local, ".");
    if (e->Dir) continue;
    for (char c : local) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << e->LongName;
    EXPECT_TRUE(Importer().ExtractFile(e, dest + "/" + local)) << LogText();
    ++extracted;
  }
  EXPECT_GE(extracted, 4);
  // Everything landed inside dest, nothing beside it.
  int outside = 0;
  for (auto& f : std::filesystem::directory_iterator(outer.Path())) outside += f.path().filename() != "dest";
  EXPECT_EQ(outside, 0);
  for (auto& f : std::filesystem::directory_iterator(dest)) EXPECT_EQ(test::ReadFile(f.path().string()), "data");
}

// A file in several extents is one file only when its records follow each
// other, each extent but the last flagged and ending in a whole sector right
// where the next begins, all within the disc; otherwise it is left out whole
// with a log line and the entries around it stay.
TEST_F(HostileDisc, SeveralExtentsMakeOneFileOnlyWhenTheyFollowEachOther) {
  constexpr uint32_t kFull = static_cast<uint32_t>(TDirectoryRecord::kExtentBytes);
  constexpr uint32_t kNext = 100 + kFull / kSectorSize;
  constexpr uint8_t kMore = TDirectoryRecord::kMultiExtent;
  struct Case {
    const char* what;
    std::vector<TDirectoryRecord> root;
    const char* logged;  // empty: BIG.BIN imported
  } cases[] = {
      {"two extents in a row", {Rec("BIG.BIN;1", 100, kFull, kMore), Rec("BIG.BIN;1", kNext, 5000, 0)}, ""},
      {"a gap between them",
       {Rec("BIG.BIN;1", 100, kFull, kMore), Rec("BIG.BIN;1", kNext + 1, 5000, 0)},
       "BIG.BIN IS RECORDED IN EXTENTS THAT DO NOT FOLLOW EACH OTHER"},
      {"a first extent of part of a sector",
       {Rec("BIG.BIN;1", 100, 1000, kMore), Rec("BIG.BIN;1", 101, 5000, 0)},
       "DO NOT FOLLOW EACH OTHER"},
      {"another name before the last",
       {Rec("BIG.BIN;1", 100, kFull, kMore), Rec("OK.TXT;1", 25, 3, 0)},
       "BIG.BIN ENDS WITHOUT ITS LAST EXTENT"},
      {"the directory ends first",
       {Rec("OK.TXT;1", 25, 3, 0), Rec("BIG.BIN;1", 100, kFull, kMore)},
       "BIG.BIN ENDS WITHOUT ITS LAST EXTENT"},
      {"the last beyond the disc",
       {Rec("BIG.BIN;1", 100, kFull, kMore), Rec("BIG.BIN;1", kNext, kFull, 0)},
       "BEYOND SECTOR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    comp_.Initialize();
    log_.clear();
    disc_.SetEnd(kNext + 1000);
    Descriptors(false);
    std::vector<TDirectoryRecord> root = c.root;
    if (root.back().Identifier != "OK.TXT;1" && root.front().Identifier != "OK.TXT;1")
      root.push_back(Rec("OK.TXT;1", 25, 3, 0));
    Dir(20, root);
    EXPECT_TRUE(Importer().ImportSession(-1, nullptr));
    EXPECT_NE(Find("", "OK.TXT"), nullptr) << LogText();
    const TFEntry* big = Find("", "BIG.BIN");
    if (*c.logged == '\0') {
      ASSERT_NE(big, nullptr) << LogText();
      EXPECT_EQ(big->Size, int64_t{kFull} + 5000);
      EXPECT_EQ(big->Address, 100);
    } else {
      EXPECT_EQ(big, nullptr);
      EXPECT_TRUE(Logged(c.logged, 4)) << LogText();
    }
  }
}

}  // namespace
}  // namespace vrlb
