// TThWrite: the writer thread of a compilation write. It takes block after
// block from the read-ahead cache and hands each to the image file (file
// mode) or the drive (disc mode), then raises OnWriteDone on its own thread.
//
// One write runs per process: the state below is unit-level.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Thread.h"
#include "writer/zrCache.h"
#include "writer/zrCDBC.h"
#include "writer/write_state.h"

namespace vrlb {

// The burner that started the current write; the threads reach the component
// only through it.
extern std::atomic<TVRLBurner*> CurrentBurner;
// The read-ahead cache of the current write. Created by the starting
// operation, destroyed by the writer before OnWriteDone.
extern std::atomic<TCacheThread*> RunningCache;
// Where the writer takes each cache block before writing it.
extern uint8_t WriteBuffer[kCacheBlockBytes];

class TThWrite : public TThread {
 public:
  // Created suspended; frees itself when Execute returns.
  TThWrite();
  ~TThWrite() override;

  int64_t ImageSectors = 0;  // EndSector - StartAddress
  int32_t CacheSize = 0;
  bool ToFile = true;  // true: image file ISOFileName; false: the disc in the selected drive

  // Starts the thread, which from then on owns itself and ends the write of
  // Turn when it is done. When the thread cannot be created the object is
  // freed, the exception passed on and Turn still holds the write.
  void Launch(TWriteTurn& Turn);

 protected:
  void Execute() override;

 private:
  // The steps of the frame; each mode fills its part. A false return ends the
  // data with the cache told to abort and its ErrorText set.
  bool Start(TVRLBurner& Burner, TCacheThread& Cache);
  void DataLoop(TVRLBurner& Burner, TCacheThread& Cache);
  bool WriteBlock(TVRLBurner& Burner, TCacheThread& Cache, int32_t Bytes);
  void End(TVRLBurner& Burner, TCacheThread& Cache);
  void Complete(TVRLBurner& Burner, TCacheThread* Cache);
  // Stops the write with Text as its outcome.
  static void Fail(TCacheThread& Cache, const std::string& Text);

  bool FEndsWrite = false;  // the thread started and ends the write
  int FFile = -1;           // file mode: the image file
  int32_t FPollCountdown = 5;
  int32_t FSectorsWritten = 0;
};

}  // namespace vrlb
