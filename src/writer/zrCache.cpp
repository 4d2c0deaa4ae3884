#include "writer/zrCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

int OpenSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return fd;
}

// The text that stops the write when a source delivered fewer bytes than planned.
std::string ShortReadText(int64_t got, const std::string& path) {
  return Format(LoadResString(got < 0 ? ERR_READFILE : ERR_FILESHRUNK), {path});
}

}  // namespace

TCacheThread::TCacheThread(int32_t CacheSize, TFileArea FileArea, TMemoryStream* Stream, int64_t TotalBytes,
                           const std::string& BootImage, bool Pad, int64_t BootImageBytes)
    : TBlockReader(true), FFileArea(std::move(FileArea)) {
  FCacheSize = CacheSize;
  // Below two blocks the queue would never have room; the component never
  // passes less than 2 MiB (SetBufferSize).
  FMaxBlocks = std::max(CacheSize / 65536, 2);
  FStream = Stream;
  SetPriority(TThreadPriority::tpLower);
  FPriorityLevel = 2;
  FRemaining.store(TotalBytes);
  FPadBytes = TotalBytes;
  FTotalBytes = TotalBytes;
  FBootImage = BootImage;
  FBootImageBytes = BootImageBytes;
  FPadToMinimum = Pad && TotalBytes < kMinimumTrackBytes;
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
  if (FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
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

int32_t TCacheThread::GetFirst(uint8_t* Dest) {
  if (FRemaining.load() == 0 && FFinished.load()) return 0;
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  }
  while (Filling.load()) {
    Sleep(1);
    if (FAborted.load()) return 0;
  }
  std::lock_guard<TCriticalSection> lock(FLock);
  // The producer may have released the queue (error, abort) since the look above.
  if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  Reading.store(true);
  std::unique_ptr<TCacheBlock> block = std::move(FQueue.front());
  FQueue.pop_front();
  const int32_t n = block->Length;
  std::memcpy(Dest, block->Data, static_cast<size_t>(n));
  FQueuedBytes.fetch_sub(n);
  FRemaining.fetch_sub(n);
  if (FSpare.size() < static_cast<size_t>(FMaxBlocks)) FSpare.push_back(std::move(block));
  Reading.store(false);
  return n;
}

std::unique_ptr<TCacheBlock> TCacheThread::NewBlock() {
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (!FSpare.empty()) {
      std::unique_ptr<TCacheBlock> block = std::move(FSpare.back());
      FSpare.pop_back();
      block->Length = 0;
      return block;
    }
  }
  return std::make_unique_for_overwrite<TCacheBlock>();
}

size_t TCacheThread::Append(std::unique_ptr<TCacheBlock> block) {
  std::lock_guard<TCriticalSection> lock(FLock);
  Filling.store(true);
  FQueue.push_back(std::move(block));
  const size_t count = FQueue.size();
  Filling.store(false);
  return count;
}

bool TCacheThread::WaitForRoom(size_t noted, bool dropToIdle) {
  while (!HasRoom(noted)) {
    if (dropToIdle && FPriorityLevel != 0) SetPriorityStep(0);
    FReady.store(true);
    Sleep(1);
    if (StopRequested()) return false;
    noted = static_cast<size_t>(QueueCount());
  }
  return true;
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
    if (FErrorText.empty()) FErrorText = text.empty() ? LoadResString(ERR_ABORTED) : text;
    FFinished.store(true);
  }
  if (FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
}

// The queue must deliver exactly TotalBytes: the metadata, the planned boot
// image and the file area, whose items follow one another without gaps. A
// plan that does not hold together would leave the writer waiting for bytes
// that never come, or write past the planned end.
bool TCacheThread::PlanMatches() {
  int64_t expected = FStream ? FStream->Size() : 0;
  if (!FBootImage.empty()) {
    struct stat st{};
    if (FBootImageBytes >= 0)
      expected += FBootImageBytes;
    else if (::stat(FBootImage.c_str(), &st) == 0)
      expected += RoundToSectors(st.st_size);
    else
      return true;  // QueueBootImage reports the file it cannot open
  }
  for (size_t i = 0; i < FFileArea.size(); ++i) {
    const TFileAreaItem& item = FFileArea[i];
    if (i > 0 && item.FirstSector != FFileArea[i - 1].FirstSector + Sectors(FFileArea[i - 1].Bytes)) return false;
    expected += RoundToSectors(item.Bytes);
  }
  return expected == FTotalBytes;
}

void TCacheThread::Execute() {
  try {
    FQueuedBytes.store(0);
    if (!PlanMatches()) return Stop(LoadResString(ERR_5));
    if (QueueMetadata() == TPhaseEnd::Stop) return;
    if (!WaitForRoom(static_cast<size_t>(QueueCount()), false)) return Stop("");
    if (!FBootImage.empty() && QueueBootImage() == TPhaseEnd::Stop) return;
    if (QueueFiles() == TPhaseEnd::Stop) return;
    if (FPadToMinimum) QueuePadding();
    Drain();
  } catch (const std::exception& e) {
    Stop(e.what());
  }
}

TCacheThread::TPhaseEnd TCacheThread::QueueMetadata() {
  if (FStream == nullptr) return TPhaseEnd::Continue;
  FStream->SetPosition(0);
  int64_t unread = FStream->Size();
  while (unread > 0) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(unread, kCacheBlockBytes));
    auto block = NewBlock();
    FStream->ReadBuffer(block->Data, k);
    block->Length = k;
    Append(std::move(block));
    FQueuedBytes.fetch_add(k);
    unread -= k;
  }
  // Release the stream's memory, not only its length: it can be megabytes.
  *FStream = TMemoryStream();
  return TPhaseEnd::Continue;
}

TCacheThread::TPhaseEnd TCacheThread::QueueBootImage() {
  FFile = OpenSource(FBootImage);
  if (FFile < 0) {
    Stop(Format(LoadResString(ERR_FILEINUSE), {FBootImage}));
    return TPhaseEnd::Stop;
  }
  struct stat st{};
  ::fstat(FFile, &st);
  int64_t remaining = st.st_size;
  if (FBootImageBytes >= 0) {
    // The planned sectors govern: a grown file is cut, a shrunk one stops the write.
    if (RoundToSectors(st.st_size) < FBootImageBytes) {
      Stop(ShortReadText(0, FBootImage));
      return TPhaseEnd::Stop;
    }
    remaining = std::min<int64_t>(remaining, FBootImageBytes);
  }
  while (remaining > 0) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(remaining, kCacheBlockBytes));
    auto block = NewBlock();
    const int64_t got = ReadFull(FFile, block->Data, k);
    if (got != k) {
      Stop(ShortReadText(got, FBootImage));
      return TPhaseEnd::Stop;
    }
    const auto r = static_cast<int32_t>(RoundToSectors(k));
    std::memset(block->Data + k, 0, static_cast<size_t>(r - k));
    block->Length = r;
    while (Reading.load()) Sleep(1);
    const size_t noted = Append(std::move(block));
    FQueuedBytes.fetch_add(r);
    remaining -= k;
    if (!WaitForRoom(noted, false) || StopRequested()) {
      Stop("");
      return TPhaseEnd::Stop;
    }
  }
  ::close(FFile);
  FFile = -1;
  return TPhaseEnd::Continue;
}

TCacheThread::TPhaseEnd TCacheThread::QueueFiles() {
  std::unique_ptr<TCacheBlock> current;
  int32_t blockUsed = 0;
  int32_t blockFree = 0;
  for (const TFileAreaItem& item : FFileArea) {
    const std::string& source = item.Entry->SourcePath;
    {
      std::lock_guard<TCriticalSection> lock(FLock);
      FCurrentFile = source;
    }
    if (FFile >= 0) ::close(FFile);
    FFile = -1;
    // An entry without a source is zero-filled where the plan put it.
    if (!source.empty()) {
      FFile = OpenSource(source);
      if (FFile < 0) {
        Stop(Format(LoadResString(ERR_FILEINUSE), {source}));
        return TPhaseEnd::Stop;
      }
    }
    int64_t remaining = item.Bytes;
    while (remaining > 0) {
      if (blockFree == 0) {
        current = NewBlock();
        blockUsed = 0;
        blockFree = kCacheBlockBytes;
      }
      // Straight into the block at its position: one copy, when the writer takes it.
      const auto k = static_cast<int32_t>(std::min<int64_t>(blockFree, remaining));
      uint8_t* at = current->Data + blockUsed;
      int64_t got = k;
      if (FFile >= 0)
        got = ReadFull(FFile, at, k);
      else
        std::memset(at, 0, static_cast<size_t>(k));
      if (got != k) {
        // A file shorter than planned would shift every later sector.
        Stop(ShortReadText(got, source));
        return TPhaseEnd::Stop;
      }
      const auto r = static_cast<int32_t>(RoundToSectors(k));
      std::memset(at + k, 0, static_cast<size_t>(r - k));
      blockUsed += r;
      blockFree -= r;
      if (StopRequested()) {
        Stop("");
        return TPhaseEnd::Stop;
      }
      while (Reading.load()) Sleep(10);
      size_t noted;
      {
        std::lock_guard<TCriticalSection> lock(FLock);
        Filling.store(true);
        if (blockFree == 0) {
          current->Length = blockUsed;
          FQueue.push_back(std::move(current));
          blockUsed = 0;
        }
        noted = FQueue.size();
        FQueuedBytes.fetch_add(r);
        Filling.store(false);
      }
      remaining -= k;
      const auto blocks = static_cast<size_t>(FMaxBlocks);
      SetPriorityStep(noted < blocks / 4 ? 3 : noted < blocks / 2 ? 2 : 1);
      if (!WaitForRoom(noted, true)) {
        Stop("");
        return TPhaseEnd::Stop;
      }
    }
  }
  if (blockUsed != 0) {
    current->Length = blockUsed;
    Append(std::move(current));
  }
  if (FFile >= 0) {
    ::close(FFile);
    FFile = -1;
  }
  return TPhaseEnd::Continue;
}

void TCacheThread::QueuePadding() {
  std::lock_guard<TCriticalSection> lock(FLock);
  Filling.store(true);
  FPadBytes = kMinimumTrackBytes - FTotalBytes;
  FRemaining.fetch_add(FPadBytes);
  while (FPadBytes > 0) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(FPadBytes, kCacheBlockBytes));
    auto block = std::make_unique_for_overwrite<TCacheBlock>();
    std::memset(block->Data, 0xFF, static_cast<size_t>(k));
    block->Length = k;
    FQueue.push_back(std::move(block));
    FQueuedBytes.fetch_add(k);
    FPadBytes -= k;
  }
  Filling.store(false);
}

void TCacheThread::Drain() {
  FReady.store(true);
  while (FRemaining.load() > 0) {
    if (StopRequested()) return Stop("");
    Sleep(10);
  }
  FFinished.store(true);
}

}  // namespace vrlb
