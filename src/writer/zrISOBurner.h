// TISOBurnerThread: the reader of an image burn. It reads an image file in
// blocks of up to 31 sectors into a bounded queue, from which the writer
// (TISOWrite) takes the oldest block with GetFirst. Each read gets a block of
// its own; the last block is rounded up to whole sectors.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "platform/Sync.h"
#include "writer/block_reader.h"
#include "writer/zrCache.h"

namespace vrlb {

// The image reader's own advisory flags (see Filling and Reading of the cache).
extern std::atomic<bool> ImageFilling;
extern std::atomic<bool> ImageReading;

class TISOBurnerThread : public TBlockReader {
 public:
  // Starts reading before it returns. TotalBytes is the file's size; the
  // writer takes it rounded up to whole sectors. Throws when the thread
  // cannot be created.
  TISOBurnerThread(int32_t CacheSize, const std::string& FileName, int64_t TotalBytes);
  // Requests termination, waits until Execute has returned, then On_Terminate.
  ~TISOBurnerThread() override;

  int32_t GetFirst(uint8_t* Dest) override;
  int32_t TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) override;
  void GiveBack(std::unique_ptr<TCacheBlock> Block) override;
  void Lock() { FLock.Enter(); }
  void unLock() { FLock.Leave(); }
  void Abort() override;
  bool Ready() const override { return FReady.load(); }
  int64_t QueuedBytes() const override { return FQueuedBytes.load(std::memory_order_relaxed); }
  int64_t Remaining() const { return FRemaining.load(); }
  std::string ErrorText() override;
  void SetErrorText(const std::string& Text) override;
  std::string CurrentFile() override { return std::string(); }  // an image burn names no file
  int32_t MaxBlocks() const { return FMaxBlocks; }
  // Releases every queued block; runs when the thread object is destroyed.
  void On_Terminate();

 protected:
  void Execute() override;

 private:
  bool StopRequested() const { return FAborted.load() || Terminated(); }
  // Ends the producer: releases the queue, keeps a text already set (else
  // "OPERATION ABORTED BY USER" when Text is empty), sets Finished.
  void Stop(const std::string& Text);

  // Waits until the queue holds fewer than Count blocks or a stop is
  // requested; Ready is set while it waits. False when stopped.
  bool WaitForRoom(size_t Count);

  std::deque<std::unique_ptr<TCacheBlock>> FQueue;
  std::vector<std::unique_ptr<TCacheBlock>> FSpare;  // written blocks kept for reuse (at most MaxBlocks)
  TCriticalSection FLock;
  // Signalled whenever the queue changes or a stop is requested: neither
  // side polls for the other.
  std::condition_variable_any FChanged;
  int32_t FMaxBlocks = 0;
  std::atomic<bool> FAborted{false};
  std::atomic<bool> FFinished{false};
  std::atomic<int64_t> FQueuedBytes{0};
  std::atomic<bool> FReady{false};
  std::string FErrorText;  // under the lock
  std::atomic<int64_t> FRemaining{0};
  std::string FFileName;
  int64_t FTotalBytes = 0;
};

}  // namespace vrlb
