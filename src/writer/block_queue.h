// The one queue of a write: a bounded first-in-first-out list of blocks of up
// to 31 sectors between the thread that reads the data (the read-ahead cache
// of a compilation, or the reader of an image file) and the writer thread.
// Both sides wait on its signal, never in sleeps; it also carries the text
// that ends the write and the source file being read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vrlb {

inline constexpr int32_t kCacheBlockBytes = 63488;  // 31 sectors

// A source file held open for the blocks that name it; closed with the last.
struct TSourceFile {
  TSourceFile(int AFd, std::string APath) : Fd(AFd), Path(std::move(APath)) {}
  ~TSourceFile();
  TSourceFile(const TSourceFile&) = delete;
  TSourceFile& operator=(const TSourceFile&) = delete;
  const int Fd;
  const std::string Path;
};

// One queue element: allocated when it starts to fill, released when taken.
struct TCacheBlock {
  uint8_t Data[kCacheBlockBytes];
  int32_t Length = 0;  // valid bytes at the start of Data
  // When set, the bytes are not in Data: they are Length bytes of Source from
  // SourceOffset, whole sectors of a regular file, which an image-file writer
  // copies file to file without passing them through memory of its own.
  std::shared_ptr<TSourceFile> Source;
  int64_t SourceOffset = 0;
  // When set, the bytes are Length bytes at Shared, memory that SharedOwner
  // keeps (the metadata, queued without a copy); Data stays untouched.
  const uint8_t* Shared = nullptr;
  std::shared_ptr<const void> SharedOwner;
  const uint8_t* Bytes() const { return Shared != nullptr ? Shared : Data; }
};

// Reads count bytes of fd from offset; the bytes read (fewer when the file
// ended), or -1 on a read error.
int64_t ReadFullAt(int fd, uint8_t* buffer, int64_t count, int64_t offset);

// The text that stops the write when a source delivered fewer bytes than
// planned (got < 0: it could not be read).
std::string ShortReadText(int64_t got, const std::string& path);

class TBlockQueue {
 public:
  // CacheSize: bytes the queue may hold (MaxBlocks = CacheSize div 65536, at
  // least 2). TotalBytes: every byte the writer will take; the last of them
  // taken is the end of the data, whatever the producer is doing then.
  TBlockQueue(int32_t CacheSize, int64_t TotalBytes);
  TBlockQueue(const TBlockQueue&) = delete;
  TBlockQueue& operator=(const TBlockQueue&) = delete;

  // ---- the writer's side ----
  // Hands over the oldest block and returns its length; waits up to WaitMs
  // (real milliseconds; kWaitForever without limit) for one to arrive, for
  // the end of the data or for an abort. -1 when none came (nothing queued
  // yet, or an abort woke the wait); 0 at the end of the data, whether
  // complete, failed or aborted (then see ErrorText). The block goes back
  // with GiveBack once written.
  static constexpr uint32_t kWaitForever = UINT32_MAX;
  int32_t TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs);
  // TakeFirst that copies the block into Dest (at least kCacheBlockBytes)
  // and never waits; a block that refers to its source file is read here.
  int32_t GetFirst(uint8_t* Dest);
  // The blocks queued right behind First that continue its source file (at
  // most Max), appended to Taken; their bytes. Only what is queued now.
  int64_t TakeFollowing(const TCacheBlock& First, int32_t Max, std::vector<std::unique_ptr<TCacheBlock>>& Taken);
  void GiveBack(std::unique_ptr<TCacheBlock> Block);
  // Ends the write with Text (the writer's own failures): the producer is
  // told to stop and the text kept.
  void Fail(const std::string& Text);

  // ---- the producer's side ----
  // A block to fill: one the writer has emptied, else a new one. Reusing
  // blocks spares the page faults of fresh heap memory on every block.
  std::unique_ptr<TCacheBlock> NewBlock();
  // Appends Block (when given) and counts Bytes more as queued (the bytes of
  // a block still being filled count before it is appended); the queue's
  // length after it.
  size_t Append(std::unique_ptr<TCacheBlock> Block, int64_t Bytes);
  // After a block was queued with Noted blocks in the queue: when that leaves
  // no room, the writer may start (Ready) and this waits until it has taken
  // half of the queue, so that one wake-up refills many blocks. False when
  // the producer is to stop.
  bool WaitForRoom(size_t Noted);
  // Waits until the writer has taken every byte; Finished then. Ends with
  // Stop when the producer is told to stop first.
  void Drain();
  // Ends the producer: releases the queue, keeps an error text already set
  // (else Text, or "OPERATION ABORTED BY USER" when Text is empty and the
  // data is not complete), sets Finished.
  void Stop(const std::string& Text);
  void SetReady();
  void SetCurrentFile(const std::string& Path);
  // The producer is to stop: aborted, or the queue closed.
  bool StopRequested() const { return FAborted.load() || FClosed.load(); }

  // ---- either side, and the owner ----
  // Asks the producer to stop; it releases the queue and ends the data.
  void Abort();
  // The consumer is gone: wakes and stops a producer, without an abort's text
  // when the data was complete.
  void Close();
  // Releases every block, queued and spare.
  void ReleaseAll();
  // Returns once Ready is set or the producer has failed or stopped.
  void WaitReady();
  // The writer may start: the queue is full or all data is queued.
  bool Ready() const { return FReady.load(); }
  // Every byte was taken, or the producer stopped on an error or an abort.
  bool DataFinished() const { return FFinished.load() || FRemaining.load() == 0; }
  bool Aborted() const { return FAborted.load(); }
  // Bytes read ahead and not yet taken; for display.
  int64_t QueuedBytes() const { return FQueuedBytes.load(std::memory_order_relaxed); }
  // Bytes the writer has still to take.
  int64_t Remaining() const { return FRemaining.load(); }
  int32_t MaxBlocks() const { return FMaxBlocks.load(); }
  // Lets the queue hold CacheSize bytes when that is more than it holds now
  // (never less): the writer sizes it once it knows how fast the drive takes
  // the data. A producer waiting for room goes on.
  void Widen(int64_t CacheSize);
  // The writer feeds a drive, which must never wait for data once it
  // records (not an image file): the producer's priority follows that.
  bool FeedsDrive() const { return FFeedsDrive.load(); }
  void SetFeedsDrive(bool Value) { FFeedsDrive.store(Value); }
  int32_t Count();
  std::string ErrorText();
  void SetErrorText(const std::string& Text);
  std::string CurrentFile();

 private:
  // Under the lock: the oldest block taken out and its bytes counted off;
  // -1 or 0 (as TakeFirst) when there is none.
  int32_t TakeLocked(std::unique_ptr<TCacheBlock>& Block);
  void Notify(bool changed);

  std::mutex FMutex;
  // Signalled whenever the queue changes or a side is told to stop.
  std::condition_variable FChanged;
  std::deque<std::unique_ptr<TCacheBlock>> FQueue;
  std::vector<std::unique_ptr<TCacheBlock>> FSpare;  // taken blocks kept for reuse (at most MaxBlocks)
  std::atomic<int32_t> FMaxBlocks;
  std::atomic<bool> FFeedsDrive{false};
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FClosed{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FReady{false};
  std::atomic<int64_t> FQueuedBytes{0};
  std::atomic<int64_t> FRemaining{0};
  std::string FCurrentFile;  // under the lock
  std::string FErrorText;    // under the lock
};

}  // namespace vrlb
