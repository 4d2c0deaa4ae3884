#include "writer/thwrite.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"

namespace vrlb {

std::atomic<TVRLBurner*> CurrentBurner{nullptr};
std::atomic<TCacheThread*> RunningCache{nullptr};
std::atomic<TISOBurnerThread*> RunningImageReader{nullptr};

namespace {

// BufferProgress reads the reader's fill from the main thread while the
// writer may be destroying the reader. It reads through a gauge, which
// lives as long as the process, instead of through the reader object itself.
class TReaderGauge : public TQueuedReader {
 public:
  int64_t QueuedBytes() const override {
    std::lock_guard<std::mutex> lock(FMutex);
    return FReader ? FReader->QueuedBytes() : 0;
  }
  void Attach(TBlockReader* reader) {
    std::lock_guard<std::mutex> lock(FMutex);
    FReader = reader;
  }

 private:
  mutable std::mutex FMutex;
  TBlockReader* FReader = nullptr;
};

TReaderGauge CacheGauge;
TReaderGauge ImageReaderGauge;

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

void PublishImageReader(TISOBurnerThread* reader) {
  RunningImageReader.store(reader);
  ImageReaderGauge.Attach(reader);
  ISOReaderThread.store(reader ? &ImageReaderGauge : nullptr);
}

// Clears the references, then destroys the reader, which waits for its thread.
void ReleaseReader(TBlockReader* reader) {
  if (reader == RunningImageReader.load())
    PublishImageReader(nullptr);
  else
    PublishCache(nullptr);
  delete reader;
}

void RaiseWriteDone(TVRLBurner& burner, const std::string& error) {
  // Called through a copy: the handler may destroy the burner, and with it
  // the handler object.
  const TWriteDoneEvent handler = burner.OnWriteDone;
  if (handler) handler(&burner, error);
}

// A write that ends before its writer runs: the reader (if one was started)
// is released first, then OnWriteDone comes on the calling thread.
void EndBeforeWriter(TVRLBurner& burner, std::string& currentFile, const std::string& error) {
  TBlockReader* reader = RunningCache.load();
  if (reader == nullptr) reader = RunningImageReader.load();
  if (reader != nullptr) {
    SetCurrentFile(currentFile, reader->CurrentFile());
    ReleaseReader(reader);
  }
  RaiseWriteDone(burner, error);
}

// Waits in Step ms steps until the reader may be consumed; false (with
// OnWriteDone raised here) when it failed first.
bool WaitUntilReady(TVRLBurner& burner, std::string& currentFile, TBlockReader& reader, uint32_t Step) {
  while (!reader.Ready()) {
    const std::string error = reader.ErrorText();
    if (!error.empty()) {
      EndBeforeWriter(burner, currentFile, error);
      return false;
    }
    Sleep(Step);
  }
  return true;
}

enum class TCopyEnd { Done, SourceShort, SourceFailed, TargetFailed, Aborted };

// Waits until the image takes bytes again (a pipe whose reader is slow) or
// the write is aborted; false for the abort. The event wakes the wait at
// once; the timeout also catches an abort made by setting AbortRequested
// alone.
bool WaitForOutput(int fd) {
  constexpr int kLookMs = 100;
  for (;;) {
    if (AbortRequested.load()) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {AbortEventFd(), POLLIN, 0}};
    const int n = ::poll(fds, 2, kLookMs);
    if (n < 0 && errno != EINTR) return true;  // the write that follows reports the failure
    if (n > 0 && fds[0].revents != 0) return !AbortRequested.load();
  }
}

// Writes all of the buffer to the image, adding to Delivered every byte that
// reached it, also when the rest fails (disk full included).
TCopyEnd WriteAll(int fd, const uint8_t* data, int64_t count, int64_t& Delivered) {
  while (count > 0) {
    const ssize_t n = ::write(fd, data, static_cast<size_t>(count));
    if (n > 0) {
      data += n;
      count -= n;
      Delivered += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitForOutput(fd)) return TCopyEnd::Aborted;
    } else {
      return TCopyEnd::TargetFailed;
    }
  }
  return TCopyEnd::Done;
}

// Writes Count bytes that wait in the pipe to the image the ordinary way.
TCopyEnd DrainPipe(int pipe, int image, int64_t Count, uint8_t* Buffer, int64_t& Delivered) {
  while (Count > 0) {
    const ssize_t n = ::read(pipe, Buffer, static_cast<size_t>(std::min<int64_t>(Count, kCacheBlockBytes)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return TCopyEnd::TargetFailed;
    if (const TCopyEnd end = WriteAll(image, Buffer, n, Delivered); end != TCopyEnd::Done) return end;
    Count -= n;
  }
  return TCopyEnd::Done;
}

// Appends Bytes of Source from Offset to the image, adding to Delivered what
// reached it however the copy ends. The kernel copies file to file where
// both files allow it (no pass through this process's memory); anything it
// refuses or fails at goes the ordinary way through Copy.Buffer, which also
// tells which side failed. Each kernel way is given up at its first refusal,
// for the rest of the write.
TCopyEnd CopyExtent(int image, const TSourceFile& Source, int64_t Offset, int64_t Bytes, TKernelCopy& Copy,
                    int64_t& Delivered) {
  while (Bytes > 0 && Copy.Pipe[0] >= 0) {
    loff_t from = Offset;
    const ssize_t in = ::splice(Source.Fd, &from, Copy.Pipe[1], nullptr,
                                static_cast<size_t>(std::min(Bytes, Copy.PipeChunk)), 0);
    if (in == 0) return TCopyEnd::SourceShort;
    if (in < 0) {
      if (errno == EINTR) continue;
      Copy.ClosePipe();  // the ways below say whether the source failed
      break;
    }
    for (int64_t left = in; left > 0;) {
      const ssize_t out = ::splice(Copy.Pipe[0], nullptr, image, nullptr, static_cast<size_t>(left), 0);
      if (out > 0) {
        left -= out;
        Delivered += out;
      } else if (out < 0 && errno == EINTR) {
        continue;
      } else {
        if (const TCopyEnd end = DrainPipe(Copy.Pipe[0], image, left, Copy.Buffer.get(), Delivered); end != TCopyEnd::Done) return end;
        Copy.ClosePipe();
        left = 0;
      }
    }
    Offset += in;
    Bytes -= in;
  }
  while (Bytes > 0 && Copy.CopyRange) {
    loff_t from = Offset;
    const ssize_t n = ::copy_file_range(Source.Fd, &from, image, nullptr, static_cast<size_t>(Bytes), 0);
    if (n > 0) {
      Offset += n;
      Bytes -= n;
      Delivered += n;
    } else if (n == 0) {
      return TCopyEnd::SourceShort;
    } else if (errno != EINTR) {
      Copy.CopyRange = false;
    }
  }
  while (Bytes > 0) {
    const auto want = static_cast<size_t>(std::min<int64_t>(Bytes, kCacheBlockBytes));
    const ssize_t n = ::pread(Source.Fd, Copy.Buffer.get(), want, Offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return TCopyEnd::SourceFailed;
    if (n == 0) return TCopyEnd::SourceShort;
    if (const TCopyEnd end = WriteAll(image, Copy.Buffer.get(), n, Delivered); end != TCopyEnd::Done) return end;
    Offset += n;
    Bytes -= n;
  }
  return TCopyEnd::Done;
}

// Opens the image without waiting in open() for the reader of a named pipe:
// the wait goes on here, where an abort ends it. -1 with errno set on
// failure; -2 when aborted first. The descriptor stays non-blocking, so that
// no write into a stalled pipe outlives an abort (WaitForOutput).
int OpenImage(const std::string& Name) {
  constexpr int kLookMs = 10;
  for (;;) {
    const int fd = ::open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd >= 0 || errno != ENXIO) return fd;  // ENXIO: a named pipe that nobody has opened for reading yet
    if (AbortRequested.load()) return -2;
    pollfd abort = {AbortEventFd(), POLLIN, 0};
    ::poll(&abort, 1, kLookMs);
  }
}

}  // namespace

// copy_file_range copies through the kernel's own pipe of 64 KiB, so every
// write into the image is at most 64 KiB. At the image's 2 KiB-aligned
// offsets each such write ends inside a page that the next one completes,
// and the page cache of the image is built of many small folios: a large file
// copied that way took about a third longer than at aligned offsets (ext4,
// kernel 6.18). Writes of about 1 MiB out of a wider pipe of our own build
// larger folios and run at the aligned speed. The splice into the pipe asks a
// page less than it holds, so that a source offset inside a page still fits.
void TKernelCopy::OpenPipe(int Image) {
  constexpr int kPipeBytes = 1 << 20;  // the unprivileged limit by default
  struct stat st{};
  if (::fstat(Image, &st) != 0 || !S_ISREG(st.st_mode) || ::pipe2(Pipe, O_CLOEXEC) != 0) return;
  const int size = ::fcntl(Pipe[1], F_SETPIPE_SZ, kPipeBytes);
  if (size < kPipeBytes / 4) return ClosePipe();  // a narrow pipe is no better than copy_file_range
  PipeChunk = size - 4096;
}

void TKernelCopy::ClosePipe() {
  for (int& fd : Pipe) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

std::string TVRLBurner::CurrentFileNow() const {
  std::lock_guard<std::mutex> lock(CurrentFileMutex);
  return FCurrentFile;
}

bool TVRLBurner::WaitForWrite(int32_t TimeoutMs) {
  if (HoldsWrite()) return false;
  return WaitForWrites(TimeoutMs);
}

int32_t TVRLBurner::SaveToISOFileAsync(const std::string& FileName) {
  StartCompilationWrite(&FileName);
  return -1;
}

bool TVRLBurner::BurnCD() { return StartCompilationWrite(nullptr); }

bool TVRLBurner::StartCompilationWrite(const std::string* FileName) {
  // The write counts from here, not from its writer thread: WaitForWrite and
  // a destructor on another thread wait for it while the cache fills.
  TWriteTurn turn;
  // An abort left from before this write is forgotten here, on the caller's
  // thread: clearing it when the writer thread starts would also drop an
  // Abort() made between our return and that start.
  ClearAbort();
  // Planning fills the metadata and a write consumes it. Without a plan the
  // image would hold nothing but padding, reported as success.
  if (MetaStream->Size() == 0) {
    RaiseWriteDone(*this, LoadResString(ERR_NOTPLANNED));
    return false;
  }
  if (FileName != nullptr) FISOFileName = *FileName;
  CurrentBurner.store(this);
  // The write takes its own copy of the plan (the metadata moves into it,
  // every source is named by its path): the tree may be edited, planned
  // again or emptied while the write runs without touching it.
  TImageStream stream = PlannedImageStream(FCompilation, true, WritePostGap() ? kMinimumTrackBytes : 0);
  const auto metadata = std::const_pointer_cast<TMemoryStream>(stream.Metadata);
  TCacheThread* cache = nullptr;
  try {
    // An image file takes whole blocks of source files by reference (TThWrite::DataLoop).
    cache = new TCacheThread(FCacheSize, std::move(stream), FileName != nullptr);
  } catch (const std::exception& e) {
    *MetaStream = std::move(*metadata);  // nothing was written: the plan stays for another try
    EndBeforeWriter(*this, FCurrentFile, e.what());
    return false;
  }
  PublishCache(cache);
  cache->WaitReady();
  if (!WaitUntilReady(*this, FCurrentFile, *cache, 100)) return false;
  return DoBurn(FileName != nullptr);
}

bool TVRLBurner::BurnISOImage(const std::string& FileName) {
  TWriteTurn turn;
  ClearAbort();
  CurrentBurner.store(this);
  const int fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    RaiseWriteDone(*this, Format(LoadResString(ERR_FILEINUSE), {FileName}));
    return false;
  }
  ::close(fd);
  if (!DiscTakesImage()) {
    RaiseWriteDone(*this, LoadResString(ERR_IMAGEONSESSION));
    return false;
  }
  TISOBurnerThread* reader = nullptr;
  try {
    reader = new TISOBurnerThread(FCacheSize, FileName, st.st_size);
  } catch (const std::exception& e) {
    EndBeforeWriter(*this, FCurrentFile, e.what());
    return false;
  }
  PublishImageReader(reader);
  ImageSize = st.st_size / 2048;
  if (!WaitUntilReady(*this, FCurrentFile, *reader, 10)) return false;
  auto* writer = new TISOWrite();
  writer->SetPriority(TThreadPriority::tpTimeCritical);
  writer->CacheSize = FCacheSize;
  writer->ImageSectors = ImageSize;
  writer->StartSector = 0;
  return LaunchWriter(writer, turn);
}

bool TVRLBurner::DoBurn(bool ToFile) {
  TWriteTurn turn;
  auto* writer = new TThWrite();
  writer->SetPriority(TThreadPriority::tpTimeCritical);
  writer->CacheSize = FCacheSize;
  writer->ImageSectors = EndSector - StartAddress;
  writer->PlannedSectors = GetImageSize();
  writer->ToFile = ToFile;
  writer->StartSector = static_cast<uint32_t>(StartAddress);
  return LaunchWriter(writer, turn);
}

bool TVRLBurner::LaunchWriter(TThWrite* Writer, TWriteTurn& Turn) {
  try {
    Writer->Launch(Turn);
  } catch (const std::exception& e) {
    // No thread (the system refused one): the write ends here, like one
    // whose reader failed before the start.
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

void TThWrite::Fail(TBlockReader& Reader, const std::string& Text) {
  Reader.SetErrorText(Text);
  Reader.Abort();
}

void TThWrite::Execute() {
  HoldPassedWrite();
  TVRLBurner& burner = *CurrentBurner.load();
  TBlockReader* reader = nullptr;
  if (FImageBurn) {
    reader = RunningImageReader.load();
    CacheThread.store(nullptr);
  } else {
    reader = RunningCache.load();
    ISOReaderThread.store(nullptr);
  }
  FPollCountdown = 5;
  WriteInProgress.store(true);
  burner.FBytesWritten.store(0);
  // The reader's ErrorText is left as it is: a source that failed between
  // Ready and this point must still end the write with its text.
  try {
    if (Start(burner, *reader)) {
      DataLoop(burner, *reader);
      End(burner, *reader);
    }
  } catch (const std::exception& e) {
    Fail(*reader, e.what());
    End(burner, *reader);
  }
  Complete(burner, reader);
}

bool TThWrite::Start(TVRLBurner& Burner, TBlockReader& Reader) {
  if (!ToFile) {
    if (FImageBurn)
      PrepareDriveForImage(Burner);
    else
      PrepareDrive(Burner);
    return true;
  }
  FFile = OpenImage(Burner.ISOFileName());
  if (FFile == -2) {
    FFile = -1;
    Fail(Reader, LoadResString(ERR_ABORTED));
    return false;
  }
  if (FFile < 0) {
    Fail(Reader, Format(LoadResString(ERR_CREATEFILE), {Burner.ISOFileName()}));
    return false;
  }
  FKernelCopy.OpenPipe(FFile);
  return true;
}

// The one data loop, to the image file or to the disc, of a compilation or
// an image burn: the reader's blocks are written as they are, without a copy
// of their own, and the writer waits for the next one on the reader's
// signal rather than in sleeps, which on a busy machine last longer than
// asked and let the drive's buffer run down.
void TThWrite::DataLoop(TVRLBurner& Burner, TBlockReader& Reader) {
  constexpr uint32_t kWaitMs = 5;  // how often an idle writer looks at AbortRequested
  std::unique_ptr<TCacheBlock> block;
  int32_t n = Reader.TakeFirst(block, 0);
  if (!FImageBurn) Burner.SetCloseHandleAfterCommands(false);
  FSectorsWritten = 0;
  while (n != 0) {
    SetCurrentFile(Burner.FCurrentFile, Reader.CurrentFile());
    if (n != -1) {
      // Only an image file is given blocks that refer to their source file
      // (by the read-ahead cache). The blocks queued behind one that continue
      // the same file go with it in one kernel copy: a call per block costs a
      // large file more than the copying.
      int64_t bytes = n;
      if (ToFile && block->Source)
        bytes += static_cast<TCacheThread&>(Reader).TakeFollowing(*block, kCopyBlocks, FFollowing);
      const bool written =
          ToFile ? WriteFileBlock(Burner, Reader, *block, bytes) : WriteDiscBlock(Burner, Reader, block->Bytes(), n);
      Reader.GiveBack(std::move(block));
      for (auto& following : FFollowing) Reader.GiveBack(std::move(following));
      FFollowing.clear();
      if (!written) return;
      FSectorsWritten += static_cast<int32_t>(bytes / 2048);
    }
    for (;;) {
      if (AbortRequested.load()) {
        Fail(Reader, LoadResString(ERR_ABORTED));
        return;
      }
      n = Reader.TakeFirst(block, kWaitMs);
      if (!Reader.ErrorText().empty()) return;
      if (n != -1) break;
    }
  }
}

bool TThWrite::WriteFileBlock(TVRLBurner& Burner, TBlockReader& Cache, const TCacheBlock& Block, int64_t Bytes) {
  int64_t delivered = 0;
  const TCopyEnd end = Block.Source
                           ? CopyExtent(FFile, *Block.Source, Block.SourceOffset, Bytes, FKernelCopy, delivered)
                           : WriteAll(FFile, Block.Bytes(), Block.Length, delivered);
  // Whatever reached the image counts, also when the rest did not get there.
  Burner.FBytesWritten.fetch_add(delivered);
  switch (end) {
    case TCopyEnd::Done:
      return true;
    case TCopyEnd::SourceShort:
      Fail(Cache, Format(LoadResString(ERR_FILESHRUNK), {Block.Source->Path}));
      return false;
    case TCopyEnd::SourceFailed:
      Fail(Cache, Format(LoadResString(ERR_READFILE), {Block.Source->Path}));
      return false;
    case TCopyEnd::TargetFailed:
      Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {Burner.ISOFileName()}));
      return false;
    case TCopyEnd::Aborted:
      Fail(Cache, LoadResString(ERR_ABORTED));
      return false;
  }
  return false;
}

void TThWrite::End(TVRLBurner& Burner, TBlockReader& Cache) {
  if (!ToFile) return FinishDisc(Burner, Cache);
  if (FFile < 0) return;
  // close can report what write did not (delayed allocation, network file systems).
  const bool closed = ::close(FFile) == 0;
  FFile = -1;
  FKernelCopy.ClosePipe();
  if (!closed && Cache.ErrorText().empty()) Fail(Cache, Format(LoadResString(ERR_WRITEFILE), {Burner.ISOFileName()}));
}

void TThWrite::Complete(TVRLBurner& Burner, TBlockReader* Cache) {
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
    Burner.RebindTransportAfterWrite();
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
  ReleaseReader(Cache);
  RaiseWriteDone(Burner, error);
}

}  // namespace vrlb
