#include "image/session_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "catalogue/zrConst.h"
#include "image/checksum_entries.h"
#include "image/ecma119_reader.h"
#include "image/extract_path.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

// Identifier lengths at which a name counts as too long for the compilation.
constexpr size_t kTooLongJoliet = 215;
constexpr size_t kTooLongIso = 240;
// Sectors one READ (10) moves, directories and files alike: 63488 bytes,
// within the 64 KiB every drive and pass-through takes.
constexpr uint32_t kChunkSectors = 31;
// Directory sectors an import may read when the disc size is unknown.
constexpr uint64_t kDefaultSectorBudget = uint64_t{1} << 22;

std::string SectorText(uint64_t s) { return "SECTOR " + std::to_string(s); }

uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

// The first 13 characters of the name in upper case, anything outside codes
// 33 to 122 as "_".
std::string AlternateName(const std::string& name) {
  std::string out;
  for (char32_t c : Utf8Decode(Utf8Left(name, 13))) {
    if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
    out += (c >= 33 && c <= 122) ? static_cast<char>(c) : '_';
  }
  return out;
}

// A recorded date and its offset from GMT (in 15-minute steps) as local time
// of this machine; 0 when the fields name no real moment (month 0, 31
// February: never carried over into another day).
TDateTime LocalDateOf(const TDateFields& f) {
  const std::optional<int64_t> t = UnixTimeOf(f);
  return t ? UnixToDateTime(*t) : 0;
}

// What LocalNameOf does with one character: 0 keep, 1 replace with "_".
bool Unsafe(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == '/' || c == '\\' || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The ";n" version of an ISO 9660 or Joliet identifier, -1 when it has none.
int VersionOf(const std::string& name) {
  const size_t semi = name.rfind(';');
  if (semi == std::string::npos || semi + 1 == name.size() || name.size() - semi > 6) return -1;
  int v = 0;
  for (size_t i = semi + 1; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return -1;
    v = v * 10 + (name[i] - '0');
  }
  return v;
}

}  // namespace

std::string LocalNameOf(const std::string& DiscName) {
  std::string out;
  for (char32_t c : Utf8Decode(DiscName)) out += Unsafe(c) ? std::string("_") : Utf8Encode(c);
  if (out.empty() || out == "." || out == "..") return "_";
  // A file name of Linux holds 255 bytes; a disc's (Rock Ridge, or 103
  // Joliet characters of three bytes each) may hold more. The name is cut at
  // a character boundary, its extension kept, so the file can still be made.
  constexpr size_t kNameMax = 255;
  if (out.size() > kNameMax) {
    const size_t dot = out.rfind('.');
    const std::string ext = dot != std::string::npos && dot > 0 && out.size() - dot <= 32 ? out.substr(dot) : "";
    size_t keep = kNameMax - ext.size();
    while (keep > 0 && (static_cast<uint8_t>(out[keep]) & 0xC0) == 0x80) --keep;
    out = out.substr(0, keep) + ext;
  }
  return out;
}

std::string ListedNameOf(const std::string& DiscName) {
  std::string out;
  for (char32_t c : Utf8Decode(DiscName)) {
    char buf[16];
    if (c == '/' || c == '\\') {
      out += '_';
    } else if (Unsafe(c)) {
      std::snprintf(buf, sizeof buf, c < 0x100 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += Utf8Encode(c);
    }
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

TSessionImport::TSessionImport(TCompilationTree& Compilation, TSessionSource Source)
    : FCompilation(Compilation), FSource(std::move(Source)) {}

void TSessionImport::Refuse(const std::string& What) const {
  Note(What);
  if (FTree != nullptr) FTree->Refused.push_back(What);
}

void TSessionImport::Note(const std::string& What) const {
  FCompilation.Log(">>> " + LoadResString(ERR_IMPORTSESSION) + ", " + What, 4);
}

bool TSessionImport::ReadSession(int8_t Session, TDiscTree& Tree) {
  Tree = TDiscTree();
  Tree.Root.IsDir = true;
  const uint32_t n = FSource.SessionsOnDisc ? FSource.SessionsOnDisc() : 0;
  if (n == 0) return false;
  int s = Session;
  if (s == -1 || s > static_cast<int>(n)) s = static_cast<int>(n);
  if (s <= 0) return false;
  FCompilation.Log(">>> " + Format(LoadResString(MSG_IMPORTINGSESSION), {std::to_string(s)}), 1);

  uint32_t start = 0;
  if (!FSource.SessionStart || !FSource.SessionStart(static_cast<uint8_t>(s), start)) {
    FCompilation.Log(">>> " + LoadResString(ERR_IMPORTSESSION) + " # " + std::to_string(s), 4);
    return false;
  }
  const TSectorReader one = [this](uint32_t lba, uint8_t* buf) { return FSource.Read(lba, 1, buf); };
  const TVolumeDescriptorSet set = ReadVolumeDescriptors(one, start, 21);
  // The tree with the fullest names: Rock Ridge names (the writer's own file
  // names) in the primary tree, else an ISO 9660:1999 tree (a supplementary
  // descriptor without the Joliet escape: names of up to 207 bytes), else
  // Joliet (UCS-2, cut to 64 or 103 characters by writers), else the primary
  // tree's ISO 9660 names.
  const TVolumeDescriptor* vd = nullptr;
  std::string names;
  int skip = -1;
  if (set.Primary) {
    std::array<uint8_t, kSectorSize> first{};
    const uint64_t root = uint64_t{set.Primary->Root.Extent} + set.Primary->Root.ExtAttrLength;
    if (root <= UINT32_MAX && FSource.Read(static_cast<uint32_t>(root), 1, first.data())) {
      // The "." record of the root starts with the SUSP indicator "SP" BE EF.
      const std::vector<TRecordAt> recs = ParseDirectorySector(first.data());
      if (!recs.empty() && recs.front().Record && recs.front().Record->IsSelf()) {
        size_t spSkip = 0;
        std::string why;
        if (ReadSuspIndicator(recs.front().Record->SystemUse, spSkip, why)) {
          vd = &*set.Primary;
          names = "ROCK RIDGE";
          skip = static_cast<int>(spSkip);
        } else if (!why.empty()) {
          // The Rock Ridge names are left unread; the other trees still are.
          FTree = &Tree;
          Refuse("ROOT DIRECTORY AT " + SectorText(root) + ": " + why + ", ROCK RIDGE NOT READ");
          FTree = nullptr;
        }
      }
    }
  }
  if (vd == nullptr)
    for (const TVolumeDescriptor& d : set.Supplementary)
      if (d.JolietLevel() == 0) {
        vd = &d;
        names = "ISO 9660:1999";
        break;
      }
  if (vd == nullptr && (vd = set.Joliet()) != nullptr) names = "JOLIET";
  if (vd == nullptr && set.Primary) {
    vd = &*set.Primary;
    names = "ISO 9660";
  }
  if (vd == nullptr) {
    for (const std::string& why : set.Refused) Refuse(why);
    FCompilation.Log(">>> " + Format(LoadResString(ERR_ISOIMAGENOTFOUND), {std::to_string(s)}), 4);
    return false;
  }
  Tree.VolumeDate = LocalDateOf(DecodeVolumeDate(vd->Creation.data()));
  Tree.Root.Date = Tree.VolumeDate;
  Tree.Names = names;
  BeginTree(Tree);
  FNames = names;
  FSuspSkip = skip;
  ReadDirectoryTree(uint64_t{vd->Root.Extent} + vd->Root.ExtAttrLength, vd->Root.DataLength, Tree.Root, 1);
  for (const auto& [sector, name] : FRelocated)
    if (!FLinkedIn.count(sector))
      Refuse("RELOCATED FOLDER " + ListedNameOf(name) + " AT " + SectorText(sector) +
             ": NO CL ENTRY LEADS TO IT, NOT READ");
  if (FEntriesCut != 0)
    Refuse(std::to_string(FEntriesCut) + " ENTRIES BEYOND " + std::to_string(kMaxImportEntries) + " NOT READ");
  FTree = nullptr;
  return true;
}

bool TSessionImport::ImportSession(int8_t Session, TDEntry* ImportInto) {
  if (ImportInto == nullptr) ImportInto = FCompilation.RootDir;
  TDiscTree tree;
  if (!ReadSession(Session, tree)) return false;
  Merge(tree.Root, ImportInto);
  return true;
}

bool TSessionImport::ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return ImportTree(Sector, Length, Dir, "JOLIET");
}

bool TSessionImport::ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return ImportTree(Sector, Length, Dir, "ISO 9660");
}

void TSessionImport::BeginTree(TDiscTree& Tree) {
  const uint64_t disc = FSource.DiscSectors ? FSource.DiscSectors() : 0;
  FVisited.clear();
  FSectorBudget = disc != 0 ? disc : kDefaultSectorBudget;
  FDiscSectors = disc != 0 ? disc : uint64_t{UINT32_MAX} + 1;
  FEntriesLeft = kMaxImportEntries;
  FEntriesCut = 0;
  FTree = &Tree;
  FSuspSkip = -1;
  FRelocated.clear();
  FLinkedIn.clear();
  FRelocatedHere = 0;
}

bool TSessionImport::ImportTree(int32_t Sector, int32_t Length, TDEntry* Dir, const char* Names) {
  if (Dir == nullptr) return false;
  TDiscTree tree;
  tree.Root.IsDir = true;
  BeginTree(tree);
  FNames = Names;
  ReadDirectoryTree(static_cast<uint32_t>(Sector), static_cast<uint32_t>(Length), tree.Root, Dir->Level);
  if (FEntriesCut != 0)
    Refuse(std::to_string(FEntriesCut) + " ENTRIES BEYOND " + std::to_string(kMaxImportEntries) + " NOT READ");
  FTree = nullptr;
  return Merge(tree.Root, Dir);
}

std::string TSessionImport::NameOf(const TDirectoryRecord& R, const std::string& RockRidgeName) {
  if (!RockRidgeName.empty()) return Utf8Encode(Utf8Decode(RockRidgeName));
  std::string name = FNames == "JOLIET"
                         ? FromUcs2BE(reinterpret_cast<const uint8_t*>(R.Identifier.data()), R.Identifier.size())
                         : R.Identifier;
  // The version ";1" goes; a ";" inside a name ("semi;colon.txt") stays.
  if (VersionOf(name) >= 0) name.resize(name.rfind(';'));
  // ISO 9660 gives a file without an extension a dot ("MAKEFILE.;1").
  if (FNames == "ISO 9660" && !(R.Flags & TDirectoryRecord::kDirectory) && name.size() > 1 && name.back() == '.')
    name.pop_back();
  return Utf8Encode(Utf8Decode(name));
}

void TSessionImport::ReadRecords(uint64_t Sector, uint64_t Length, const std::string& Where,
                                 std::vector<TDirectoryRecord>& Out) {
  // A directory holds its "." and "..", then at most the entries still
  // allowed, each record in one sector: more sectors than that hold nothing
  // a reader may take, so a forged length never turns into millions of reads.
  uint64_t k = std::max<uint64_t>(SectorsOf(Length), 1);
  const uint64_t most = FEntriesLeft + 1;
  if (k > most) {
    Note(Where + ": " + std::to_string(Length) + " BYTES, MORE THAN " + std::to_string(FEntriesLeft) +
         " ENTRIES CAN FILL; ONLY " + std::to_string(most) + " SECTORS READ");
    k = most;
  }
  std::vector<uint8_t>& buf = FRecordSectors;
  buf.resize(size_t{kChunkSectors} * kSectorSize);
  for (uint64_t done = 0; done < k;) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kChunkSectors, k - done));
    const uint64_t at = Sector + done;
    if (!FSource.Read(static_cast<uint32_t>(at), static_cast<uint16_t>(count), buf.data())) {
      Refuse(Where + ": " + SectorText(at) + " UNREADABLE");
      return;
    }
    for (uint32_t i = 0; i < count; ++i) {
      const uint8_t* sector = buf.data() + size_t{i} * kSectorSize;
      // Records follow each other without gaps (ECMA-119 6.8.1.1): a sector
      // without any ends the directory, whatever its recorded length says.
      if (TDirectoryRecord::EndsSector(sector, kSectorSize)) {
        if (done + i + 1 < k)
          Note(Where + ": " + SectorText(at + i) + " HOLDS NO RECORD, THE " + std::to_string(k - done - i - 1) +
               " SECTORS AFTER IT NOT READ");
        return;
      }
      for (TRecordAt& rec : ParseDirectorySector(sector)) {
        if (!rec.Record)
          Refuse(SectorText(at + i) + " BYTE " + std::to_string(rec.Offset) + ": " + rec.Record.Reason());
        else Out.push_back(std::move(*rec.Record));
      }
    }
    done += count;
  }
}

bool TSessionImport::RockRidgeOf(const TDirectoryRecord& R, const std::string& Where, TRockRidge& Out) {
  const TSectorFetch fetch = [this](uint32_t lba, uint8_t* sector) { return FSource.Read(lba, 1, sector); };
  std::string why;
  if (ReadRockRidge(R.SystemUse, static_cast<size_t>(FSuspSkip), FDiscSectors, fetch, Out, why)) return true;
  Refuse(Where + ": " + ListedNameOf(NameOf(R, "")) + ": " + why + ", NOT READ");
  return false;
}

bool TSessionImport::RelocatedFolder(uint32_t Sector, const std::string& Where, uint64_t& Length) {
  std::array<uint8_t, kSectorSize> first{};
  if (Sector >= FDiscSectors) {
    Refuse(Where + ": CL POINTS TO " + SectorText(Sector) + ", OUTSIDE THE DISC");
    return false;
  }
  if (!FSource.Read(Sector, 1, first.data())) {
    Refuse(Where + ": CL POINTS TO " + SectorText(Sector) + ", UNREADABLE");
    return false;
  }
  // A folder's extent starts with its "." record, which records the folder itself.
  const std::vector<TRecordAt> recs = ParseDirectorySector(first.data());
  const TDirectoryRecord* self = recs.empty() || !recs.front().Record ? nullptr : &*recs.front().Record;
  if (self == nullptr || !self->IsSelf() || !(self->Flags & TDirectoryRecord::kDirectory) ||
      uint64_t{self->Extent} + self->ExtAttrLength != Sector) {
    Refuse(Where + ": CL POINTS TO " + SectorText(Sector) + ", WHICH HOLDS NO FOLDER");
    return false;
  }
  Length = self->DataLength;
  return true;
}

bool TSessionImport::ReadDirectoryTree(uint64_t Sector, uint64_t Length, TDiscEntry& Dir, int Depth) {
  const std::string where = "DIRECTORY AT " + SectorText(Sector);
  FRelocatedHere = 0;
  if (Depth > kMaxImportDepth) {
    Refuse(where + (Dir.Name.empty() ? "" : " (" + ListedNameOf(Dir.Name) + ")") + ": DEEPER THAN " +
           std::to_string(kMaxImportDepth) + " LEVELS");
    return false;
  }
  if (!FVisited.insert(Sector).second) {
    Refuse(where + (Dir.Name.empty() ? "" : " (" + ListedNameOf(Dir.Name) + ")") + ": ALREADY READ (A LOOP)");
    return false;
  }
  const uint64_t k = std::max<uint64_t>(SectorsOf(Length), 1);
  if (Sector + k > FDiscSectors) {
    Refuse(where + ": " + std::to_string(Length) + " BYTES END BEYOND THE DISC");
    return false;
  }
  if (k > FSectorBudget) {
    Refuse(where + ": " + std::to_string(Length) + " BYTES EXCEED WHAT THE DISC CAN HOLD");
    return false;
  }
  FSectorBudget -= k;
  std::vector<TDirectoryRecord> records;
  ReadRecords(Sector, Length, where, records);

  // A file recorded in several extents: its records follow each other with
  // one name, each but the last flagged. It is taken as one file when its
  // extents follow each other on the disc in whole sectors, as writers lay
  // them out; the next session records it again from the same sectors.
  struct TExtentRun {
    std::string Name;  // empty: no file open
    TDirectoryRecord First;
    uint64_t Extent = 0;
    uint64_t Bytes = 0;
    std::string Refused;                                    // why the file is left out, once known
    std::optional<std::pair<uint32_t, uint32_t>> Checksum;  // the first extent's
    bool ChecksumMalformed = false;
  } run;
  const auto dropRun = [&](const std::string& why) {
    Refuse(where + ": " + ListedNameOf(run.Name) + why);
    run.Name.clear();
  };
  // Records of one name with different versions: ECMA-119 9.3 orders them by
  // descending version, and the highest version is the file; any later one
  // of that name is an older version and stays out, whatever order a writer used.
  std::map<std::string, std::pair<int, size_t>> versions;
  int relocatedHere = 0;
  for (const TDirectoryRecord& r : records) {
    if (r.IsSelf() || r.IsParent()) continue;
    // Associated files (resource forks) share the name of the file they belong to.
    if (r.Flags & TDirectoryRecord::kAssociated) continue;
    TRockRidge rr;
    if (FSuspSkip >= 0 && !RockRidgeOf(r, where, rr)) continue;
    const std::string name = NameOf(r, rr.Name);
    bool isDir = (r.Flags & TDirectoryRecord::kDirectory) != 0;
    uint64_t extent = uint64_t{r.Extent} + r.ExtAttrLength;
    uint64_t dirLength = r.DataLength;
    // Rock Ridge relocation: a folder moved away to keep the ISO 9660 tree
    // shallow is shown where its CL entry stands, never where it is kept.
    if (rr.Relocated) {
      if (isDir) {
        FRelocated.emplace(extent, name);
        ++relocatedHere;
      }
      continue;
    }
    if (rr.ChildLink) {
      if (isDir) {
        Refuse(where + ": " + ListedNameOf(name) + ": A FOLDER WITH A CL ENTRY, NOT READ");
        continue;
      }
      if (!RelocatedFolder(*rr.ChildLink, where + ": " + ListedNameOf(name), dirLength)) continue;
      isDir = true;
      extent = *rr.ChildLink;
      FLinkedIn.insert(extent);
    }
    if (rr.IsLink && isDir) {
      Refuse(where + ": " + ListedNameOf(name) + ": A FOLDER WITH A LINK TARGET, NOT READ");
      continue;
    }
    const std::string beyond = isDir || rr.IsLink ? std::string() : ExtentBeyond(r, FDiscSectors);

    // The reference into the recorded checksums: among the Rock Ridge
    // entries, else alone in the ISO 9660 record's field.
    std::optional<std::pair<uint32_t, uint32_t>> checksum = rr.Checksum;
    bool checksumMalformed = rr.VcMalformed;
    if (FSuspSkip < 0 && FNames == "ISO 9660" && r.SystemUse.size() >= 2 && r.SystemUse.compare(0, 2, "VC") == 0) {
      uint32_t array = 0, index = 0;
      if (TChecksumEntries::Parse(reinterpret_cast<const uint8_t*>(r.SystemUse.data()),
                                  static_cast<int>(r.SystemUse.size()), array, index))
        checksum.emplace(array, index);
      else checksumMalformed = true;
    }
    TDirectoryRecord whole = r;
    uint64_t size = r.DataLength;
    uint64_t first = extent;
    if (!run.Name.empty() && (isDir || name != run.Name)) dropRun(" ENDS WITHOUT ITS LAST EXTENT, NOT READ");
    if (run.Name.empty() && !isDir && (r.Flags & TDirectoryRecord::kMultiExtent)) {
      run = TExtentRun{name, r, extent, 0, "", checksum, checksumMalformed};
    } else if (!run.Name.empty() && run.Refused.empty() &&
               (run.Bytes % kSectorSize != 0 || extent != run.Extent + run.Bytes / kSectorSize)) {
      run.Refused = " IS RECORDED IN EXTENTS THAT DO NOT FOLLOW EACH OTHER, NOT READ";
    }
    if (!run.Name.empty()) {
      if (!beyond.empty() && run.Refused.empty()) run.Refused = ": " + beyond;
      run.Bytes += r.DataLength;
      if (r.Flags & TDirectoryRecord::kMultiExtent) continue;
      if (!run.Refused.empty()) {
        dropRun(run.Refused);
        continue;
      }
      whole = run.First;
      size = run.Bytes;
      first = run.Extent;
      checksum = run.Checksum;
      checksumMalformed = run.ChecksumMalformed;
      run.Name.clear();
    } else if (!beyond.empty()) {
      Refuse(where + ": " + ListedNameOf(name) + ": " += beyond);
      continue;
    }
    if (!isDir && first > INT32_MAX) {
      Refuse(where + ": " + ListedNameOf(name) + ": SECTOR " + std::to_string(first) +
             " BEYOND WHAT AN IMPORT CAN ADDRESS");
      continue;
    }
    if (!isDir) {
      const int version = std::max(VersionOf(r.Identifier), 0);
      const auto [it, fresh] = versions.try_emplace(name, version, Dir.Entries.size());
      if (!fresh) {
        if (version <= it->second.first) continue;   // an older version
        Dir.Entries[it->second.second].Size = size;  // a newer one after an older: it wins
        Dir.Entries[it->second.second].Extent = first;
        Dir.Entries[it->second.second].Date = LocalDateOf(DecodeRecordingDate(whole.Date.data()));
        it->second.first = version;
        continue;
      }
    }
    if (FEntriesLeft == 0) {
      ++FEntriesCut;
      continue;
    }
    --FEntriesLeft;
    TDiscEntry e;
    e.Name = name;
    e.IsDir = isDir;
    e.Hidden = (whole.Flags & TDirectoryRecord::kHidden) != 0;
    e.TooLong = r.Identifier.size() >= (FNames == "JOLIET" ? kTooLongJoliet : kTooLongIso);
    e.Extent = first;
    e.Size = isDir ? dirLength : (rr.IsLink ? 0 : size);
    e.Date = LocalDateOf(DecodeRecordingDate(whole.Date.data()));
    e.HasMode = rr.HasMode;
    e.Mode = rr.Mode;
    e.Uid = rr.Uid;
    e.Gid = rr.Gid;
    e.Links = rr.Links;
    e.Rdev = rr.Rdev;
    e.Modified = rr.Modified;
    e.Accessed = rr.Accessed;
    if (rr.Modified) e.Date = UnixToDateTime(*rr.Modified);
    e.IsLink = rr.IsLink;
    e.LinkTarget = rr.LinkTarget;
    e.Checksum = checksum;
    e.ChecksumMalformed = checksumMalformed;
    Dir.Entries.push_back(std::move(e));
    if (isDir) {
      ReadDirectoryTree(first, dirLength, Dir.Entries.back(), Depth + 1);
      // The folder a writer keeps relocated folders in (they are shown
      // through their CL entries) is the writer's, not one of the user's.
      if (FRelocatedHere > 0 && Dir.Entries.back().Entries.empty()) Dir.Entries.pop_back();
    }
  }
  if (!run.Name.empty()) dropRun(" ENDS WITHOUT ITS LAST EXTENT, NOT READ");
  FRelocatedHere = relocatedHere;
  return true;
}

bool TSessionImport::Merge(const TDiscEntry& From, TDEntry* Dir) {
  bool result = false;
  // Entries of one disc folder whose names differ only in case are twins,
  // as in a local folder: both are kept, the later under a unique name.
  TCompilationTree::TAddedHere sameFolder;
  for (const TDiscEntry& e : From.Entries) {
    if (e.TooLong) {
      FCompilation.Log(LoadResString(ERR_INVALIDFILENAME) + "\n\r" + LocalNameOf(e.Name), 4);
      continue;
    }
    // A link is carried on as one where the next session records Rock Ridge.
    if (e.IsLink && !FCompilation.KeepLongNames()) {
      Note(ListedNameOf(e.Name) + ": A SYMBOLIC LINK, NOT TAKEN INTO THE COMPILATION");
      continue;
    }
    // The compilation's own rules (case-insensitive look-up, the dot of a
    // name without extension, unique short names) decide how the entry is
    // recorded in the next session; the name given is the disc's.
    TSearchRec sr;
    sr.Name = LocalNameOf(e.Name);
    sr.ShortName = AlternateName(sr.Name);
    sr.Size = static_cast<int64_t>(e.IsDir ? 0 : e.Size);
    sr.Time = e.Date;
    sr.Attr = (e.IsDir ? 16 : 0) | (e.Hidden ? 2 : 0);
    // The Rock Ridge fields the disc records go on into the next session
    // (a disc without them leaves the entries' modes to the defaults).
    if (e.HasMode) {
      sr.Posix.Mode = e.Mode;
      sr.Posix.Uid = e.Uid;
      sr.Posix.Gid = e.Gid;
      sr.Posix.Rdev = e.Rdev;
      sr.Posix.Modified = e.Modified.value_or(e.Date != 0 ? DateTimeToUnix(e.Date) : 0);
      sr.Posix.Accessed = e.Accessed.value_or(sr.Posix.Modified);
      sr.Posix.Changed = sr.Posix.Modified;
    }
    result = true;
    if (e.IsDir) {
      if (TDEntry* d = FCompilation.CreateDirFrom(Dir, sr, &sameFolder)) Merge(e, d);
    } else if (e.IsLink) {
      sr.Size = 0;
      sr.LinkTarget = e.LinkTarget;
      if (!e.HasMode) sr.Posix.Mode = 0120777;
      FCompilation.InsertFileFrom(Dir, sr, "", 0, false, &sameFolder);
    } else {
      FCompilation.InsertFileFrom(Dir, sr, "", static_cast<int32_t>(e.Extent), false, &sameFolder);
    }
  }
  return result;
}

bool TSessionImport::CanExtract(const TFEntry* F) const {
  if (F == nullptr) return false;
  if (F->Dir != nullptr || (F->Attr & 16) || (!F->Imported && F->Size != 0)) {
    FCompilation.Log(">>> ERROR EXTRACTING FILE " + F->LongName + ": NOT A FILE OF A SESSION ON THE DISC", 4);
    return false;
  }
  return true;
}

bool TSessionImport::CopyData(uint64_t Extent, uint64_t Size, int Fd, std::string& Failure) {
  std::vector<uint8_t> buf(size_t{kChunkSectors} * kSectorSize);
  // A file of several extents was taken only when they follow each other
  // within the disc: its bytes are one run of sectors.
  uint64_t sector = Extent;
  uint64_t remaining = Size;
  while (remaining != 0) {
    const uint64_t chunk = std::min<uint64_t>(remaining, uint64_t{kChunkSectors} * kSectorSize);
    const uint64_t count = SectorsOf(chunk);
    if (sector + count > UINT32_MAX + uint64_t{1} ||
        !FSource.Read(static_cast<uint32_t>(sector), static_cast<uint16_t>(count), buf.data())) {
      Failure = "READ FAILED AT " + SectorText(sector);
      return false;
    }
    for (size_t done = 0; done < chunk;) {
      const ssize_t w = ::write(Fd, buf.data() + done, chunk - done);
      if (w <= 0) {
        Failure = std::string("CANNOT WRITE: ") + std::strerror(w < 0 ? errno : ENOSPC);
        return false;
      }
      done += static_cast<size_t>(w);
    }
    sector += count;
    remaining -= chunk;
  }
  return true;
}

bool TSessionImport::Extract(const std::string& Name, uint64_t Extent, uint64_t Size, const TRestore& Restore,
                             const std::string& DestFolder, const std::string& RelativePath) {
  FCompilation.Log(">>> EXTRACTING FILE " + ListedNameOf(Name) + " TO " + DestFolder + "/" + RelativePath, 1);
  const size_t cut = RelativePath.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string() : RelativePath.substr(0, cut);
  const std::string name = cut == std::string::npos ? RelativePath : RelativePath.substr(cut + 1);
  std::string failure;
  if (name.empty() || name == "." || name == "..") {
    failure = "NO FILE NAME IN " + RelativePath;
  } else if (const TFolderFd at = OpenFolderBeneath(DestFolder, folder, true, failure); at) {
    const auto fill = [&](int fd, std::string& why) {
      if (!CopyData(Extent, Size, fd, why)) return false;
      // Owners first: changing them may clear permission bits.
      if (Restore.Uid >= 0 && ::fchown(fd, static_cast<uid_t>(Restore.Uid), static_cast<gid_t>(Restore.Gid)) != 0) {
        why = std::string("CANNOT SET ITS OWNERS: ") + std::strerror(errno);
        return false;
      }
      if (Restore.Mode >= 0 && ::fchmod(fd, static_cast<mode_t>(Restore.Mode)) != 0) {
        why = std::string("CANNOT SET ITS PERMISSIONS: ") + std::strerror(errno);
        return false;
      }
      if (Restore.HasTime) {
        const timespec times[2] = {{Restore.Accessed, 0}, {Restore.Modified, 0}};
        ::futimens(fd, times);
      }
      return true;
    };
    ReplaceFileAt(at.Get(), name, fill, false, 0, failure);
  }
  if (!failure.empty()) {
    FCompilation.Log(">>> ERROR EXTRACTING FILE " + ListedNameOf(Name) + ": " + failure, 4);
    return false;
  }
  return true;
}

bool TSessionImport::ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath) {
  if (!CanExtract(F)) return false;
  TRestore restore;
  restore.HasTime = F->DateTime != 0;
  restore.Modified = restore.Accessed = restore.HasTime ? DateTimeToUnix(F->DateTime) : 0;
  return Extract(F->LongName, static_cast<uint32_t>(F->Address), static_cast<uint64_t>(std::max<int64_t>(F->Size, 0)),
                 restore, DestFolder, RelativePath);
}

bool TSessionImport::ExtractFile(const TFEntry* F, const std::string& DestPath) {
  const size_t cut = DestPath.rfind('/');
  if (cut == std::string::npos) return ExtractFile(F, ".", DestPath);
  return ExtractFile(F, cut == 0 ? "/" : DestPath.substr(0, cut), DestPath.substr(cut + 1));
}

TSessionImport::TRestore TSessionImport::RestoreOf(const TDiscEntry& E, TDateTime Fallback) const {
  TRestore r;
  const TDateTime date = E.Date != 0 ? E.Date : Fallback;
  r.HasTime = E.Modified.has_value() || date != 0;
  r.Modified = E.Modified ? *E.Modified : (date != 0 ? DateTimeToUnix(date) : 0);
  r.Accessed = E.Accessed.value_or(r.Modified);
  // Permission bits only: a disc never makes a program that runs as its
  // owner or group, nor a sticky folder.
  if (E.HasMode) r.Mode = static_cast<int32_t>(E.Mode & 0777);
  if (E.HasMode && FKeepOwners && ::geteuid() == 0) {
    r.Uid = E.Uid;
    r.Gid = E.Gid;
  }
  return r;
}

bool TSessionImport::ExtractEntry(const TDiscEntry& E, TDateTime Fallback, const std::string& DestFolder,
                                  const std::string& RelativePath) {
  if (E.IsDir) return false;
  const TRestore restore = RestoreOf(E, Fallback);
  if (!E.IsLink) return Extract(E.Name, E.Extent, E.Size, restore, DestFolder, RelativePath);
  FCompilation.Log(">>> EXTRACTING LINK " + ListedNameOf(E.Name) + " TO " + DestFolder + "/" + RelativePath, 1);
  const size_t cut = RelativePath.rfind('/');
  const std::string name = cut == std::string::npos ? RelativePath : RelativePath.substr(cut + 1);
  std::string failure;
  if (name.empty() || name == "." || name == "..") {
    failure = "NO FILE NAME IN " + RelativePath;
  } else if (const TFolderFd at = OpenFolderBeneath(
                 DestFolder, cut == std::string::npos ? std::string() : RelativePath.substr(0, cut), true, failure);
             at) {
    TLinkAttributes link;
    link.HasTime = restore.HasTime;
    link.Modified = restore.Modified;
    link.Accessed = restore.Accessed;
    link.Uid = restore.Uid;
    link.Gid = restore.Gid;
    ReplaceLinkAt(at.Get(), name, E.LinkTarget, link, failure);
  }
  if (!failure.empty()) {
    FCompilation.Log(">>> ERROR EXTRACTING LINK " + ListedNameOf(E.Name) + ": " + failure, 4);
    return false;
  }
  return true;
}

bool TSessionImport::FinishFolder(const TDiscEntry& E, TDateTime Fallback, const std::string& DestFolder,
                                  const std::string& RelativePath, std::string& Error) {
  const TRestore restore = RestoreOf(E, Fallback);
  const TFolderFd folder = OpenFolderBeneath(DestFolder, RelativePath, false, Error);
  if (!folder) return false;
  if (restore.Uid >= 0 &&
      ::fchown(folder.Get(), static_cast<uid_t>(restore.Uid), static_cast<gid_t>(restore.Gid)) != 0) {
    Error = RelativePath + ": CANNOT SET ITS OWNERS: " + std::strerror(errno);
    return false;
  }
  if (restore.Mode >= 0 && ::fchmod(folder.Get(), static_cast<mode_t>(restore.Mode)) != 0) {
    Error = RelativePath + ": CANNOT SET ITS PERMISSIONS: " + std::strerror(errno);
    return false;
  }
  const timespec times[2] = {{restore.Accessed, 0}, {restore.Modified, 0}};
  if (restore.HasTime && ::futimens(folder.Get(), times) != 0) {
    Error = RelativePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool TSessionImport::ExtractFileTo(const TFEntry* F, int Fd) {
  if (!CanExtract(F)) return false;
  FCompilation.Log(">>> EXTRACTING FILE " + F->LongName + " TO DESCRIPTOR " + std::to_string(Fd), 1);
  std::string failure;
  if (CopyData(static_cast<uint32_t>(F->Address), static_cast<uint64_t>(std::max<int64_t>(F->Size, 0)), Fd, failure))
    return true;
  FCompilation.Log(">>> ERROR EXTRACTING FILE " + F->LongName + ": " + failure, 4);
  return false;
}

}  // namespace vrlb
