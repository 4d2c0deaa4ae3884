// Tree editing of a compilation: look-ups, directory creation, adding files and
// directory trees from the local file system, moving and removing entries,
// and the services around source files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "catalogue/zrConst.h"
#include "image/compilation_tree.h"
#include "image/layout.h"
#include "platform/Unicode.h"

namespace vrlb {
namespace {

// A directory record has a one-byte length: 33 fixed bytes, the identifier
// and a pad byte after an even-length identifier (ECMA-119 9.1.12) must stay
// within 255. That allows 221 identifier bytes, or 110 UCS-2 characters.
constexpr size_t kMaxIsoIdentifierBytes = 221;
constexpr size_t kMaxJolietIdentifierChars = 110;
// Two entries of one source folder that would share a name in the image.
constexpr const char* kNameTwin = "\"%s\" AND \"%s\" OF ONE FOLDER WOULD SHARE A NAME: \"%s\" IS RECORDED AS %s";
// Names of 128 characters or more arrive at OnAddFile already skipped.
constexpr size_t kSkipNameChars = 128;
// Bytes of a name a Rock Ridge record holds whole (a POSIX name at most).
constexpr size_t kMaxRockRidgeName = 255;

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

}  // namespace

namespace {

// The entries of one listing by one of their names: open addressing over a
// flat array of entry pointers with the name's hash beside each. A few large
// arrays instead of a node per name and entry: the index of 65,535 entries
// takes a third of the memory of node-based maps, and once it is released its
// memory comes back in whole pages rather than as holes between the tree's
// records. Entries of equal names are found in the order they were added.
class TNameTable {
 public:
  using TKeyOf = std::string (*)(const TFEntry*);
  explicit TNameTable(TKeyOf keyOf) : FKeyOf(keyOf) {}

  void Add(TFEntry* e) { Place(e, Hash(FKeyOf(e))); }

  void Remove(TFEntry* e) {
    if (FSlots.empty()) return;
    const uint32_t h = Hash(FKeyOf(e));
    for (size_t i = h & Mask(); FSlots[i].Entry != nullptr; i = (i + 1) & Mask())
      if (FSlots[i].Entry == e) {
        FSlots[i].Entry = Removed();  // a marker keeps later entries of the cluster reachable
        --FLive;
        return;
      }
  }

  // Calls visit for every entry recorded under key, in the order they were
  // added, until it returns true; true when one did.
  template <typename F>
  bool Visit(const std::string& key, F&& visit) const {
    if (FSlots.empty()) return false;
    const uint32_t h = Hash(key);
    for (size_t i = h & Mask(); FSlots[i].Entry != nullptr; i = (i + 1) & Mask()) {
      const TSlot& s = FSlots[i];
      if (s.Entry != Removed() && s.Hash == h && FKeyOf(s.Entry) == key && visit(s.Entry)) return true;
    }
    return false;
  }

  bool Contains(const std::string& key) const {
    return Visit(key, [](const TFEntry*) { return true; });
  }

 private:
  struct TSlot {
    TFEntry* Entry = nullptr;  // null: empty
    uint32_t Hash = 0;
  };
  static TFEntry* Removed() { return reinterpret_cast<TFEntry*>(alignof(TFEntry)); }
  static uint32_t Hash(const std::string& key) { return static_cast<uint32_t>(std::hash<std::string>{}(key)); }
  size_t Mask() const { return FSlots.size() - 1; }

  void Place(TFEntry* e, uint32_t h) {
    // At most three quarters of the slots in use, removal markers included.
    if ((FUsed + 1) * 4 > FSlots.size() * 3) Grow();
    size_t i = h & Mask();
    while (FSlots[i].Entry != nullptr) i = (i + 1) & Mask();
    FSlots[i] = {e, h};
    ++FUsed;
    ++FLive;
  }

  void Grow() {
    std::vector<TSlot> old;
    old.swap(FSlots);
    size_t size = 8;
    while (size < (FLive + 1) * 2) size *= 2;  // half full at most after growing
    FSlots.assign(size, TSlot{});
    FUsed = FLive = 0;
    if (old.empty()) return;
    // Cluster by cluster from an empty slot on, so that entries of equal names
    // keep their order.
    size_t first = 0;
    while (old[first].Entry != nullptr) ++first;
    for (size_t n = 0; n < old.size(); ++n) {
      const TSlot& s = old[(first + n) & (old.size() - 1)];
      if (s.Entry != nullptr && s.Entry != Removed()) Place(s.Entry, s.Hash);
    }
  }

  TKeyOf FKeyOf;
  std::vector<TSlot> FSlots;
  size_t FUsed = 0;  // entries and removal markers
  size_t FLive = 0;
};

std::string UpperLongNameOf(const TFEntry* f) { return UpperCase(f->LongName); }
std::string IsoNameOf(const TFEntry* f) { return f->ShortName; }
std::string JolietNameOf(const TFEntry* f) { return JolietName(*f); }

}  // namespace

// The names of one listing, so that looking an entry up, appending one and
// keeping identifiers unique cost the same in a listing of 40,000 entries as
// in one of ten. Built from the listing when first needed and kept by the
// editing functions below; a listing changed behind their back (its first or
// last entry no longer the one recorded) is indexed afresh.
struct TListingIndex {
  TNameTable ByName{UpperLongNameOf};               // upper-case long name
  TNameTable Iso{IsoNameOf};                        // recorded ISO 9660 names
  TNameTable Joliet{JolietNameOf};                  // recorded Joliet names
  std::unordered_map<std::string, int> NextNumber;  // short-name stem -> next ~N to try
  TFEntry* Head = nullptr;
  TFEntry* Tail = nullptr;
};

namespace {

void IndexNames(TListingIndex& idx, TFEntry* f) {
  idx.ByName.Add(f);
  idx.Iso.Add(f);
  idx.Joliet.Add(f);
}

void UnindexNames(TListingIndex& idx, TFEntry* f) {
  idx.ByName.Remove(f);
  idx.Iso.Remove(f);
  idx.Joliet.Remove(f);
}

TListingIndex& IndexOf(TDEntry* dir) {
  std::shared_ptr<TListingIndex>& slot = dir->Lookup.Index;
  if (slot && slot->Head == dir->Entries &&
      (slot->Tail == nullptr ? dir->Entries == nullptr : slot->Tail->Next == nullptr))
    return *slot;
  slot = std::make_shared<TListingIndex>();
  for (TFEntry* e = dir->Entries; e != nullptr; e = e->Next) {
    IndexNames(*slot, e);
    slot->Tail = e;
  }
  slot->Head = dir->Entries;
  return *slot;
}

// Records a listing whose order changed (sorting) as the index's own.
void ReindexEnds(TDEntry* dir) {
  if (!dir->Lookup.Index) return;
  TFEntry* tail = nullptr;
  for (TFEntry* e = dir->Entries; e != nullptr; e = e->Next) tail = e;
  dir->Lookup.Index->Head = dir->Entries;
  dir->Lookup.Index->Tail = tail;
}

// Appends f, whose names are final, at the end of dir's listing.
void AppendEntry(TDEntry* dir, TFEntry* f) {
  TListingIndex& idx = IndexOf(dir);
  f->Next = nullptr;
  if (idx.Tail == nullptr) dir->Entries = f;
  else idx.Tail->Next = f;
  idx.Tail = f;
  idx.Head = dir->Entries;
  IndexNames(idx, f);
}

// Unlinks f from dir's listing; false when f is not in it.
bool UnlinkEntry(TDEntry* dir, TFEntry* f) {
  TListingIndex& idx = IndexOf(dir);
  TFEntry* prev = nullptr;
  for (TFEntry** link = &dir->Entries; *link != nullptr; prev = *link, link = &(*link)->Next) {
    if (*link == f) {
      *link = f->Next;
      if (idx.Tail == f) idx.Tail = prev;
      idx.Head = dir->Entries;
      UnindexNames(idx, f);
      return true;
    }
  }
  return false;
}

// A short name for an entry named longName that no other entry of the
// listing records: BASE~N.EXT with the smallest free N, as the directory
// search numbers its alternate names. Files keep their dot.
std::string FreeShortName(TListingIndex& idx, const std::string& longName, bool isDir) {
  const TShortNameStem stem = ShortNameStemOf(longName);
  int& k = idx.NextNumber.try_emplace(stem.Base + "." + stem.Ext, 1).first->second;
  for (;; ++k) {
    std::string cand = NumberedShortName(stem, k);
    if (!isDir && cand.find('.') == std::string::npos) cand += ".";
    if (!idx.Iso.Contains(cand)) return cand;
  }
}

// A long name whose Joliet form no other entry of the listing records: "~N"
// before the extension.
std::string FreeLongName(const TListingIndex& idx, const std::string& longName, bool dotAdded, bool isDir) {
  const std::string plain = dotAdded && !longName.empty() ? longName.substr(0, longName.size() - 1) : longName;
  const size_t dot = isDir ? std::string::npos : plain.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? plain : plain.substr(0, dot);
  const std::string ext = stem.size() == plain.size() ? "" : plain.substr(stem.size());
  for (int k = 1;; ++k) {
    std::string cand = stem;
    cand += "~" + std::to_string(k);
    cand += ext;
    if (!idx.Joliet.Contains(JolietName(cand, false))) return dotAdded ? cand + "." : cand;
  }
}

// Makes the names of an entry about to join dir's listing unique in both
// trees of the image directory: a name that another entry already records
// gets a numbered one.
void MakeNamesUnique(TListingIndex& idx, std::string& longName, std::string& shortName, bool dotAdded, bool isDir) {
  if (idx.Iso.Contains(shortName)) shortName = FreeShortName(idx, longName, isDir);
  if (idx.Joliet.Contains(JolietName(longName, dotAdded && !isDir)))
    longName = FreeLongName(idx, longName, dotAdded && !isDir, isDir);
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

// A name longer than a Joliet identifier holds, cut for the Joliet tree with
// room left for the "~k" that may make it unique; a file keeps a short
// extension. The Rock Ridge name keeps it whole.
static std::string JolietCut(const std::string& name, bool isDir) {
  const size_t room = kMaxJolietIdentifierChars - (isDir ? 0 : 2) - 6;
  // Never more characters than bytes: most names need no count.
  if (name.size() <= room || Utf8Length(name) <= room) return name;
  const size_t dot = isDir ? std::string::npos : name.rfind('.');
  const std::string ext =
      dot != std::string::npos && dot > 0 && Utf8Length(name.substr(dot)) <= 16 ? name.substr(dot) : std::string();
  return Utf8Left(name.substr(0, name.size() - ext.size()), room - Utf8Length(ext)) + ext;
}

// Why a name cannot become a directory record; empty when it can.
static std::string NameRefusal(const std::string& longName, const std::string& shortName, bool isDir) {
  const size_t suffix = isDir ? 0 : 2;  // ";1"
  if (longName.find('\\') != std::string::npos) return Format(LoadResString(ERR_INVALIDNAME), {longName});
  if (Utf8Length(longName) + suffix > kMaxJolietIdentifierChars || shortName.size() + suffix > kMaxIsoIdentifierBytes)
    return Format(LoadResString(ERR_NAMETOOLONG), {longName});
  return {};
}

TDEntry* TCompilationTree::FindDir(const std::string& Path) const {
  if (Path.empty() || Path == "\\") return RootDir;
  std::string p = Path;
  if (p.back() == '\\') p.pop_back();
  p = UpperCase(p);
  for (int32_t i = 1; i < FTables.DirCounter; ++i)
    if (FTables.Dirs[static_cast<size_t>(i)]->Path == p) return FTables.Dirs[static_cast<size_t>(i)];
  return nullptr;
}

TFEntry* TCompilationTree::FindFile(TDEntry* Dir, const std::string& Name) const {
  if (Dir == nullptr) return nullptr;
  const TListingIndex& idx = IndexOf(Dir);
  const std::string key = UpperCase(Name);
  std::vector<const TFEntry*> named;
  idx.ByName.Visit(key, [&](const TFEntry* e) {
    named.push_back(e);
    return false;
  });
  if (named.empty()) return nullptr;
  // Several entries answer to the name: the first in listing order wins.
  for (TFEntry* e = Dir->Entries; e != nullptr; e = e->Next)
    if (std::find(named.begin(), named.end(), e) != named.end()) return e;
  return nullptr;
}

void TCompilationTree::LogTwin(const TFEntry* Earlier, const TFEntry* Later) {
  Log(Format(kNameTwin, {Earlier->LongName, Later->LongName, Later->LongName, Later->ShortName}), 1);
}

TDEntry* TCompilationTree::CreateDir(TDEntry* Dir, const TSearchRec& SR) { return CreateDirFrom(Dir, SR, nullptr); }

TDEntry* TCompilationTree::CreateDirFrom(TDEntry* Dir, const TSearchRec& SR, TAddedHere* SameFolder) {
  if (Dir == nullptr) return nullptr;
  // The directory of that name in Dir's listing is the one its path names.
  TFEntry* existing = nullptr;
  {
    const TListingIndex& idx = IndexOf(Dir);
    idx.ByName.Visit(UpperCase(SR.Name), [&](TFEntry* e) {
      if (e->Dir != nullptr) existing = e;
      return e->Dir != nullptr;
    });
  }
  const bool twin = existing != nullptr && SameFolder != nullptr && SameFolder->contains(existing);
  if (existing != nullptr && !twin) return existing->Dir;
  std::string shortName = SR.ShortName.empty() ? UpperCase(SR.Name) : SR.ShortName;
  // With long names kept, the Joliet tree gets a cut one.
  std::string longName = FKeepLongNames && SR.Name.size() <= kMaxRockRidgeName ? JolietCut(SR.Name, true) : SR.Name;
  if (const std::string why = NameRefusal(longName, shortName, true); !why.empty()) {
    Log(why, 4);
    return nullptr;
  }
  MakeNamesUnique(IndexOf(Dir), longName, shortName, false, true);
  TDEntry* d = nullptr;
  TFEntry* f = nullptr;
  New_D(d);
  if (d == nullptr) return nullptr;
  New_F(f);
  if (f == nullptr) {
    RemoveFromTables(d);
    return nullptr;
  }
  d->Parent = Dir;
  d->Entries = nullptr;
  d->LongName = longName;
  d->ShortName = shortName;
  d->Level = static_cast<uint8_t>(Dir->Level + 1);
  d->Path = ChildPath(Dir, longName);
  f->LongName = longName;
  f->ShortName = shortName;
  // A directory entry always carries the directory bit, whatever the caller
  // passed: every walker of the tree tells directories from files by it.
  f->Attr = SR.Attr | faDirectory;
  f->Size = f->SizeJ = 0;
  f->Dir = d;
  if (FKeepLongNames && longName != SR.Name) f->RockRidgeName = SR.Name;
  f->DateTime = SR.Time;
  f->Posix = SR.Posix;
  // A folder made by name records the time it was made.
  if (f->Posix.Mode == 0) f->Posix.Modified = f->Posix.Accessed = f->Posix.Changed = DateTimeToUnix(SR.Time);
  d->Posix = f->Posix;
  AppendEntry(Dir, f);
  if (SameFolder != nullptr) SameFolder->insert(f);
  if (twin) LogTwin(existing, f);
  return d;
}

TDEntry* TCompilationTree::CreateDir(TDEntry* Dir, const std::string& Name, int32_t Attr) {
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

TDEntry* TCompilationTree::CreateDir(const std::string& DestPath, const std::string& Name) {
  if (TDEntry* dest = FindDir(DestPath)) return CreateDir(dest, Name, faDirectory);
  Log(LoadResString(ERR_INVALIDDESTDIR), 4);
  return nullptr;
}

TDEntry* TCompilationTree::CreateDir(const std::string& Path) { return MakeDir(Path); }

TDEntry* TCompilationTree::MakeDir(const std::string& Path) {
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

int32_t TCompilationTree::InsertFile(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath, int32_t Address,
                                     bool ArchiveFlag) {
  return InsertFileFrom(Dir, SR, FullPath, Address, ArchiveFlag, nullptr);
}

int32_t TCompilationTree::InsertFileFrom(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath,
                                         int32_t Address, bool ArchiveFlag, TAddedHere* SameFolder) {
  // A directory entry needs its own TDEntry, which only CreateDir makes.
  if (Dir == nullptr || (SR.Attr & faDirectory) != 0) return 0;
  // Devices, FIFOs and sockets hold no data to record (and opening a FIFO
  // would wait for a writer): kept as what they are, or left out.
  const uint32_t type = SR.Posix.Mode & S_IFMT;
  const bool special = type == S_IFCHR || type == S_IFBLK || type == S_IFIFO || type == S_IFSOCK;
  if (special && !FKeepSpecialFiles) {
    // An entry of an imported session has no path: its name says which.
    Log("left out (a device, FIFO or socket): " + (FullPath.empty() ? SR.Name : FullPath), 4);
    return 0;
  }
  std::string shortName = SR.ShortName.empty() ? UpperCase(SR.Name) : Utf8Left(SR.ShortName, 13);
  std::string longName = SR.Name;
  // README becomes README. so that its identifier reads README.;1.
  if (shortName.find('.') == std::string::npos) shortName += ".";
  const bool dotAdded = longName.find('.') == std::string::npos;
  // With long names kept, the Joliet tree gets a cut one.
  if (FKeepLongNames && SR.Name.size() <= kMaxRockRidgeName) longName = JolietCut(longName, false);
  if (dotAdded) longName += ".";
  // The same dot-less file added twice is one entry, not two with one name.
  TFEntry* existing = FindFile(Dir, SR.Name);
  if (existing == nullptr && dotAdded) existing = FindFile(Dir, longName);
  // A sibling of the same source folder is no duplicate: it lands as well.
  const bool twin = existing != nullptr && SameFolder != nullptr && SameFolder->contains(existing);
  TFEntry* const twinOf = twin ? existing : nullptr;
  if (twin) existing = nullptr;
  TDateTime dt = SR.Time;
  bool skip = false;
  const bool replace = existing != nullptr && FReplaceFile;
  if (Utf8Length(longName) >= kSkipNameChars) skip = true;
  const std::string offeredName = longName;
  if (OnAddFile) {
    FOffered = &SR;
    struct TWithdraw {
      const TSearchRec*& offered;
      ~TWithdraw() { offered = nullptr; }
    } withdraw{FOffered};
    OnAddFile(FEventSender, FullPath, longName, shortName, dt, SR.Attr, SR.Size, skip);
  }
  if (skip) return 0;
  // A name the handler gave is the name everywhere.
  const bool renamed = longName != offeredName;
  // A directory entry must not turn into a file in place.
  if (replace && existing->Dir != nullptr) return 0;
  shortName = UpperCase(shortName);
  if (const std::string why = NameRefusal(longName, shortName, false); !why.empty()) {
    Log(why, 4);
    return 0;
  }
  if (!replace && existing != nullptr) return 0;  // duplicates are not added

  TListingIndex& idx = IndexOf(Dir);
  // The handler may have given the name its dot itself.
  const bool keepsAddedDot = dotAdded && !longName.empty() && longName.back() == '.';
  TFEntry* f = nullptr;
  if (replace) {
    f = existing;
    UnindexNames(idx, f);  // its names are about to change
  } else {
    New_F(f);
    if (f == nullptr) return 0;
  }
  MakeNamesUnique(idx, longName, shortName, keepsAddedDot, false);
  const int64_t oldSize = f->Size;
  const bool oldImported = f->Imported;
  f->ShortName = shortName;
  f->LongName = longName;
  f->DotAdded = keepsAddedDot;
  f->Size = f->SizeJ = SR.Size;
  f->Attr = SR.Attr;
  f->DateTime = dt;
  f->SourcePath = FullPath;
  f->Posix = SR.Posix;
  f->LinkTarget = SR.LinkTarget;
  // No data, and no source that anything would open.
  if (special) {
    f->Size = f->SizeJ = 0;
    f->SourcePath.clear();
  }
  // The Rock Ridge name is the source's when the Joliet one had to differ.
  f->RockRidgeName.clear();
  if (FKeepLongNames && !renamed &&
      (dotAdded && keepsAddedDot ? longName.substr(0, longName.size() - 1) : longName) != SR.Name)
    f->RockRidgeName = SR.Name;
  // A date the handler changed is the one to record.
  if (dt != SR.Time) f->Posix.Modified = DateTimeToUnix(dt);
  f->ResetArchive = ArchiveFlag;
  if (replace) IndexNames(idx, f);
  else AppendEntry(Dir, f);
  if (SameFolder != nullptr) SameFolder->insert(f);
  if (twinOf != nullptr) LogTwin(twinOf, f);
  // Data of an earlier session never counted in DataSize.
  if (replace && !oldImported) FDataSize -= Sectors(oldSize) * 2048;
  if (Address != 0) {
    f->Address = f->AddressJ = Address;
    f->Imported = true;
  } else {
    FDataSize += Sectors(f->Size) * 2048;
    f->Imported = false;
  }
  return 1;
}

// Lists the folders of a recursive walk on a thread of its own, in the order
// the walk takes them (a folder, then each of its subfolders with what lies
// below it), ahead of the walk: listing a folder is mostly waiting for the
// file system, which the thread does while the walk adds the entries of the
// folders listed before. The walk takes the listings in its order; those of
// subfolders it leaves out are passed over. A link back into the path being
// walked is not followed, as the walk does not follow it.
class TListingPrefetch {
 public:
  TListingPrefetch(std::string Root, bool RecordLinks, std::pair<uint64_t, uint64_t> RootIdentity)
      : FRecordLinks(RecordLinks) {
    FThread = std::thread([this, root = std::move(Root), RootIdentity] {
      try {
        std::vector<std::pair<uint64_t, uint64_t>> path{RootIdentity};
        Walk(-1, "", root, path);
      } catch (...) {
        // The walk lists what the thread did not (out of memory included).
      }
      const std::lock_guard<std::mutex> lock(FMutex);
      FDone = true;
      FChanged.notify_all();
    });
  }
  TListingPrefetch(const TListingPrefetch&) = delete;
  TListingPrefetch& operator=(const TListingPrefetch&) = delete;
  ~TListingPrefetch() {
    {
      const std::lock_guard<std::mutex> lock(FMutex);
      FStop = true;
      FChanged.notify_all();
    }
    FThread.join();
  }

  // The listing of Path (ending with "/") and whether it could be listed;
  // false when the thread has none for it, which the walk then lists itself.
  bool Take(const std::string& Path, bool& Listed, std::vector<TSearchRec>& Entries) {
    std::unique_lock<std::mutex> lock(FMutex);
    for (;;) {
      FChanged.wait(lock, [this] { return !FReady.empty() || FDone; });
      if (FReady.empty()) return false;
      TListing next = std::move(FReady.front());
      FReady.pop_front();
      FChanged.notify_all();
      if (next.Path != Path) continue;  // below a subfolder the walk left out
      Listed = next.Listed;
      Entries = std::move(next.Entries);
      return true;
    }
  }

 private:
  struct TListing {
    std::string Path;
    bool Listed = false;
    std::vector<TSearchRec> Entries;
  };
  // Folders listed ahead of the walk at most: enough to keep the thread busy
  // while the walk works through them, few enough to keep the memory small.
  static constexpr size_t kMostAhead = 256;
  // The depth to which folders stay open for their subfolders (see
  // InsertListedDir).
  static constexpr size_t kMostOpenFolders = 64;

  void Walk(int Parent, const std::string& Name, const std::string& Path,
            std::vector<std::pair<uint64_t, uint64_t>>& Identities) {
    TListing listing;
    listing.Path = Path;
    int fd = OpenFolder(Parent, Name, Path);
    listing.Listed = fd >= 0 && ListFolder(fd, Path, "*.*", FRecordLinks, listing.Entries);
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> subfolders;
    if (listing.Listed)
      for (const TSearchRec& rec : listing.Entries)
        if ((rec.Attr & faDirectory) != 0)
          subfolders.emplace_back(rec.Name, std::make_pair(rec.Posix.Device, rec.Posix.Inode));
    if (fd >= 0 && (subfolders.empty() || Identities.size() >= kMostOpenFolders)) {
      ::close(fd);
      fd = -1;
    }
    struct CloseOnExit {
      int& fd;
      ~CloseOnExit() {
        if (fd >= 0) ::close(fd);
      }
    } closeOnExit{fd};
    {
      std::unique_lock<std::mutex> lock(FMutex);
      FChanged.wait(lock, [this] { return FReady.size() < kMostAhead || FStop; });
      if (FStop) return;
      FReady.push_back(std::move(listing));
      FChanged.notify_all();
    }
    for (const auto& [name, id] : subfolders) {
      if (std::find(Identities.begin(), Identities.end(), id) != Identities.end()) continue;
      Identities.push_back(id);
      Walk(fd, name, Path + name + "/", Identities);
      Identities.pop_back();
      const std::lock_guard<std::mutex> lock(FMutex);
      if (FStop) return;
    }
  }

  const bool FRecordLinks;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TListing> FReady;
  bool FDone = false;
  bool FStop = false;
  std::thread FThread;
};

int32_t TCompilationTree::InsertFile(const std::string& DestPath, const std::string& FileName, bool KeepPath) {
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

int32_t TCompilationTree::InsertDir(TDEntry* Dir, const std::string& SrcPath, const std::string& Mask, int32_t Attr,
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
  const std::pair<uint64_t, uint64_t> id = DirIdentity(src);
  if (!Recursive || (mask != "*.*" && mask != "*"))
    return InsertListedDir(Dir, src, mask, Attr, Recursive, ArchiveBitOnly, id, -1, "", nullptr);
  TListingPrefetch prefetch(src, !FFollowLinks, id);
  return InsertListedDir(Dir, src, mask, Attr, Recursive, ArchiveBitOnly, id, -1, "", &prefetch);
}

int32_t TCompilationTree::InsertListedDir(TDEntry* Dir, const std::string& src, const std::string& mask, int32_t Attr,
                                          bool Recursive, bool ArchiveBitOnly, std::pair<uint64_t, uint64_t> Identity,
                                          int Parent, const std::string& Name, TListingPrefetch* Prefetch) {
  // The folder stays open while its subfolders are listed, which are opened
  // relative to it; below this depth they are opened by path, so that a deep
  // tree does not hold a descriptor per level.
  constexpr size_t kMostOpenFolders = 64;
  struct CloseOnExit {
    int fd;
    ~CloseOnExit() {
      if (fd >= 0) ::close(fd);
    }
  } folder{-1};
  // One listing serves both passes: listing a folder reads the attributes of
  // every entry, and the masked pass takes the names the mask matches.
  const bool everyName = mask == "*.*" || mask == "*";
  std::vector<TSearchRec> all;
  bool listed = false;
  if (Prefetch == nullptr || !Prefetch->Take(src, listed, all)) {
    folder.fd = OpenFolder(Parent, Name, src);
    listed = folder.fd >= 0 && ListFolder(folder.fd, src, Recursive || everyName ? "*.*" : mask, !FFollowLinks, all);
  }
  // A folder that cannot be listed adds nothing: say so, rather than let its
  // files vanish from the image without a word.
  if (!listed) {
    Log(Format(LoadResString(ERR_READFILE), {src}), 4);
    return 0;
  }
  int32_t result = 0;
  TAddedHere addedHere;
  FInsertDirPath.push_back(Identity);
  struct PopOnExit {
    std::vector<std::pair<uint64_t, uint64_t>>& path;
    ~PopOnExit() { path.pop_back(); }
  } popOnExit{FInsertDirPath};
  if (Recursive) {
    if (folder.fd >= 0 && FInsertDirPath.size() >= kMostOpenFolders) {
      ::close(folder.fd);
      folder.fd = -1;
    }
    for (const TSearchRec& rec : all) {
      if ((rec.Attr & faDirectory) == 0) continue;
      // A symbolic link to a directory that is being read would recurse until
      // a table is full. The listing's status is the folder's own (a link
      // recorded as one has no directory bit).
      const std::pair<uint64_t, uint64_t> id{rec.Posix.Device, rec.Posix.Inode};
      if (std::find(FInsertDirPath.begin(), FInsertDirPath.end(), id) != FInsertDirPath.end()) continue;
      std::string longName = rec.Name;
      std::string shortName = rec.ShortName.empty() ? UpperCase(rec.Name) : rec.ShortName;
      bool skip = false;
      if (OnAddDir) OnAddDir(FEventSender, longName, shortName, skip);
      if (skip) continue;
      TDEntry* sub = CreateDirFrom(Dir, rec, &addedHere);
      result = sub != nullptr ? InsertListedDir(sub, src + rec.Name + "/", mask, Attr, Recursive, ArchiveBitOnly, id,
                                                folder.fd, rec.Name, Prefetch)
                              : 0;
    }
  }
  for (const TSearchRec& rec : all) {
    if ((rec.Attr & faDirectory) != 0) continue;
    if (!everyName && !MatchesMask(rec.Name, mask)) continue;
    if (ArchiveBitOnly && (rec.Attr & faArchive) == 0) continue;
    result = InsertFileFrom(Dir, rec, src + rec.Name, 0, ArchiveBitOnly, &addedHere);
  }
  SortFiles(Dir->Entries, FJolietFileSystem);
  ReindexEnds(Dir);
  return result;
}

int32_t TCompilationTree::InsertDir(const std::string& DestPath, const std::string& SrcPath, const std::string& Mask,
                                    int32_t Attr, bool Recursive, bool KeepPath, bool ArchiveBitOnly) {
  if (TDEntry* dest = FindDir(DestPath))
    return InsertDir(dest, SrcPath, Mask, Attr, Recursive, KeepPath, ArchiveBitOnly);
  Log(LoadResString(ERR_INVALIDDESTDIR), 4);
  return 0;
}

bool TCompilationTree::MoveFile(TDEntry* Dest, TDEntry* Source, TFEntry* F) {
  if (Dest == nullptr || Source == nullptr || F == nullptr) return false;
  // A directory cannot move below itself: the tree would lose its root path.
  if (F->Dir != nullptr && IsBelowOrSame(Dest, F->Dir)) return false;
  if (!UnlinkEntry(Source, F)) return false;
  // The moved entry must not record a name that another entry of Dest records.
  const bool isDir = F->Dir != nullptr;
  MakeNamesUnique(IndexOf(Dest), F->LongName, F->ShortName, F->DotAdded, isDir);
  if (isDir) {
    F->Dir->LongName = F->LongName;
    F->Dir->ShortName = F->ShortName;
  }
  AppendEntry(Dest, F);
  if (isDir) Rehang(F->Dir, Dest);
  return true;
}

bool TCompilationTree::MoveFile(const std::string& DestPath, const std::string& SourcePath,
                                const std::string& FileName) {
  TDEntry* dest = FindDir(DestPath);
  TDEntry* source = FindDir(SourcePath);
  TFEntry* f = FindFile(source, FileName);
  if (dest == nullptr || source == nullptr || f == nullptr) return false;
  return MoveFile(dest, source, f);
}

void TCompilationTree::RemoveFromTables(TDEntry* D) {
  CompactOut(FTables.Dirs, FTables.DirCounter, D);
  CompactOut(FTables.PathTable, FTables.DirCounter, D);
  CompactOut(FTables.PathTableJ, FTables.DirCounter, D);
  --FTables.DirCounter;
  delete D;
}

void TCompilationTree::RemoveFromTables(TFEntry* F) {
  CompactOut(FTables.Files, FTables.FileCounter, F);
  --FTables.FileCounter;
  delete F;
}

bool TCompilationTree::RemoveFile(TDEntry*& Dir, TFEntry*& F) {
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

bool TCompilationTree::RemoveFile(const std::string& Path, const std::string& FileName) {
  TDEntry* dir = FindDir(Path);
  TFEntry* f = FindFile(dir, FileName);
  if (dir == nullptr || f == nullptr) return false;
  return RemoveFile(dir, f);
}

bool TCompilationTree::RemoveDir_r(TFEntry*& F) {
  if (F == nullptr || F->Dir == nullptr) return false;
  TDEntry* d = F->Dir;
  while (d->Entries != nullptr) {
    TFEntry* e = d->Entries;
    RemoveFile(d, e);
  }
  return true;
}

bool TCompilationTree::RemoveDir(TDEntry*& Dir) {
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

bool TCompilationTree::RemoveDir(const std::string& Path) {
  TDEntry* d = FindDir(Path);
  if (d == nullptr) return false;
  return RemoveDir(d);
}

bool TCompilationTree::RemoveEmptyDirs() {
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

bool TCompilationTree::RenameFile(TFEntry*, const std::string&, const std::string&) { return false; }

bool TCompilationTree::RenameFile(const std::string&, const std::string&, const std::string&, const std::string&) {
  return false;
}

uint64_t TCompilationTree::GetDirSize(const std::string& Path) const {
  if (!Path.empty() && Path.back() == '/') {
    uint64_t sum = 0;
    for (const TSearchRec& rec : FindFiles(Path, "*.*"))
      sum += (rec.Attr & faDirectory) ? GetDirSize(Path + rec.Name + "/") : static_cast<uint64_t>(rec.Size);
    return sum;
  }
  TSearchRec rec;
  return FindPath(Path, rec) ? static_cast<uint64_t>(rec.Size) : 0;
}

bool TCompilationTree::TestFiles() {
  bool result = true;
  for (int32_t i = 0; i < FTables.FileCounter; ++i) {
    const TFEntry* f = FTables.Files[static_cast<size_t>(i)];
    // Directory entries have no source; files of an earlier session are on the disc.
    if (f->Dir != nullptr || (f->Attr & faDirectory) || f->Imported || !f->LinkTarget.empty() || f->IsSpecial())
      continue;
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

void TCompilationTree::ClearArchive(bool OnlyMarked) {
  for (int32_t i = 0; i < FTables.FileCounter; ++i) {
    const TFEntry* f = FTables.Files[static_cast<size_t>(i)];
    if (f->Dir != nullptr || (f->Attr & faDirectory) || (f->Attr & faArchive) == 0 || !f->LinkTarget.empty() ||
        f->IsSpecial())
      continue;
    if (OnlyMarked && !f->ResetArchive) continue;
    if (!f->SourcePath.empty()) FileSetAttr(f->SourcePath, f->Attr & ~faArchive);
  }
}

bool TCompilationTree::ResetFilesArchiveBit() {
  ClearArchive(true);
  return true;
}

bool TCompilationTree::ResetAllFilesArchiveBit() {
  ClearArchive(false);
  return true;
}

}  // namespace vrlb
