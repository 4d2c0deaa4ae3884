/*
 * Feeds an image file to the writer through the shared block queue. Execute fills a new block from
 * the file, appends it and waits for room, until FTotalBytes have been read, then drains the
 * queue. A failed open or read, or an exception, ends in Stop with a text instead.
 */
#include "writer/zrISOBurner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "catalogue/zrConst.h"
#include "platform/Clock.h"
#include "writer/write_session.h"

namespace vrlb {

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

TISOBurnerThread::TISOBurnerThread(std::shared_ptr<TBlockQueue> Queue, const std::string& FileName, int64_t TotalBytes)
    : TThread(true), FQueue(std::move(Queue)), FFileName(FileName), FTotalBytes(TotalBytes) {
  SetPriority(TThreadPriority::tpLower);
  StartWriteThread(*this);
}

TISOBurnerThread::~TISOBurnerThread() {
  // Close precedes WaitFor because Execute may be waiting for room in the queue. ReleaseAll comes
  // last, when Execute can append nothing more.
  FQueue->Close();
  Terminate();
  WaitFor();
  FQueue->ReleaseAll();
}

void TISOBurnerThread::Execute() {
  const int fd = ::open(FFileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return FQueue->Stop(Format(LoadResString(ERR_FILEINUSE), {FFileName}));
  struct TClose {
    int fd;
    ~TClose() { ::close(fd); }
  } closer{fd};
  try {
    for (int64_t remaining = FTotalBytes; remaining > 0;) {
      const int64_t k = std::min<int64_t>(remaining, kCacheBlockBytes);
      std::unique_ptr<TCacheBlock> block = FQueue->NewBlock();
      if (!ReadAll(fd, block->Data, k)) return FQueue->Stop(Format(LoadResString(ERR_READFILE), {FFileName}));
      // The tail of the last sector is not part of the image: zeros, not
      // whatever the block held.
      block->Length = static_cast<int32_t>(Sectors(k) * 2048);
      // With 5000 bytes left, Length is 3 sectors, 6144 bytes, and the last 1144 are zeroed.
      std::memset(block->Data + k, 0, static_cast<size_t>(block->Length - k));
      // Copied out first, since block may already be moved from when the other argument is
      // evaluated.
      const int32_t length = block->Length;
      const size_t noted = FQueue->Append(std::move(block), length);
      remaining -= k;
      if (!FQueue->WaitForRoom(noted) || Terminated()) return FQueue->Stop("");
    }
    FQueue->Drain();
  } catch (const std::exception& e) {
    FQueue->Stop(e.what());
  }
}

}  // namespace vrlb
