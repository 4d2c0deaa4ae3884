// TVRLBurner: the burner component. One object addresses the selected drive
// (through TSCSIDevice) and owns a compilation (TCompilation): the tree, its
// metadata stream and the plan of the next image. Every published name of the
// compilation is kept here as a thin forwarder to it.
//
// The tree's tables exist once per process: every burner's compilation works
// on the same tree, and destroying any burner empties it. Each write is a
// session of its own burner (TWriteSession): burners write at the same time
// without sharing anything of their writes.
#pragma once

#include "vrlb_export.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/zrDrvLib.h"
#include "image/compilation.h"
#include "image/zrISOLib.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"
#include "platform/Streams.h"

namespace vrlb {

class TThWrite;
class TWriteSession;
enum class TWriteTarget : uint8_t;

// Events of the writes (those of tree editing come with the compilation). The
// sender comes first; reference parameters let the handler answer.
using TWriteDoneEvent = std::function<void(TObject* Sender, const std::string& Error)>;
using TNotifyEvent = std::function<void(TObject* Sender)>;

// A reader thread that feeds a writer (the read-ahead cache or the image
// reader). Its queued byte count is read without a lock, for display only.
class VRLB_EXPORT TQueuedReader {
 public:
  virtual ~TQueuedReader() = default;
  virtual int64_t QueuedBytes() const = 0;
};

// The published view of the writes, for callers that poll it. The writes
// keep it up to date and never read it: setting it changes no write.
extern VRLB_EXPORT std::atomic<TQueuedReader*> CacheThread;      // the read-ahead cache started last, or null
extern VRLB_EXPORT std::atomic<TQueuedReader*> ISOReaderThread;  // the image reader started last, or null
extern VRLB_EXPORT std::atomic<bool> AbortRequested;             // set by Abort, cleared when a write is started
extern VRLB_EXPORT std::atomic<bool> WriteInProgress;            // set while any writer thread runs

inline constexpr int32_t kDefaultCacheSize = 4194304;
inline constexpr int32_t kMinCacheSize = 2097152;

class VRLB_EXPORT TVRLBurner : public TSCSIDevice, private TLogSink, private TDiscPlanner {
  // First member: the forwarding references below are bound to its fields.
  TCompilation FCompilation;

 public:
  explicit TVRLBurner(TComponent* AOwner = nullptr);
  // Empties the compilation. This burner's running write is aborted and
  // waited out first; its OnWriteDone comes on the writer thread before the
  // destructor goes on, so a handler must not wait for the thread that
  // destroys the burner. An OnWriteDone handler may destroy it.
  ~TVRLBurner() override;

  // The compilation behind the forwarders.
  TCompilation& Compilation() { return FCompilation; }
  const TCompilation& Compilation() const { return FCompilation; }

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
  bool ReplaceFile() const { return FCompilation.ReplaceFile(); }
  void SetReplaceFile(bool v) { FCompilation.SetReplaceFile(v); }
  bool FinalizeTrack() const { return FFinalizeTrack; }
  void SetFinalizeTrack(bool v) { FFinalizeTrack = v; }
  bool PerformOPC() const { return FPerformOPC; }
  void SetPerformOPC(bool v) { FPerformOPC = v; }
  const std::string& IdVolume() const { return FCompilation.IdVolume(); }
  void SetIdVolume(const std::string& v) { FCompilation.SetIdVolume(v); }
  const std::string& IdSystem() const { return FCompilation.IdSystem(); }
  void SetIdSystem(const std::string& v) { FCompilation.SetIdSystem(v); }
  const std::string& IdVolumeSet() const { return FCompilation.IdVolumeSet(); }
  void SetIdVolumeSet(const std::string& v) { FCompilation.SetIdVolumeSet(v); }
  const std::string& IdPublisher() const { return FCompilation.IdPublisher(); }
  void SetIdPublisher(const std::string& v) { FCompilation.SetIdPublisher(v); }
  const std::string& IdPreparer() const { return FCompilation.IdPreparer(); }
  void SetIdPreparer(const std::string& v) { FCompilation.SetIdPreparer(v); }
  const std::string& IdApplication() const { return FCompilation.IdApplication(); }
  void SetIdApplication(const std::string& v) { FCompilation.SetIdApplication(v); }
  const std::string& FileCopyright() const { return FCompilation.FileCopyright(); }
  void SetFileCopyright(const std::string& v) { FCompilation.SetFileCopyright(v); }
  const std::string& FileAbstract() const { return FCompilation.FileAbstract(); }
  void SetFileAbstract(const std::string& v) { FCompilation.SetFileAbstract(v); }
  const std::string& FileBibliographic() const { return FCompilation.FileBibliographic(); }
  void SetFileBibliographic(const std::string& v) { FCompilation.SetFileBibliographic(v); }
  TDateTime DateCreation() const { return FCompilation.DateCreation(); }
  void SetDateCreation(TDateTime v) { FCompilation.SetDateCreation(v); }
  TDateTime DateModification() const { return FCompilation.DateModification(); }
  void SetDateModification(TDateTime v) { FCompilation.SetDateModification(v); }
  TDateTime DateEffective() const { return FCompilation.DateEffective(); }
  void SetDateEffective(TDateTime v) { FCompilation.SetDateEffective(v); }
  TDateTime DateExpiration() const { return FCompilation.DateExpiration(); }
  void SetDateExpiration(TDateTime v) { FCompilation.SetDateExpiration(v); }
  int32_t CacheSize() const { return FCacheSize; }
  // Below 2 MiB gives 2 MiB; otherwise rounded down to whole sectors.
  void SetBufferSize(int32_t Value);
  void SetCacheSize(int32_t Value) { SetBufferSize(Value); }
  const std::string& ISOFileName() const { return FISOFileName; }
  void SetISOFileName(const std::string& v) { FISOFileName = v; }
  bool JolietFileSystem() const { return FCompilation.JolietFileSystem(); }
  void SetJolietFileSystem(bool v) { FCompilation.SetJolietFileSystem(v); }
  // Rock Ridge entries in the ISO 9660 tree (off by default; see TImagePlan).
  bool RockRidge() const { return FCompilation.RockRidge(); }
  void SetRockRidge(bool v) { FCompilation.SetRockRidge(v); }
  // Off: folders keep their symbolic links as links (see TCompilationTree).
  bool FollowLinks() const { return FCompilation.FollowLinks(); }
  void SetFollowLinks(bool v) { FCompilation.SetFollowLinks(v); }
  bool KeepSpecialFiles() const { return FCompilation.KeepSpecialFiles(); }
  void SetKeepSpecialFiles(bool v) { FCompilation.SetKeepSpecialFiles(v); }
  bool RockRidgeKeepOwners() const { return FCompilation.RockRidgeKeepOwners(); }
  void SetRockRidgeKeepOwners(bool v) { FCompilation.SetRockRidgeKeepOwners(v); }
  TAddFileEvent& OnAddFile;
  TAddDirEvent& OnAddDir;
  TWriteDoneEvent OnWriteDone;
  TNotifyEvent OnFinalizingTrack;
  bool WritePostGap() const { return FCompilation.WritePostGap(); }
  void SetWritePostGap(bool v) { FCompilation.SetWritePostGap(v); }
  // Records the digests of every file and of the session's whole data range
  // on the disc (or in the image) while it is written; off by default.
  bool RecordChecksums() const { return FCompilation.RecordChecksums(); }
  void SetRecordChecksums(bool v) { FCompilation.SetRecordChecksums(v); }

  // Public, not published.
  TFileTestFailedEvent& OnFileTestFailed;
  bool& LastDirectoryOnly;  // KeepPath keeps only the last directory
  int64_t DataSize() const { return FCompilation.DataSize(); }
  // Bytes that reached the output in this burner's current or last write.
  int64_t BytesWritten() const;
  // The source file being read by this burner's write; empty once it ended.
  std::string CurrentFile() const;

  // ---- compilation ----
  std::unique_ptr<TMemoryStream>& MetaStream;  // every sector before the boot image and the files
  TDEntry*& RootDir;

  // Planning inputs.
  bool& Bootable;
  std::string& BootImage;
  int16_t& SessionToImport;  // low byte as signed: 0 none, -1 the last, n the n-th

  // Plan values (see TCompilation).
  int32_t& StartAddress;
  int64_t& PVDAddress;
  int64_t& BootRecordAddress;
  int64_t& PVDCopyAddress;
  int64_t& JolietVDAddress;
  int64_t& TerminatorAddress;
  int64_t& PathTableLAddress;
  int64_t& PathTableMAddress;
  int64_t& PathTableLAddressJ;
  int64_t& PathTableMAddressJ;
  int32_t& PathTableSize;
  int32_t& PathTableSizeJ;
  int64_t& DirRecordsAddress;
  int64_t& DirRecordsAddressJ;
  int64_t& DirRecordsSize;
  int64_t& DirRecordsSizeJ;
  int64_t& BootCatalogAddress;
  int64_t& BootImageAddress;
  int64_t& BootImageSize;
  int64_t& FirstFileAddress;
  int64_t& FileSectors;
  int64_t& EndSector;
  int64_t& ImageSize;

  // ---- component operations ----
  bool Initialize() { return FCompilation.Initialize(); }
  bool ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) { return FCompilation.ClearAll(AMaxFiles, AMaxDirs); }
  void New_D(TDEntry*& Dir) { FCompilation.New_D(Dir); }
  void New_F(TFEntry*& F) { FCompilation.New_F(F); }
  std::string GetDevice(uint8_t Index) const;
  int32_t DevicesFound() const;
  int32_t GetDirsCount() const { return FCompilation.GetDirsCount(); }
  int32_t GetFilesCount() const { return FCompilation.GetFilesCount(); }
  // Fill of this burner's write queue in percent; 0 while it writes nothing.
  int32_t BufferProgress() const;
  // Asks this burner's running write to stop; forgotten when it writes nothing.
  void Abort();

  // ---- tree look-ups and editing (see TCompilation) ----
  TDEntry* FindDir(const std::string& Path) const { return FCompilation.FindDir(Path); }
  TFEntry* FindFile(TDEntry* Dir, const std::string& FileName) const { return FCompilation.FindFile(Dir, FileName); }
  TDEntry* CreateDir(TDEntry* Dir, const TSearchRec& SR) { return FCompilation.CreateDir(Dir, SR); }
  TDEntry* CreateDir(TDEntry* Dir, const std::string& DirName, int32_t Attr) {
    return FCompilation.CreateDir(Dir, DirName, Attr);
  }
  TDEntry* CreateDir(const std::string& DestPath, const std::string& DirName) {
    return FCompilation.CreateDir(DestPath, DirName);
  }
  TDEntry* CreateDir(const std::string& Path) { return FCompilation.CreateDir(Path); }
  TDEntry* MakeDir(const std::string& Path) { return FCompilation.MakeDir(Path); }
  const TSearchRec* OfferedRecord() const { return FCompilation.OfferedRecord(); }
  int32_t InsertFile(TDEntry* Dir, const TSearchRec& SR, const std::string& FullPath, int32_t Address,
                     bool ArchiveFlag) {
    return FCompilation.InsertFile(Dir, SR, FullPath, Address, ArchiveFlag);
  }
  int32_t InsertFile(const std::string& DestPath, const std::string& FileName, bool KeepPath) {
    return FCompilation.InsertFile(DestPath, FileName, KeepPath);
  }
  int32_t InsertDir(TDEntry* Dir, const std::string& SrcPath, const std::string& Mask, int32_t Attr, bool Recursive,
                    bool KeepPath, bool ArchiveBitOnly) {
    return FCompilation.InsertDir(Dir, SrcPath, Mask, Attr, Recursive, KeepPath, ArchiveBitOnly);
  }
  int32_t InsertDir(const std::string& DestPath, const std::string& SrcPath, const std::string& Mask, int32_t Attr,
                    bool Recursive, bool KeepPath, bool ArchiveBitOnly) {
    return FCompilation.InsertDir(DestPath, SrcPath, Mask, Attr, Recursive, KeepPath, ArchiveBitOnly);
  }
  bool MoveFile(TDEntry* Dest, TDEntry* Source, TFEntry* F) { return FCompilation.MoveFile(Dest, Source, F); }
  bool MoveFile(const std::string& DestPath, const std::string& SourcePath, const std::string& FileName) {
    return FCompilation.MoveFile(DestPath, SourcePath, FileName);
  }
  bool RemoveFile(TDEntry*& Dir, TFEntry*& F) { return FCompilation.RemoveFile(Dir, F); }
  bool RemoveFile(const std::string& Path, const std::string& FileName) {
    return FCompilation.RemoveFile(Path, FileName);
  }
  bool RemoveDir_r(TFEntry*& F) { return FCompilation.RemoveDir_r(F); }
  bool RemoveDir(TDEntry*& Dir) { return FCompilation.RemoveDir(Dir); }
  bool RemoveDir(const std::string& Path) { return FCompilation.RemoveDir(Path); }
  bool RemoveEmptyDirs() { return FCompilation.RemoveEmptyDirs(); }
  bool RenameFile(TFEntry* F, const std::string& NewLongName, const std::string& NewShortName) {
    return FCompilation.RenameFile(F, NewLongName, NewShortName);
  }
  bool RenameFile(const std::string& Path, const std::string& FileName, const std::string& NewLongName,
                  const std::string& NewShortName) {
    return FCompilation.RenameFile(Path, FileName, NewLongName, NewShortName);
  }
  uint64_t GetDirSize(const std::string& Path) const { return FCompilation.GetDirSize(Path); }
  bool TestFiles() { return FCompilation.TestFiles(); }
  bool ResetFilesArchiveBit() { return FCompilation.ResetFilesArchiveBit(); }
  bool ResetAllFilesArchiveBit() { return FCompilation.ResetAllFilesArchiveBit(); }

  // ---- layout planning (see TCompilation) ----
  // Drive commands are not logged while planning (DoDebug is off); it stays
  // off when planning throws.
  bool Prepare(bool ForImage, TDEntry* ImportInto);
  bool PrepareISO() { return Prepare(true, nullptr); }
  // A disc plan merging an earlier session (SessionToImport) under the root.
  bool PrepareCD() { return Prepare(false, nullptr); }
  // Asks the drive where the new session starts: StartAddress from the
  // incomplete track's next writable address, true when the drive said; 0 and
  // false otherwise. Used by the disc plan.
  bool GetNextWritableAddress();

  // ---- earlier sessions of the disc in the drive (see TSessionImport) ----
  bool ImportSession(int8_t Session, TDEntry* ImportInto);
  bool ImportSessionDirectoryJ(int32_t Sector, int32_t Length, TDEntry* Dir);
  bool ImportSessionDirectory(int32_t Sector, int32_t Length, TDEntry* Dir);
  bool ExtractFile(const TFEntry* F, const std::string& DestPath);
  bool ExtractFile(const TFEntry* F, const std::string& DestFolder, const std::string& RelativePath);
  int64_t SetFileAddress() { return FCompilation.SetFileAddress(); }
  int64_t SetFileAddress_r(TDEntry* Dir, int64_t First) { return FCompilation.SetFileAddress_r(Dir, First); }
  int64_t PathTableWidth() { return FCompilation.PathTableWidth(); }
  int64_t PathTableWidthJ() { return FCompilation.PathTableWidthJ(); }
  int64_t FileAndDirDescriptorWidth() { return FCompilation.FileAndDirDescriptorWidth(); }
  int64_t FileAndDirDescriptorWidthJ() { return FCompilation.FileAndDirDescriptorWidthJ(); }
  int64_t GetImageSize() const { return FCompilation.GetImageSize(); }
  void Print_D1() { FCompilation.Print_D1(); }
  void Print_Files(TFEntry* List) { FCompilation.Print_Files(List); }

  // ---- metadata writers (see TCompilation) ----
  void WritePVD() { FCompilation.WritePVD(); }
  void WriteJVD() { FCompilation.WriteJVD(); }
  void WriteBVD() { FCompilation.WriteBVD(); }
  void WriteTVD() { FCompilation.WriteTVD(); }
  void WriteBootCatalog() { FCompilation.WriteBootCatalog(); }
  void WritePathTable(int64_t Base, bool BigEndian) { FCompilation.WritePathTable(Base, BigEndian); }
  void WritePathTableJ(int64_t Base, bool BigEndian) { FCompilation.WritePathTableJ(Base, BigEndian); }
  void WriteFileAndDirDescriptor(int64_t DirBase, int64_t FileBase) {
    FCompilation.WriteFileAndDirDescriptor(DirBase, FileBase);
  }
  void WriteFileAndDirDescriptor_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase) {
    FCompilation.WriteFileAndDirDescriptor_r(Dir, DirBase, FileBase);
  }
  void WriteFileAndDirDescriptorJ(int64_t DirBase, int64_t FileBase) {
    FCompilation.WriteFileAndDirDescriptorJ(DirBase, FileBase);
  }
  void WriteFileAndDirDescriptorJ_r(TDEntry* Dir, int64_t DirBase, int64_t FileBase) {
    FCompilation.WriteFileAndDirDescriptorJ_r(Dir, DirBase, FileBase);
  }

  // ---- image file ----
  // Sync true writes the planned image on the calling thread and returns 1
  // (TCompilation::SaveToISOFile); Sync false is the asynchronous form below.
  int32_t SaveToISOFile(const std::string& FileName, bool Sync) {
    return Sync ? FCompilation.SaveToISOFile(FileName) : SaveToISOFileAsync(FileName);
  }
  std::vector<std::string> WriteFiles(TStream& Image) { return FCompilation.WriteFiles(Image); }
  void WriteFiles_r(TFEntry* Entry, TStream& Image, std::vector<std::string>& Changed) {
    FCompilation.WriteFiles_r(Entry, Image, Changed);
  }

  // The asynchronous form of SaveToISOFile (Sync false dispatches here): starts
  // the read-ahead cache, waits in 100 ms steps until it is ready, starts the
  // writer in file mode and returns -1. When the cache fails first (a source
  // that cannot be opened), OnWriteDone is raised on the calling thread with
  // its text and no writer starts; either way the outcome reaches OnWriteDone.
  // The write consumes MetaStream: plan again before the next write. It
  // takes its own copy of the plan, so the tree may be edited or planned
  // again while it runs. A source file found shorter or longer than planned,
  // or an image file that cannot be written in full (disk full), ends the
  // write with an error naming the file.
  int32_t SaveToISOFileAsync(const std::string& FileName);
  // Starts the writer of this burner's write (ToFile: the image file, else
  // the disc) once its read-ahead cache is ready; the starting operations
  // call it. False when there is no such write, its writer runs already, or
  // the system refused the thread: the write has then ended with OnWriteDone
  // raised on the calling thread with the system's text.
  bool DoBurn(bool ToFile);
  // Waiting for the end of a write. OnWriteDone runs on the writer thread; a
  // caller that needs to block until a write is over calls this instead of
  // polling WriteInProgress:
  //
  //   burner.OnWriteDone = [&](TObject*, const std::string& e) { error = e; };
  //   burner.SaveToISOFile(name, false);
  //   burner.WaitForWrite();        // OnWriteDone has returned, error is set
  //
  // Returns true once this burner's write has ended: OnWriteDone (if any)
  // has returned and the writer has released the cache, the source files and
  // the image file, so the burner may be destroyed or the next write
  // started. Returns at once when nothing runs (also after a write that
  // failed before its writer started). A write counts from the moment
  // SaveToISOFile begins, also while it still waits for the cache on another
  // thread. TimeoutMs < 0 waits without limit;
  // false when the limit passed first (library milliseconds, scaled like every
  // library wait). Called from inside its OnWriteDone handler it would wait
  // for itself: it returns false at once there.
  bool WaitForWrite(int32_t TimeoutMs = -1) const;
  // Writes the compilation planned for a disc (PrepareCD) to the disc in the
  // selected drive as one track from StartAddress: starts the read-ahead
  // cache, waits in 100 ms steps until it is ready and starts the writer in
  // disc mode. False when the write ended before the writer started;
  // OnWriteDone has then been raised on the calling thread. Either way the
  // outcome reaches OnWriteDone. A test write on a medium without simulated
  // writing is refused so, before anything is sent that would write.
  bool BurnCD();
  // Writes an image file sector for sector to the disc, from sector 0: an
  // image holds addresses counted from there, so a sequential disc that
  // already holds a session is refused before anything is written. False
  // (with OnWriteDone raised on the calling thread) when the file cannot be
  // opened, the disc is refused (also a test write the medium cannot
  // simulate) or the reader failed first. ImageSize is the
  // file's size in whole sectors from here on.
  bool BurnISOImage(const std::string& FileName);
  // Whether the last disc plan grows the volume on a random-writable disc in
  // place: its session follows the volume, whose descriptors at sector 16 are
  // rewritten to point at the new tree once that is written.
  bool GrowsVolume() const { return FGrowsVolume; }
  // CurrentFile, under the name it had when it was a reference.
  std::string CurrentFileNow() const { return CurrentFile(); }
  // The current or last write of this burner; null before the first.
  std::shared_ptr<TWriteSession> Session() const;

 protected:
  // Fields in declaration order (the device layer's fields come first).
  int32_t FCacheSize = 0;
  std::string FISOFileName;
  bool FFinalizeTrack = true;
  bool FPerformOPC = false;

 private:
  // The compilation's log lines go to the debug output.
  void LogLine(const std::string& Text, uint8_t Level) override { DebugMsg(Text, Level); }
  // The disc steps of a disc plan (disc_plan.cpp).
  void DiscSteps(TCompilation& Plan, TDEntry* ImportInto) override;
  // Refuses a plan whose new session would cover an imported file.
  void CheckImportedFiles(const TCompilation& Plan) const;
  // Whether the plan's tree takes over files of the disc.
  static bool HoldsImportedFiles(const TCompilation& Plan);
  // The first sector after the volume on the disc (its primary descriptor's
  // size, no less than the end of any file taken over); false without one.
  bool VolumeEnd(const TCompilation& Plan, uint32_t& End);
  bool FGrowsVolume = false;  // the last disc plan grows the volume in place
  // SaveToISOFileAsync (FileName set) and BurnCD: the read-ahead cache, then the writer.
  bool StartCompilationWrite(const std::string* FileName);
  // The session of a new write, held from now on; waits for the last one
  // first unless this thread holds it.
  std::shared_ptr<TWriteSession> NewSession(TWriteTarget Target, int64_t TotalBytes);
  // Lets go of the session; a running write is aborted and waited out
  // unless this thread holds it (its OnWriteDone handler).
  void EndSession();
  mutable std::mutex FSessionMutex;
  std::shared_ptr<TWriteSession> FSession;  // under FSessionMutex
  // An image may go onto the disc in the drive: a blank sequential disc, or
  // one written anywhere (DVD+RW, DVD-RAM, restricted-overwrite DVD-RW).
  bool DiscTakesImage();
  // The refusal of a test write on a medium the drive cannot simulate on
  // (it would write for real); empty when the write may go on.
  std::string TestWriteRefusal();
};

}  // namespace vrlb
