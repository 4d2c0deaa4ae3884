#include "writer/zrCDBC.h"

#include <cmath>
#include <set>

#include "catalogue/zrConst.h"

namespace vrlb {

std::atomic<TQueuedReader*> CacheThread{nullptr};
std::atomic<TQueuedReader*> ISOReaderThread{nullptr};
std::atomic<bool> AbortRequested{false};
std::atomic<bool> WriteInProgress{false};

namespace {

// Every live burner, so that the one that empties the shared compilation can
// point the others at its new root instead of leaving them a freed one.
std::set<TVRLBurner*>& LiveBurners() {
  static std::set<TVRLBurner*> burners;
  return burners;
}

}  // namespace

TVRLBurner::TVRLBurner(TComponent* AOwner) : TSCSIDevice(AOwner) {
  MetaStream = std::make_unique<TMemoryStream>();
  FWritePostGap = true;
  LiveBurners().insert(this);
  Initialize();
  SetBufferSize(kDefaultCacheSize);
  FJolietFileSystem = true;
  FFinalizeTrack = true;
  FUnderrunProtection = true;
}

TVRLBurner::~TVRLBurner() {
  MetaStream->Clear();
  LiveBurners().erase(this);
  FreeAllRecords();
  MetaStream.reset();
}

void TVRLBurner::FreeAllRecords() {
  // The tables are shared: destroying any burner empties the one compilation.
  // Burners that live on keep a usable tree (the root alone) rather than a
  // pointer to a freed root.
  if (LiveBurners().empty()) {
    ResetTables(MaxFiles, MaxDirs);
    RootDir = nullptr;
    return;
  }
  TVRLBurner* heir = *LiveBurners().begin();
  heir->ClearAll(MaxFiles, MaxDirs);
  for (TVRLBurner* b : LiveBurners()) b->RootDir = heir->RootDir;
  RootDir = nullptr;
}

bool TVRLBurner::Initialize() { return ClearAll(kDefaultMaxFiles, kDefaultMaxDirs); }

bool TVRLBurner::ClearAll(int32_t AMaxFiles, int32_t AMaxDirs) {
  ReadTimeZone();
  MetaStream->Clear();
  ResetTables(AMaxFiles, AMaxDirs);
  FDataSize = 0;
  ZeroSector.fill(0);
  TDEntry* root = nullptr;
  New_D(root);
  if (root != nullptr) {
    root->Entries = nullptr;
    root->Path = "\\";
    root->ShortName = "CD_ROOT";
    root->LongName = "CD Root Directory";
    root->Level = 1;
    root->Parent = root;
  }
  // One compilation per process: every burner sees the same root.
  for (TVRLBurner* b : LiveBurners()) b->RootDir = root;
  RootDir = root;
  return true;
}

void TVRLBurner::New_D(TDEntry*& Dir) {
  if (DirCounter < MaxDirs) {
    Dir = new TDEntry();
    const auto slot = static_cast<size_t>(DirCounter);
    Dirs[slot] = PathTable[slot] = PathTableJ[slot] = Dir;
    ++DirCounter;
    return;
  }
  DebugMsg(Format(LoadResString(ERR_MAXDIRS), {std::to_string(MaxDirs)}), 3);
  Dir = nullptr;
}

void TVRLBurner::New_F(TFEntry*& F) {
  if (FileCounter < MaxFiles) {
    F = new TFEntry();
    Files[static_cast<size_t>(FileCounter)] = F;
    ++FileCounter;
    return;
  }
  DebugMsg(Format(LoadResString(ERR_MAXFILES), {std::to_string(MaxFiles)}), 3);
  F = nullptr;
}

std::string TVRLBurner::GetDevice(uint8_t Index) const { return FDevices[Index]; }

int32_t TVRLBurner::DevicesFound() const { return FDevices.Count(); }

int32_t TVRLBurner::GetDirsCount() const { return DirCounter - 1; }

int32_t TVRLBurner::GetFilesCount() const { return FileCounter; }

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

void TVRLBurner::Abort() { AbortRequested.store(true); }

}  // namespace vrlb
