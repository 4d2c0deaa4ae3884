/*
 * Sets up and tears down a burner around the compilation it owns, and holds the process-wide
 * atomics through which callers poll the writes. The constructor ties the two objects both ways:
 * the burner's references reach into the compilation's fields, while the compilation calls back
 * into the burner for logging and for the drive's part of a plan. Planning passes through Prepare,
 * which brackets the compilation's own planning with burner state.
 */
#include "writer/zrCDBC.h"

#include "catalogue/zrConst.h"

namespace vrlb {

// Constant-initialised, so these four can be read even from other files' static constructors.
std::atomic<TQueuedReader*> CacheThread{nullptr};
std::atomic<TQueuedReader*> ISOReaderThread{nullptr};
std::atomic<bool> AbortRequested{false};
std::atomic<bool> WriteInProgress{false};

TVRLBurner::TVRLBurner(TComponent* AOwner)
    : TSCSIDevice(AOwner),
      FCompilation(this),
      OnAddFile(FCompilation.OnAddFile),
      OnAddDir(FCompilation.OnAddDir),
      OnFileTestFailed(FCompilation.OnFileTestFailed),
      LastDirectoryOnly(FCompilation.LastDirectoryOnly),
      MetaStream(FCompilation.MetaStream),
      RootDir(FCompilation.RootDir),
      Bootable(FCompilation.Bootable),
      BootImage(FCompilation.BootImage),
      SessionToImport(FCompilation.SessionToImport),
      StartAddress(FCompilation.StartAddress),
      PVDAddress(FCompilation.PVDAddress),
      BootRecordAddress(FCompilation.BootRecordAddress),
      PVDCopyAddress(FCompilation.PVDCopyAddress),
      JolietVDAddress(FCompilation.JolietVDAddress),
      TerminatorAddress(FCompilation.TerminatorAddress),
      PathTableLAddress(FCompilation.PathTableLAddress),
      PathTableMAddress(FCompilation.PathTableMAddress),
      PathTableLAddressJ(FCompilation.PathTableLAddressJ),
      PathTableMAddressJ(FCompilation.PathTableMAddressJ),
      PathTableSize(FCompilation.PathTableSize),
      PathTableSizeJ(FCompilation.PathTableSizeJ),
      DirRecordsAddress(FCompilation.DirRecordsAddress),
      DirRecordsAddressJ(FCompilation.DirRecordsAddressJ),
      DirRecordsSize(FCompilation.DirRecordsSize),
      DirRecordsSizeJ(FCompilation.DirRecordsSizeJ),
      BootCatalogAddress(FCompilation.BootCatalogAddress),
      BootImageAddress(FCompilation.BootImageAddress),
      BootImageSize(FCompilation.BootImageSize),
      FirstFileAddress(FCompilation.FirstFileAddress),
      FileSectors(FCompilation.FileSectors),
      EndSector(FCompilation.EndSector),
      ImageSize(FCompilation.ImageSize) {
  FCompilation.SetLogSink(this);
  // Lets a disc plan call DiscSteps on this burner, since the compilation itself has no drive.
  FCompilation.SetDiscPlanner(this);
  FCompilation.SetWritePostGap(true);
  SetBufferSize(kDefaultCacheSize);
  FCompilation.SetJolietFileSystem(true);
  FFinalizeTrack = true;
  FUnderrunProtection = true;
}

// Members are destroyed in reverse order, so the compilation, declared first, outlives the session
// pointer and the references bound to it.
TVRLBurner::~TVRLBurner() {
  // A running write reads the compilation and this object: it ends first. The
  // compilation, a member, then empties the shared tree as it goes.
  EndSession();
}

bool TVRLBurner::Prepare(bool ForImage, TDEntry* ImportInto) {
  // Cleared first so that an earlier plan's answer cannot survive into this one.
  FGrowsVolume = false;
  SetDoDebug(false);
  const bool planned = FCompilation.Prepare(ForImage, ImportInto);
  // Logging is on after every plan that returns, whether it succeeded or not and whatever the
  // setting was before.
  SetDoDebug(true);
  return planned;
}

std::string TVRLBurner::GetDevice(uint8_t Index) const { return FDevices[Index]; }

int32_t TVRLBurner::DevicesFound() const { return FDevices.Count(); }

void TVRLBurner::SetBufferSize(int32_t Value) {
  // Clearing the low 11 bits rounds down to a multiple of 2048: 3000000 becomes 2998272. The
  // minimum is itself such a multiple, so rounding never falls below it; negative values take the
  // minimum.
  FCacheSize = Value < kMinCacheSize ? kMinCacheSize : (Value & ~int32_t{2047});
}

}  // namespace vrlb
