// The read-ahead cache of a compilation write: a thread that reads the image
// metadata, the boot image and the source files in image order into the
// write's block queue (TBlockQueue), from which the writer thread takes the
// oldest block.
//
// The byte stream the writer receives is the image stream's pieces in order
// (TImageStream: the metadata; the boot image and the file area item by item,
// each zero-filled to whole sectors; then any padding), under its one rule
// for a source that no longer holds what was planned (SourceMismatch).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/checksums.h"
#include "image/compilation.h"
#include "image/image_file.h"
#include "platform/Thread.h"
#include "writer/block_queue.h"

namespace vrlb {

inline constexpr int64_t kMinimumTrackBytes = int64_t{300} * 2048;  // shortest track delivered with padding

class TCacheThread : public TThread {
 public:
  // Starts reading into Queue before it returns; Queue takes Stream.Bytes()
  // in all. Stream is what the writer will take (the planned image and its
  // padding); it names every source itself, so the tree it was planned from
  // may change while the cache runs.
  // SourceExtents: whole blocks of regular source files are queued as
  // references (TCacheBlock::Source) rather than read; for a writer that
  // takes blocks with TakeFirst. The blocks and the byte stream are the same.
  // Throws when the thread cannot be created.
  TCacheThread(std::shared_ptr<TBlockQueue> Queue, TImageStream Stream, bool SourceExtents = false);
  // Closes the queue, waits until Execute has returned, then On_Terminate.
  ~TCacheThread() override;

  TBlockQueue& Queue() const { return *FQueue; }
  bool PadToMinimum() const { return FPadToMinimum; }
  // Releases every queued block and closes the files; runs when the thread
  // object is destroyed.
  void On_Terminate();

 protected:
  void Execute() override;

 private:
  enum class TPhaseEnd { Continue, Stop };
  bool StopRequested() const { return FQueue->StopRequested() || Terminated(); }
  // The open folder of a source path, for opening the file relative to it; -1 for none.
  int FolderOf(const std::string& path);
  void CloseFolder();
  void SetPriorityStep(uint8_t step);
  // The priority step for a queue of count blocks: normal below a quarter
  // of MaxBlocks, below normal below half, else lowest.
  uint8_t StepFor(size_t count) const;
  // Waits while the queue has no room, at idle priority when dropToIdle;
  // false when the producer is to stop.
  bool WaitForRoom(size_t noted, bool dropToIdle);
  // After a block of file data was queued: the priority by the queue length
  // noted, then the wait for room; false when the producer stopped.
  bool QueuedOne(size_t noted);
  // Ends the producer (TBlockQueue::Stop) and closes the source file.
  void Stop(const std::string& text);
  TPhaseEnd QueueMetadata(const TImagePiece& Piece);
  // A source or zero piece, continuing the block being filled.
  TPhaseEnd QueuePiece(const TImagePiece& Piece);
  // Appends the block being filled, if it holds anything.
  void FlushBlock();
  void QueuePadding(const TImagePiece& Piece);
  // The checksum area, made once every byte before it went by.
  void QueueChecksums();
  void CloseFile();
  // Small files read whole are closed in runs of consecutive descriptors,
  // one close_range each, instead of one close each.
  void DeferClose(int fd);
  void CloseReadFiles();

  std::shared_ptr<TBlockQueue> FQueue;
  bool FPadToMinimum = false;
  uint8_t FPriorityLevel = 2;
  TImageStream FStream;
  // The block being filled and how much of it is used.
  std::unique_ptr<TCacheBlock> FCurrent;
  int32_t FBlockUsed = 0;
  int FFile = -1;               // the source file being read
  std::vector<int> FReadFiles;  // read whole, not yet closed: consecutive descriptors
  std::string FFolder;          // the folder of the last source file, open as FFolderFd
  int FFolderFd = -1;
  bool FSourceExtents = false;
  // Sees every byte before the checksum area when the stream records checksums.
  std::optional<TChecksumRecorder> FRecorder;
};

}  // namespace vrlb
