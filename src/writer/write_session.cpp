#include "writer/write_session.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "writer/thwrite.h"
#include "writer/zrCDBC.h"
#include "writer/zrCache.h"
#include "writer/zrISOBurner.h"

namespace vrlb {

TStartThread StartWriteThread = [](TThread& Thread) { Thread.Resume(); };

namespace {

// The published view of the writes (CacheThread, ISOReaderThread,
// WriteInProgress, AbortRequested): callers may poll it, the writes never
// read it. It shows the queue of the write whose reader started last, and
// WriteInProgress while any writer runs. Never destroyed: a writer may
// still report to it while the process exits.
class TPublishedView {
 public:
  // BufferProgress of the published names reads the queue through a gauge,
  // which lives as long as the process, instead of through the queue itself.
  class TGauge : public TQueuedReader {
   public:
    int64_t QueuedBytes() const override {
      std::lock_guard<std::mutex> lock(FMutex);
      return FQueue ? FQueue->QueuedBytes() : 0;
    }
    void Attach(const TWriteSession* Owner, std::shared_ptr<const TBlockQueue> Queue) {
      std::lock_guard<std::mutex> lock(FMutex);
      FOwner = Owner;
      FQueue = std::move(Queue);
    }
    // Lets go of Owner's queue; false when another write's is shown.
    bool Detach(const TWriteSession* Owner) {
      std::lock_guard<std::mutex> lock(FMutex);
      if (FOwner != Owner) return false;
      FOwner = nullptr;
      FQueue.reset();
      return true;
    }

   private:
    mutable std::mutex FMutex;
    const TWriteSession* FOwner = nullptr;
    std::shared_ptr<const TBlockQueue> FQueue;
  };

  void ReaderStarted(const TWriteSession* Session, std::shared_ptr<const TBlockQueue> Queue, bool ImageBurn) {
    TGauge& shown = ImageBurn ? FImageReader : FCache;
    TGauge& other = ImageBurn ? FCache : FImageReader;
    shown.Attach(Session, std::move(Queue));
    (ImageBurn ? ISOReaderThread : CacheThread).store(&shown);
    (ImageBurn ? CacheThread : ISOReaderThread).store(nullptr);
    other.Attach(nullptr, nullptr);
  }
  void ReaderEnded(const TWriteSession* Session) {
    if (FCache.Detach(Session)) CacheThread.store(nullptr);
    if (FImageReader.Detach(Session)) ISOReaderThread.store(nullptr);
  }
  void WriterStarted() {
    std::lock_guard<std::mutex> lock(FMutex);
    ++FWriters;
    WriteInProgress.store(true);
  }
  void WriterEnded() {
    std::lock_guard<std::mutex> lock(FMutex);
    --FWriters;
    WriteInProgress.store(FWriters > 0);
  }

 private:
  std::mutex FMutex;
  int FWriters = 0;  // under FMutex
  TGauge FCache, FImageReader;
};

TPublishedView& View() {
  static TPublishedView& view = *new TPublishedView;
  return view;
}

void RaiseWriteDone(TVRLBurner& burner, const std::string& error) {
  // Called through a copy: the handler may destroy the burner, and with it
  // the handler object.
  const TWriteDoneEvent handler = burner.OnWriteDone;
  if (handler) handler(&burner, error);
}

}  // namespace

TWriteSession::TWriteSession(TVRLBurner& Burner, TWriteTarget Target, int32_t CacheSize, int64_t TotalBytes)
    : FBurner(Burner),
      FTarget(Target),
      FQueue(std::make_shared<TBlockQueue>(CacheSize, TotalBytes)),
      FAbortFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      FStartingThread(std::this_thread::get_id()) {
  FQueue->SetFeedsDrive(Target != TWriteTarget::ImageFile);
  // An abort left from an earlier write is forgotten: this write starts clear.
  AbortRequested.store(false);
}

TWriteSession::~TWriteSession() {
  // Only once the threads are done with it (the writer holds the session):
  // the reader was released at the end already, unless the write never got
  // that far.
  FReader.reset();
  if (FAbortFd >= 0) ::close(FAbortFd);
}

void TWriteSession::Abort() {
  FAbort.store(true);
  const uint64_t one = 1;
  if (FAbortFd >= 0) (void)!::write(FAbortFd, &one, sizeof one);
  FQueue->Abort();
  AbortRequested.store(true);
}

std::string TWriteSession::CurrentFile() const {
  std::lock_guard<std::mutex> lock(FCurrentFileMutex);
  return FCurrentFile;
}

void TWriteSession::SetCurrentFile(const std::string& Path) {
  std::lock_guard<std::mutex> lock(FCurrentFileMutex);
  if (FCurrentFile != Path) FCurrentFile = Path;
}

int32_t TWriteSession::BufferProgress(int32_t CacheSize) const {
  if (!FWriterRunning.load() || CacheSize <= 0) return 0;
  const auto queued = static_cast<int32_t>(FQueue->QueuedBytes());
  return static_cast<int32_t>(std::nearbyint(static_cast<double>(queued) / CacheSize * 100.0));
}

bool TWriteSession::HeldByThisThread() const {
  const std::thread::id self = std::this_thread::get_id();
  return FStartingThread.load() == self || FWriterThread.load() == self;
}

bool TWriteSession::Wait(int32_t TimeoutMs) {
  std::unique_lock<std::mutex> lock(FEndMutex);
  if (TimeoutMs < 0) {
    FEnded.wait(lock, [this] { return FHasEnded; });
    return true;
  }
  return FEnded.wait_for(lock, std::chrono::milliseconds(ScaledMs(static_cast<uint32_t>(TimeoutMs))),
                         [this] { return FHasEnded; });
}

void TWriteSession::MarkEnded() {
  FStartingThread.store(std::thread::id());
  // Signalled under the lock, so that a waiter cannot return (and the
  // session or the process end) while this is still inside the signal.
  std::lock_guard<std::mutex> lock(FEndMutex);
  FHasEnded = true;
  FEnded.notify_all();
}

void TWriteSession::ReaderStarted(std::unique_ptr<TThread> Reader) {
  FReader = std::move(Reader);
  View().ReaderStarted(this, FQueue, FTarget == TWriteTarget::ImageBurn);
}

void TWriteSession::ReleaseReader() {
  View().ReaderEnded(this);
  FReader.reset();
  FQueue->ReleaseAll();
}

void TWriteSession::EndBeforeWriter(const std::string& Error) {
  SetCurrentFile(FQueue->CurrentFile());
  ReleaseReader();
  RaiseWriteDone(FBurner, Error);
  MarkEnded();
}

bool TWriteSession::WaitUntilReady() {
  FQueue->WaitReady();
  if (FQueue->Ready()) return true;
  EndBeforeWriter(FQueue->ErrorText());
  return false;
}

bool TWriteSession::StartCompilation(TImageStream Stream, const std::string& FileName) {
  FFileName = FileName;
  const auto metadata = std::const_pointer_cast<TMemoryStream>(Stream.Metadata);
  try {
    // An image file takes whole blocks of source files by reference (TThWrite::DataLoop).
    ReaderStarted(std::make_unique<TCacheThread>(FQueue, std::move(Stream), FTarget == TWriteTarget::ImageFile));
  } catch (const std::exception& e) {
    *FBurner.MetaStream = std::move(*metadata);  // nothing was written: the plan stays for another try
    EndBeforeWriter(e.what());
    return false;
  }
  return WaitUntilReady();
}

bool TWriteSession::StartImageBurn(const std::string& FileName, int64_t Bytes) {
  FFileName = FileName;
  try {
    ReaderStarted(std::make_unique<TISOBurnerThread>(FQueue, FileName, Bytes));
  } catch (const std::exception& e) {
    EndBeforeWriter(e.what());
    return false;
  }
  FBurner.ImageSize = Bytes / 2048;
  if (!WaitUntilReady()) return false;
  return LaunchWriter(0, FBurner.ImageSize, 0);
}

bool TWriteSession::LaunchWriter(uint32_t StartSector, int64_t ImageSectors, int64_t PlannedSectors,
                                 TGrownVolume Grown) {
  if (!FReader || !FQueue->Ready() || FWriterLaunched.exchange(true)) return false;
  TThWrite* writer =
      FTarget == TWriteTarget::ImageBurn ? new TISOWrite(shared_from_this()) : new TThWrite(shared_from_this());
  writer->SetPriority(TThreadPriority::tpTimeCritical);
  writer->ImageSectors = ImageSectors;
  writer->PlannedSectors = PlannedSectors;
  writer->StartSector = StartSector;
  writer->Grown = Grown;
  try {
    writer->Launch();
  } catch (const std::exception& e) {
    // No thread (the system refused one): the write ends here, like one
    // whose reader failed before the start.
    EndBeforeWriter(e.what());
    return false;
  }
  // The writer ends the write from now on; it may have done so already.
  FStartingThread.store(std::thread::id());
  return true;
}

void TWriteSession::WriterBegins() {
  FWriterThread.store(std::this_thread::get_id());
  FWriterRunning.store(true);
  View().WriterStarted();
}

void TWriteSession::Complete() {
  // Whatever fails from here on (the rebind, a handler that throws), the
  // write ends: the reader is released, OnWriteDone comes and the writer
  // counts as stopped. Nothing here touches the burner after its handler:
  // the handler may have destroyed it.
  struct TEnd {
    TWriteSession& Session;
    ~TEnd() {
      Session.SetCurrentFile(std::string());
      Session.FWriterRunning.store(false);
      View().WriterEnded();
    }
  } end{*this};
  std::string rebindError;
  try {
    FBurner.RebindTransportAfterWrite();
  } catch (const std::exception& e) {
    rebindError = e.what();
  }
  // The text is read once the producer has stopped, so that a stop it was
  // still making is part of the outcome. A failed rebind is the outcome of a
  // write that did not fail otherwise: it leaves the transport unbound.
  FQueue->Close();
  if (FReader) FReader->WaitFor();
  SetCurrentFile(FQueue->CurrentFile());
  std::string error = FQueue->ErrorText();
  if (error.empty()) error = rebindError;
  ReleaseReader();
  RaiseWriteDone(FBurner, error);
}

void TWriteSession::WriterEnds() { MarkEnded(); }

// ---- the burner's writes ----

std::shared_ptr<TWriteSession> TVRLBurner::Session() const {
  std::lock_guard<std::mutex> lock(FSessionMutex);
  return FSession;
}

std::shared_ptr<TWriteSession> TVRLBurner::NewSession(TWriteTarget Target, int64_t TotalBytes) {
  // One write at a time per burner (one drive): a new one waits for the
  // last, unless it is started from inside that write (its OnWriteDone
  // handler), which then ends on its own.
  if (const std::shared_ptr<TWriteSession> last = Session(); last && !last->HeldByThisThread()) last->Wait(-1);
  auto session = std::make_shared<TWriteSession>(*this, Target, FCacheSize, TotalBytes);
  std::lock_guard<std::mutex> lock(FSessionMutex);
  FSession = session;
  return session;
}

void TVRLBurner::EndSession() {
  std::shared_ptr<TWriteSession> session;
  {
    std::lock_guard<std::mutex> lock(FSessionMutex);
    session.swap(FSession);
  }
  // From inside the write (its OnWriteDone handler, or a start that failed)
  // nothing is left to wait for: the write does not touch the burner after
  // the handler.
  if (!session || session->HeldByThisThread() || session->Wait(0)) return;
  session->Abort();
  session->Wait(-1);
}

int64_t TVRLBurner::BytesWritten() const {
  const std::shared_ptr<TWriteSession> session = Session();
  return session ? session->BytesWritten() : 0;
}

std::string TVRLBurner::CurrentFile() const {
  const std::shared_ptr<TWriteSession> session = Session();
  return session ? session->CurrentFile() : std::string();
}

int32_t TVRLBurner::BufferProgress() const {
  const std::shared_ptr<TWriteSession> session = Session();
  return session ? session->BufferProgress(FCacheSize) : 0;
}

void TVRLBurner::Abort() {
  if (const std::shared_ptr<TWriteSession> session = Session()) session->Abort();
  else AbortRequested.store(true);
}

bool TVRLBurner::WaitForWrite(int32_t TimeoutMs) const {
  const std::shared_ptr<TWriteSession> session = Session();
  if (!session) return true;
  if (session->HeldByThisThread()) return false;
  return session->Wait(TimeoutMs);
}

int32_t TVRLBurner::SaveToISOFileAsync(const std::string& FileName) {
  StartCompilationWrite(&FileName);
  return -1;
}

bool TVRLBurner::BurnCD() { return StartCompilationWrite(nullptr); }

bool TVRLBurner::StartCompilationWrite(const std::string* FileName) {
  // Planning fills the metadata and a write consumes it. Without a plan the
  // image would hold nothing but padding, reported as success.
  if (MetaStream->Size() == 0) {
    RaiseWriteDone(*this, LoadResString(ERR_NOTPLANNED));
    return false;
  }
  if (FileName != nullptr) FISOFileName = *FileName;
  // The plan may have been made before TestWrite was set, or for another disc.
  if (FileName == nullptr) {
    if (const std::string refusal = TestWriteRefusal(); !refusal.empty()) {
      RaiseWriteDone(*this, refusal);
      return false;
    }
  }
  // The write takes its own copy of the plan (the metadata moves into it,
  // every source is named by its path): the tree may be edited, planned
  // again or emptied while the write runs without touching it.
  TImageStream stream = PlannedImageStream(FCompilation, true, WritePostGap() ? kMinimumTrackBytes : 0);
  const std::shared_ptr<TWriteSession> session =
      NewSession(FileName != nullptr ? TWriteTarget::ImageFile : TWriteTarget::Disc, stream.Bytes());
  // A start that fails has ended the write (its handler may have destroyed this burner).
  return session->StartCompilation(std::move(stream), FISOFileName) && DoBurn(FileName != nullptr);
}

bool TVRLBurner::DoBurn(bool ToFile) {
  const std::shared_ptr<TWriteSession> session = Session();
  if (!session || (session->Target() == TWriteTarget::ImageFile) != ToFile) return false;
  TGrownVolume grown;
  if (!ToFile && FGrowsVolume) {
    grown.First = static_cast<uint32_t>(PVDAddress / 2048);
    grown.Count = static_cast<uint32_t>((TerminatorAddress - PVDAddress) / 2048 + 1);
    grown.VolumeEnd = static_cast<uint32_t>(EndSector);
  }
  return session->LaunchWriter(static_cast<uint32_t>(StartAddress), EndSector - StartAddress, GetImageSize(), grown);
}

bool TVRLBurner::BurnISOImage(const std::string& FileName) {
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    RaiseWriteDone(*this, Format(LoadResString(ERR_FILEINUSE), {FileName}));
    return false;
  }
  ::close(fd);
  if (const std::string refusal = TestWriteRefusal(); !refusal.empty()) {
    RaiseWriteDone(*this, refusal);
    return false;
  }
  if (!DiscTakesImage()) {
    RaiseWriteDone(*this, LoadResString(ERR_IMAGEONSESSION));
    return false;
  }
  const std::shared_ptr<TWriteSession> session = NewSession(TWriteTarget::ImageBurn, Sectors(st.st_size) * 2048);
  return session->StartImageBurn(FileName, st.st_size);
}

}  // namespace vrlb
