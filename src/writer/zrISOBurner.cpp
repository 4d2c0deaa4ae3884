#include "writer/zrISOBurner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "writer/write_state.h"

namespace vrlb {

std::atomic<bool> ImageFilling{false};
std::atomic<bool> ImageReading{false};

namespace {

// Reads Count bytes at the file's position; false on an error or a file that
// ended early.
bool ReadAll(int fd, uint8_t* data, int64_t count) {
  while (count > 0) {
    const ssize_t n = ::read(fd, data, static_cast<size_t>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    count -= n;
  }
  return true;
}

}  // namespace

TISOBurnerThread::TISOBurnerThread(int32_t CacheSize, const std::string& FileName, int64_t TotalBytes)
    : TBlockReader(true) {
  FMaxBlocks = std::max(CacheSize / 65536, 2);
  SetPriority(TThreadPriority::tpLower);
  FFileName = FileName;
  FTotalBytes = TotalBytes;
  FRemaining.store(Sectors(TotalBytes) * 2048);
  StartWriteThread(*this);
}

TISOBurnerThread::~TISOBurnerThread() {
  Terminate();
  WaitFor();
  On_Terminate();
}

void TISOBurnerThread::On_Terminate() {
  std::lock_guard<TCriticalSection> lock(FLock);
  FQueue.clear();
  FSpare.clear();
}

std::string TISOBurnerThread::ErrorText() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return FErrorText;
}

void TISOBurnerThread::SetErrorText(const std::string& Text) {
  std::lock_guard<TCriticalSection> lock(FLock);
  FErrorText = Text;
}

void TISOBurnerThread::Stop(const std::string& Text) {
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    FQueue.clear();
    FQueuedBytes.store(0);
    if (FErrorText.empty()) FErrorText = Text.empty() ? LoadResString(ERR_ABORTED) : Text;
    FFinished.store(true);
  }
  FChanged.notify_all();
}

void TISOBurnerThread::Abort() {
  FAborted.store(true);
  // Through the lock, so that a side about to wait cannot miss the signal.
  { std::lock_guard<TCriticalSection> lock(FLock); }
  FChanged.notify_all();
}

int32_t TISOBurnerThread::TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) {
  std::unique_lock<TCriticalSection> lock(FLock);
  auto take = [&]() -> int32_t {
    if (FRemaining.load() == 0 && FFinished.load()) return 0;
    if (FQueue.empty()) return FFinished.load() ? 0 : -1;
    ImageReading.store(true);
    Block = std::move(FQueue.front());
    FQueue.pop_front();
    const int32_t n = Block->Length;
    FQueuedBytes.fetch_sub(n);
    FRemaining.fetch_sub(n);
    ImageReading.store(false);
    return n;
  };
  int32_t n = take();
  if (n == -1 && WaitMs > 0) {
    FChanged.wait_for(lock, std::chrono::milliseconds(WaitMs),
                      [this] { return !FQueue.empty() || FFinished.load() || FAborted.load(); });
    n = take();
  }
  lock.unlock();
  if (n > 0) FChanged.notify_all();  // room for the reader
  return n;
}

void TISOBurnerThread::GiveBack(std::unique_ptr<TCacheBlock> Block) {
  std::lock_guard<TCriticalSection> lock(FLock);
  if (FSpare.size() < static_cast<size_t>(FMaxBlocks)) FSpare.push_back(std::move(Block));
}

int32_t TISOBurnerThread::GetFirst(uint8_t* Dest) {
  std::unique_ptr<TCacheBlock> block;
  const int32_t n = TakeFirst(block, 0);
  if (n <= 0) return n;
  std::memcpy(Dest, block->Data, static_cast<size_t>(n));
  GiveBack(std::move(block));
  return n;
}

bool TISOBurnerThread::WaitForRoom(size_t Count) {
  std::unique_lock<TCriticalSection> lock(FLock);
  while (FQueue.size() >= Count && !StopRequested()) {
    FReady.store(true);
    // Terminate comes without a signal: looked at every slice.
    FChanged.wait_for(lock, std::chrono::milliseconds(10));
  }
  return !StopRequested();
}

void TISOBurnerThread::Execute() {
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    {
      std::lock_guard<TCriticalSection> lock(FLock);
      FErrorText = Format(LoadResString(ERR_FILEINUSE), {FFileName});
      FFinished.store(true);
    }
    FChanged.notify_all();
    return;
  }
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  try {
    int64_t remaining = FTotalBytes;
    while (remaining > 0) {
      const int64_t k = std::min<int64_t>(remaining, kCacheBlockBytes);
      std::unique_ptr<TCacheBlock> block;
      {
        std::lock_guard<TCriticalSection> lock(FLock);
        if (!FSpare.empty()) {
          block = std::move(FSpare.back());
          FSpare.pop_back();
        }
      }
      if (!block) block = std::make_unique_for_overwrite<TCacheBlock>();
      if (!ReadAll(fd, block->Data, k)) return Stop(Format(LoadResString(ERR_READFILE), {FFileName}));
      // The tail of the last sector is not part of the image: zeros, not
      // whatever the block held.
      block->Length = static_cast<int32_t>(Sectors(k) * 2048);
      std::memset(block->Data + k, 0, static_cast<size_t>(block->Length - k));
      {
        std::lock_guard<TCriticalSection> lock(FLock);
        ImageFilling.store(true);
        FQueuedBytes.fetch_add(block->Length);
        FQueue.push_back(std::move(block));
        ImageFilling.store(false);
      }
      FChanged.notify_all();
      remaining -= k;
      if (!WaitForRoom(static_cast<size_t>(FMaxBlocks - 1))) return Stop("");
    }
    FReady.store(true);
    {
      std::unique_lock<TCriticalSection> lock(FLock);
      while (FRemaining.load() > 0) {
        if (StopRequested()) {
          lock.unlock();
          return Stop("");
        }
        FChanged.wait_for(lock, std::chrono::milliseconds(10));
      }
      FFinished.store(true);
    }
    FChanged.notify_all();
  } catch (const std::exception& e) {
    FReady.store(true);
    Stop(e.what());
  }
}

}  // namespace vrlb
