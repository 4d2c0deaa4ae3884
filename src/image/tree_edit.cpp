// Tree editing of a compilation: look-ups, directory creation, adding files and
// directory trees from the local file system, moving and removing entries,
// and the services around source files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "catalogue/zrConst.h"
#include "image/compilation.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

constexpr int64_t k4GiB = int64_t{1} << 32;
// A directory record has a one-byte length: 33 fixed bytes, the identifier
// and a pad byte after an even-length identifier (ECMA-119 9.1.12) must stay
// within 255. That allows 221 identifier bytes, or 110 UCS-2 characters.
constexpr size_t kMaxIsoIdentifierBytes = 221;
constexpr size_t kMaxJolietIdentifierChars = 110;
// Names of 128 characters or more arrive at OnAddFile already skipped.
constexpr size_t kSkipNameChars = 128;

// "\" + upper-case long names from the root's child down to name.
std::string ChildPath(const TDEntry* dir, const std::string& name) {
  std::string p = dir->Path + "\\" + name;
  if (p.size() >= 2 && p[0] == '\\' && p[1] == '\\') p.erase(0, 1);
  return UpperCase(p);
}

// A local path as a compilation path: "/" becomes "\" and the path hangs from
// the root ("/data/photos/" gives "\data\photos\").
std::string LocalToCompilationPath(const std::string& local) {
  std::string p = local;
  std::replace(p.begin(), p.end(), '/', '\\');
  if (p.empty() || p[0] != '\\') p.insert(0, "\\");
  return p;
}

std::string WithSlash(const std::string& dir) { return !dir.empty() && dir.back() == '/' ? dir : dir + "/"; }

void AppendEntry(TDEntry* dir, TFEntry* f) {
  f->Next = nullptr;
  TFEntry** link = &dir->Entries;
  while (*link != nullptr) link = &(*link)->Next;
  *link = f;
}

// Unlinks f from dir's listing; false when f is not in it.
bool UnlinkEntry(TDEntry* dir, TFEntry* f) {
  for (TFEntry** link = &dir->Entries; *link != nullptr; link = &(*link)->Next) {
    if (*link == f) {
      *link = f->Next;
      return true;
    }
  }
  return false;
}

template <typename T>
void CompactOut(std::vector<T*>& table, int32_t used, T* item) {
  auto end = table.begin() + used;
  auto it = std::find(table.begin(), end, item);
  if (it == end) return;
  std::move(it + 1, end, it);
  table[static_cast<size_t>(used - 1)] = nullptr;
}

// Sets Parent, Level and Path of dir and of every directory below it.
void Rehang(TDEntry* dir, TDEntry* parent) {
  dir->Parent = parent;
  dir->Level = static_cast<uint8_t>(parent->Level + 1);
  dir->Path = ChildPath(parent, dir->LongName);
  for (TFEntry* e = dir->Entries; e != nullptr; e = e->Next)
    if (e->Dir != nullptr) Rehang(e->Dir, dir);
}

// Device and inode of a local directory; {0, 0} when it cannot be read.
std::pair<uint64_t, uint64_t> DirIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {0, 0};
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool IsBelowOrSame(const TDEntry* dir, const TDEntry* ancestor) {
  for (const TDEntry* d = dir;; d = d->Parent) {
    if (d == ancestor) return true;
    if (d->Parent == d || d->Parent == nullptr) return false;
  }
}

}  // namespace

// Why a name cannot become a directory record; empty when it can.
static std::string NameRefusal(const std::string& longName, const std::string& shortName, bool isDir) {
  const size_t suffix = isDir ? 0 : 2;  // ";1"
  if (longName.find('\\') != std::string::npos) return Format(LoadResString(ERR_INVALIDNAME), {longName});
  if (Utf8Length(longName) + suffix > kMaxJolietIdentifierChars ||
      shortName.size() + suffix > kMaxIsoIdentifierBytes)
    return Format(LoadResString(ERR_NAMETOOLONG), {longName});
  return {};
}

TDEntry* TCompilation::FindDir(const std::string& Path) const {
  if (Path.empty() || Path == "\\") return RootDir;
  std::string p = Path;
  if (p.back() == '\\') p.pop_back();
  p = UpperCase(p);
  for (int32_t i = 1; i < FTables.DirCounter; ++i)
    if (FTables.Dirs[static_cast<size_t>(i)]->Path == p) return FTables.Dirs[static_cast<size_t>(i)];
  return nullptr;
}

TFEntry* TCompilation::FindFile(TDEntry* Dir, const std::string& Name) const {
  if (Dir == nullptr) return nullptr;
  const std::string key = UpperCase(Name);
  for (TFEntry* e = Dir->Entries; e != nullptr; e = e->Next)
    if (UpperCase(e->LongName) == key) return e;
  return nullptr;
}

TDEntry* TCompilation::CreateDir(TDEntry* Dir, const TSearchRec& SR) {
  if (Dir == nullptr) return nullptr;
  const std::string path = ChildPath(Dir, SR.Name);
  if (TDEntry* existing = FindDir(path)) return existing;
  const std::string shortName = SR.ShortName.empty() ? UpperCase(SR.Name) : SR.ShortName;
  if (const std::string why = NameRefusal(SR.Name, shortName, true); !why.empty()) {
    Log(why, 4);
    return nullptr;
  }
  TDEntry* d = nullptr;
  TFEntry* f = nullptr;
  New_D(d);
  if (d == nullptr) return nullptr;
  New_F(f);
  if (f == nullptr) {
    RemoveFromTables(d);
    return nullptr;
  }
  AppendEntry(Dir, f);
  d->Parent = Dir;
  d->Entries = nullptr;
  d->LongName = SR.Name;
  d->ShortName = shortName;
  d->Level = static_cast<uint8_t>(Dir->Level + 1);
  d->Path = path;
  f->LongName = SR.Name;
  f->ShortName = shortName;
  // A directory entry always carries the directory bit, whatever the caller
  // passed: every walker of the tree tells directories from files by it.
  f->Attr = SR.Attr | faDirectory;
  f->Size = f->SizeJ = 0;
  f->Dir = d;
  f->DateTime = SR.Time;
  return d;
}

TDEntry* TCompilation::CreateDir(TDEntry* Dir, const std::string& Name, int32_t Attr) {
  std::string name = Name;
  if (!name.empty() && name.front() == '\\') name.erase(0, 1);
  if (!name.empty() && name.back() == '\\') name.pop_back();
  TSearchRec sr;
  sr.Name = name;
  sr.Time = Now();
  sr.Attr = Attr;
  sr.ShortName = ShortNameOf(name);
  return CreateDir(Dir, sr);
}

TDEntry* TCompilation::CreateDir(const std::string& DestPath, const std::string& Name) {
  if (TDEntry* dest = FindDir(DestPath)) return CreateDir(dest, Name, faDirectory);
  Log(LoadResString(ERR_INVALIDDESTDIR), 4);
  return nullptr;
}

TDEntry* TCompilation::CreateDir(const std::string& Path) { return MakeDir(Path); }

TDEntry* TCompilation::MakeDir(const std::string& Path) {
  if (TDEntry* d = FindDir(Path)) return d;
  const size_t p = Path.rfind('\\');
  const std::string parentPath = (p == std::string::npos || p == 0) ? "" : Path.substr(0, p);
  const std::string name = p == std::string::npos ? Path : Path.substr(p + 1);
  TDEntry* parent = FindDir(parentPath);
  if (parent == nullptr) {
    MakeDir(parentPath);
    parent = FindDir(parentPath);
    if (parent == nullptr) return nullptr;  // a table is full
  }
  if (name.empty()) return nullptr;
  return CreateDir(parent, name, faDirectory);
}

int32_t TCompilation::InsertFile(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath, int32_t Address,
                               bool ArchiveFlag) {
  // A directory entry needs its own TDEntry, which only CreateDir makes.
  if (Dir == nullptr || (SR.Attr & faDirectory) != 0) return 0;
  TFEntry* existing = FindFile(Dir, SR.Name);
  std::string shortName = SR.ShortName.empty() ? UpperCase(SR.Name) : Utf8Left(SR.ShortName, 13);
  std::string longName = SR.Name;
  // README becomes README. so that its identifier reads README.;1.
  if (shortName.find('.') == std::string::npos) shortName += ".";
  if (longName.find('.') == std::string::npos) longName += ".";
  TDateTime dt = SR.Time;
  bool skip = false;
  const bool replace = existing != nullptr && FReplaceFile;
  if (Utf8Length(longName) >= kSkipNameChars) skip = true;
  if (OnAddFile) OnAddFile(FEventSender, FullPath, longName, shortName, dt, SR.Attr, SR.Size, skip);
  if (skip) return 0;
  // A directory entry must not turn into a file in place.
  if (replace && existing->Dir != nullptr) return 0;
  if (SR.Size >= k4GiB) {
    // A directory record holds a 32-bit size (ECMA-119 9.1.4).
    Log(Format(LoadResString(ERR_FILETOOLARGE), {FullPath.empty() ? longName : FullPath}), 4);
    return 0;
  }
  shortName = UpperCase(shortName);
  if (const std::string why = NameRefusal(longName, shortName, false); !why.empty()) {
    Log(why, 4);
    return 0;
  }

  TFEntry* f = nullptr;
  if (replace) {
    f = existing;
  } else {
    if (existing != nullptr) return 0;
    New_F(f);
    if (f == nullptr) return 0;
    AppendEntry(Dir, f);
  }
  const int64_t oldSize = f->Size;
  const bool oldImported = f->Imported;
  f->ShortName = shortName;
  f->LongName = longName;
  f->Size = f->SizeJ = SR.Size;
  f->Attr = SR.Attr;
  f->DateTime = dt;
  f->SourcePath = FullPath;
  f->ResetArchive = ArchiveFlag;
  // Data of an earlier session never counted in DataSize.
  if (replace && !oldImported) FDataSize -= Sectors(oldSize) * 2048;
  if (Address != 0) {
    f->Address = f->AddressJ = Address;
    f->Imported = true;
  } else {
    FDataSize += Sectors(SR.Size) * 2048;
    f->Imported = false;
  }
  return 1;
}

int32_t TCompilation::InsertFile(const std::string& DestPath, const std::string& FileName, bool KeepPath) {
  TDEntry* dest = nullptr;
  if (!KeepPath) {
    dest = FindDir(DestPath);
  } else {
    const size_t slash = FileName.rfind('/');
    std::string path = LocalToCompilationPath(slash == std::string::npos ? "" : FileName.substr(0, slash + 1));
    if (LastDirectoryOnly) path = ExtractLastDir(path);
    MakeDir(path);
    dest = FindDir(path);
  }
  if (dest == nullptr) {
    Log(LoadResString(ERR_INVALIDDESTDIR), 4);
    return 0;
  }
  TSearchRec sr;
  if (!FindPath(FileName, sr)) return -1;
  InsertFile(dest, sr, FileName, 0, false);
  return 1;
}

int32_t TCompilation::InsertDir(TDEntry* Dir, const std::string& SrcPath, const std::string& Mask, int32_t Attr,
                              bool Recursive, bool KeepPath, bool ArchiveBitOnly) {
  if (Dir == nullptr) return 0;
  if (KeepPath) {
    std::string path = LocalToCompilationPath(SrcPath);
    if (Dir != RootDir) path = Dir->Path + path;
    if (LastDirectoryOnly) path = ExtractLastDir(path);
    MakeDir(path);
    Dir = FindDir(path);
    if (Dir == nullptr) {
      Log(LoadResString(ERR_INVALIDDESTDIR), 4);
      return 0;
    }
  }
  const std::string src = WithSlash(SrcPath);
  const std::string mask = Mask.empty() ? "*.*" : Mask;
  int32_t result = 0;
  FInsertDirPath.push_back(DirIdentity(src));
  struct PopOnExit {
    std::vector<std::pair<uint64_t, uint64_t>>& path;
    ~PopOnExit() { path.pop_back(); }
  } popOnExit{FInsertDirPath};
  if (Recursive) {
    for (const TSearchRec& rec : FindFiles(src, "*.*")) {
      if ((rec.Attr & faDirectory) == 0) continue;
      // A symbolic link to a directory that is being read would recurse until
      // a table is full.
      const auto id = DirIdentity(src + rec.Name);
      if (std::find(FInsertDirPath.begin(), FInsertDirPath.end(), id) != FInsertDirPath.end()) continue;
      std::string longName = rec.Name;
      std::string shortName = rec.ShortName.empty() ? UpperCase(rec.Name) : rec.ShortName;
      bool skip = false;
      if (OnAddDir) OnAddDir(FEventSender, longName, shortName, skip);
      if (skip) continue;
      TDEntry* sub = CreateDir(Dir, rec);
      result = sub != nullptr ? InsertDir(sub, src + rec.Name, mask, Attr, Recursive, false, ArchiveBitOnly) : 0;
    }
  }
  for (const TSearchRec& rec : FindFiles(src, mask)) {
    if ((rec.Attr & faDirectory) != 0) continue;
    if (ArchiveBitOnly && (rec.Attr & faArchive) == 0) continue;
    result = InsertFile(Dir, rec, src + rec.Name, 0, ArchiveBitOnly);
  }
  SortFiles(Dir->Entries, FJolietFileSystem);
  return result;
}

int32_t TCompilation::InsertDir(const std::string& DestPath, const std::string& SrcPath, const std::string& Mask,
                              int32_t Attr, bool Recursive, bool KeepPath, bool ArchiveBitOnly) {
  if (TDEntry* dest = FindDir(DestPath)) return InsertDir(dest, SrcPath, Mask, Attr, Recursive, KeepPath, ArchiveBitOnly);
  Log(LoadResString(ERR_INVALIDDESTDIR), 4);
  return 0;
}

bool TCompilation::MoveFile(TDEntry* Dest, TDEntry* Source, TFEntry* F) {
  if (Dest == nullptr || Source == nullptr || F == nullptr) return false;
  // A directory cannot move below itself: the tree would lose its root path.
  if (F->Dir != nullptr && IsBelowOrSame(Dest, F->Dir)) return false;
  if (!UnlinkEntry(Source, F)) return false;
  AppendEntry(Dest, F);
  if (F->Dir != nullptr) Rehang(F->Dir, Dest);
  return true;
}

bool TCompilation::MoveFile(const std::string& DestPath, const std::string& SourcePath, const std::string& FileName) {
  TDEntry* dest = FindDir(DestPath);
  TDEntry* source = FindDir(SourcePath);
  TFEntry* f = FindFile(source, FileName);
  if (dest == nullptr || source == nullptr || f == nullptr) return false;
  return MoveFile(dest, source, f);
}

void TCompilation::RemoveFromTables(TDEntry* D) {
  CompactOut(FTables.Dirs, FTables.DirCounter, D);
  CompactOut(FTables.PathTable, FTables.DirCounter, D);
  CompactOut(FTables.PathTableJ, FTables.DirCounter, D);
  --FTables.DirCounter;
  delete D;
}

void TCompilation::RemoveFromTables(TFEntry* F) {
  CompactOut(FTables.Files, FTables.FileCounter, F);
  --FTables.FileCounter;
  delete F;
}

bool TCompilation::RemoveFile(TDEntry*& Dir, TFEntry*& F) {
  // The references may alias a listing link or a table slot (RootDir->Entries,
  // Files[i]) that the removal itself rewrites: work on copies, and clear the
  // caller's reference only while it still names the removed record.
  TDEntry* dir = Dir;
  TFEntry* f = F;
  if (dir == nullptr || f == nullptr) return false;
  if (!UnlinkEntry(dir, f)) return false;
  if (f->Dir != nullptr) {
    TFEntry* self = f;
    RemoveDir_r(self);
    RemoveFromTables(f->Dir);
    f->Dir = nullptr;
  }
  RemoveFromTables(f);
  if (F == f) F = nullptr;
  return true;
}

bool TCompilation::RemoveFile(const std::string& Path, const std::string& FileName) {
  TDEntry* dir = FindDir(Path);
  TFEntry* f = FindFile(dir, FileName);
  if (dir == nullptr || f == nullptr) return false;
  return RemoveFile(dir, f);
}

bool TCompilation::RemoveDir_r(TFEntry*& F) {
  if (F == nullptr || F->Dir == nullptr) return false;
  TDEntry* d = F->Dir;
  while (d->Entries != nullptr) {
    TFEntry* e = d->Entries;
    RemoveFile(d, e);
  }
  return true;
}

bool TCompilation::RemoveDir(TDEntry*& Dir) {
  TDEntry* dir = Dir;  // Dir may alias a table slot (see RemoveFile)
  if (dir == nullptr || dir->Path == "\\" || dir->Parent == dir) return false;
  while (dir->Entries != nullptr) {
    TFEntry* e = dir->Entries;
    RemoveFile(dir, e);
  }
  // The directory's own entry in its parent's listing (found by identity, so
  // that a file of the same name is never taken for it).
  TDEntry* parent = dir->Parent;
  TFEntry* own = parent->Entries;
  while (own != nullptr && own->Dir != dir) own = own->Next;
  if (own != nullptr) RemoveFile(parent, own);
  if (Dir == dir) Dir = nullptr;
  return true;
}

bool TCompilation::RemoveDir(const std::string& Path) {
  TDEntry* d = FindDir(Path);
  if (d == nullptr) return false;
  return RemoveDir(d);
}

bool TCompilation::RemoveEmptyDirs() {
  for (bool removed = true; removed;) {
    removed = false;
    for (int32_t i = 1; i < FTables.DirCounter; ++i) {
      TDEntry* d = FTables.Dirs[static_cast<size_t>(i)];
      if (d->Entries == nullptr) {
        RemoveDir(d);
        removed = true;
        break;
      }
    }
  }
  return true;
}

bool TCompilation::RenameFile(TFEntry*, const std::string&, const std::string&) { return false; }

bool TCompilation::RenameFile(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}

uint64_t TCompilation::GetDirSize(const std::string& Path) const {
  if (!Path.empty() && Path.back() == '/') {
    uint64_t sum = 0;
    for (const TSearchRec& rec : FindFiles(Path, "*.*"))
      sum += (rec.Attr & faDirectory) ? GetDirSize(Path + rec.Name + "/") : static_cast<uint64_t>(rec.Size);
    return sum;
  }
  TSearchRec rec;
  return FindPath(Path, rec) ? static_cast<uint64_t>(rec.Size) : 0;
}

bool TCompilation::TestFiles() {
  bool result = true;
  for (int32_t i = 0; i < FTables.FileCounter; ++i) {
    const TFEntry* f = FTables.Files[static_cast<size_t>(i)];
    // Directory entries have no source; files of an earlier session are on the disc.
    if (f->Dir != nullptr || (f->Attr & faDirectory) || f->Imported) continue;
    const int fd = open(f->SourcePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      close(fd);
      continue;
    }
    result = false;
    bool stop = true;
    if (OnFileTestFailed) OnFileTestFailed(FEventSender, f->SourcePath, stop);
    if (stop) return false;
  }
  return result;
}

void TCompilation::ClearArchive(bool OnlyMarked) {
  for (int32_t i = 0; i < FTables.FileCounter; ++i) {
    const TFEntry* f = FTables.Files[static_cast<size_t>(i)];
    if (f->Dir != nullptr || (f->Attr & faDirectory) || (f->Attr & faArchive) == 0) continue;
    if (OnlyMarked && !f->ResetArchive) continue;
    if (!f->SourcePath.empty()) FileSetAttr(f->SourcePath, f->Attr & ~faArchive);
  }
}

bool TCompilation::ResetFilesArchiveBit() {
  ClearArchive(true);
  return true;
}

bool TCompilation::ResetAllFilesArchiveBit() {
  ClearArchive(false);
  return true;
}

}  // namespace vrlb
