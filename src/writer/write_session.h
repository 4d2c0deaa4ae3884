// TWriteSession: one write, from the call that starts it until its
// OnWriteDone has returned. It holds everything of that write: the frozen
// plan (the image stream it was started with), its one block queue, the
// reader thread that fills it and the writer thread that empties it, the
// abort state, the progress figures, and the transport's hand-back at the
// end. Each burner starts its own sessions, so writes of different burners
// share nothing but the drive layer below them.
//
// Lifetime: the burner holds its latest session (the record of BytesWritten
// and CurrentFile until its next write); the writer thread holds the session
// it runs until its last act. A write has ended (Wait returns) once
// OnWriteDone has returned and its threads have let go of the sources, the
// output and the burner.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "image/image_file.h"
#include "platform/Thread.h"
#include "writer/block_queue.h"

namespace vrlb {

class TVRLBurner;
class TThread;

// How the write's threads are started (the reader and the writer). A test
// stands in for the system to make a thread creation fail; the default resumes it.
using TStartThread = void (*)(TThread& Thread);
extern TStartThread StartWriteThread;

// Where the blocks go and where they come from.
enum class TWriteTarget : uint8_t {
  ImageFile,  // a compilation into an image file
  Disc,       // a compilation onto the disc in the drive
  ImageBurn,  // an image file onto the disc
};

// A session that grows the volume in place: its volume descriptors (Count
// sectors from First, the new session's own) are written again at sector 16
// once all its data is on the disc, with the volume's size VolumeEnd, so that
// the volume's root becomes the new tree only when that tree is complete.
struct TGrownVolume {
  uint32_t First = 0;
  uint32_t Count = 0;  // 0: an ordinary session
  uint32_t VolumeEnd = 0;
};

class TWriteSession : public std::enable_shared_from_this<TWriteSession> {
 public:
  // CacheSize: bytes the queue holds; TotalBytes: every byte the writer will take.
  TWriteSession(TVRLBurner& Burner, TWriteTarget Target, int32_t CacheSize, int64_t TotalBytes);
  ~TWriteSession();
  TWriteSession(const TWriteSession&) = delete;
  TWriteSession& operator=(const TWriteSession&) = delete;

  // ---- starting, on the calling thread ----
  // A compilation: starts the read-ahead cache on Stream, the frozen plan,
  // and waits until the writer may start (LaunchWriter). False when the
  // write ended first (OnWriteDone raised on this thread).
  bool StartCompilation(TImageStream Stream, const std::string& FileName);
  // An image file of Bytes bytes onto the disc, from sector 0: reader and writer.
  bool StartImageBurn(const std::string& FileName, int64_t Bytes);
  // Starts the writer once the reader is ready; it ends the write from then
  // on. StartSector: the first sector on a disc; ImageSectors: the sectors
  // written; PlannedSectors: the track reserved on a DVD. False when the
  // reader is not ready or a writer was started already, or when the system
  // refused the thread (the write then ended here, OnWriteDone raised).
  // Grown: the volume descriptors the writer copies to sector 16 last (a
  // volume grown in place on a random-writable disc); none by default.
  bool LaunchWriter(uint32_t StartSector, int64_t ImageSectors, int64_t PlannedSectors, TGrownVolume Grown = {});
  // Ends a write that could not start: OnWriteDone with Error on this thread.
  void EndBeforeWriter(const std::string& Error);

  TWriteTarget Target() const { return FTarget; }
  // The image file written (ImageFile) or read (ImageBurn).
  const std::string& FileName() const { return FFileName; }
  TBlockQueue& Queue() const { return *FQueue; }

  // ---- abort ----
  // Ends the write as aborted: the writer's next look, a blocked output
  // write (through AbortFd) and a waiting reader all see it at once.
  void Abort();
  bool AbortRaised() const { return FAbort.load(); }
  // Readable once the abort is raised; for poll() beside the output.
  int AbortFd() const { return FAbortFd; }

  // ---- progress, read from any thread ----
  int64_t BytesWritten() const { return FBytesWritten.load(std::memory_order_relaxed); }
  void AddBytesWritten(int64_t Bytes) { FBytesWritten.fetch_add(Bytes, std::memory_order_relaxed); }
  std::string CurrentFile() const;
  void SetCurrentFile(const std::string& Path);
  // The writer thread runs (from its start until after OnWriteDone).
  bool WriterRunning() const { return FWriterRunning.load(); }
  // Fill of the queue in percent of CacheSize while the writer runs, else 0.
  int32_t BufferProgress(int32_t CacheSize) const;

  // ---- the end ----
  // True once the write has ended; TimeoutMs < 0 waits without limit,
  // otherwise false when the scaled time passed first.
  bool Wait(int32_t TimeoutMs);
  // This thread holds the write: it is starting it, or it is its writer (an
  // OnWriteDone handler included). A wait here would wait for itself.
  bool HeldByThisThread() const;

  // ---- the writer thread's side ----
  TVRLBurner& Burner() const { return FBurner; }
  // The writer's body begins on this thread.
  void WriterBegins();
  // The completion: the transport handed back, the reader stopped and
  // released, OnWriteDone raised with the outcome, CurrentFile emptied.
  void Complete();
  // The writer's last act: the write has ended.
  void WriterEnds();

 private:
  // Waits until the reader has filled the queue (or all data is queued);
  // false, with the write ended here, when the reader failed first.
  bool WaitUntilReady();
  // Stops the reader and releases it and the queue's blocks; the published
  // view lets go of the queue.
  void ReleaseReader();
  // The reader runs: the published view shows its queue.
  void ReaderStarted(std::unique_ptr<TThread> Reader);
  void MarkEnded();

  TVRLBurner& FBurner;
  const TWriteTarget FTarget;
  std::string FFileName;
  const std::shared_ptr<TBlockQueue> FQueue;
  std::unique_ptr<TThread> FReader;  // the read-ahead cache or the image reader
  int FAbortFd = -1;
  std::atomic<bool> FAbort{false};
  std::atomic<int64_t> FBytesWritten{0};
  mutable std::mutex FCurrentFileMutex;
  std::string FCurrentFile;  // under FCurrentFileMutex
  std::atomic<bool> FWriterRunning{false};
  std::atomic<bool> FWriterLaunched{false};
  std::atomic<std::thread::id> FStartingThread;
  std::atomic<std::thread::id> FWriterThread;
  std::mutex FEndMutex;
  std::condition_variable FEnded;
  bool FHasEnded = false;  // under FEndMutex
};

}  // namespace vrlb
