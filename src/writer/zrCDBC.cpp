#include "writer/zrCDBC.h"

#include <cmath>

#include "catalogue/zrConst.h"
#include "writer/write_state.h"

namespace vrlb {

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
  FCompilation.SetDiscPlanner(this);
  FCompilation.SetWritePostGap(true);
  SetBufferSize(kDefaultCacheSize);
  FCompilation.SetJolietFileSystem(true);
  FFinalizeTrack = true;
  FUnderrunProtection = true;
}

TVRLBurner::~TVRLBurner() {
  // A running write reads the compilation and this object: it ends first. The
  // compilation, a member, then empties the shared tree as it goes.
  LetGoOfWrite(*this);
}

bool TVRLBurner::Prepare(bool ForImage, TDEntry* ImportInto) {
  SetDoDebug(false);
  const bool planned = FCompilation.Prepare(ForImage, ImportInto);
  SetDoDebug(true);
  return planned;
}

std::string TVRLBurner::GetDevice(uint8_t Index) const { return FDevices[Index]; }

int32_t TVRLBurner::DevicesFound() const { return FDevices.Count(); }

void TVRLBurner::SetBufferSize(int32_t Value) {
  FCacheSize = Value < kMinCacheSize ? kMinCacheSize : (Value & ~int32_t{2047});
}

int32_t TVRLBurner::BufferProgress() const {
  if (!WriteInProgress.load()) return 0;
  auto percent = [this](const TQueuedReader* r) {
    const auto queued = static_cast<int32_t>(r->QueuedBytes());
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(queued) / FCacheSize * 100.0));
  };
  int32_t result = 0;
  if (const TQueuedReader* c = CacheThread.load()) result = percent(c);
  if (const TQueuedReader* r = ISOReaderThread.load()) result = percent(r);
  return result;
}

void TVRLBurner::Abort() { RaiseAbort(); }

}  // namespace vrlb
