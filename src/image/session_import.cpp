#include "image/session_import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <vector>

#include "catalogue/zrConst.h"
#include "image/ecma119_reader.h"
#include "image/extract_path.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

// Identifier lengths at which a name counts as too long for the compilation.
constexpr size_t kTooLongJoliet = 215;
constexpr size_t kTooLongIso = 240;
// Sectors one READ (10) of an extraction moves: 63488 bytes.
constexpr uint32_t kChunkSectors = 31;
// Directory sectors an import may read when the disc size is unknown.
constexpr uint64_t kDefaultSectorBudget = uint64_t{1} << 22;

std::string SectorText(uint64_t s) { return "SECTOR " + std::to_string(s); }

// The identifier as text up to the version suffix: Joliet UCS-2 decoded, ISO
// 9660 bytes as they are (invalid UTF-8 read as Latin-1 later on).
std::string NameOf(const TDirectoryRecord& r, bool joliet) {
  std::string name = joliet ? FromUcs2BE(reinterpret_cast<const uint8_t*>(r.Identifier.data()), r.Identifier.size())
                            : r.Identifier;
  if (const size_t semi = name.find(';'); semi != std::string::npos) name.resize(semi);
  return Utf8Encode(Utf8Decode(name));
}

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

// The recording date taken as local time; a date no calendar holds gives 0.
TDateTime DateOf(const TDirectoryRecord& r) {
  const TDateFields f = DecodeRecordingDate(r.Date.data());
  if (f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Day > 31 || f.Hour > 23 || f.Minute > 59 || f.Second > 59)
    return 0;
  return EncodeDateTime(f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
}

uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSectorSize - 1) / kSectorSize; }

}  // namespace

std::string LocalNameOf(const std::string& DiscName) {
  std::string out;
  for (char32_t c : Utf8Decode(DiscName)) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\')
      out += '_';
    else
      out += Utf8Encode(c);
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

TSessionImport::TSessionImport(TCompilation& Compilation, TSessionSource Source)
    : FCompilation(Compilation), FSource(std::move(Source)) {}

void TSessionImport::Refuse(const std::string& What) const {
  FCompilation.Log(">>> " + LoadResString(ERR_IMPORTSESSION) + ", " + What, 4);
}

bool TSessionImport::ImportSession(int8_t Session, TDEntry* ImportInto) {
  if (ImportInto == nullptr) ImportInto = FCompilation.RootDir;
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
  // Only a descriptor with a Joliet escape sequence holds UCS-2 names; another
  // supplementary descriptor (ISO 9660:1999, say) is no Joliet tree.
  const TVolumeDescriptor* vd = set.Joliet();
  const bool joliet = vd != nullptr;
  if (vd == nullptr && set.Primary) vd = &*set.Primary;
  if (vd == nullptr) {
    for (const std::string& why : set.Refused) Refuse(why);
    FCompilation.Log(">>> " + Format(LoadResString(ERR_ISOIMAGENOTFOUND), {std::to_string(s)}), 4);
    return false;
  }
  const int32_t root = static_cast<int32_t>(vd->Root.Extent + vd->Root.ExtAttrLength);
  const int32_t length = static_cast<int32_t>(std::min<uint32_t>(vd->Root.DataLength, INT32_MAX));
  if (joliet)
    ImportSessionDirectoryJ(root, length, ImportInto);
  else
    ImportSessionDirectory(root, length, ImportInto);
  return true;
}

bool TSessionImport::ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return ImportTree(Sector, Length, Dir, true);
}

bool TSessionImport::ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir) {
  return ImportTree(Sector, Length, Dir, false);
}

bool TSessionImport::ImportTree(int32_t Sector, int32_t Length, TDEntry* Dir, bool Joliet) {
  const uint64_t disc = FSource.DiscSectors ? FSource.DiscSectors() : 0;
  FVisited.clear();
  FSectorBudget = disc != 0 ? disc : kDefaultSectorBudget;
  FDiscSectors = disc != 0 ? disc : uint64_t{UINT32_MAX} + 1;
  return ReadDirectoryTree(static_cast<uint32_t>(Sector), static_cast<uint32_t>(Length), Dir, Joliet,
                           Dir != nullptr ? Dir->Level : 1);
}

bool TSessionImport::ReadDirectoryTree(uint32_t Sector, uint32_t Length, TDEntry* Dir, bool Joliet, int Depth) {
  if (Dir == nullptr) return false;
  const std::string where = "DIRECTORY AT " + SectorText(Sector);
  if (Depth > kMaxImportDepth) {
    Refuse(where + ": DEEPER THAN " + std::to_string(kMaxImportDepth) + " LEVELS");
    return false;
  }
  if (!FVisited.insert(Sector).second) {
    Refuse(where + ": ALREADY READ (A LOOP)");
    return false;
  }
  const uint64_t k = std::max<uint64_t>(SectorsOf(Length), 1);
  if (uint64_t{Sector} + k > FDiscSectors) {
    Refuse(where + ": " + std::to_string(Length) + " BYTES END BEYOND THE DISC");
    return false;
  }
  if (k > FSectorBudget) {
    Refuse(where + ": " + std::to_string(Length) + " BYTES EXCEED WHAT THE DISC CAN HOLD");
    return false;
  }
  FSectorBudget -= k;

  bool result = false;
  std::array<uint8_t, kSectorSize> sector;
  // A file recorded in several extents: its records follow each other with
  // one name, each but the last flagged. It is imported as one file when its
  // extents follow each other on the disc in whole sectors, as writers lay
  // them out; the next session records it again from the same sectors.
  struct TExtentRun {
    std::string Name;  // empty: no file open
    TDirectoryRecord First;
    uint64_t At = 0;      // directory sector of the first record
    uint64_t Extent = 0;  // sector of the first byte
    uint64_t Bytes = 0;
    std::string Refused;  // why the file is left out, once known
  } run;
  const auto dropRun = [&](const std::string& why) {
    Refuse(SectorText(run.At) + ": " + run.Name + why);
    run.Name.clear();
  };
  for (uint64_t i = 0; i < k; ++i) {
    const uint64_t at = uint64_t{Sector} + i;
    if (!FSource.Read(static_cast<uint32_t>(at), 1, sector.data())) return result;
    for (TRecordAt& rec : ParseDirectorySector(sector.data())) {
      if (!rec.Record) {
        Refuse(SectorText(at) + " BYTE " + std::to_string(rec.Offset) + ": " + rec.Record.Reason());
        continue;
      }
      const TDirectoryRecord& r = *rec.Record;
      if (r.IsSelf() || r.IsParent()) continue;
      std::string name = NameOf(r, Joliet);
      if (r.Identifier.size() >= (Joliet ? kTooLongJoliet : kTooLongIso)) {
        FCompilation.Log(LoadResString(ERR_INVALIDFILENAME) + "\n\r" + LocalNameOf(name), 4);
        continue;
      }
      // Associated files (resource forks) share the name of the file they belong to.
      if (r.Flags & TDirectoryRecord::kAssociated) continue;
      name = LocalNameOf(name);
      const bool isDir = (r.Flags & TDirectoryRecord::kDirectory) != 0;
      const uint64_t extent = uint64_t{r.Extent} + r.ExtAttrLength;
      const std::string beyond = isDir ? std::string() : ExtentBeyond(r, FDiscSectors);

      TDirectoryRecord whole = r;
      uint64_t size = r.DataLength;
      uint64_t first = extent;
      if (!run.Name.empty() && (isDir || name != run.Name)) dropRun(" ENDS WITHOUT ITS LAST EXTENT, NOT IMPORTED");
      if (run.Name.empty() && !isDir && (r.Flags & TDirectoryRecord::kMultiExtent)) {
        run = TExtentRun{name, r, at, extent, 0, ""};
      } else if (!run.Name.empty() && run.Refused.empty() &&
                 (run.Bytes % kSectorSize != 0 || extent != run.Extent + run.Bytes / kSectorSize)) {
        run.Refused = " IS RECORDED IN EXTENTS THAT DO NOT FOLLOW EACH OTHER, NOT IMPORTED";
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
        run.Name.clear();
      } else if (!beyond.empty()) {
        Refuse(SectorText(at) + ": " + name + ": " + beyond);
        continue;
      }

      TSearchRec sr;
      sr.Name = name;
      sr.ShortName = AlternateName(name);
      sr.Size = static_cast<int64_t>(size);
      sr.Time = DateOf(whole);
      sr.Attr = (isDir ? 16 : 0) | ((whole.Flags & TDirectoryRecord::kHidden) ? 2 : 0);
      if (isDir) {
        TDEntry* d = FCompilation.CreateDir(Dir, sr);
        result = true;
        if (d != nullptr) ReadDirectoryTree(static_cast<uint32_t>(first), r.DataLength, d, Joliet, Depth + 1);
      } else {
        if (first > INT32_MAX) continue;
        FCompilation.InsertFile(Dir, sr, "", static_cast<int32_t>(first), false);
        result = true;
      }
    }
  }
  if (!run.Name.empty()) dropRun(" ENDS WITHOUT ITS LAST EXTENT, NOT IMPORTED");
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

bool TSessionImport::CopyFileData(const TFEntry* F, int Fd, std::string& Failure) {
  std::vector<uint8_t> buf(size_t{kChunkSectors} * kSectorSize);
  // A file of several extents was imported only when they follow each other
  // within the disc: its bytes are one run of sectors.
  uint64_t sector = static_cast<uint32_t>(F->Address);
  uint64_t remaining = static_cast<uint64_t>(std::max<int64_t>(F->Size, 0));
  while (remaining != 0) {
    const uint64_t chunk = std::min<uint64_t>(remaining, kChunkSectors * kSectorSize);
    const uint64_t count = SectorsOf(chunk);
    if (!FSource.Read(static_cast<uint32_t>(sector), static_cast<uint16_t>(count), buf.data())) {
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

bool TSessionImport::ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath) {
  if (!CanExtract(F)) return false;
  FCompilation.Log(">>> EXTRACTING FILE " + F->LongName + " TO " + DestFolder + "/" + RelativePath, 1);
  const size_t cut = RelativePath.rfind('/');
  const std::string folder = cut == std::string::npos ? std::string() : RelativePath.substr(0, cut);
  const std::string name = cut == std::string::npos ? RelativePath : RelativePath.substr(cut + 1);
  std::string failure;
  if (name.empty() || name == "." || name == "..") {
    failure = "NO FILE NAME IN " + RelativePath;
  } else if (const TFolderFd at = OpenFolderBeneath(DestFolder, folder, true, failure); at) {
    const auto fill = [&](int fd, std::string& why) { return CopyFileData(F, fd, why); };
    ReplaceFileAt(at.Get(), name, fill, F->DateTime != 0, DateTimeToUnix(F->DateTime), failure);
  }
  if (!failure.empty()) {
    FCompilation.Log(">>> ERROR EXTRACTING FILE " + F->LongName + ": " + failure, 4);
    return false;
  }
  return true;
}

bool TSessionImport::ExtractFile(const TFEntry* F, const std::string& DestPath) {
  const size_t cut = DestPath.rfind('/');
  if (cut == std::string::npos) return ExtractFile(F, ".", DestPath);
  return ExtractFile(F, cut == 0 ? "/" : DestPath.substr(0, cut), DestPath.substr(cut + 1));
}

bool TSessionImport::ExtractFileTo(const TFEntry* F, int Fd) {
  if (!CanExtract(F)) return false;
  FCompilation.Log(">>> EXTRACTING FILE " + F->LongName + " TO DESCRIPTOR " + std::to_string(Fd), 1);
  std::string failure;
  if (CopyFileData(F, Fd, failure)) return true;
  FCompilation.Log(">>> ERROR EXTRACTING FILE " + F->LongName + ": " + failure, 4);
  return false;
}

}  // namespace vrlb
