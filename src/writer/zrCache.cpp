#include "writer/zrCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "writer/write_state.h"

namespace vrlb {

std::atomic<bool> Filling{false};
std::atomic<bool> Reading{false};

namespace {

int64_t RoundToSectors(int64_t bytes) { return Sectors(bytes) * 2048; }

// Reads until count bytes arrived, the file ended or it failed; returns the
// bytes read, or -1 on a read error.
int64_t ReadFull(int fd, uint8_t* buffer, int64_t count) {
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(count - got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

// A file read in one piece gains nothing from read-ahead advice: the call is
// left out for those, many small files cost one system call less each.
// `dir` (-1 for none) is the open folder of path, whose name follows its
// last "/": opened relative to it, the path is not walked again.
int OpenSource(const std::string& path, int64_t bytes, int dir = -1) {
  const int fd = dir >= 0 ? ::openat(dir, path.c_str() + path.rfind('/') + 1, O_RDONLY | O_CLOEXEC)
                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0 && bytes > kCacheBlockBytes) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// The text that stops the write when a source delivered fewer bytes than planned.
std::string ShortReadText(int64_t got, const std::string& path) {
  return Format(LoadResString(got < 0 ? ERR_READFILE : ERR_FILESHRUNK), {path});
}

// How long a waiting side sleeps before it looks at the stop requests that
// come without a signal (Terminate).
constexpr std::chrono::milliseconds kWaitSlice{10};

// Reads count bytes of fd from offset; the bytes read, or -1 on a read error.
int64_t ReadFullAt(int fd, uint8_t* buffer, int64_t count, int64_t offset) {
  int64_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, buffer + got, static_cast<size_t>(count - got), offset + got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += n;
  }
  return got;
}

}  // namespace

TSourceFile::~TSourceFile() {
  if (Fd >= 0) ::close(Fd);
}

TCacheThread::TCacheThread(int32_t CacheSize, TImageStream Stream, bool SourceExtents)
    : TBlockReader(true), FStream(std::move(Stream)) {
  FCacheSize = CacheSize;
  // Below two blocks the queue would never have room; the component never
  // passes less than 2 MiB (SetBufferSize).
  FMaxBlocks = std::max(CacheSize / 65536, 2);
  SetPriority(TThreadPriority::tpLower);
  FPriorityLevel = 2;
  // Every byte, padding included, is counted from the start: the last of
  // them taken is the end, whatever the producer is doing then.
  FRemaining.store(FStream.Bytes());
  FPadToMinimum = std::any_of(FStream.Pieces.begin(), FStream.Pieces.end(),
                              [](const TImagePiece& p) { return p.Kind == TPieceKind::Fill; });
  FAllQueued.store(true);
  FSourceExtents = SourceExtents;
  StartWriteThread(*this);
}

TCacheThread::~TCacheThread() {
  Terminate();
  WaitFor();
  On_Terminate();
}

void TCacheThread::On_Terminate() {
  std::lock_guard<TCriticalSection> lock(FLock);
  FQueue.clear();
  FSpare.clear();
  FCurrent.reset();
  if (FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
  CloseFolder();
}

// Files of one folder follow one another in the file area: the folder is
// kept open while they do.
int TCacheThread::FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return -1;
  if (FFolderFd >= 0 && path.compare(0, slash, FFolder) == 0 && FFolder.size() == slash) return FFolderFd;
  CloseFolder();
  FFolder = path.substr(0, slash);
  FFolderFd = ::open(FFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  return FFolderFd;
}

void TCacheThread::CloseFolder() {
  if (FFolderFd >= 0) ::close(FFolderFd);
  FFolderFd = -1;
  FFolder.clear();
}

std::string TCacheThread::ErrorText() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return FErrorText;
}

void TCacheThread::SetErrorText(const std::string& Text) {
  std::lock_guard<TCriticalSection> lock(FLock);
  FErrorText = Text;
}

std::string TCacheThread::CurrentFile() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return FCurrentFile;
}

int32_t TCacheThread::QueueCount() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return static_cast<int32_t>(FQueue.size());
}

void TCacheThread::SetReady() {
  if (FReady.load()) return;
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    FReady.store(true);
  }
  FChanged.notify_all();
}

void TCacheThread::WaitReady() {
  std::unique_lock<TCriticalSection> lock(FLock);
  while (!FReady.load() && FErrorText.empty() && !FFinished.load()) FChanged.wait_for(lock, kWaitSlice);
}

void TCacheThread::Abort() {
  FAborted.store(true);
  // Through the lock, so that a side about to wait cannot miss the signal.
  { std::lock_guard<TCriticalSection> lock(FLock); }
  FChanged.notify_all();
}

// Filling is raised only while the producer holds the lock, so taking the
// lock is the wait for it.
int32_t TCacheThread::TakeLocked(std::unique_ptr<TCacheBlock>& Block) {
  // Once everything is counted in Remaining, the last block taken is the
  // end: the writer does not wait for the producer to wake up and say so (a
  // producer waiting at idle priority for room on a busy machine may take
  // longer than the drive's buffer lasts).
  if (FRemaining.load() == 0 && (FFinished.load() || FAllQueued.load())) return 0;
  if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  Reading.store(true);
  Block = std::move(FQueue.front());
  FQueue.pop_front();
  const int32_t n = Block->Length;
  FQueuedBytes.fetch_sub(n);
  FRemaining.fetch_sub(n);
  Reading.store(false);
  return n;
}

int32_t TCacheThread::GetFirst(uint8_t* Dest) {
  std::unique_ptr<TCacheBlock> block;
  const int32_t n = TakeFirst(block, 0);
  if (n <= 0) return n;
  if (block->Source) {
    const int64_t got = ReadFullAt(block->Source->Fd, Dest, n, block->SourceOffset);
    if (got != n) {
      {
        std::lock_guard<TCriticalSection> lock(FLock);
        if (FErrorText.empty()) FErrorText = ShortReadText(got, block->Source->Path);
      }
      Abort();
      // The end of the data, as for any stop: once the producer has stopped.
      std::unique_lock<TCriticalSection> lock(FLock);
      while (!FFinished.load() && !Terminated()) FChanged.wait_for(lock, kWaitSlice);
      return 0;
    }
  } else {
    std::memcpy(Dest, block->Bytes(), static_cast<size_t>(n));
  }
  GiveBack(std::move(block));
  return n;
}

int32_t TCacheThread::TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) {
  std::unique_lock<TCriticalSection> lock(FLock);
  int32_t n = TakeLocked(Block);
  if (n == -1 && WaitMs > 0) {
    FChanged.wait_for(lock, std::chrono::milliseconds(WaitMs),
                      [this] { return !FQueue.empty() || FFinished.load() || FAborted.load(); });
    n = TakeLocked(Block);
  }
  lock.unlock();
  if (n > 0) FChanged.notify_all();  // room for the producer
  return n;
}

int64_t TCacheThread::TakeFollowing(const TCacheBlock& First, int32_t Max,
                                    std::vector<std::unique_ptr<TCacheBlock>>& Taken) {
  int64_t bytes = 0;
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    int64_t next = First.SourceOffset + First.Length;
    for (int32_t i = 0; i < Max && !FQueue.empty(); ++i) {
      const TCacheBlock& front = *FQueue.front();
      if (!First.Source || front.Source != First.Source || front.SourceOffset != next) break;
      std::unique_ptr<TCacheBlock> block;
      const int32_t n = TakeLocked(block);
      if (n <= 0) break;
      next += n;
      bytes += n;
      Taken.push_back(std::move(block));
    }
  }
  if (bytes > 0) FChanged.notify_all();  // room for the producer
  return bytes;
}

void TCacheThread::GiveBack(std::unique_ptr<TCacheBlock> Block) {
  Block->Source.reset();  // the last block of a source closes it, outside the lock
  Block->Shared = nullptr;
  Block->SharedOwner.reset();
  KeepSpare(std::move(Block));
}

void TCacheThread::KeepSpare(std::unique_ptr<TCacheBlock> Block) {
  std::lock_guard<TCriticalSection> lock(FLock);
  if (FSpare.size() < static_cast<size_t>(FMaxBlocks)) FSpare.push_back(std::move(Block));
}

std::unique_ptr<TCacheBlock> TCacheThread::NewBlock() {
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (!FSpare.empty()) {
      std::unique_ptr<TCacheBlock> block = std::move(FSpare.back());
      FSpare.pop_back();
      block->Length = 0;
      block->SourceOffset = 0;
      return block;
    }
  }
  return std::make_unique_for_overwrite<TCacheBlock>();
}

size_t TCacheThread::Append(std::unique_ptr<TCacheBlock> block) {
  size_t count;
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    Filling.store(true);
    FQueue.push_back(std::move(block));
    count = FQueue.size();
    Filling.store(false);
  }
  FChanged.notify_all();
  return count;
}

// The producer blocks while it waits (reading file data it drops to idle
// priority first); once the queue was full it waits until the writer has
// taken half of it, so that one wake-up refills many blocks. It reads on at
// the priority that the queue's length then calls for: at idle priority, on
// a busy machine, it would hardly get the processor and the writer would
// drain the queue while it reads the next block.
bool TCacheThread::WaitForRoom(size_t noted, bool dropToIdle) {
  if (HasRoom(noted)) return !StopRequested();
  if (dropToIdle) SetPriorityStep(0);
  SetReady();
  const size_t resume = std::min(static_cast<size_t>(FMaxBlocks) / 2, static_cast<size_t>(FMaxBlocks) - 2);
  size_t count;
  {
    std::unique_lock<TCriticalSection> lock(FLock);
    while (FQueue.size() > resume) {
      if (StopRequested()) return false;
      FChanged.wait_for(lock, kWaitSlice);
    }
    count = FQueue.size();
  }
  if (dropToIdle) SetPriorityStep(StepFor(count));
  return !StopRequested();
}

uint8_t TCacheThread::StepFor(size_t count) const {
  const auto blocks = static_cast<size_t>(FMaxBlocks);
  return count < blocks / 4 ? 3 : count < blocks / 2 ? 2 : 1;
}

void TCacheThread::SetPriorityStep(uint8_t step) {
  static constexpr TThreadPriority kSteps[] = {TThreadPriority::tpIdle, TThreadPriority::tpLowest,
                                                TThreadPriority::tpLower, TThreadPriority::tpNormal};
  if (step == FPriorityLevel) return;
  FPriorityLevel = step;
  SetPriority(kSteps[step]);
}

void TCacheThread::Stop(const std::string& text) {
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    FQueue.clear();
    FQueuedBytes.store(0);
    // The writer may take the last planned byte and end the write while the
    // producer still waits for room after queuing it: the stop that ending
    // makes then finds the data complete, and it is no abort.
    const bool complete = text.empty() && !FAborted.load() && FAllQueued.load() && FRemaining.load() == 0;
    if (FErrorText.empty() && !complete) FErrorText = text.empty() ? LoadResString(ERR_ABORTED) : text;
    FFinished.store(true);
  }
  FChanged.notify_all();
  if (FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
}

void TCacheThread::Execute() {
  try {
    FQueuedBytes.store(0);
    // The queue must deliver exactly the planned bytes, the file area's
    // items following one another without gaps. A plan that does not hold
    // together would leave the writer waiting for bytes that never come, or
    // write past the planned end.
    if (!FStream.MatchesPlan()) return Stop(LoadResString(ERR_5));
    if (const std::string text = FStream.Unreadable(); !text.empty()) return Stop(text);
    for (const TImagePiece& piece : FStream.Pieces) {
      TPhaseEnd end = TPhaseEnd::Continue;
      switch (piece.Kind) {
        case TPieceKind::Metadata:
          end = QueueMetadata(piece);
          if (end == TPhaseEnd::Continue && !WaitForRoom(static_cast<size_t>(QueueCount()), false)) {
            Stop("");
            end = TPhaseEnd::Stop;
          }
          break;
        case TPieceKind::Source:
        case TPieceKind::Zeros:
        case TPieceKind::Disc:
          end = QueuePiece(piece);
          break;
        case TPieceKind::Fill:
          FlushBlock();
          QueuePadding(piece);
          break;
      }
      if (end == TPhaseEnd::Stop) return;
    }
    FlushBlock();
    if (FFile >= 0) {
      ::close(FFile);
      FFile = -1;
    }
    CloseFolder();
    Drain();
  } catch (const std::exception& e) {
    Stop(e.what());
  }
}

TCacheThread::TPhaseEnd TCacheThread::QueueMetadata(const TImagePiece& Piece) {
  // The blocks take their bytes from the stream's memory, which the image
  // stream keeps until the writer has taken the last of them: megabytes of
  // metadata are neither copied nor held twice.
  const std::shared_ptr<const TMemoryStream>& meta = FStream.Metadata;
  for (int64_t at = 0; at < Piece.Bytes; at += kCacheBlockBytes) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(Piece.Bytes - at, kCacheBlockBytes));
    auto block = NewBlock();
    block->Shared = meta->Memory() + Piece.From + at;
    block->SharedOwner = meta;
    block->Length = k;
    Append(std::move(block));
    FQueuedBytes.fetch_add(k);
  }
  return TPhaseEnd::Continue;
}

void TCacheThread::FlushBlock() {
  if (FBlockUsed == 0) return;
  FCurrent->Length = FBlockUsed;
  FBlockUsed = 0;
  Append(std::move(FCurrent));
}

TCacheThread::TPhaseEnd TCacheThread::QueuePiece(const TImagePiece& Piece) {
  // The boot image is read into blocks of its own, before the file area.
  if (Piece.OwnBlocks) FlushBlock();
  const bool source = Piece.Kind == TPieceKind::Source;
  const bool disc = Piece.Kind == TPieceKind::Disc;
  if (!Piece.OwnBlocks) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FCurrentFile = Piece.Path;
  }
  if (FFile >= 0) ::close(FFile);
  FFile = -1;
  // The bytes taken from the file; the rest of the piece is zeros.
  int64_t data = source || disc ? Piece.Data : Piece.Bytes;
  bool regular = false;
  if (source) {
    FFile = Piece.OwnBlocks ? OpenSource(Piece.Path, Piece.Data) : OpenSource(Piece.Path, Piece.Data, FolderOf(Piece.Path));
    if (FFile < 0) {
      Stop(Format(LoadResString(ERR_FILEINUSE), {Piece.Path}));
      return TPhaseEnd::Stop;
    }
    struct stat st{};
    regular = ::fstat(FFile, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
      // A file whose size no longer fits its plan stops the write before
      // any of its bytes, with its name and the reason.
      if (const std::string text = SourceMismatch(Piece, st.st_size); !text.empty()) {
        Stop(text);
        return TPhaseEnd::Stop;
      }
      data = std::min<int64_t>(st.st_size, Piece.Data);
    }
  }
  // Whole blocks of a regular file go to the writer as references: it
  // copies them file to file itself. Opened again for them, so that the
  // file stays open until the writer has taken its last block.
  std::shared_ptr<TSourceFile> extents;
  if (FSourceExtents && regular && !Piece.OwnBlocks && data >= kCacheBlockBytes) {
    const int fd = ::fcntl(FFile, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) extents = std::make_shared<TSourceFile>(fd, Piece.Path);
  }
  int64_t remaining = data;
  while (remaining > 0) {
    const int32_t blockFree = kCacheBlockBytes - FBlockUsed;
    if (FBlockUsed == 0 && extents && remaining >= kCacheBlockBytes) {
      auto block = NewBlock();
      block->Length = kCacheBlockBytes;
      block->Source = extents;
      block->SourceOffset = data - remaining;
      if (StopRequested()) {
        Stop("");
        return TPhaseEnd::Stop;
      }
      const size_t noted = Append(std::move(block));
      FQueuedBytes.fetch_add(kCacheBlockBytes);
      remaining -= kCacheBlockBytes;
      if (!QueuedOne(noted)) return TPhaseEnd::Stop;
      continue;
    }
    if (FBlockUsed == 0) FCurrent = NewBlock();
    // Straight into the block at its position: one copy, when the writer takes it.
    const auto k = static_cast<int32_t>(std::min<int64_t>(blockFree, remaining));
    uint8_t* at = FCurrent->Data + FBlockUsed;
    int64_t got = k;
    if (disc) {
      if (const std::string text = ReadDiscPiece(FStream, Piece, data - remaining, at, k); !text.empty()) {
        Stop(text);
        return TPhaseEnd::Stop;
      }
    } else if (extents)  // its blocks so far went by reference: read where the file stands
      got = ReadFullAt(FFile, at, k, data - remaining);
    else if (FFile >= 0)
      got = ReadFull(FFile, at, k);
    else
      std::memset(at, 0, static_cast<size_t>(k));
    if (got != k) {
      // A file that ends while it is read would shift every later sector.
      Stop(ShortReadText(got, Piece.Path));
      return TPhaseEnd::Stop;
    }
    const auto r = static_cast<int32_t>(RoundToSectors(k));
    std::memset(at + k, 0, static_cast<size_t>(r - k));
    FBlockUsed += r;
    if (StopRequested()) {
      Stop("");
      return TPhaseEnd::Stop;
    }
    const bool full = FBlockUsed == kCacheBlockBytes;
    size_t noted;
    {
      std::lock_guard<TCriticalSection> lock(FLock);
      Filling.store(true);
      if (full) {
        FCurrent->Length = FBlockUsed;
        FQueue.push_back(std::move(FCurrent));
        FBlockUsed = 0;
      }
      noted = FQueue.size();
      FQueuedBytes.fetch_add(r);
      Filling.store(false);
    }
    if (full) FChanged.notify_all();
    remaining -= k;
    if (Piece.OwnBlocks ? !WaitForRoom(noted, false) : !QueuedOne(noted)) {
      if (Piece.OwnBlocks) Stop("");
      return TPhaseEnd::Stop;
    }
  }
  if (Piece.OwnBlocks) {
    FlushBlock();
    ::close(FFile);
    FFile = -1;
  }
  return TPhaseEnd::Continue;
}

bool TCacheThread::QueuedOne(size_t noted) {
  SetPriorityStep(StepFor(noted));
  if (WaitForRoom(noted, true)) return true;
  Stop("");
  return false;
}

void TCacheThread::QueuePadding(const TImagePiece& Piece) {
  std::lock_guard<TCriticalSection> lock(FLock);
  Filling.store(true);
  for (int64_t left = Piece.Bytes; left > 0;) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(left, kCacheBlockBytes));
    auto block = std::make_unique_for_overwrite<TCacheBlock>();
    std::memset(block->Data, Piece.FillByte, static_cast<size_t>(k));
    block->Length = k;
    FQueue.push_back(std::move(block));
    FQueuedBytes.fetch_add(k);
    left -= k;
  }
  Filling.store(false);
  FChanged.notify_all();
}

void TCacheThread::Drain() {
  SetReady();
  {
    std::unique_lock<TCriticalSection> lock(FLock);
    while (FRemaining.load() > 0) {
      if (StopRequested()) {
        lock.unlock();
        return Stop("");
      }
      FChanged.wait_for(lock, kWaitSlice);
    }
    FFinished.store(true);
  }
  FChanged.notify_all();
}

}  // namespace vrlb
