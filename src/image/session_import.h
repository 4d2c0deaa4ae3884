// Reading an earlier session of a disc back into a compilation, and copying
// its files out. The drive is reached through callbacks, so this stays free
// of device code: the burner wires them to READ (10), READ TOC and the
// session count.
//
// A disc is outside input. The importer never follows "..", reads every
// directory extent at most once per import, bounds the depth of the tree and
// the number of directory sectors it reads, keeps every extent inside the
// disc, and turns names into single path components that cannot leave the
// folder they are extracted to.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "image/compilation_tree.h"
#include "image/ecma119_records.h"
#include "image/rock_ridge.h"

namespace vrlb {

// What the importer needs of the drive holding the disc.
struct TSessionSource {
  // Number of the last complete session, 0 when unknown or none.
  std::function<uint32_t()> SessionsOnDisc;
  // The first sector of session `session` (of the track carrying its number),
  // false when the drive cannot say.
  std::function<bool(uint8_t session, uint32_t& start)> SessionStart;
  // `count` 2048-byte sectors (at most 31) from the absolute sector `lba`.
  std::function<bool(uint32_t lba, uint16_t count, uint8_t* buf)> Read;
  // Sectors of the recorded disc (extents must end within them); 0 when
  // unknown, which leaves only the 32-bit bound.
  std::function<uint64_t()> DiscSectors;
};

// Deepest directory level an import descends to (the root of the session is
// level 1). Real discs stay far below.
inline constexpr int kMaxImportDepth = 100;
// Entries (files and folders) one import reads at most: what a compilation holds.
inline constexpr uint32_t kMaxImportEntries = 65535;

// One entry of a session as the disc records it.
struct TDiscEntry {
  // The name as the disc records it: the Rock Ridge name, else the Joliet or
  // ISO 9660:1999 name whole, else the ISO 9660 name without its ";1" version
  // and without the dot a writer adds to a name that has no extension.
  std::string Name;
  bool IsDir = false;
  bool Hidden = false;
  // The identifier is longer than a compilation takes (an import for burning
  // leaves the entry out with a log line; listing and extraction keep it).
  bool TooLong = false;
  uint64_t Extent = 0;  // absolute sector of the first byte
  uint64_t Size = 0;
  TDateTime Date = 0;               // local time, the recorded offset from GMT applied; 0: no valid date
  std::vector<TDiscEntry> Entries;  // a folder's entries in disc order
  // Rock Ridge fields, when the disc records them: the mode (file type and
  // permission bits), owners and link count; the modification and access
  // times in seconds since 1970 (Date is then the modification time); a
  // symbolic link's target as recorded (the entry is no file and no folder).
  bool HasMode = false;
  uint32_t Mode = 0, Uid = 0, Gid = 0, Links = 0;
  uint64_t Rdev = 0;  // a device file's numbers (PN)
  std::optional<int64_t> Modified, Accessed;
  bool IsLink = false;
  std::string LinkTarget;
  // A file's reference into its session's recorded checksums (a VC entry in
  // the ISO 9660 tree's record): the array's first sector and the index.
  std::optional<std::pair<uint32_t, uint32_t>> Checksum;
  bool ChecksumMalformed = false;  // a VC entry that is not one
};

// The tree of one session.
struct TDiscTree {
  TDiscEntry Root;
  // The volume's creation date (the descriptor's), 0 when it is not valid: the
  // date extraction gives a file whose own date is not valid.
  TDateTime VolumeDate = 0;
  std::string Names;  // the tree read: "ROCK RIDGE", "JOLIET", "ISO 9660:1999" or "ISO 9660"
  // One line per entry or part of the tree that was refused or left out,
  // naming it and the reason (the same lines go to the log).
  std::vector<std::string> Refused;
};

class TSessionImport {
 public:
  TSessionImport(TCompilationTree& Compilation, TSessionSource Source);

  // Merges session Session (-1: the last complete one, above the count: the
  // last) below ImportInto (null: the root). True when a directory tree was read.
  bool ImportSession(int8_t Session, TDEntry* ImportInto);
  // Reads session Session (as ImportSession chooses it) into Tree without
  // touching the compilation: the disc's names, folders and dates as recorded.
  bool ReadSession(int8_t Session, TDiscTree& Tree);
  // Copies the file E of a tree read by ReadSession as ExtractFile does, with
  // its date, or Fallback when it has none valid.
  // A symbolic link is made as a link (its target as recorded, never
  // followed), a file gets the permission bits the disc records (never
  // set-user-ID, set-group-ID or sticky) and its access time.
  bool ExtractEntry(const TDiscEntry& E, TDateTime Fallback, const std::string& DestFolder,
                    const std::string& RelativePath);
  // Gives the folder RelativePath below DestFolder, once its contents are
  // in, the date and permission bits of the folder E (Fallback when it has
  // no valid date). False with Error.
  bool FinishFolder(const TDiscEntry& E, TDateTime Fallback, const std::string& DestFolder,
                    const std::string& RelativePath, std::string& Error);
  // Whether extraction gives files the owners the disc records (only when
  // this process runs as root; otherwise they stay the extracting user's).
  void SetKeepOwners(bool Keep) { FKeepOwners = Keep; }
  // The Joliet / ISO 9660 directory at absolute Sector with Length bytes,
  // merged into Dir with its subdirectories. True when an entry was processed.
  bool ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir);
  bool ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir);
  // Copies the imported file F to RelativePath ("a/b/name", names from the
  // disc) below the folder DestFolder with F's date. DestFolder is taken as
  // the caller gives it; below it every folder is opened without following a
  // symbolic link (missing ones are made) and one that is a link or no folder
  // is refused by name. The file is written to a new temporary file beside its
  // name and renamed over it once complete, so whatever held the name (a file,
  // a link, a hard link to a file elsewhere, a FIFO) is replaced, never written
  // through. False, with a log line naming the file and the reason, when a
  // read fails (nothing is left behind), when F is no imported file or when the
  // file cannot be made.
  bool ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath);
  // The same for the path DestPath: its folder as given, its last component replaced.
  bool ExtractFile(const TFEntry* F, const std::string& DestPath);
  // The bytes of F written to the open descriptor Fd (a pipe, say), nothing
  // replaced and no date set. False with a log line as above.
  bool ExtractFileTo(const TFEntry* F, int Fd);

 private:
  // One read of a directory tree: fresh loop, budgets and disc bounds.
  void BeginTree(TDiscTree& Tree);
  bool ReadDirectoryTree(uint64_t Sector, uint64_t Length, TDiscEntry& Dir, int Depth);
  // Reads a directory extent into its records, in chunks of up to 31 sectors.
  void ReadRecords(uint64_t Sector, uint64_t Length, const std::string& Where, std::vector<TDirectoryRecord>& Out);
  std::string NameOf(const TDirectoryRecord& R, const std::string& RockRidgeName);
  // The Rock Ridge fields of R; false (with a refusal naming it) when they are hostile.
  bool RockRidgeOf(const TDirectoryRecord& R, const std::string& Where, TRockRidge& Out);
  // The sector and length of the folder a CL entry points to; false with a refusal.
  bool RelocatedFolder(uint32_t Sector, const std::string& Where, uint64_t& Length);
  // The tree merged into the compilation below Dir (true when an entry was processed).
  bool Merge(const TDiscEntry& From, TDEntry* Dir);
  bool ImportTree(int32_t Sector, int32_t Length, TDEntry* Dir, const char* Names);
  // A part of the tree left out: logged and listed in the tree's Refused.
  void Refuse(const std::string& What) const;
  // A part of a directory's extent left unread that can hold no entry: logged only.
  void Note(const std::string& What) const;
  // Size bytes from sector Extent to Fd; false with Failure set.
  bool CopyData(uint64_t Extent, uint64_t Size, int Fd, std::string& Failure);
  bool CanExtract(const TFEntry* F) const;
  // What a file gets besides its bytes: times (seconds since 1970), the
  // permission bits (-1: as the file is made) and owners (-1: the caller's).
  struct TRestore {
    bool HasTime = false;
    int64_t Modified = 0, Accessed = 0;
    int32_t Mode = -1;
    int64_t Uid = -1, Gid = -1;
  };
  TRestore RestoreOf(const TDiscEntry& E, TDateTime Fallback) const;
  bool Extract(const std::string& Name, uint64_t Extent, uint64_t Size, const TRestore& Restore,
               const std::string& DestFolder, const std::string& RelativePath);

  TCompilationTree& FCompilation;
  TSessionSource FSource;
  uint64_t FDiscSectors = 0;
  // Per tree: directory extents already read, sectors and entries left, the
  // tree whose Refused list gets the refusals, how its names are read.
  std::set<uint64_t> FVisited;
  uint64_t FSectorBudget = 0;
  // The sectors of a directory being read, one allocation for the whole
  // tree (a tree of hundreds of folders otherwise faults a new one in each).
  std::vector<uint8_t> FRecordSectors;
  uint64_t FEntriesLeft = 0;
  uint64_t FEntriesCut = 0;
  TDiscTree* FTree = nullptr;
  std::string FNames;
  int FSuspSkip = -1;  // Rock Ridge: bytes before the system use entries, -1 without
  // Rock Ridge relocation, per tree: folders marked RE (sector to name), the
  // sectors CL entries led to, and the RE records of the folder read last.
  std::map<uint64_t, std::string> FRelocated;
  std::set<uint64_t> FLinkedIn;
  int FRelocatedHere = 0;
  bool FKeepOwners = false;
};

// A name read from a disc as one local path component: "/", "\\", C0 and C1
// control characters and the bidirectional controls (which can make a name
// read as another) become "_", and "", "." and ".." become "_".
std::string LocalNameOf(const std::string& DiscName);
// The same name for a listing: the characters LocalNameOf replaces are shown
// escaped ("\x1b", "\u202e"), "/" and "\\" as "_".
std::string ListedNameOf(const std::string& DiscName);

}  // namespace vrlb
