// TVRLBurner: the burner component. One object addresses the selected drive
// (through TSCSIDevice) and owns the compilation: the process-wide tree of
// zrISOLib, its metadata stream and the plan of the next image.
//
// The tree, its tables and the state of the current write exist once per
// process: every burner works on the same compilation, and destroying any
// burner empties it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/zrDrvLib.h"
#include "image/zrISOLib.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"
#include "platform/Streams.h"

namespace vrlb {

// Events. The sender comes first; reference parameters let the handler answer.
using TAddFileEvent = std::function<void(TObject* Sender, const std::string& FullPath, std::string& LongFileName,
                                         std::string& ShortFileName, TDateTime& DateTime, int32_t Attr,
                                         int64_t FileSize, bool& Skip)>;
using TAddDirEvent = std::function<void(TObject* Sender, std::string& LongName, std::string& ShortName, bool& Skip)>;
using TFileTestFailedEvent = std::function<void(TObject* Sender, const std::string& FullPath, bool& Stop)>;
using TWriteDoneEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A reader thread that feeds a writer (the read-ahead cache or the image
// reader). Its queued byte count is read without a lock, for display only.
class TQueuedReader {
 public:
  virtual ~TQueuedReader() = default;
  virtual int64_t QueuedBytes() const = 0;
};

// Unit-level state of the one write of the process.
extern std::atomic<TQueuedReader*> CacheThread;      // running read-ahead cache, or null
extern std::atomic<TQueuedReader*> ISOReaderThread;  // running image reader, or null
extern std::atomic<bool> AbortRequested;             // set by Abort, cleared when a write is started
extern std::atomic<bool> WriteInProgress;            // set while a writer thread runs

// Capacities that Initialize gives the compilation.
inline constexpr int32_t kDefaultMaxFiles = 65535;
inline constexpr int32_t kDefaultMaxDirs = 8191;
inline constexpr int32_t kDefaultCacheSize = 4194304;
inline constexpr int32_t kMinCacheSize = 2097152;

class TVRLBurner : public TSCSIDevice {
 public:
  explicit TVRLBurner(TComponent* AOwner = nullptr);
  // Empties the compilation. A write that runs (whichever burner started it)
  // is aborted and waited out first; its OnWriteDone comes on the writer
  // thread before the destructor goes on, so a handler must not wait for the
  // thread that destroys the burner. An OnWriteDone handler may destroy it.
  ~TVRLBurner() override;

  // ---- published properties (getter named like the property, setter Set + name) ----
  // DebugWindow, DeviceMaxWriteSpeed, DeviceMaxReadSpeed, the buffer sizes,
  // UnderrunProtection, OnDeviceChange, OnEraseDone, ReadSpeed, WriteSpeed,
  // Erasing and FinalizeDisc are published from TSCSIDevice's accessors.
  bool ASPIInitialized() const { return GetASPIInitialized(); }
  void SetDeviceBufferSize(uint32_t v) { FDeviceBufferSize = v; }
  void SetDeviceFreeBufferSize(uint32_t v) { FDeviceFreeBufferSize = v; }
  bool DoDebug() const { return FDoDebug; }
  void SetDoDebug(bool v) { FDoDebug = v; }
  bool TestWrite() const { return FTestWrite; }
  void SetTestWrite(bool v) { FTestWrite = v; }
  bool ReplaceFile() const { return FReplaceFile; }
  void SetReplaceFile(bool v) { FReplaceFile = v; }
  bool FinalizeTrack() const { return FFinalizeTrack; }
  void SetFinalizeTrack(bool v) { FFinalizeTrack = v; }
  bool PerformOPC() const { return FPerformOPC; }
  void SetPerformOPC(bool v) { FPerformOPC = v; }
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
  int32_t CacheSize() const { return FCacheSize; }
  // Below 2 MiB gives 2 MiB; otherwise rounded down to whole sectors.
  void SetBufferSize(int32_t Value);
  void SetCacheSize(int32_t Value) { SetBufferSize(Value); }
  const std::string& ISOFileName() const { return FISOFileName; }
  void SetISOFileName(const std::string& v) { FISOFileName = v; }
  bool JolietFileSystem() const { return FJolietFileSystem; }
  void SetJolietFileSystem(bool v) { FJolietFileSystem = v; }
  TAddFileEvent OnAddFile;
  TAddDirEvent OnAddDir;
  TWriteDoneEvent OnWriteDone;
  TNotifyEvent OnFinalizingTrack;
  bool WritePostGap() const { return FWritePostGap; }
  void SetWritePostGap(bool v) { FWritePostGap = v; }

  // Public, not published.
  TFileTestFailedEvent OnFileTestFailed;
  bool LastDirectoryOnly = false;  // KeepPath keeps only the last directory
  int64_t DataSize() const { return FDataSize; }
  int64_t BytesWritten() const { return FBytesWritten.load(std::memory_order_relaxed); }
  // Read only in an OnWriteDone handler or while no write runs.
  const std::string& CurrentFile() const { return FCurrentFile; }

  // ---- compilation ----
  std::unique_ptr<TMemoryStream> MetaStream;  // every sector before the boot image and the files
  TDEntry* RootDir = nullptr;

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

  // ---- component operations ----
  // ClearAll(65535, 8191).
  bool Initialize();
  // Empties the compilation and sets the table capacities; leaves only the root.
  bool ClearAll(int32_t AMaxFiles, int32_t AMaxDirs);
  // Reserve a record in the tables; null (and a level-3 log line) when full.
  void New_D(TDEntry*& Dir);
  void New_F(TFEntry*& F);
  std::string GetDevice(uint8_t Index) const;
  int32_t DevicesFound() const;
  int32_t GetDirsCount() const;   // directories without the root
  int32_t GetFilesCount() const;  // files and directory entries
  // Fill of the read-ahead cache in percent; 0 while nothing is written.
  int32_t BufferProgress() const;
  // Asks a running writer to stop; forgotten when nothing is written.
  void Abort();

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

  // ======== BEGIN layout and image-file block (engineer B's declarations) ========
  // ---- layout planning ----
  // Plans the image: orders and numbers the directories, gives every descriptor,
  // table, extent, the boot parts and every file its sector and writes all
  // metadata into MetaStream. ForImage false plans a disc. Failures throw.
  bool Prepare(bool ForImage, TDEntry* ImportInto);
  bool PrepareISO();  // Prepare(true, nullptr)
  // The file area: returns FileSectors; _r does one directory from relative sector First.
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
  // Diagnostic listing of the compilation through the debug output (type 1).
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
  // Sync true writes the planned image on the calling thread and returns 1;
  // I/O failures throw EFileError; a source file found shorter than planned is
  // zero-filled to its planned size (the image stays aligned) and reported by
  // ESourceFileChanged once the image is complete.
  int32_t SaveToISOFile(const std::string& FileName, bool Sync);
  // The file contents in planned order, appended to Image; returns the source
  // files that were shorter than planned. _r does one listing.
  std::vector<std::string> WriteFiles(TStream& Image);
  void WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed);
  // ======== END layout and image-file block ========

  // ======== BEGIN writing pipeline block ========
  // The asynchronous form of SaveToISOFile (Sync false dispatches here): starts
  // the read-ahead cache, waits in 100 ms steps until it is ready, starts the
  // writer in file mode and returns -1. When the cache fails first (a source
  // that cannot be opened), OnWriteDone is raised on the calling thread with
  // its text and no writer starts; either way the outcome reaches OnWriteDone.
  // The write consumes MetaStream: plan again before the next write. A source
  // file found shorter than planned, or an image file that cannot be written
  // in full (disk full), ends the write with an error naming the file.
  int32_t SaveToISOFileAsync(const std::string& FileName);
  // Creates and starts the writer thread (ToFile: image file, else the disc);
  // the read-ahead cache must be running. False when the system refused the
  // thread: the cache is then released and OnWriteDone raised on the calling
  // thread with the system's text.
  bool DoBurn(bool ToFile);
  // Waiting for the end of a write. OnWriteDone runs on the writer thread; a
  // caller that needs to block until a write is over calls this instead of
  // polling WriteInProgress:
  //
  //   burner.OnWriteDone = [&](TObject*, const std::string& e) { error = e; };
  //   burner.SaveToISOFile(name, false);
  //   TVRLBurner::WaitForWrite();   // OnWriteDone has returned, error is set
  //
  // Returns true once no write of the process is running: OnWriteDone (if
  // any) has returned and the writer has released the cache, the source
  // files and the image file, so the burner may be destroyed or the next
  // write started. Returns at once when nothing runs (also after a write that
  // failed before its writer started). A write counts from the moment
  // SaveToISOFile begins, also while it still waits for the cache on another
  // thread. TimeoutMs < 0 waits without limit;
  // false when the limit passed first (library milliseconds, scaled like every
  // library wait). Called from inside an OnWriteDone handler it would wait for
  // itself: it returns false at once there.
  static bool WaitForWrite(int32_t TimeoutMs = -1);
  // CurrentFile as a copy that may be taken while a write runs (for display).
  std::string CurrentFileNow() const;
  friend class TThWrite;
  // ======== END writing pipeline block ========

 protected:
  // Fields in declaration order (the device layer's fields come first).
  std::string FIdVolume, FIdSystem, FIdVolumeSet, FIdPublisher, FIdPreparer, FIdApplication;
  std::string FFileCopyright, FFileAbstract, FFileBibliographic;
  TDateTime FDateCreation = 0, FDateModification = 0, FDateEffective = 0, FDateExpiration = 0;
  bool FJolietFileSystem = true;
  int32_t FCacheSize = 0;
  std::string FISOFileName;
  bool FFinalizeTrack = true;
  bool FReplaceFile = false;
  bool FWritePostGap = true;
  bool FPerformOPC = false;
  int64_t FDataSize = 0;
  std::atomic<int64_t> FBytesWritten{0};
  std::string FCurrentFile;

 private:
  // Device and inode of the local directories InsertDir is reading, outermost
  // first: a link back to one of them is not followed again.
  std::vector<std::pair<uint64_t, uint64_t>> FInsertDirPath;
  void RemoveFromTables(TDEntry* D);
  void RemoveFromTables(TFEntry* F);
  void FreeAllRecords();
};

}  // namespace vrlb
