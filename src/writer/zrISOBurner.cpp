#include "writer/zrISOBurner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
}

std::string TISOBurnerThread::ErrorText() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return FErrorText;
}

void TISOBurnerThread::SetErrorText(const std::string& Text) {
  std::lock_guard<TCriticalSection> lock(FLock);
  FErrorText = Text;
}

size_t TISOBurnerThread::QueueLength() {
  std::lock_guard<TCriticalSection> lock(FLock);
  return FQueue.size();
}

void TISOBurnerThread::Stop(const std::string& Text) {
  std::lock_guard<TCriticalSection> lock(FLock);
  FQueue.clear();
  FQueuedBytes.store(0);
  if (FErrorText.empty()) FErrorText = Text.empty() ? LoadResString(ERR_ABORTED) : Text;
  FFinished.store(true);
}

int32_t TISOBurnerThread::GetFirst(uint8_t* Dest) {
  if (FRemaining.load() == 0 && FFinished.load()) return 0;
  {
    std::lock_guard<TCriticalSection> lock(FLock);
    if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  }
  while (ImageFilling.load()) {
    Sleep(10);
    if (FAborted.load()) return 0;
  }
  std::lock_guard<TCriticalSection> lock(FLock);
  if (FQueue.empty()) return FFinished.load() ? 0 : -1;
  ImageReading.store(true);
  std::unique_ptr<TCacheBlock> block = std::move(FQueue.front());
  FQueue.pop_front();
  const int32_t n = block->Length;
  std::memcpy(Dest, block->Data, static_cast<size_t>(n));
  FQueuedBytes.fetch_sub(n);
  FRemaining.fetch_sub(n);
  ImageReading.store(false);
  return n;
}

void TISOBurnerThread::Execute() {
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::lock_guard<TCriticalSection> lock(FLock);
    FErrorText = Format(LoadResString(ERR_FILEINUSE), {FFileName});
    FFinished.store(true);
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
      auto block = std::make_unique_for_overwrite<TCacheBlock>();
      if (!ReadAll(fd, block->Data, k)) return Stop(Format(LoadResString(ERR_READFILE), {FFileName}));
      // The tail of the last sector is not part of the image: zeros, not
      // whatever the block held.
      block->Length = static_cast<int32_t>(Sectors(k) * 2048);
      std::memset(block->Data + k, 0, static_cast<size_t>(block->Length - k));
      size_t noted;
      {
        std::lock_guard<TCriticalSection> lock(FLock);
        ImageFilling.store(true);
        FQueuedBytes.fetch_add(block->Length);
        FQueue.push_back(std::move(block));
        noted = FQueue.size();
        ImageFilling.store(false);
      }
      remaining -= k;
      while (noted >= static_cast<size_t>(FMaxBlocks - 1) && !StopRequested()) {
        FReady.store(true);
        Sleep(10);
        noted = QueueLength();
      }
      if (StopRequested()) return Stop("");
      while (ImageReading.load()) Sleep(10);
    }
    FReady.store(true);
    while (FRemaining.load() > 0) {
      if (StopRequested()) return Stop("");
      Sleep(10);
    }
    FFinished.store(true);
  } catch (const std::exception& e) {
    FReady.store(true);
    Stop(e.what());
  }
}

}  // namespace vrlb
