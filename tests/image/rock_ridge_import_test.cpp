// Rock Ridge read from discs made by hand: the relocation of deep folders,
// modes and owners as extraction gives them, links never followed, and a
// table of hostile system use fields, each refused with its line while the
// rest of the disc is still read and extracted inside its folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "canary.h"
#include "hand_made_image.h"
#include "image/extract_path.h"
#include "image/rock_ridge.h"
#include "import_disc.h"

namespace vrlb {
namespace {

namespace fs = std::filesystem;
using test::HandMadeImage;
using test::HandRecord;

// System use entries as writers record them.
std::string Both32(uint32_t v) {
  // ISO 9660 stores such numbers twice, little-endian in bytes 0 to 3 and big-endian in bytes 4 to
  // 7: 20 becomes 14 00 00 00 00 00 00 14 in hex.
  std::string s(8, '\0');
  for (int i = 0; i < 4; ++i) {
    s[i] = static_cast<char>(v >> (8 * i));
    s[7 - i] = static_cast<char>(v >> (8 * i));
  }
  return s;
}
// The length byte counts the four header bytes (signature, length, version 1) as well, so a body
// may hold at most 251 bytes. A longer one would wrap the length without notice.
std::string Entry(const char* sig, const std::string& body) {
  return std::string(sig, 2) + static_cast<char>(4 + body.size()) + '\1' + body;
}
// BE EF are the check bytes by which a reader recognises SP. The skip is the number of bytes to
// pass over before the entries in the system use fields of other records.
std::string SP(uint8_t skip) { return Entry("SP", std::string("\xBE\xEF") + static_cast<char>(skip)); }
std::string NM(const std::string& name, uint8_t flags = 0) { return Entry("NM", static_cast<char>(flags) + name); }
// The five numbers are mode, link count, user, group and file serial number. With the header that
// makes 4 + 5 * 8 = 44 bytes.
std::string PX(uint32_t mode, uint32_t uid = 0, uint32_t gid = 0) {
  return Entry("PX", Both32(mode) + Both32(1) + Both32(uid) + Both32(gid) + Both32(7));
}
// A CE entry is 4 + 3 * 8 = 28 bytes long, which is why areas holding just another CE are given
// length 28 in the cases below.
std::string CE(uint32_t block, uint32_t offset, uint32_t length) {
  return Entry("CE", Both32(block) + Both32(offset) + Both32(length));
}
// The length byte counts the text alone, not the two bytes before it, unlike the length in Entry.
std::string Component(const std::string& text, uint8_t flags = 0) {
  return std::string(1, static_cast<char>(flags)) + static_cast<char>(text.size()) + text;
}
std::string SL(const std::string& components, uint8_t flags = 0) {
  return Entry("SL", static_cast<char>(flags) + components);
}
std::string CL(uint32_t sector) { return Entry("CL", Both32(sector)); }
std::string PL(uint32_t sector) { return Entry("PL", Both32(sector)); }
std::string RE() { return Entry("RE", ""); }
// Bit 0 means "continued in the next one" in NM flags, in SL flags and in the flags of a single SL
// component, so one constant serves all three.
constexpr uint8_t kContinue = 1;

TDirectoryRecord Rec(const std::string& id, uint32_t extent, uint32_t length, bool dir, const std::string& su) {
  TDirectoryRecord r = HandRecord(id, extent, length, dir);
  r.SystemUse = su;
  return r;
}

// The sector of the good file every hostile disc also holds.
constexpr uint32_t kOkData = 40;
// Where continuation areas are placed.
constexpr uint32_t kAreas = 50;

// Tests fill image_, call Read to turn it into a disc and a tree, then extract through the same
// import_. Member order matters: log_ outlives the logger_ that appends to it, and import_, built
// on comp_ and disc_, is destroyed before both.
class RockRidgeImport : public ::testing::Test {
 protected:
  void SetUp() override {
    comp_.SetLogSink(&logger_);
    comp_.Initialize();
    image_.RootSystemUse = SP(0);
    image_.Data(kOkData, "fine\n");
  }
  TDirectoryRecord Ok() const { return Rec("OK.TXT;1", kOkData, 5, false, NM("ok.txt") + PX(0100644)); }
  // Reads the disc built so far.
  TDiscTree Read() {
    // A new disc and a new import for each call keep read counts and import settings of an earlier
    // pass out of this one. A setting such as SetKeepOwners therefore has to follow Read.
    disc_ = test::MemDisc();
    disc_.AddSession(0, image_.Bytes());
    import_ = std::make_unique<TSessionImport>(comp_, disc_.Source());
    TDiscTree tree;
    // Refused fields don't make the read fail: they are collected in tree.Refused, and the session
    // itself must still be readable.
    EXPECT_TRUE(import_->ReadSession(-1, tree));
    return tree;
  }
  // Extracts what the tree holds below dest as vrlb-cli does: folders made,
  // files and links written, folders finished once their contents are in.
  void ExtractAll(const TDiscEntry& dir, const std::string& rel) {
    for (const TDiscEntry& e : dir.Entries) {
      // Each name is made local on its own before it is joined, so the slashes in the path come
      // from this nesting alone.
      const std::string to = rel.empty() ? LocalNameOf(e.Name) : rel + "/" + LocalNameOf(e.Name);
      std::string why;
      if (e.IsDir) {
        // A folder that cannot be opened below dest_ drops its whole subtree; its siblings are
        // still extracted.
        if (!OpenFolderBeneath(dest_.Path().string(), to, true, why)) continue;
        ExtractAll(e, to);
        // Finishing comes after the recursion because a folder given its final mode earlier, say
        // one without write permission, could refuse its own contents.
        import_->FinishFolder(e, 0, dest_.Path().string(), to, why);
      } else {
        import_->ExtractEntry(e, 0, dest_.Path().string(), to);
      }
    }
  }
  // Looks at direct children only and returns the first match. The pointer leads into the tree, so
  // the tree must outlive it.
  static const TDiscEntry* Named(const TDiscEntry& dir, const std::string& name) {
    for (const TDiscEntry& e : dir.Entries)
      if (e.Name == name) return &e;
    return nullptr;
  }
  // Searches everything logged since log_ was last cleared, so a test that reads several discs
  // must clear it between them or match an older line.
  bool Logged(const std::string& part) const { return log_.find(part) != std::string::npos; }

  std::string log_;
  static inline TCompilationTables tables_;
  test::LogTo logger_{
      [this](const std::string& line, uint8_t level) { log_ += std::to_string(level) + " " + line + "\n"; }};
  TCompilation comp_{nullptr, tables_};
  HandMadeImage image_;
  test::MemDisc disc_;
  std::unique_ptr<TSessionImport> import_;
  test::TempDir dest_, outside_;
};

// A folder eight levels down moved to a relocation folder: shown where its
// CL entry stands, with its contents; the relocation folder itself not at all.
TEST_F(RockRidgeImport, RelocatedFolderIsShownWhereItsLinkStands) {
  // Sector 22 is reachable twice: through the CL entry in the root and as the RE-marked record in
  // rr_moved. The CL record is a plain file record without data of its own.
  image_.Dir(20, {Ok(), Rec("A;1", 0, 0, false, NM("deep") + PX(040755) + CL(22)),
                  Rec("RR_MOVED", 21, 2048, true, NM("rr_moved") + PX(040755))});
  image_.Dir(21, {Rec("A", 22, 2048, true, NM("deep") + PX(040755) + RE())});
  image_.Dir(22, {Rec("IN.TXT;1", kOkData, 5, false, NM("inside.txt") + PX(0100600))}, 21);
  const TDiscTree tree = Read();
  // An empty list shows that the RE folder was matched with its CL; without that match it would be
  // reported, as in the "RE without CL" case below.
  EXPECT_TRUE(tree.Refused.empty()) << log_;
  EXPECT_EQ(Named(tree.Root, "rr_moved"), nullptr);
  const TDiscEntry* deep = Named(tree.Root, "deep");
  ASSERT_NE(deep, nullptr);
  ASSERT_TRUE(deep->IsDir);
  ASSERT_EQ(deep->Entries.size(), 1u);
  EXPECT_EQ(deep->Entries[0].Name, "inside.txt");
  EXPECT_EQ(deep->Entries[0].Mode, 0100600u);
  ExtractAll(tree.Root, "");
  EXPECT_EQ(test::ReadFile(dest_ / "deep/inside.txt"), "fine\n");
}

// Set-user-ID, set-group-ID and sticky bits never reach the extracted file;
// owners only when asked, and only for root.
TEST_F(RockRidgeImport, ModesWithoutSpecialBitsAndOwnersOnlyWhenAsked) {
  // 0106755 is a regular file with set-user-ID, set-group-ID and 0755; 041777 is a folder with the
  // sticky bit and 0777.
  image_.Dir(20, {Rec("SUID;1", kOkData, 5, false, NM("suid") + PX(0106755, 4242, 4343)),
                  Rec("STICKY", 21, 2048, true, NM("sticky") + PX(041777, 4242, 4343))});
  image_.Dir(21, {});
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "owners kept" : "owners of the caller");
    const TDiscTree tree = Read();
    import_->SetKeepOwners(keep);
    ExtractAll(tree.Root, "");
    struct stat file {
    }, folder{};
    ASSERT_EQ(::lstat((dest_ / "suid").c_str(), &file), 0);
    ASSERT_EQ(::lstat((dest_ / "sticky").c_str(), &folder), 0);
    // The mask 07777 keeps the three special bits in the comparison, so a surviving one fails the
    // test.
    EXPECT_EQ(file.st_mode & 07777, 0755u);
    // Creating the folder under a umask of 022 would leave 0755, so 0777 has to come from a mode
    // set explicitly.
    EXPECT_EQ(folder.st_mode & 07777, 0777u);
    // Without root, a process cannot give files to another user, so the caller's own IDs are
    // expected even when owners are asked for.
    const bool owners = keep && ::geteuid() == 0;
    EXPECT_EQ(file.st_uid, owners ? 4242u : ::geteuid());
    EXPECT_EQ(folder.st_gid, owners ? 4343u : ::getegid());
    // The second pass must create both entries anew; leftovers would carry the owners of the
    // first.
    fs::remove_all(dest_.Path() / "suid");
    fs::remove_all(dest_.Path() / "sticky");
  }
}

// A link made first and a folder of the same name after it: the file below
// that name is refused, never written through the link to where it points.
TEST_F(RockRidgeImport, ALaterFileIsNeverWrittenThroughALinkMadeEarlier) {
  const std::string target = outside_.Path().string();
  // Flag 0x08 marks the root component, so the path /tmp/x is recorded as root, "tmp", "x". The
  // loop skips the "/" that path iteration yields first. All components share one SL entry, whose
  // one-byte length limits how long the temporary path may be.
  std::string components = Component("", 0x08);
  for (const auto& part : outside_.Path()) {
    if (part != "/") components += Component(part.string());
  }
  // The ISO identifiers differ but both NM entries say "d", and the reader keeps both, which sets
  // up the clash.
  image_.Dir(20, {Rec("D;1", 0, 0, false, NM("d") + PX(0120777) + SL(components)),
                  Rec("D_DIR", 21, 2048, true, NM("d") + PX(040755))});
  image_.Dir(21, {Rec("X.TXT;1", kOkData, 5, false, NM("x.txt") + PX(0100644))});
  const TDiscTree tree = Read();
  ASSERT_EQ(tree.Root.Entries.size(), 2u);
  EXPECT_EQ(tree.Root.Entries[0].LinkTarget, target);
  const auto before = test::FolderState(outside_.Path());
  EXPECT_TRUE(import_->ExtractEntry(tree.Root.Entries[0], 0, dest_.Path().string(), "d"));
  // The folder entry is passed over on purpose: its file is extracted directly, with the link
  // already standing at "d".
  EXPECT_FALSE(import_->ExtractEntry(tree.Root.Entries[1].Entries[0], 0, dest_.Path().string(), "d/x.txt"));
  EXPECT_TRUE(Logged("d: A SYMBOLIC LINK, NOT FOLLOWED")) << log_;
  // The link must also survive the refusal, neither replaced by a folder nor redirected.
  EXPECT_EQ(fs::read_symlink(dest_.Path() / "d").string(), target);
  EXPECT_EQ(test::FolderState(outside_.Path()), before);
}

// Each hostile field is refused with its line; the good file beside it is
// still read and extracted, and nothing outside the destination changes.
TEST_F(RockRidgeImport, HostileFieldsAreRefusedAndTheRestIsRead) {
  // build may add sectors to the image and records to the root list. The loop writes the root
  // folder only afterwards, so build must not write sector 20 itself.
  struct Case {
    const char* what;
    std::function<void(HandMadeImage&, std::vector<TDirectoryRecord>&)> build;
    const char* refusal;
  };
  // The bad record points at the same good data as OK.TXT, so its system use field is the only
  // thing to refuse.
  const auto file = [](const std::string& su) { return Rec("BAD.TXT;1", kOkData, 5, false, su); };
  const Case cases[] = {
      {"CE loop over two sectors",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         // The record leads to sector 50, that to 51, and 51 back to 50, each area being exactly
         // one CE entry.
         d.Data(kAreas, CE(kAreas + 1, 0, 28));
         d.Data(kAreas + 1, CE(kAreas, 0, 28));
         root.push_back(file(NM("bad") + CE(kAreas, 0, 28)));
       },
       "CONTINUATION AREAS OVERLAP"},
      {"CE outside the disc",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         root.push_back(file(NM("bad") + CE(900000, 0, 28)));
       },
       "OUTSIDE THE DISC"},
      {"CE length beyond its sector",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         d.Data(kAreas, NM("x"));
         // 2040 + 100 = 2140, past the 2048 bytes of a sector, although the sector itself exists.
         root.push_back(file(NM("bad") + CE(kAreas, 2040, 100)));
       },
       "RUNS BEYOND ITS SECTOR"},
      {"CE chain longer than the bound",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         // Sectors 50 to 61 each lead to the next and none repeats, so only the count of areas can
         // stop the chain, not the overlap check.
         for (uint32_t i = 0; i < 12; ++i) d.Data(kAreas + i, CE(kAreas + i + 1, 0, 28));
         root.push_back(file(NM("bad") + CE(kAreas, 0, 28)));
       },
       "MORE THAN 8 CONTINUATION AREAS"},
      {"NM chain longer than 1023 bytes",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         std::string area;
         // 1 + 5 * 250 = 1251 bytes of name. Each entry is 255 bytes, the most its length byte can
         // state, and the area of 1275 bytes still fits one sector.
         for (int i = 0; i < 5; ++i) area += NM(std::string(250, 'n'), kContinue);
         d.Data(kAreas, area);
         root.push_back(file(NM("n", kContinue) + CE(kAreas, 0, static_cast<uint32_t>(area.size()))));
       },
       "NM LONGER THAN 1023 BYTES"},
      {"NM longer than 255 bytes",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         d.Data(kAreas, NM(std::string(150, 'n')));
         // Two halves of 150 make 300 bytes: over the limit for one name but far below the 1023 of
         // the chain. The area length is 4 + 1 + 150 = 155.
         root.push_back(file(NM(std::string(150, 'n'), kContinue) + CE(kAreas, 0, 155)));
       },
       "NM LONGER THAN 255 BYTES"},
      {"NM naming the folder itself",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) { root.push_back(file(NM("", 0x02))); },
       "NM NAMES THE FOLDER ITSELF"},
      {"SL component longer than 255 bytes",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         // One component continued from one SL entry into the next.
         const std::string area =
             SL(Component(std::string(200, 's'), kContinue), kContinue) + SL(Component(std::string(100, 's')));
         // The pieces of 200 and 100 bytes are each acceptable; only joined, at 300, do they
         // exceed 255, so the check has to run on the assembled component.
         d.Data(kAreas, area);
         root.push_back(file(NM("bad") + CE(kAreas, 0, static_cast<uint32_t>(area.size()))));
       },
       "SL COMPONENT LONGER THAN 255 BYTES"},
      {"SL chain longer than 1023 bytes",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         std::string area;
         for (int i = 0; i < 6; ++i)
           area += SL(Component(std::string(100, 's')) + Component(std::string(100, 't')), kContinue);
         d.Data(kAreas, area);
         root.push_back(file(NM("bad") + CE(kAreas, 0, static_cast<uint32_t>(area.size()))));
       },
       "SL TARGET LONGER THAN 1023 BYTES"},
      {"SL component beyond its entry",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         // The component claims 0x32 = 50 bytes and 5 follow. The explicit length 7 is needed
         // because the literal starts with a zero byte.
         root.push_back(file(NM("bad") + SL(std::string("\0\x32short", 7))));
       },
       "SL COMPONENT RUNS BEYOND ITS ENTRY"},
      {"TF shorter than its flags",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         // Flags 0x06 announce two timestamps in the 7-byte form, 14 bytes, and only 7 are there.
         root.push_back(file(NM("bad") + Entry("TF", std::string("\x06", 1) + std::string(7, '\x46'))));
       },
       "TF SHORTER THAN ITS FLAGS SAY"},
      {"CL loop to the root",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         root.push_back(Rec("LOOP;1", 0, 0, false, NM("loop") + CL(20)));
       },
       "ALREADY READ (A LOOP)"},
      {"CL loop through a relocated folder",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         // The first CL enters sector 21 legitimately; the one inside it leads back to the folder
         // being read.
         d.Dir(21, {Rec("AGAIN;1", 0, 0, false, NM("again") + CL(21))});
         root.push_back(Rec("LOOP;1", 0, 0, false, NM("loop") + CL(21)));
       },
       "ALREADY READ (A LOOP)"},
      {"CL to a file",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         root.push_back(Rec("TOFILE;1", 0, 0, false, NM("tofile") + CL(kOkData)));
       },
       "WHICH HOLDS NO FOLDER"},
      {"CL outside the disc",
       [&](HandMadeImage&, std::vector<TDirectoryRecord>& root) {
         root.push_back(Rec("FAR;1", 0, 0, false, NM("far") + CL(900000)));
       },
       "CL POINTS TO SECTOR 900000, OUTSIDE THE DISC"},
      {"RE without CL",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>& root) {
         d.Dir(21, {Rec("LOST.TXT;1", kOkData, 5, false, NM("lost.txt") + PL(20))});
         // RE keeps a folder from being shown at its own place, so one that no CL claims would
         // vanish without a word if it were not reported.
         root.push_back(Rec("MOVED", 21, 2048, true, NM("moved") + RE()));
       },
       "NO CL ENTRY LEADS TO IT"},
      {"SP with a skip beyond any field",
       [&](HandMadeImage& d, std::vector<TDirectoryRecord>&) { d.RootSystemUse = SP(250); }, "SP SKIPS 250 BYTES"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a new image, so SetUp's two settings are repeated; sectors of an
    // earlier case would otherwise remain on the disc.
    image_ = HandMadeImage();
    image_.RootSystemUse = SP(0);
    image_.Data(kOkData, "fine\n");
    log_.clear();
    std::vector<TDirectoryRecord> root = {Ok()};
    // build comes before Dir because it appends the hostile record to the list that Dir writes.
    c.build(image_, root);
    image_.Dir(20, root);
    const auto before = test::FolderState(outside_.Path());
    const TDiscTree tree = Read();
    ASSERT_FALSE(tree.Refused.empty()) << log_;
    bool named = false;
    for (const std::string& line : tree.Refused) named = named || line.find(c.refusal) != std::string::npos;
    EXPECT_TRUE(named) << log_;
    EXPECT_TRUE(Logged(c.refusal)) << log_;
    // Bounds the work a loop or a long chain can cause; a reader that kept following one would
    // pass 100 reads.
    EXPECT_LT(disc_.Reads.size(), 100u);
    // The good file keeps its Rock Ridge name unless Rock Ridge was refused as a whole.
    const bool rockRidge = tree.Names == "ROCK RIDGE";
    // If Rock Ridge is refused as a whole, as a bad SP may cause, the ISO name counts, shown
    // without its version ";1".
    const TDiscEntry* ok = Named(tree.Root, rockRidge ? "ok.txt" : "OK.TXT");
    ASSERT_NE(ok, nullptr) << log_;
    // In many cases a sound NM "bad" stands before the broken field, and even so that name must
    // not be used.
    EXPECT_EQ(Named(tree.Root, "bad"), nullptr);
    // Emptied for each case, or an OK file left by the previous one could satisfy the check below.
    fs::remove_all(dest_.Path());
    fs::create_directories(dest_.Path());
    ExtractAll(tree.Root, "");
    EXPECT_EQ(test::ReadFile(dest_ / LocalNameOf(ok->Name)), "fine\n");
    // A refused SL must not leave a link with a shortened target either.
    for (const auto& e : fs::recursive_directory_iterator(dest_.Path())) EXPECT_FALSE(e.is_symlink()) << e.path();
    EXPECT_EQ(test::FolderState(outside_.Path()), before);
    // The compilation takes what was read.
    comp_.Initialize();
    // Importing must succeed despite the refusals, into a compilation initialised again just
    // before.
    EXPECT_TRUE(import_->ImportSession(-1, nullptr));
  }
}

}  // namespace
}  // namespace vrlb
