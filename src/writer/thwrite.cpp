#include "writer/thwrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "transport/zrASPI.h"
#include "transport/zrSPTI.h"

namespace vrlb {

std::atomic<TVRLBurner*> CurrentBurner{nullptr};
std::atomic<TCacheThread*> RunningCache{nullptr};
alignas(4096) uint8_t WriteBuffer[kCacheBlockBytes];

namespace {

// BufferProgress reads the cache's fill from the main thread while the
// writer may be destroying the cache. It reads through this gauge, which
// lives as long as the process, instead of through the cache object itself.
class TCacheGauge : public TQueuedReader {
 public:
  int64_t QueuedBytes() const override {
    std::lock_guard<std::mutex> lock(FMutex);
    return FCache ? FCache->QueuedBytes() : 0;
  }
  void Attach(TCacheThread* cache) {
    std::lock_guard<std::mutex> lock(FMutex);
    FCache = cache;
  }

 private:
  mutable std::mutex FMutex;
  TCacheThread* FCache = nullptr;
};

TCacheGauge CacheGauge;

// The burner's CurrentFile changes on the writer thread; a display may copy it.
std::mutex CurrentFileMutex;

void SetCurrentFile(std::string& field, const std::string& value) {
  std::lock_guard<std::mutex> lock(CurrentFileMutex);
  if (field != value) field = value;
}

void PublishCache(TCacheThread* cache) {
  RunningCache.store(cache);
  CacheGauge.Attach(cache);
  CacheThread.store(cache ? &CacheGauge : nullptr);
}

// Clears the references, then destroys the cache, which waits for its thread.
void ReleaseCache(TCacheThread* cache) {
  PublishCache(nullptr);
  delete cache;
}

void RaiseWriteDone(TVRLBurner& burner, const std::string& error) {
  // Called through a copy: the handler may destroy the burner, and with it
  // the handler object.
  const TWriteDoneEvent handler = burner.OnWriteDone;
  if (handler) handler(&burner, error);
}

// A write that ends before its writer runs: the cache (if one was started)
// is released first, then OnWriteDone comes on the calling thread.
void EndBeforeWriter(TVRLBurner& burner, std::string& currentFile, const std::string& error) {
  if (TCacheThread* cache = RunningCache.load()) {
    SetCurrentFile(currentFile, cache->CurrentFile());
    ReleaseCache(cache);
  }
  RaiseWriteDone(burner, error);
}

// Writes all of the buffer; false on any failure (disk full included).
bool WriteAll(int fd, const uint8_t* data, int64_t count) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= n;
  }
  return true;
}

}  // namespace

std::string TVRLBurner::CurrentFileNow() const {
  std::lock_guard<std::mutex> lock(CurrentFileMutex);
  return FCurrentFile;
}

bool TVRLBurner::WaitForWrite(int32_t TimeoutMs) {
  if (HoldsWrite()) return false;
  return WaitForWrites(TimeoutMs);
}

int32_t TVRLBurner::SaveToISOFileAsync(const std::string& FileName) {
  // The write counts from here, not from its writer thread: WaitForWrite and
  // a destructor on another thread wait for it while the cache fills.
  TWriteTurn turn;
  // An abort left from before this write is forgotten here, on the caller's
  // thread: clearing it when the writer thread starts would also drop an
  // Abort() made between our return and that start.
  AbortRequested.store(false);
  // Planning fills the metadata and a write consumes it. Without a plan the
  // image would hold nothing but padding, reported as success.
  if (MetaStream->Size() == 0) {
    RaiseWriteDone(*this, LoadResString(ERR_NOTPLANNED));
    return -1;
  }
  FISOFileName = FileName;
  CurrentBurner.store(this);
  const std::string boot = Bootable ? BootImage : std::string();
  TCacheThread* cache = nullptr;
  try {
    cache = new TCacheThread(FCacheSize, FCompilation.FileArea, MetaStream.get(), ImageSize * 2048, boot,
                             WritePostGap(), Bootable ? BootImageSize : -1);
  } catch (const std::exception& e) {
    EndBeforeWriter(*this, FCurrentFile, e.what());
    return -1;
  }
  PublishCache(cache);
  while (!cache->Ready()) {
    const std::string error = cache->ErrorText();
    if (!error.empty()) {
      EndBeforeWriter(*this, FCurrentFile, error);
      return -1;
    }
    Sleep(100);
  }
  DoBurn(true);
  return -1;
}

bool TVRLBurner::DoBurn(bool ToFile) {
  TWriteTurn turn;
  auto* writer = new TThWrite();
  writer->SetPriority(TThreadPriority::tpTimeCritical);
  writer->CacheSize = FCacheSize;
  writer->ImageSectors = EndSector - StartAddress;
  writer->ToFile = ToFile;
  try {
    writer->Launch(turn);
  } catch (const std::exception& e) {
    // No thread (the system refused one): the write ends here, like one
    // whose cache failed before the start.
    EndBeforeWriter(*this, FCurrentFile, e.what());
    return false;
  }
  return true;
}

TThWrite::TThWrite() : TThread(true) { FreeOnTerminate = true; }

TThWrite::~TThWrite() {
  // Last act of the writer: from here on nothing of the write is touched.
  if (FEndsWrite) EndPassedWrite();
}

void TThWrite::Launch(TWriteTurn& Turn) {
  FEndsWrite = true;
  try {
    StartWriteThread(*this);
  } catch (...) {
    FEndsWrite = false;
    delete this;
    throw;
  }
  // The thread may have ended the write and freed this object already.
  Turn.Pass();
}

void TThWrite::Fail(TCacheThread& Cache, const std::string& Text) {
  Cache.SetErrorText(Text);
  Cache.Abort();
}

void TThWrite::Execute() {
  HoldPassedWrite();
  TVRLBurner& burner = *CurrentBurner.load();
  TCacheThread* cache = RunningCache.load();
  ISOReaderThread.store(nullptr);
  FPollCountdown = 5;
  WriteInProgress.store(true);
  burner.FBytesWritten.store(0);
  // The cache's ErrorText is left as it is: a source that failed between
  // Ready and this point must still end the write with its text.
  try {
    if (Start(burner, *cache)) {
      DataLoop(burner, *cache);
      End(burner, *cache);
    }
  } catch (const std::exception& e) {
    Fail(*cache, e.what());
    End(burner, *cache);
  }
  Complete(burner, cache);
}

bool TThWrite::Start(TVRLBurner& Burner, TCacheThread& Cache) {
  if (!ToFile) {
    // The drive preparation, block writes and finishing sequence come with
    // disc writing; until then a disc write is refused, never pretended.
    Fail(Cache, LoadResString(ERR_NOTSUPPORTED));
    return false;
  }
  FFile = ::open(Burner.ISOFileName().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (FFile < 0) {
    Fail(Cache, Format(LoadResString(ERR_CREATEFILE), {Burner.ISOFileName()}));
    return false;
  }
  return true;
}

void TThWrite::DataLoop(TVRLBurner& Burner, TCacheThread& Cache) {
  int32_t n = Cache.GetFirst(WriteBuffer);
  CloseFH = false;
  FSectorsWritten = 0;
  while (n != 0) {
    SetCurrentFile(Burner.FCurrentFile, Cache.CurrentFile());
    if (n != -1) {
      if (!WriteBlock(Burner, Cache, n)) return;
      FSectorsWritten += n / 2048;
    }
    for (;;) {
      if (AbortRequested.load()) {
        Fail(Cache, LoadResString(ERR_ABORTED));
        return;
      }
      n = Cache.GetFirst(WriteBuffer);
      if (!Cache.ErrorText().empty()) return;
      if (n != -1) break;
      Sleep(1);
    }
  }
}

bool TThWrite::WriteBlock(TVRLBurner& Burner, TCacheThread& Cache, int32_t Bytes) {
  // A short write (disk full) is a failure: the image would be truncated.
  if (!WriteAll(FFile, WriteBuffer, Bytes)) {
    Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {Burner.ISOFileName()}));
    return false;
  }
  Burner.FBytesWritten.fetch_add(Bytes);
  return true;
}

void TThWrite::End(TVRLBurner& Burner, TCacheThread& Cache) {
  if (FFile < 0) return;
  // close can report what write did not (delayed allocation, network file systems).
  const bool closed = ::close(FFile) == 0;
  FFile = -1;
  if (!closed && Cache.ErrorText().empty()) Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {Burner.ISOFileName()}));
}

void TThWrite::Complete(TVRLBurner& Burner, TCacheThread* Cache) {
  // Whatever fails from here on (the rebind, a handler that throws), the
  // write ends: the cache is released, OnWriteDone comes and WriteInProgress
  // is cleared.
  struct TEnd {
    TVRLBurner& Burner;
    ~TEnd() {
      // A handler that destroyed the burner has detached it: not touched then.
      if (CurrentBurner.load() == &Burner) SetCurrentFile(Burner.FCurrentFile, std::string());
      WriteInProgress.store(false);
    }
  } end{Burner};
  std::string rebindError;
  try {
    if (ASPILayerName == kInternalLayerName) _ReInitializeASPI();
  } catch (const std::exception& e) {
    rebindError = e.what();
  }
  // The text is read once the producer has stopped, so that a stop it was
  // still making is part of the outcome. A failed rebind is the outcome of a
  // write that did not fail otherwise: it leaves the transport unbound.
  Cache->Terminate();
  Cache->WaitFor();
  SetCurrentFile(Burner.FCurrentFile, Cache->CurrentFile());
  std::string error = Cache->ErrorText();
  if (error.empty()) error = rebindError;
  ReleaseCache(Cache);
  RaiseWriteDone(Burner, error);
}

}  // namespace vrlb
