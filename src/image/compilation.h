// TCompilation: everything the next image holds and how it is laid out, with
// no drive involved. It keeps the tree (in a set of tables it shares with the
// other compilations of those tables), edits it from the local file system,
// plans the image, writes the metadata into MetaStream and the list of the
// file area beside it, and can write the whole image file itself.
//
// The burner component owns one compilation on the process tables and
// forwards its published names to it; image code that needs no drive works on
// a compilation directly.
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "image/zrISOLib.h"
#include "platform/Component.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"
#include "platform/Streams.h"

namespace vrlb {

// Events of tree editing. The sender comes first; reference parameters let the
// handler answer.
using TAddFileEvent = std::function<void(TObject* Sender, const std::string& FullPath, std::string& LongFileName,
                                         std::string& ShortFileName, TDateTime& DateTime, int32_t Attr,
                                         int64_t FileSize, bool& Skip)>;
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

// One entry of the file area, in image order: the entry and the sectors the
// plan gave it. A write copies each entry's SourcePath into its image stream
// when it starts (PlannedImageStream); an entry without one is zero-filled
// where the plan put it.
struct VRLB_EXPORT TFileAreaItem {
  const TFEntry* Entry = nullptr;  // a file of the tree; valid until the tree is edited
  int64_t FirstSector = 0;         // absolute sector of the first byte
  int64_t Bytes = 0;               // bytes of data; the item occupies Sectors(Bytes) sectors
};
using TFileArea = std::vector<TFileAreaItem>;

// Reads Count 2048-byte sectors (at most 31) from the absolute sector Lba of
// a disc into Buffer; false when the drive fails.
using TDiscSectorReader = std::function<bool(uint32_t Lba, uint16_t Count, uint8_t* Buffer)>;

class TCompilation;

// The disc steps of a disc plan: whoever addresses the drive asks it for the
// disc type and the new session's start (StartAddress) and merges an earlier
// session, before the addresses are given out. Throws to refuse the plan.
class VRLB_EXPORT TDiscPlanner {
 public:
  virtual void DiscSteps(TCompilation& Plan, TDEntry* ImportInto) = 0;

 protected:
  ~TDiscPlanner() = default;
};

// Capacities that Initialize gives the tables.
inline constexpr int32_t kDefaultMaxFiles = 65535;
inline constexpr int32_t kDefaultMaxDirs = 8191;

class VRLB_EXPORT TCompilation {
  // An imported folder's case twins (readme beside README) land side by side,
  // as a local folder's do, instead of the second being dropped.
  friend class TSessionImport;

 public:
  // While OnAddFile runs for a file offered with its search record: that
  // record (its ReadGranted spares a handler that vets readability a check
  // of its own); null otherwise.
  const TSearchRec* OfferedRecord() const { return FOffered; }
  // EventSender is the sender of OnAddFile, OnAddDir and OnFileTestFailed.
  // Attaching empties the tables (Initialize). The tables must outlive the
  // compilation.
  explicit TCompilation(TObject* EventSender = nullptr, TCompilationTables& Tables = ProcessTables());
  // Empties the tables: every compilation attached to them sees the root alone.
  ~TCompilation();
  TCompilation(const TCompilation&) = delete;
  TCompilation& operator=(const TCompilation&) = delete;

  TCompilationTables& Tables() const { return FTables; }
  // Null drops the lines.
  void SetLogSink(TLogSink* Sink) { FLog = Sink; }
  // Null (the default) refuses disc plans.
  void SetDiscPlanner(TDiscPlanner* Planner) { FDiscPlanner = Planner; }
  // The disc that imported files are read from when an image file is
  // written (an image holds their data; a new session on the disc points at
  // it). Empty (the default): an image with imported files is refused.
  void SetDiscReader(TDiscSectorReader Reader) { FDiscReader = std::move(Reader); }
  const TDiscSectorReader& DiscReader() const { return FDiscReader; }
  void Log(const std::string& Text, uint8_t Level) const;

  // ---- properties ----
  const std::string& IdVolume() const { return FIdVolume; }
  void SetIdVolume(const std::string& v) { FIdVolume = v; }
  const std::string& IdSystem() const { return FIdSystem; }
  void SetIdSystem(const std::string& v) { FIdSystem = v; }
  const std::string& IdVolumeSet() const { return FIdVolumeSet; }
  void SetIdVolumeSet(const std::string& v) { FIdVolumeSet = v; }
  const std::string& IdPublisher() const { return FIdPublisher; }
  void SetIdPublisher(const std::string& v) { FIdPublisher = v; }
  const std::string& IdPreparer() const { return FIdPreparer; }
  void SetIdPreparer(const std::string& v) { FIdPreparer = v; }
  const std::string& IdApplication() const { return FIdApplication; }
  void SetIdApplication(const std::string& v) { FIdApplication = v; }
  const std::string& FileCopyright() const { return FFileCopyright; }
  void SetFileCopyright(const std::string& v) { FFileCopyright = v; }
  const std::string& FileAbstract() const { return FFileAbstract; }
  void SetFileAbstract(const std::string& v) { FFileAbstract = v; }
  const std::string& FileBibliographic() const { return FFileBibliographic; }
  void SetFileBibliographic(const std::string& v) { FFileBibliographic = v; }
  TDateTime DateCreation() const { return FDateCreation; }
  void SetDateCreation(TDateTime v) { FDateCreation = v; }
  TDateTime DateModification() const { return FDateModification; }
  void SetDateModification(TDateTime v) { FDateModification = v; }
  TDateTime DateEffective() const { return FDateEffective; }
  void SetDateEffective(TDateTime v) { FDateEffective = v; }
  TDateTime DateExpiration() const { return FDateExpiration; }
  void SetDateExpiration(TDateTime v) { FDateExpiration = v; }
  bool JolietFileSystem() const { return FJolietFileSystem; }
  void SetJolietFileSystem(bool v) { FJolietFileSystem = v; }
  bool ReplaceFile() const { return FReplaceFile; }
  void SetReplaceFile(bool v) { FReplaceFile = v; }
  // Pads a short image to 300 sectors (GetImageSize and the read-ahead cache).
  bool WritePostGap() const { return FWritePostGap; }
  void SetWritePostGap(bool v) { FWritePostGap = v; }
  TAddFileEvent OnAddFile;
  TAddDirEvent OnAddDir;
  TFileTestFailedEvent OnFileTestFailed;
  bool LastDirectoryOnly = false;  // KeepPath keeps only the last directory
  // Sum of the sector-rounded sizes of the local files added.
  int64_t DataSize() const { return FDataSize; }

  // ---- the compilation ----
  std::unique_ptr<TMemoryStream> MetaStream;  // every sector before the boot image and the files
  TDEntry* RootDir = nullptr;
  // The file area in image order, planned beside MetaStream: every entry that
  // the plan gave sectors to, and nothing else.
  TFileArea FileArea;

  // Planning inputs.
  bool Bootable = false;
  std::string BootImage;
  int16_t SessionToImport = 0;  // low byte as signed: 0 none, -1 the last, n the n-th

  // Plan values. Byte addresses are absolute on the medium and 64-bit, so that
  // a session starting beyond 2 GiB does not wrap.
  int32_t StartAddress = 0;  // first sector of the session
  int64_t PVDAddress = 0;
  int64_t BootRecordAddress = 0;
  int64_t PVDCopyAddress = 0;
  int64_t JolietVDAddress = 0;
  int64_t TerminatorAddress = 0;
  int64_t PathTableLAddress = 0;
  int64_t PathTableMAddress = 0;
  int64_t PathTableLAddressJ = 0;
  int64_t PathTableMAddressJ = 0;
  int32_t PathTableSize = 0;
  int32_t PathTableSizeJ = 0;
  int64_t DirRecordsAddress = 0;
  int64_t DirRecordsAddressJ = 0;
  int64_t DirRecordsSize = 0;
  int64_t DirRecordsSizeJ = 0;
  int64_t BootCatalogAddress = 0;
  int64_t BootImageAddress = 0;
  int64_t BootImageSize = 0;
  int64_t FirstFileAddress = 0;
  int64_t FileSectors = 0;
  int64_t EndSector = 0;
  int64_t ImageSize = 0;  // sectors to write: EndSector - StartAddress

  // ---- the tables ----
  // ClearAll(65535, 8191).
  bool Initialize();
  // Empties the tree and sets the table capacities; leaves only the root.
  bool ClearAll(int32_t AMaxFiles, int32_t AMaxDirs);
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
  int32_t InsertDir(TDEntry* Dir, const std::string& SrcPath, const std::string& Mask, int32_t Attr,
                    bool Recursive, bool KeepPath, bool ArchiveBitOnly);
  int32_t InsertDir(const std::string& DestPath, const std::string& SrcPath, const std::string& Mask,
                    int32_t Attr, bool Recursive, bool KeepPath, bool ArchiveBitOnly);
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

  // ---- layout planning ----
  // Plans the image: orders and numbers the directories, gives every descriptor,
  // table, extent, the boot parts and every file its sector, writes all
  // metadata into MetaStream and the file area into FileArea. A missing or
  // empty boot image turns Bootable off. ForImage false plans a disc: the
  // disc planner's steps come first (without one the plan is refused), and
  // imported files keep their sectors of the earlier session. ForImage true
  // gives them sectors of the file area like local files (their Address
  // keeps the disc's sector, where the image's data are read from).
  // Failures throw.
  bool Prepare(bool ForImage, TDEntry* ImportInto);
  bool PrepareISO();  // Prepare(true, nullptr)
  // The file area: fills FileArea and returns FileSectors; _r does one
  // directory from relative sector First and returns the next free one.
  int64_t SetFileAddress();
  int64_t SetFileAddress_r(TDEntry* Dir, int64_t First);
  // Set PathTableSize / PathTableSizeJ; return it rounded up to whole sectors, in bytes.
  int64_t PathTableWidth();
  int64_t PathTableWidthJ();
  // Size and place every directory extent; return the sum of the extent sizes.
  int64_t FileAndDirDescriptorWidth();
  int64_t FileAndDirDescriptorWidthJ();
  // ImageSize, or 300 when WritePostGap is on and the image is shorter.
  int64_t GetImageSize() const;
  // Diagnostic listing of the compilation through the log (type 1).
  void Print_D1();
  void Print_Files(TFEntry* List);

  // ---- metadata writers: each appends to MetaStream ----
  void WritePVD();
  void WriteJVD();
  void WriteBVD();
  void WriteTVD();
  void WriteBootCatalog();
  void WritePathTable(int64_t Base, bool BigEndian);
  void WritePathTableJ(int64_t Base, bool BigEndian);
  void WriteFileAndDirDescriptor(int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptor_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptorJ(int64_t DirBase, int64_t FileBase);
  void WriteFileAndDirDescriptorJ_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase);

  // ---- image file ----
  // Writes the planned image (PlannedImageStream) on the calling thread and
  // returns 1; I/O failures throw EFileError; a source file that no longer
  // holds its planned bytes (shorter, or longer) stops the image there with
  // ESourceFileChanged naming it. Nothing is padded in its place.
  int32_t SaveToISOFile(const std::string& FileName);
  // The file area in planned order, appended to Image, under the same rule;
  // the list returned is always empty (a changed source throws). _r does the
  // items of one listing.
  std::vector<std::string> WriteFiles(TStream& Image);
  void WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed);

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
  int32_t InsertListedDir(TDEntry* Dir, const std::string& Src, const std::string& Mask, int32_t Attr, bool Recursive,
                          bool ArchiveBitOnly, std::pair<uint64_t, uint64_t> Identity);
  void LogTwin(const TFEntry* Earlier, const TFEntry* Later);
  void RemoveFromTables(TDEntry* D);
  void RemoveFromTables(TFEntry* F);
  void ClearArchive(bool OnlyMarked);

  TCompilationTables& FTables;
  TObject* FEventSender = nullptr;
  TLogSink* FLog = nullptr;
  TDiscPlanner* FDiscPlanner = nullptr;
  TDiscSectorReader FDiscReader;
  // Set by Prepare: the plan copies imported files into the file area; their
  // planned absolute sectors (the records point there instead of the disc).
  bool FCopyImported = false;
  std::unordered_map<const TFEntry*, int64_t> FCopiedImports;
  std::string FIdVolume, FIdSystem, FIdVolumeSet, FIdPublisher, FIdPreparer, FIdApplication;
  std::string FFileCopyright, FFileAbstract, FFileBibliographic;
  TDateTime FDateCreation = 0, FDateModification = 0, FDateEffective = 0, FDateExpiration = 0;
  bool FJolietFileSystem = true;
  bool FReplaceFile = false;
  bool FWritePostGap = true;
  int64_t FDataSize = 0;
  // Device and inode of the local directories InsertDir is reading, outermost
  // first: a link back to one of them is not followed again.
  std::vector<std::pair<uint64_t, uint64_t>> FInsertDirPath;
  const TSearchRec* FOffered = nullptr;
};

}  // namespace vrlb
