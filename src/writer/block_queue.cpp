#include "writer/block_queue.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "catalogue/zrConst.h"

namespace vrlb {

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

std::string ShortReadText(int64_t got, const std::string& path) {
  return Format(LoadResString(got < 0 ? ERR_READFILE : ERR_FILESHRUNK), {path});
}

TSourceFile::~TSourceFile() {
  if (Fd >= 0) ::close(Fd);
}

// Below two blocks the queue would never have room; the component never
// passes less than 2 MiB (SetBufferSize).
TBlockQueue::TBlockQueue(int32_t CacheSize, int64_t TotalBytes) : FMaxBlocks(std::max(CacheSize / 65536, 2)) {
  FRemaining.store(TotalBytes);
}

void TBlockQueue::Widen(int64_t CacheSize) {
  const auto blocks = static_cast<int32_t>(std::min<int64_t>(CacheSize / 65536, INT32_MAX));
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (blocks <= FMaxBlocks.load()) return;
    FMaxBlocks.store(blocks);
  }
  FChanged.notify_all();
}

void TBlockQueue::Notify(bool changed) {
  if (changed) FChanged.notify_all();
}

int32_t TBlockQueue::Count() {
  std::lock_guard<std::mutex> lock(FMutex);
  return static_cast<int32_t>(FQueue.size());
}

std::string TBlockQueue::ErrorText() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FErrorText;
}

void TBlockQueue::SetErrorText(const std::string& Text) {
  std::lock_guard<std::mutex> lock(FMutex);
  FErrorText = Text;
}

std::string TBlockQueue::CurrentFile() {
  std::lock_guard<std::mutex> lock(FMutex);
  return FCurrentFile;
}

void TBlockQueue::SetCurrentFile(const std::string& Path) {
  std::lock_guard<std::mutex> lock(FMutex);
  FCurrentFile = Path;
}

void TBlockQueue::SetReady() {
  if (FReady.load()) return;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FReady.store(true);
  }
  FChanged.notify_all();
}

void TBlockQueue::WaitReady() {
  std::unique_lock<std::mutex> lock(FMutex);
  FChanged.wait(lock, [this] { return FReady.load() || !FErrorText.empty() || FFinished.load(); });
}

void TBlockQueue::Abort() {
  // Set under the lock, so that a side about to wait cannot miss the signal.
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FAborted.store(true);
  }
  FChanged.notify_all();
}

void TBlockQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FClosed.store(true);
  }
  FChanged.notify_all();
}

void TBlockQueue::Fail(const std::string& Text) {
  SetErrorText(Text);
  Abort();
}

void TBlockQueue::ReleaseAll() {
  std::lock_guard<std::mutex> lock(FMutex);
  FQueue.clear();
  FSpare.clear();
  FQueuedBytes.store(0);
}

int32_t TBlockQueue::TakeLocked(std::unique_ptr<TCacheBlock>& Block) {
  // The last planned byte taken is the end: the writer does not wait for the
  // producer to wake up and say so (a producer waiting at idle priority for
  // room on a busy machine may take longer than the drive's buffer lasts).
  if (FRemaining.load() == 0) return 0;
  if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  Block = std::move(FQueue.front());
  FQueue.pop_front();
  const int32_t n = Block->Length;
  FQueuedBytes.fetch_sub(n);
  FRemaining.fetch_sub(n);
  return n;
}

int32_t TBlockQueue::TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) {
  std::unique_lock<std::mutex> lock(FMutex);
  int32_t n = TakeLocked(Block);
  if (n == -1 && WaitMs > 0) {
    auto arrived = [this] { return !FQueue.empty() || FFinished.load() || FAborted.load() || FClosed.load(); };
    if (WaitMs == kWaitForever) FChanged.wait(lock, arrived);
    else FChanged.wait_for(lock, std::chrono::milliseconds(WaitMs), arrived);
    n = TakeLocked(Block);
  }
  lock.unlock();
  Notify(n > 0);  // room for the producer
  return n;
}

int32_t TBlockQueue::GetFirst(uint8_t* Dest) {
  std::unique_ptr<TCacheBlock> block;
  const int32_t n = TakeFirst(block, 0);
  if (n <= 0) return n;
  if (block->Source) {
    const int64_t got = ReadFullAt(block->Source->Fd, Dest, n, block->SourceOffset);
    if (got != n) {
      {
        std::lock_guard<std::mutex> lock(FMutex);
        if (FErrorText.empty()) FErrorText = ShortReadText(got, block->Source->Path);
      }
      Abort();
      // The end of the data, as for any stop: once the producer has stopped.
      std::unique_lock<std::mutex> lock(FMutex);
      FChanged.wait(lock, [this] { return FFinished.load() || FClosed.load(); });
      return 0;
    }
  } else {
    std::memcpy(Dest, block->Bytes(), static_cast<size_t>(n));
  }
  GiveBack(std::move(block));
  return n;
}

int64_t TBlockQueue::TakeFollowing(const TCacheBlock& First, int32_t Max,
                                   std::vector<std::unique_ptr<TCacheBlock>>& Taken) {
  int64_t bytes = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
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
  Notify(bytes > 0);  // room for the producer
  return bytes;
}

void TBlockQueue::GiveBack(std::unique_ptr<TCacheBlock> Block) {
  Block->Source.reset();  // the last block of a source closes it, outside the lock
  Block->Shared = nullptr;
  Block->SharedOwner.reset();
  std::lock_guard<std::mutex> lock(FMutex);
  if (FSpare.size() < static_cast<size_t>(FMaxBlocks.load())) FSpare.push_back(std::move(Block));
}

std::unique_ptr<TCacheBlock> TBlockQueue::NewBlock() {
  {
    std::lock_guard<std::mutex> lock(FMutex);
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

size_t TBlockQueue::Append(std::unique_ptr<TCacheBlock> Block, int64_t Bytes) {
  const bool appended = Block != nullptr;
  size_t count = 0;
  {
    std::lock_guard<std::mutex> lock(FMutex);
    if (appended) FQueue.push_back(std::move(Block));
    FQueuedBytes.fetch_add(Bytes);
    count = FQueue.size();
  }
  Notify(appended);
  return count;
}

bool TBlockQueue::WaitForRoom(size_t Noted) {
  if (Noted < static_cast<size_t>(FMaxBlocks.load() - 1)) return !StopRequested();
  SetReady();
  std::unique_lock<std::mutex> lock(FMutex);
  // Read again on each wake-up: the writer may have widened the queue.
  FChanged.wait(lock, [&] {
    const auto most = static_cast<size_t>(FMaxBlocks.load());
    return FQueue.size() <= std::min(most / 2, most - 2) || StopRequested();
  });
  return !StopRequested();
}

void TBlockQueue::Stop(const std::string& Text) {
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FQueue.clear();
    FQueuedBytes.store(0);
    // The writer may take the last planned byte and end the write while the
    // producer still waits for room after queuing it: the stop that ending
    // makes then finds the data complete, and it is no abort.
    const bool complete = Text.empty() && !FAborted.load() && FRemaining.load() == 0;
    if (FErrorText.empty() && !complete) FErrorText = Text.empty() ? LoadResString(ERR_ABORTED) : Text;
    FFinished.store(true);
  }
  FChanged.notify_all();
}

void TBlockQueue::Drain() {
  SetReady();
  {
    std::unique_lock<std::mutex> lock(FMutex);
    FChanged.wait(lock, [this] { return FRemaining.load() == 0 || StopRequested(); });
    if (FRemaining.load() != 0) {
      lock.unlock();
      return Stop("");
    }
    FFinished.store(true);
  }
  FChanged.notify_all();
}

}  // namespace vrlb
