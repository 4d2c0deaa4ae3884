// TCompilationTree: every file and directory the next image holds, kept as a
// tree in a set of tables it shares with the other trees of those tables, and
// its editing: adding files and directory trees from the local file system
// (the application's OnAddFile and OnAddDir may veto or rename), moving and
// removing entries, the name rules that keep every recorded identifier of a
// listing unique, and the services around source files.
//
// The tree knows no sectors: a plan (TImagePlan) lays it out and fills the
// layout fields of its records. Editing the tree invalidates a plan of it.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "image/zrISOLib.h"
#include "platform/Component.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"

namespace vrlb {

// Events of tree editing. The sender comes first; reference parameters let the
// handler answer.
using TAddFileEvent =
    std::function<void(TObject* Sender, const std::string& FullPath, std::string& LongFileName,
                       std::string& ShortFileName, TDateTime& DateTime, int32_t Attr, int64_t FileSize, bool& Skip)>;
using TAddDirEvent = std::function<void(TObject* Sender, std::string& LongName, std::string& ShortName, bool& Skip)>;
using TFileTestFailedEvent = std::function<void(TObject* Sender, const std::string& FullPath, bool& Stop)>;

// Where a compilation's log lines go. Levels: 0 error, 1 information, 3 table
// full, 4 invalid destination path or import error.
class VRLB_EXPORT TLogSink {
 public:
  virtual void LogLine(const std::string& Text, uint8_t Level) = 0;

 protected:
  ~TLogSink() = default;
};

// Capacities that Initialize gives the tables.
inline constexpr int32_t kDefaultMaxFiles = 65535;
inline constexpr int32_t kDefaultMaxDirs = 8191;

class TListingPrefetch;

class VRLB_EXPORT TCompilationTree {
  // An imported folder's case twins (readme beside README) land side by side,
  // as a local folder's do, instead of the second being dropped.
  friend class TSessionImport;

 public:
  // EventSender is the sender of OnAddFile, OnAddDir and OnFileTestFailed.
  // Attaching empties the tables (Initialize). The tables must outlive the
  // tree.
  explicit TCompilationTree(TObject* EventSender = nullptr, TCompilationTables& Tables = ProcessTables());
  // Empties the tables: every tree attached to them sees the root alone.
  virtual ~TCompilationTree();
  TCompilationTree(const TCompilationTree&) = delete;
  TCompilationTree& operator=(const TCompilationTree&) = delete;

  TCompilationTables& Tables() const { return FTables; }
  // Null drops the lines.
  void SetLogSink(TLogSink* Sink) { FLog = Sink; }
  void Log(const std::string& Text, uint8_t Level) const;
  // While OnAddFile runs for a file offered with its search record: that
  // record (its ReadGranted spares a handler that vets readability a check
  // of its own); null otherwise.
  const TSearchRec* OfferedRecord() const { return FOffered; }

  // ---- properties ----
  // With DirectoryFirst, a listing filled by InsertDir lists its directories
  // before its files only for a Joliet image.
  bool JolietFileSystem() const { return FJolietFileSystem; }
  void SetJolietFileSystem(bool v) { FJolietFileSystem = v; }
  // Off: folders added from the file system keep their symbolic links as
  // links (an image records them with Rock Ridge only). On (the default):
  // a link is added as what it points to, and a dangling one not at all.
  bool FollowLinks() const { return FFollowLinks; }
  void SetFollowLinks(bool v) { FFollowLinks = v; }
  // On: devices, FIFOs and sockets are added as entries of no data, which a
  // Rock Ridge image records by type (and a device by its numbers) and the
  // Joliet tree leaves out; nothing opens them. Off (the default): they are
  // left out with a level-4 line. Meant for Rock Ridge images only.
  bool KeepSpecialFiles() const { return FKeepSpecialFiles; }
  void SetKeepSpecialFiles(bool v) { FKeepSpecialFiles = v; }
  // On: a name longer than a Joliet identifier holds (up to 255 bytes) is
  // kept whole for Rock Ridge (TFEntry::RockRidgeName) and cut for Joliet;
  // off: such a name is refused.
  bool KeepLongNames() const { return FKeepLongNames; }
  void SetKeepLongNames(bool v) { FKeepLongNames = v; }
  bool ReplaceFile() const { return FReplaceFile; }
  void SetReplaceFile(bool v) { FReplaceFile = v; }
  TAddFileEvent OnAddFile;
  TAddDirEvent OnAddDir;
  TFileTestFailedEvent OnFileTestFailed;
  bool LastDirectoryOnly = false;  // KeepPath keeps only the last directory
  // Sum of the sector-rounded sizes of the local files added.
  int64_t DataSize() const { return FDataSize; }

  TDEntry* RootDir = nullptr;

  // ---- the tables ----
  // ClearAll(65535, 8191).
  bool Initialize();
  // Empties the tree and sets the table capacities; leaves only the root.
  // An owner that keeps more of one compilation (its plan) empties that too.
  virtual bool ClearAll(int32_t AMaxFiles, int32_t AMaxDirs);
  // Reserve a record in the tables; null (and a level-3 log line) when full.
  void New_D(TDEntry*& Dir);
  void New_F(TFEntry*& F);
  int32_t GetDirsCount() const;   // directories without the root
  int32_t GetFilesCount() const;  // files and directory entries

  // ---- tree look-ups and editing ----
  // Compilation paths use "\" and start at the root; look-ups ignore ASCII case.
  // "" and "\" give the root; one trailing "\" is ignored.
  TDEntry* FindDir(const std::string& Path) const;
  // The first entry of Dir's listing whose long name matches Name.
  TFEntry* FindFile(TDEntry* Dir, const std::string& Name) const;
  // Creates a directory from a search record (an existing path is returned as
  // it is); null when a table is full or the name cannot be recorded.
  TDEntry* CreateDir(TDEntry* Dir, const TSearchRec& SR);
  TDEntry* CreateDir(TDEntry* Dir, const std::string& Name, int32_t Attr);
  TDEntry* CreateDir(const std::string& DestPath, const std::string& Name);
  TDEntry* CreateDir(const std::string& Path);
  // Creates every missing directory of Path; null when Path ends with "\".
  TDEntry* MakeDir(const std::string& Path);
  // 1 added or replaced, 0 not: skipped by OnAddFile, a duplicate without
  // ReplaceFile, a full table, or refused with a level-4 line (4 GiB or more,
  // a name that no directory record can hold).
  int32_t InsertFile(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath, int32_t Address,
                     bool ArchiveFlag);
  // 1 when the file was found (whatever the insert decided), 0 no destination, -1 no file.
  int32_t InsertFile(const std::string& DestPath, const std::string& FileName, bool KeepPath);
  int32_t InsertDir(TDEntry* Dir, const std::string& SrcPath, const std::string& Mask, int32_t Attr, bool Recursive,
                    bool KeepPath, bool ArchiveBitOnly);
  int32_t InsertDir(const std::string& DestPath, const std::string& SrcPath, const std::string& Mask, int32_t Attr,
                    bool Recursive, bool KeepPath, bool ArchiveBitOnly);
  // Moves F to the end of Dest's listing; a directory takes its subtree along
  // (Parent, Level, Path updated). False when F is not in Source's listing or
  // Dest lies inside the moved directory.
  bool MoveFile(TDEntry* Dest, TDEntry* Source, TFEntry* F);
  bool MoveFile(const std::string& DestPath, const std::string& SourcePath, const std::string& FileName);
  // Removes F (with a directory's whole subtree) from its listing and the four
  // tables and frees it; the caller's F is set to null. DataSize is kept.
  bool RemoveFile(TDEntry*& Dir, TFEntry*& F);
  bool RemoveFile(const std::string& Path, const std::string& FileName);
  bool RemoveDir_r(TFEntry*& F);
  // Refuses the root.
  bool RemoveDir(TDEntry*& Dir);
  bool RemoveDir(const std::string& Path);
  bool RemoveEmptyDirs();
  // Part of the interface; they change nothing and return false.
  bool RenameFile(TFEntry* F, const std::string& NewLongName, const std::string& NewShortName);
  bool RenameFile(const std::string& Path, const std::string& FileName, const std::string& NewLongName,
                  const std::string& NewShortName);
  // Bytes of local files: a path ending in "/" sums a directory tree.
  uint64_t GetDirSize(const std::string& Path) const;
  // Opens every source file once; OnFileTestFailed may let the test go on.
  bool TestFiles();
  // Clears the archive attribute of the sources added for carrying it (all
  // sources that had it, for the second form).
  bool ResetFilesArchiveBit();
  bool ResetAllFilesArchiveBit();
  // Frees the name indexes of the listings: they serve editing only, and a
  // plan and a write do without them. An edit afterwards rebuilds the one it
  // needs.
  void ReleaseLookups();

  // Diagnostic listing of the tree through the log (type 1).
  void Print_D1();
  void Print_Files(TFEntry* List);

 private:
  // The entries one InsertDir call has added from one source folder: a name
  // that matches one of them is a sibling on disk (readme.txt beside
  // README.TXT) and lands beside it instead of replacing it or being dropped.
  using TAddedHere = std::unordered_set<const TFEntry*>;
  TDEntry* CreateDirFrom(TDEntry* Dir, const TSearchRec& SR, TAddedHere* SameFolder);
  int32_t InsertFileFrom(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath, int32_t Address,
                         bool ArchiveFlag, TAddedHere* SameFolder);
  // InsertDir from the listing on: Src ends with "/", Identity is its device
  // and inode (the caller's stat serves, a folder is not stat'ed twice).
  // Name is Src's last folder in the open folder Parent (-1 and "": opened by
  // Src). Prefetch (may be null) lists the folders of the walk ahead of it.
  int32_t InsertListedDir(TDEntry* Dir, const std::string& Src, const std::string& Mask, int32_t Attr, bool Recursive,
                          bool ArchiveBitOnly, std::pair<uint64_t, uint64_t> Identity, int Parent,
                          const std::string& Name, TListingPrefetch* Prefetch);
  void LogTwin(const TFEntry* Earlier, const TFEntry* Later);
  void RemoveFromTables(TDEntry* D);
  void RemoveFromTables(TFEntry* F);
  void ClearArchive(bool OnlyMarked);

  TCompilationTables& FTables;
  TObject* FEventSender = nullptr;
  TLogSink* FLog = nullptr;
  bool FJolietFileSystem = true;
  bool FReplaceFile = false;
  bool FFollowLinks = true;
  bool FKeepSpecialFiles = false;
  bool FKeepLongNames = false;
  int64_t FDataSize = 0;
  // Device and inode of the local directories InsertDir is reading, outermost
  // first: a link back to one of them is not followed again.
  std::vector<std::pair<uint64_t, uint64_t>> FInsertDirPath;
  const TSearchRec* FOffered = nullptr;
};

}  // namespace vrlb
