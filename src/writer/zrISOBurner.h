// TISOBurnerThread: the reader of an image burn. It reads an image file in
// blocks of up to 31 sectors into the write's block queue, from which the
// writer (TISOWrite) takes the oldest block. Each read gets a block of its
// own; the last block is rounded up to whole sectors.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Thread.h"
#include "writer/block_queue.h"

namespace vrlb {

class TISOBurnerThread : public TThread {
 public:
  // Starts reading into Queue before it returns. TotalBytes is the file's
  // size; the queue takes it rounded up to whole sectors. Throws when the
  // thread cannot be created.
  TISOBurnerThread(std::shared_ptr<TBlockQueue> Queue, const std::string& FileName, int64_t TotalBytes);
  // Closes the queue, waits until Execute has returned, then releases the queue's blocks.
  ~TISOBurnerThread() override;

  TBlockQueue& Queue() const { return *FQueue; }

 protected:
  void Execute() override;

 private:
  std::shared_ptr<TBlockQueue> FQueue;
  std::string FFileName;
  int64_t FTotalBytes = 0;
};

}  // namespace vrlb
