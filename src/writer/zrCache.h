// The read-ahead cache of a compilation write: a thread that reads the image
// metadata, the boot image and the source files in image order into a bounded
// first-in-first-out queue of blocks of up to 31 sectors, from which the
// writer thread takes the oldest block with GetFirst.
//
// The byte stream the writer receives is the image stream's pieces in order
// (TImageStream: the metadata; the boot image and the file area item by item,
// each zero-filled to whole sectors; then any padding), under its one rule
// for a source that no longer holds what was planned (SourceMismatch).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/compilation.h"
#include "image/image_file.h"
#include "platform/Streams.h"
#include "platform/Sync.h"
#include "platform/Thread.h"
#include "writer/block_reader.h"
#include "writer/zrCDBC.h"

namespace vrlb {

inline constexpr int32_t kCacheBlockBytes = 63488;         // 31 sectors
inline constexpr int64_t kMinimumTrackBytes = int64_t{300} * 2048;  // shortest track delivered with padding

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

// Advisory flags kept in addition to the lock: the producer raises Filling
// while it appends, GetFirst raises Reading while it takes; each side sleeps
// while the other's flag is up before it locks.
extern std::atomic<bool> Filling;
extern std::atomic<bool> Reading;

class TCacheThread : public TBlockReader {
 public:
  // Starts reading before it returns. Stream is what the writer will take
  // (the planned image and its padding); it names every source itself, so
  // the tree it was planned from may change while the cache runs.
  // SourceExtents: whole blocks of regular source files are queued as
  // references (TCacheBlock::Source) rather than read; for a writer that
  // takes blocks with TakeFirst. The blocks and the byte stream are the same.
  // Throws when the thread cannot be created.
  TCacheThread(int32_t CacheSize, TImageStream Stream, bool SourceExtents = false);
  // Requests termination, waits until Execute has returned, then On_Terminate.
  ~TCacheThread() override;

  // Copies the oldest block into Dest (at least kCacheBlockBytes) and returns
  // its length; -1 when nothing is queued yet (try again); 0 at the end of the
  // data, whether complete, failed or aborted (then see ErrorText).
  int32_t GetFirst(uint8_t* Dest) override;
  // GetFirst without the copy: hands over the oldest block itself (its data,
  // or its source reference) and waits up to WaitMs (real milliseconds) for
  // one to arrive. Same results as GetFirst. The writer gives the block back
  // with GiveBack once it has written it.
  int32_t TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) override;
  void GiveBack(std::unique_ptr<TCacheBlock> Block) override;
  // The blocks queued right behind First that continue its source file (at
  // most Max), appended to Taken; their bytes. None waits: only what is
  // queued now is taken. Each is given back as any taken block.
  int64_t TakeFollowing(const TCacheBlock& First, int32_t Max, std::vector<std::unique_ptr<TCacheBlock>>& Taken);
  void Lock() { FLock.Enter(); }
  void unLock() { FLock.Leave(); }
  // Asks the producer to stop; the queue is released by the producer.
  void Abort() override;

  // The writer may start: the queue is full or all data is queued.
  bool Ready() const override { return FReady.load(); }
  // Returns once Ready is set or the producer has failed or stopped, without
  // polling: the starting operation need not wait out a poll step.
  void WaitReady();
  // Every byte was taken, or the producer stopped on an error or an abort.
  bool DataFinished() const { return FFinished.load() || (FAllQueued.load() && FRemaining.load() == 0); }
  bool Aborted() const { return FAborted.load(); }
  // Bytes read ahead and not yet taken; for display.
  int64_t QueuedBytes() const override { return FQueuedBytes.load(std::memory_order_relaxed); }
  // Bytes the writer has still to take.
  int64_t Remaining() const { return FRemaining.load(); }
  std::string ErrorText() override;
  // Sets the text that ends the write (the writer's own failures).
  void SetErrorText(const std::string& Text) override;
  std::string CurrentFile() override;
  int32_t MaxBlocks() const { return FMaxBlocks; }
  bool PadToMinimum() const { return FPadToMinimum; }
  int32_t QueueCount();
  // Releases every queued block; runs when the thread object is destroyed.
  void On_Terminate();

 protected:
  void Execute() override;

 private:
  enum class TPhaseEnd { Continue, Stop };
  bool HasRoom(size_t count) const { return count < static_cast<size_t>(FMaxBlocks - 1); }
  bool StopRequested() const { return FAborted.load() || Terminated(); }
  // A block to fill: one the writer has emptied, else a new one. Reusing
  // blocks spares the page faults of fresh heap memory on every block.
  std::unique_ptr<TCacheBlock> NewBlock();
  // Appends a block under the lock with Filling raised; returns the new queue length.
  size_t Append(std::unique_ptr<TCacheBlock> block);
  // Waits while the queue has no room; false when an abort ended the wait.
  bool WaitForRoom(size_t noted, bool dropToIdle);
  // Under the lock: the oldest block taken out of the queue and its bytes
  // counted off; -1 or 0 (as GetFirst) when there is none.
  int32_t TakeLocked(std::unique_ptr<TCacheBlock>& Block);
  void KeepSpare(std::unique_ptr<TCacheBlock> Block);
  void SetReady();
  // The open folder of a source path, for opening the file relative to it; -1 for none.
  int FolderOf(const std::string& path);
  void CloseFolder();
  void SetPriorityStep(uint8_t step);
  // The priority step for a queue of count blocks: normal below a quarter
  // of MaxBlocks, below normal below half, else lowest.
  uint8_t StepFor(size_t count) const;
  // After a block of file data was queued: the priority by the queue length
  // noted, then the wait for room; false when the producer stopped.
  bool QueuedOne(size_t noted);
  // Ends the producer: releases the queue, keeps an error text already set
  // (else "OPERATION ABORTED BY USER" when text is empty), sets Finished.
  void Stop(const std::string& text);
  TPhaseEnd QueueMetadata(const TImagePiece& Piece);
  // A source or zero piece, continuing the block being filled.
  TPhaseEnd QueuePiece(const TImagePiece& Piece);
  // Appends the block being filled, if it holds anything.
  void FlushBlock();
  void QueuePadding(const TImagePiece& Piece);
  void Drain();

  std::deque<std::unique_ptr<TCacheBlock>> FQueue;
  std::vector<std::unique_ptr<TCacheBlock>> FSpare;  // taken blocks kept for reuse (at most MaxBlocks)
  bool FPadToMinimum = false;
  std::atomic<bool> FAllQueued{false};  // Remaining counts every byte still to come
  TCriticalSection FLock;
  // Signalled whenever the queue changes or the producer is told to stop, so
  // that neither side polls for the other.
  std::condition_variable_any FChanged;
  int32_t FCacheSize = 0;
  int32_t FMaxBlocks = 0;
  uint8_t FPriorityLevel = 2;
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int64_t> FQueuedBytes{0};
  std::atomic<bool> FReady{false};
  std::string FCurrentFile;  // under the lock
  std::string FErrorText;    // under the lock
  std::atomic<int64_t> FRemaining{0};
  TImageStream FStream;
  // The block being filled and how much of it is used.
  std::unique_ptr<TCacheBlock> FCurrent;
  int32_t FBlockUsed = 0;
  int FFile = -1;  // the source file being read
  std::string FFolder;  // the folder of the last source file, open as FFolderFd
  int FFolderFd = -1;
  bool FSourceExtents = false;
};

}  // namespace vrlb
