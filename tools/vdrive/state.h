// Persistent state of every emulated drive: the medium, tray, lock, write
// parameters, pending unit attention, background operations and fault usage.
// It lives in one text file; sector data lives in one sparse file per drive
// beside it, so nothing near a DVD's capacity is ever allocated.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "vdrive/medium.h"

namespace vdrive {

struct DriveState {
  Medium medium;
  bool trayOpen = false;
  int trayCfg = -1;  // the configuration's tray setting last applied
  bool locked = false;
  // Media event not yet reported by GET EVENT STATUS NOTIFICATION (MMC-6
  // 6.6.2.3): 0 none, 2 new media, 3 media removal.
  uint8_t mediaEvent = 0;
  bool started = false;                 // a command has been seen (power-on attention given)
  uint8_t uaAsc = 0, uaAscq = 0;        // pending unit attention (ASC 0 = none)
  std::array<uint8_t, 52> writePage{};  // mode page 05h, current values
  // Speeds asked for by SET CD SPEED or SET STREAMING, kB/s (FFFFh: the
  // maximum); the drive uses the fastest speed of the medium's table not above.
  uint32_t readSpeed = 0xFFFF, writeSpeed = 0xFFFF;
  // Background operation: ASCQ reported with ASC 04h while it runs (04h format,
  // 07h operation in progress, 08h long write), times in unscaled ms ticks.
  uint8_t busyAscq = 0;
  uint64_t busyStart = 0, busyEnd = 0;
  // Buffer of a throttled drive: bytes held, the tick they were counted at,
  // whether the drive is recording from it (filling, recording, or flushing
  // what is left with no more data expected), underruns seen, and a
  // recording lost to an underrun without underrun protection.
  enum class Buffer : uint8_t { Filling, Recording, Flushing };
  uint64_t bufferFill = 0, bufferTick = 0;
  Buffer bufferMode = Buffer::Filling;
  uint32_t underruns = 0;
  bool streamLost = false;
  uint32_t testWritten = 0;                    // blocks accepted by a test write
  bool cueSheet = false;                       // SEND CUE SHEET seen (session at once on CD)
  std::map<std::string, int64_t> faultUse;     // fault key -> matching commands seen
  std::map<std::string, uint64_t> faultStart;  // fault key -> first tick (timed faults)
};

// Default write parameters page (MMC-5 7.5.4): TAO, data track, mode 1 blocks.
std::array<uint8_t, 52> DefaultWritePage();

// All drives' state, keyed "H:T:L".
struct StateFile {
  std::map<std::string, DriveState> drives;
  std::string Serialize() const;
  static StateFile Parse(const std::string& text);
};

std::string DriveKey(uint8_t ha, uint8_t target, uint8_t lun);

// Exclusive access to the state file across threads and processes for the
// life of the object: flock on "<state>.lock". Load() and Save() go through it.
//
// Every write of the state also writes a new change token into the lock
// file. A process keeps the state it last read or wrote and takes it again,
// without reading and parsing the file, while the token and the file's
// identity (inode, size, modification time) are still the ones it saw.
class StateLock {
 public:
  explicit StateLock(const std::string& statePath);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  StateFile& Data() { return data_; }
  void Save();  // write back if anything changed since loading
  // The state file was removed: no process may go on with what it read.
  void Removed();

  // What identifies one version of the state file.
  struct FileId {
    uint64_t dev = 0, ino = 0, size = 0, mtimeNs = 0;
    bool exists = false;
    bool operator==(const FileId&) const = default;
  };

 private:
  std::string path_;
  int fd_ = -1;
  std::string loaded_;
  StateFile data_;
  uint64_t token_ = 0;  // the lock file's change token for loaded_ (0: none known)
  FileId id_;
  bool current_ = false;  // data_ is loaded_ as saved or read: it may be kept
};

// Sector data of one drive's medium: block n at byte n * 2048 of a sparse file.
class SectorStore {
 public:
  SectorStore(const std::string& statePath, const std::string& driveKey);
  // Read count blocks; unwritten parts read as zeros. False on I/O failure.
  bool Read(uint32_t lba, uint32_t count, uint8_t* out) const;
  bool Write(uint32_t lba, uint32_t count, const uint8_t* data);
  void Clear();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Blocks of a read-only image file (pressed media); false beyond its end.
bool ReadImage(const std::string& image, uint32_t lba, uint32_t count, uint8_t* out);
// Up to max blocks from lba into out (a short last block padded with zeros):
// the number of blocks read, 0 at the end, -1 when the image cannot be read.
int64_t ReadImageChunk(const std::string& image, uint32_t lba, uint8_t* out, uint32_t max);

}  // namespace vdrive
