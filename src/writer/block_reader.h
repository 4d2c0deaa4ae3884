// A reader thread that feeds a writer thread with blocks of up to 31 sectors:
// the read-ahead cache of a compilation or the reader of an image file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Thread.h"
#include "writer/zrCDBC.h"

namespace vrlb {

struct TCacheBlock;

class TBlockReader : public TThread, public TQueuedReader {
 public:
  using TThread::TThread;

  // Copies the oldest block into Dest and returns its length; -1 while
  // nothing is queued yet; 0 at the end of the data (then see ErrorText).
  virtual int32_t GetFirst(uint8_t* Dest) = 0;
  // GetFirst without the copy: hands over the oldest block itself and waits
  // up to WaitMs (real milliseconds) for one to arrive, on the reader's
  // signal. Same results as GetFirst. The writer gives the block back with
  // GiveBack once it has written it.
  virtual int32_t TakeFirst(std::unique_ptr<TCacheBlock>& Block, uint32_t WaitMs) = 0;
  virtual void GiveBack(std::unique_ptr<TCacheBlock> Block) = 0;
  // The writer may start: the queue is full or all data is queued.
  virtual bool Ready() const = 0;
  // Asks the producer to stop; it releases its queue.
  virtual void Abort() = 0;
  virtual std::string ErrorText() = 0;
  // Sets the text that ends the write (the writer's own failures).
  virtual void SetErrorText(const std::string& Text) = 0;
  virtual std::string CurrentFile() = 0;
};

}  // namespace vrlb
