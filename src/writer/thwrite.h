// TThWrite: the writer thread of a compilation write. It takes block after
// block from the read-ahead cache and hands each to the image file (file
// mode) or the drive (disc mode), then raises OnWriteDone on its own thread.
// TISOWrite, its twin for an image burn, takes the blocks of the image reader
// and writes them to the drive.
//
// One write runs per process: the state below is unit-level.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Thread.h"
#include "writer/zrCache.h"
#include "writer/zrISOBurner.h"
#include "writer/zrCDBC.h"
#include "writer/write_state.h"

namespace vrlb {

// The burner that started the current write; the threads reach the component
// only through it.
extern std::atomic<TVRLBurner*> CurrentBurner;
// The read-ahead cache of the current write. Created by the starting
// operation, destroyed by the writer before OnWriteDone.
extern std::atomic<TCacheThread*> RunningCache;
// The reader of the current image burn, likewise.
extern std::atomic<TISOBurnerThread*> RunningImageReader;

// How an image-file writer moves source blocks into the image without passing
// them through its own memory: its own pipe while the kernel splices, else
// copy_file_range until the kernel refuses, else through Buffer.
struct TKernelCopy {
  TKernelCopy() = default;
  TKernelCopy(const TKernelCopy&) = delete;
  TKernelCopy& operator=(const TKernelCopy&) = delete;
  ~TKernelCopy() { ClosePipe(); }
  // Makes the pipe when the image is a regular file and the pipe can be
  // widened; the ways after it remain otherwise.
  void OpenPipe(int Image);
  void ClosePipe();
  int Pipe[2] = {-1, -1};   // reading end, writing end
  int64_t PipeChunk = 0;    // bytes spliced into the pipe at once
  bool CopyRange = true;
  // Where the ordinary way reads the source before writing it.
  std::unique_ptr<uint8_t[]> Buffer = std::make_unique_for_overwrite<uint8_t[]>(kCacheBlockBytes);
};

class TThWrite : public TThread {
 public:
  // Created suspended; frees itself when Execute returns.
  TThWrite();
  ~TThWrite() override;

  int64_t ImageSectors = 0;  // EndSector - StartAddress
  int64_t PlannedSectors = 0;  // GetImageSize() when the write started: the track reserved on a DVD
  int32_t CacheSize = 0;
  bool ToFile = true;  // true: image file ISOFileName; false: the disc in the selected drive
  uint32_t StartSector = 0;  // disc mode: the sector of the first block

  // Starts the thread, which from then on owns itself and ends the write of
  // Turn when it is done. When the thread cannot be created the object is
  // freed, the exception passed on and Turn still holds the write.
  void Launch(TWriteTurn& Turn);

 protected:
  void Execute() override;

  // An image burn: the image reader feeds the drive; the preparation, the
  // loop start and the retry spacing differ (TISOWrite).
  bool FImageBurn = false;

 private:
  // The steps of the frame; each mode fills its part. A false return ends the
  // data with the reader told to abort and its ErrorText set.
  bool Start(TVRLBurner& Burner, TBlockReader& Reader);
  void DataLoop(TVRLBurner& Burner, TBlockReader& Reader);
  // Block's bytes, or Bytes of its source from its offset on when it refers
  // to its source file (the blocks taken with it continue it).
  bool WriteFileBlock(TVRLBurner& Burner, TBlockReader& Cache, const TCacheBlock& Block, int64_t Bytes);
  void End(TVRLBurner& Burner, TBlockReader& Cache);
  void Complete(TVRLBurner& Burner, TBlockReader* Cache);
  // Stops the write with Text as its outcome.
  static void Fail(TBlockReader& Reader, const std::string& Text);

  // Disc mode (disc_write.cpp): the drive made ready for the track, one
  // block as one WRITE (10), the flushes, session close and hand-back.
  void PrepareDrive(TVRLBurner& Burner);
  void PrepareDriveForImage(TVRLBurner& Burner);
  void ReserveForDvd(TVRLBurner& Burner, uint32_t Sectors);
  void CalibrateAndLog(TVRLBurner& Burner, uint16_t Speed);
  bool WriteDiscBlock(TVRLBurner& Burner, TBlockReader& Reader, const uint8_t* Data, int32_t Bytes);
  void FinishDisc(TVRLBurner& Burner, TBlockReader& Reader);
  void WaitForLeadOut(TVRLBurner& Burner, TBlockReader& Reader);

  bool FEndsWrite = false;  // the thread started and ends the write
  int FFile = -1;           // file mode: the image file
  TKernelCopy FKernelCopy;  // file mode: how source blocks reach the image
  int32_t FPollCountdown = 5;
  int32_t FSectorsWritten = 0;
  // Blocks continuing a source file, taken with the one before them; kept
  // between blocks so that taking them allocates nothing.
  std::vector<std::unique_ptr<TCacheBlock>> FFollowing;
  static constexpr int32_t kCopyBlocks = 64;
  bool FIncremental = false;  // a DVD-R/RW session written incrementally
};

class TISOWrite : public TThWrite {
 public:
  TISOWrite() {
    ToFile = false;
    FImageBurn = true;
  }
};

}  // namespace vrlb
