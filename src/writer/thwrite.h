// TThWrite: the writer thread of a write session. It takes block after block
// from the session's queue and hands each to the image file (file mode) or
// the drive (disc mode), then completes the session on its own thread
// (OnWriteDone). TISOWrite, its twin for an image burn, writes the blocks of
// the image reader to the drive.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/Thread.h"
#include "writer/block_queue.h"
#include "writer/write_session.h"
#include "writer/zrCDBC.h"

namespace vrlb {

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
  int Pipe[2] = {-1, -1};  // reading end, writing end
  int64_t PipeChunk = 0;   // bytes spliced into the pipe at once
  bool CopyRange = true;
  // Where the ordinary way reads the source before writing it.
  std::unique_ptr<uint8_t[]> Buffer = std::make_unique_for_overwrite<uint8_t[]>(kCacheBlockBytes);
};

class TThWrite : public TThread {
 public:
  // Created suspended; frees itself when Execute returns. It holds Session
  // until then and ends its write as its last act.
  explicit TThWrite(std::shared_ptr<TWriteSession> Session);
  ~TThWrite() override;

  int64_t ImageSectors = 0;    // EndSector - StartAddress, or the image burn's sectors
  int64_t PlannedSectors = 0;  // GetImageSize() when the write started: the track reserved on a DVD
  uint32_t StartSector = 0;    // disc mode: the sector of the first block
  TGrownVolume Grown;          // disc mode: the descriptors rewritten at sector 16 last

  // Starts the thread, which from then on owns itself and ends the session's
  // write. When the thread cannot be created the object is freed and the
  // exception passed on; the write is then still the caller's to end.
  void Launch();

 protected:
  void Execute() override;

  const std::shared_ptr<TWriteSession> FSession;
  const bool ToFile;  // true: the image file; false: the disc in the selected drive
  // An image burn: the image reader feeds the drive; the preparation, the
  // loop start and the retry spacing differ (TISOWrite).
  const bool FImageBurn;

 private:
  // The steps of the frame; each mode fills its part. A false return ends the
  // data with the reader told to abort and its ErrorText set.
  bool Start(TVRLBurner& Burner, TBlockQueue& Reader);
  void DataLoop(TVRLBurner& Burner, TBlockQueue& Reader);
  // Block's bytes, or Bytes of its source from its offset on when it refers
  // to its source file (the blocks taken with it continue it).
  bool WriteFileBlock(TBlockQueue& Cache, const TCacheBlock& Block, int64_t Bytes);
  void End(TVRLBurner& Burner, TBlockQueue& Cache);
  // Stops the write with Text as its outcome.
  static void Fail(TBlockQueue& Reader, const std::string& Text);

  // Disc mode (disc_write.cpp): the drive made ready for the track, one
  // block as one WRITE (10), the flushes, session close and hand-back.
  void PrepareDrive(TVRLBurner& Burner);
  void PrepareDriveForImage(TVRLBurner& Burner);
  // Widens the queue to a time span of the drive's write speed (disc_write.cpp).
  void WidenQueueFor(uint16_t Speed);
  void ReserveForDvd(TVRLBurner& Burner, uint32_t Sectors);
  void CalibrateAndLog(TVRLBurner& Burner, uint16_t Speed);
  bool WriteDiscBlock(TVRLBurner& Burner, TBlockQueue& Reader, const uint8_t* Data, int32_t Bytes);
  void FinishDisc(TVRLBurner& Burner, TBlockQueue& Reader);
  void WaitForLeadOut(TVRLBurner& Burner, TBlockQueue& Reader);
  // A grown volume: keeps the new session's descriptors as they go by, and
  // writes them at sector 16 once the session's data is on the disc.
  void KeepDescriptors(uint32_t Lba, const uint8_t* Data, uint32_t Blocks);
  bool WriteGrownDescriptors(TVRLBurner& Burner, TBlockQueue& Reader);
  // One WRITE (10) of Blocks at Lba, asked again while the drive is busy.
  bool WriteBlocks(TVRLBurner& Burner, TBlockQueue& Reader, uint32_t Lba, const uint8_t* Data, uint16_t Blocks);

  bool FEndsWrite = false;  // the thread started and ends the write
  int FFile = -1;           // file mode: the image file
  TKernelCopy FKernelCopy;  // file mode: how source blocks reach the image
  int32_t FPollCountdown = 5;
  int32_t FSectorsWritten = 0;
  // Blocks continuing a source file, taken with the one before them; kept
  // between blocks so that taking them allocates nothing.
  std::vector<std::unique_ptr<TCacheBlock>> FFollowing;
  static constexpr int32_t kCopyBlocks = 64;
  bool FIncremental = false;          // a DVD-R/RW session written incrementally
  std::vector<uint8_t> FDescriptors;  // Grown: the descriptors written so far
  uint32_t FDescriptorsKept = 0;      // Grown: how many of them
};

class TISOWrite : public TThWrite {
 public:
  explicit TISOWrite(std::shared_ptr<TWriteSession> Session) : TThWrite(std::move(Session)) {}
};

}  // namespace vrlb
