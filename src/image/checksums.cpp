/*
 * Turns a session's bytes into the checksum area that closes it, and reads such an area back with
 * checks. Planning turns the stream's pieces into entries. The recorder then cuts the fed bytes or
 * file runs into jobs, and each job writes the digests of its own sectors into one shared table.
 * Area waits until that table is full, then hashes upward from sector digests to entries, array
 * and tag, so it comes after the last feed. The two parsers run in the opposite order, the tag
 * first, because the array's size and bounds are taken from it.
 */
#include "image/checksums.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "image/image_file.h"
#include "image/zrISOLib.h"
#include "platform/Error.h"

namespace vrlb {

namespace {

constexpr size_t kSector = 2048;
constexpr char kArrayMagic[8] = {'V', 'R', 'L', 'B', 'S', 'U', 'M', 'S'};
constexpr char kTagMagic[8] = {'V', 'R', 'L', 'B', 'S', 'T', 'A', 'G'};
// The tag's own digest lies at this offset and covers the bytes before it: the last field ahead of
// it starts at 88 and takes 32 bytes, 88 + 32 = 120.
constexpr size_t kTagSignedBytes = 120;

// Shifting makes the stored order little-endian on any host and needs no alignment of p: 0x0102 is
// stored as 02 01 00 00.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Rounds up, so 0 bytes take 0 sectors, 2048 take 1 and 2049 take 2.
uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

// Ranges beyond this (8 TiB) are refused before the sizes they imply are
// computed: no disc holds one.
constexpr uint64_t kMostRangeSectors = uint64_t{1} << 32;

// Three entries over 100 sectors take 64 + 3 * 64 + 100 * 4 = 656 bytes in version 2, and 256 in
// version 1, which has no sector digests.
uint64_t ArrayBytes(uint32_t Version, uint64_t Entries, uint64_t RangeSectors) {
  const uint64_t digests = Version == kChecksumWholeDigestVersion ? 0 : RangeSectors * kSectorDigestBytes;
  return kChecksumHeaderBytes + Entries * kChecksumEntryBytes + digests;
}

// Bytes handed to a hashing thread at a time, and how many such jobs may
// wait: the feeding thread stops only when the hashing is this far behind.
constexpr size_t kJobBytes = size_t{512} * 1024;
// With 512 KiB to a job, a full queue of copied bytes holds 12 MiB. Jobs that read from a file
// hold no bytes while they wait.
constexpr size_t kMostJobs = 24;
constexpr int kMostWorkers = 4;

// A negative Asked means choose here, while 0 and above is taken as given, up to the cap. The
// automatic choice stays at 0 below 2 MiB, that is below 1024 sectors.
int WorkersFor(int Asked, uint64_t RangeSectors) {
  if (Asked >= 0) return std::min(Asked, kMostWorkers);
  // A session of a few jobs is hashed sooner than threads start.
  if (RangeSectors * kSector < 4 * kJobBytes) return 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // When the affinity cannot be read, one processor is assumed, which gives no workers. Otherwise
  // one processor is left for the feeding thread: 4 allowed give 3 workers, 16 give the cap of 4.
  const int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return std::clamp(cpus - 1, 0, kMostWorkers);
}

}  // namespace

TDigest Sha256Of(const uint8_t* Data, size_t Bytes) {
  TSha256 h;
  h.Update(Data, Bytes);
  return h.Final();
}

std::string HexOf(const TDigest& Digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Digest.size() * 2);
  for (uint8_t b : Digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

TDigest SectorDigestOf(const uint8_t* Data, size_t Bytes) { return Sha256Of(Data, Bytes); }

// The added sector is the tag. The 656 array bytes of three entries over 100 sectors round up to
// one sector, so the area takes 2.
int64_t ChecksumAreaSectors(size_t Entries, uint64_t RangeSectors) {
  return static_cast<int64_t>(SectorsOf(ArrayBytes(kChecksumVersion, Entries, RangeSectors))) + 1;
}

// Walks the pieces with a running sector and stops at the checksum area itself. The recorder and
// the array layout rely on the result tiling the range in disc order, so a new kind of piece must
// keep that true.
std::vector<TChecksumEntry> PlannedChecksumEntries(const TImageStream& Stream) {
  std::vector<TChecksumEntry> entries;
  if (!Stream.RecordsChecksums()) return entries;
  auto sector = static_cast<uint64_t>(Stream.StartSector);
  for (const TImagePiece& p : Stream.Pieces) {
    if (p.Kind == TPieceKind::Checksums) break;
    if (p.Kind == TPieceKind::Fill) continue;
    TChecksumEntry& e = entries.emplace_back();
    // Sectors come from the piece's size on the disc, while a file's Bytes come from FileBytes.
    // The difference is the zeros behind the data, which HashSectors leaves out of the digests.
    e.Sectors = SectorsOf(static_cast<uint64_t>(p.Bytes));
    if (p.Kind == TPieceKind::Metadata) {
      e.Kind = TChecksumKind::Metadata;
      e.Bytes = static_cast<uint64_t>(p.Bytes);
    } else if (p.Sector < 0) {
      e.Kind = TChecksumKind::BootImage;
      e.Bytes = static_cast<uint64_t>(p.Bytes);
    } else {
      e.Kind = TChecksumKind::File;
      e.Bytes = static_cast<uint64_t>(p.FileBytes);
      // A file piece names its own sector, so the running count is set to it; metadata and the
      // boot image take the count as it stands.
      sector = static_cast<uint64_t>(p.Sector);
    }
    e.FirstSector = sector;
    sector += e.Sectors;
  }
  return entries;
}

// Sectors to hash: bytes copied from the stream, or a run of a file to read.
struct TChecksumRecorder::TJob {
  uint64_t Sector = 0;  // of the range
  std::vector<uint8_t> Bytes;
  std::shared_ptr<const void> Owner;
  // A value below zero marks a job whose data are in Bytes; Run chooses its branch by this once it
  // has ruled out a Task.
  int Fd = -1;
  int64_t Offset = 0;
  int64_t Length = 0;
  std::function<void()> Task;  // work of the recorder's own (the array), in place of sectors
};

struct TChecksumRecorder::TPool {
  // Guards Jobs, Spare, Busy and Stop. Threads is filled and joined by the recorder's owner alone.
  std::mutex Lock;
  std::condition_variable Work;  // a job waits, or the pool stops
  std::condition_variable Room;  // a job was taken
  std::condition_variable Idle;  // nothing waits and nothing is hashed
  std::deque<TJob> Jobs;
  std::vector<std::vector<uint8_t>> Spare;  // buffers of finished jobs, for the feeding thread
  size_t Busy = 0;
  bool Stop = false;
  std::vector<std::thread> Threads;

  void Run(TChecksumRecorder& Owner) {
    std::vector<uint8_t> buffer;  // for the runs of files it reads
    std::unique_lock<std::mutex> lock(Lock);
    for (;;) {
      Work.wait(lock, [this] { return Stop || !Jobs.empty(); });
      // The wait ends with an empty queue only when Stop is set, so jobs still queued at that
      // point are taken before the thread leaves.
      if (Jobs.empty()) return;
      TJob job = std::move(Jobs.front());
      Jobs.pop_front();
      // Raised under the same lock that took the job out. Otherwise a waiter could see an empty
      // queue and nothing busy while this job is still to be hashed.
      ++Busy;
      Room.notify_one();
      lock.unlock();
      Owner.Run(job, buffer);
      // The file is let go before Busy drops, so once the pool is idle no finished job still holds
      // one.
      job.Owner.reset();
      // Clearing keeps the capacity, which lets Submit reuse the buffer. File and task jobs have
      // no capacity here and add nothing to Spare.
      job.Bytes.clear();
      lock.lock();
      if (job.Bytes.capacity() != 0) Spare.push_back(std::move(job.Bytes));
      if (--Busy == 0 && Jobs.empty()) Idle.notify_all();
    }
  }
};

TChecksumRecorder::TChecksumRecorder(const TImageStream& Stream, int Workers)
    : FEntries(PlannedChecksumEntries(Stream)), FRangeStart(static_cast<uint64_t>(Stream.StartSector)) {
  // Without entries the array would start where the range does, so the sector count is 0 and
  // nothing is hashed.
  FArraySector = FEntries.empty() ? FRangeStart : FEntries.back().FirstSector + FEntries.back().Sectors;
  FSectorCount = FArraySector - FRangeStart;
  FSectorDigests = std::make_unique_for_overwrite<TDigest[]>(FSectorCount);
  const int workers = WorkersFor(Workers, FSectorCount);
  if (workers == 0) return;
  FPool = std::make_unique<TPool>();
  FPending.reserve(kJobBytes);
  for (int i = 0; i < workers; ++i) {
    try {
      FPool->Threads.emplace_back([this] { FPool->Run(*this); });
    } catch (const std::system_error&) {
      break;  // the threads there are hash, or the feeding thread does
    }
  }
  if (FPool->Threads.empty()) {
    FPool.reset();
    return;
  }
  // The array's memory is laid out while the data go by, not at their end.
  TJob layout;
  // This job writes FArea on a worker, so Area must wait for the pool to be idle before it looks
  // at FArea. The layout reads only entry fields that stay unchanged after planning.
  layout.Task = [this] { LayOutArea(); };
  Queue(std::move(layout));
}

// A job already taken runs to its end, and the joins come before any member is destroyed, because
// the workers use the digest table and the entries.
TChecksumRecorder::~TChecksumRecorder() {
  if (!FPool) return;
  {
    const std::lock_guard<std::mutex> lock(FPool->Lock);
    FPool->Stop = true;
    FPool->Jobs.clear();  // a write that stopped needs no digests
  }
  // Every worker has to wake to see Stop; waking one would leave the others asleep and the joins
  // waiting for them.
  FPool->Work.notify_all();
  for (std::thread& t : FPool->Threads) t.join();
}

// First counts from the start of the range. Several threads run this at once without a lock: each
// job covers sectors of its own, writes only their slots in the table, and only reads the entries.
void TChecksumRecorder::HashSectors(uint64_t First, const uint8_t* Data, uint64_t Count) {
  // Sectors past the range (none in a well-formed stream) are not hashed.
  Count = std::min<uint64_t>(Count, FSectorCount - std::min<uint64_t>(First, FSectorCount));
  if (Count == 0) return;
  const uint64_t first = FRangeStart + First;
  // Finds the first entry that starts after the sector; the one before it holds the sector. With
  // entries at 100 and 104, sector 103 finds 104 and steps back to 100.
  auto e = std::upper_bound(FEntries.begin(), FEntries.end(), first,
                            [](uint64_t s, const TChecksumEntry& x) { return s < x.FirstSector; });
  --e;  // the entries tile the range from its first sector
  // Sectors full of data, wherever they lie, are hashed many at a time (the
  // full sectors of small files side by side); the last sector of a file and
  // those past its data one at a time.
  constexpr size_t kBatch = 64;
  const uint8_t* rows[kBatch];
  TDigest* out[kBatch];
  size_t batched = 0;
  for (uint64_t i = 0; i < Count; ++i) {
    const uint64_t sector = first + i;
    while (sector >= e->FirstSector + e->Sectors) ++e;
    // Only the data bytes: the zeros after a file's end are not its data.
    const uint64_t offset = (sector - e->FirstSector) * kSector;
    // An entry of 5000 bytes gives 2048, 2048 and 904 for its three sectors. A sector past the
    // data gives 0 and so gets the digest of no bytes.
    const uint64_t bytes = e->Bytes > offset ? std::min<uint64_t>(kSector, e->Bytes - offset) : 0;
    if (bytes != kSector) {
      FSectorDigests[First + i] = SectorDigestOf(Data + i * kSector, bytes);
      continue;
    }
    // Only pointers are collected, so Data must stay in place until the batch is hashed; the call
    // after the loop takes the remainder before returning.
    rows[batched] = Data + i * kSector;
    out[batched] = &FSectorDigests[First + i];
    if (++batched == kBatch) {
      Sha256SectorList(rows, batched, out);
      batched = 0;
    }
  }
  if (batched != 0) Sha256SectorList(rows, batched, out);
}

void TChecksumRecorder::Run(TJob& Job, std::vector<uint8_t>& Buffer) {
  if (Job.Task) {
    Job.Task();
    return;
  }
  if (Job.Fd < 0) {
    HashSectors(Job.Sector, Job.Bytes.data(), Job.Bytes.size() / kSector);
    return;
  }
  // The buffer belongs to the worker and keeps its size from job to job, so later file jobs do not
  // allocate it again.
  Buffer.resize(kJobBytes);
  for (int64_t done = 0; done < Job.Length;) {
    const auto want = static_cast<size_t>(std::min<int64_t>(Job.Length - done, kJobBytes));
    size_t got = 0;
    while (got < want) {
      // A read may return less than asked, so it is repeated from where it stopped until the chunk
      // is full. An interrupted read is tried again; end of file or another error ends the chunk.
      const ssize_t n = ::pread(Job.Fd, Buffer.data() + got, want - got, Job.Offset + done + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // A file that ended early fails the copy beside this read: the write
    // stops, and what is hashed here in its place is never recorded.
    std::fill(Buffer.begin() + static_cast<std::ptrdiff_t>(got), Buffer.begin() + static_cast<std::ptrdiff_t>(want), 0);
    // A chunk is 256 whole sectors, so the division is exact for each chunk's start: the second
    // one begins at Job.Sector + 256.
    HashSectors(Job.Sector + static_cast<uint64_t>(done) / kSector, Buffer.data(), want / kSector);
    done += static_cast<int64_t>(want);
  }
}

// Without a pool the job runs here, before the call returns. With one, the caller blocks while 24
// jobs wait. Tasks must not call this themselves, since workers that wait for room could leave
// nobody to make it.
void TChecksumRecorder::Queue(TJob Job) {
  if (!FPool) {
    std::vector<uint8_t> buffer;
    Run(Job, buffer);
    return;
  }
  {
    std::unique_lock<std::mutex> lock(FPool->Lock);
    FPool->Room.wait(lock, [this] { return FPool->Jobs.size() < kMostJobs; });
    FPool->Jobs.push_back(std::move(Job));
  }
  FPool->Work.notify_one();
}

void TChecksumRecorder::SubmitFile() {
  if (!FFileJob) return;
  TJob job = std::move(*FFileJob);
  FFileJob.reset();
  Queue(std::move(job));
}

// Hands on whatever is held back. Only whole sectors are passed and the rest is cleared, so
// callers must come with FPending on a sector boundary: Feed does so at a full buffer, FeedFile
// and Area check it first.
void TChecksumRecorder::Submit() {
  SubmitFile();
  const uint64_t sectors = FPending.size() / kSector;
  if (sectors == 0) return;
  if (!FPool) {
    HashSectors(FPendingSector, FPending.data(), sectors);
  } else {
    TJob job;
    job.Sector = FPendingSector;
    job.Bytes = std::move(FPending);
    Queue(std::move(job));
    {
      const std::lock_guard<std::mutex> lock(FPool->Lock);
      // Takes back a buffer that a worker has finished with, so a long write goes on with a few
      // buffers instead of allocating one for each job.
      if (!FPool->Spare.empty()) {
        FPending = std::move(FPool->Spare.back());
        FPool->Spare.pop_back();
      }
    }
    FPending.reserve(kJobBytes);
  }
  // FPending may just have been moved from, or hold hashed bytes; either way it must be empty
  // before the next sector starts in it.
  FPending.clear();
  FPendingSector += sectors;
}

// Fed bytes and file runs share one sector count, so whichever kind is held back is handed on
// before the other begins. Runs that continue each other join while the job is below 512 KiB: two
// of 300 KiB make one of 600 KiB, and a third starts a new job.
void TChecksumRecorder::FeedFile(std::shared_ptr<const void> Owner, int Fd, int64_t Offset, int64_t Bytes) {
  if (FPending.size() % kSector != 0) throw EAssertionFailed("checksums", __LINE__);
  if (!FPending.empty()) Submit();
  // Runs that continue one another are read and hashed as one job.
  if (FFileJob && (FFileJob->Fd != Fd || FFileJob->Offset + FFileJob->Length != Offset ||
                   FFileJob->Length >= static_cast<int64_t>(kJobBytes)))
    SubmitFile();
  if (!FFileJob) {
    FFileJob = std::make_unique<TJob>();
    FFileJob->Sector = FPendingSector;
    // Joined runs keep only the first Owner. It holds Fd open, so the same number cannot come to
    // mean another file in the meantime.
    FFileJob->Owner = std::move(Owner);
    FFileJob->Fd = Fd;
    FFileJob->Offset = Offset;
  }
  FFileJob->Length += Bytes;
  FPendingSector += static_cast<uint64_t>(Bytes) / kSector;
}

void TChecksumRecorder::Feed(const uint8_t* Data, int64_t Bytes) {
  SubmitFile();
  if (!FPool) {
    // Whole sectors are hashed where they are; only a partial one is kept.
    if (FPending.empty() && Bytes >= static_cast<int64_t>(kSector)) {
      // With nothing held back, 5000 bytes have two sectors hashed straight from Data, and the
      // last 904 bytes wait for the 1144 that complete their sector.
      const auto sectors = static_cast<uint64_t>(Bytes) / kSector;
      HashSectors(FPendingSector, Data, sectors);
      FPendingSector += sectors;
      Data += sectors * kSector;
      Bytes -= static_cast<int64_t>(sectors * kSector);
    }
  }
  while (Bytes > 0) {
    // Room is at least one byte here, because Submit empties the buffer as soon as it is full.
    // Both limits are whole sectors, so that Submit drops nothing.
    const size_t room = FPool ? kJobBytes - FPending.size() : kSector - FPending.size();
    const size_t take = std::min(static_cast<size_t>(Bytes), room);
    FPending.insert(FPending.end(), Data, Data + take);
    Data += take;
    Bytes -= static_cast<int64_t>(take);
    if (take == room) Submit();
  }
}

// The digest fields are left as zeros, at byte 32 of each entry and at 56, 88 and 120 of the tag;
// DigestEntries and Area fill them. The offsets must agree with those the two parsers read.
void TChecksumRecorder::LayOutArea() {
  const auto arraySectors = static_cast<uint64_t>(ChecksumAreaSectors(FEntries.size(), FSectorCount) - 1);
  FArea.assign((arraySectors + 1) * kSector, 0);
  uint8_t* h = FArea.data();
  std::memcpy(h, kArrayMagic, 8);
  Put32(h + 8, kChecksumVersion);
  Put32(h + 12, kChecksumSha256);
  Put32(h + 16, kChecksumEntryBytes);
  Put32(h + 20, static_cast<uint32_t>(FEntries.size()));
  Put64(h + 24, FRangeStart);
  Put64(h + 32, FArraySector);
  Put32(h + 40, kSectorDigestBytes);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    uint8_t* e = h + kChecksumHeaderBytes + i * kChecksumEntryBytes;
    Put64(e, FEntries[i].FirstSector);
    Put64(e + 8, FEntries[i].Bytes);
    Put64(e + 16, FEntries[i].Sectors);
    e[24] = static_cast<uint8_t>(FEntries[i].Kind);
  }
  uint8_t* t = FArea.data() + arraySectors * kSector;
  std::memcpy(t, kTagMagic, 8);
  Put32(t + 8, kChecksumVersion);
  Put32(t + 12, kChecksumSha256);
  Put64(t + 16, FRangeStart);
  Put64(t + 24, FArraySector);
  Put64(t + 32, arraySectors);
  Put64(t + 40, FEntries.size());
  Put64(t + 48, FArraySector + arraySectors);
}

// Needs FArea laid out and every sector of these entries hashed. Calls for separate entry ranges
// may run at the same time, as they write to separate places.
void TChecksumRecorder::DigestEntries(size_t From, size_t To) {
  uint8_t* entries = FArea.data() + kChecksumHeaderBytes;
  uint8_t* digests = entries + FEntries.size() * kChecksumEntryBytes;
  for (size_t i = From; i < To; ++i) {
    TChecksumEntry& e = FEntries[i];
    const uint64_t first = e.FirstSector - FRangeStart;
    TSha256 tree;
    // Hashes the full 32-byte sector digests straight from the table, where they lie side by side;
    // only the first 4 bytes of each go into the array.
    tree.Update(FSectorDigests[first].data(), e.Sectors * kDigestBytes);
    e.Digest = tree.Final();
    std::memcpy(entries + i * kChecksumEntryBytes + 32, e.Digest.data(), kDigestBytes);
    // The entries tile the range: each writes its own sectors' digests.
    for (uint64_t k = first; k < first + e.Sectors; ++k)
      std::memcpy(digests + k * kSectorDigestBytes, FSectorDigests[k].data(), kSectorDigestBytes);
  }
}

std::vector<uint8_t> TChecksumRecorder::Area() {
  if (FPending.size() % kSector != 0) throw EAssertionFailed("checksums", __LINE__);
  Submit();
  const auto waitIdle = [this] {
    std::unique_lock<std::mutex> lock(FPool->Lock);
    FPool->Idle.wait(lock, [this] { return FPool->Jobs.empty() && FPool->Busy == 0; });
  };
  // After this wait the digest table and the layout are complete, and this thread may read what
  // the workers wrote.
  if (FPool) waitIdle();
  // The count moves on only for bytes handed over, so a stream that ended early stops here instead
  // of giving digests of sectors nobody hashed.
  if (FPendingSector < FSectorCount) throw EAssertionFailed("checksums", __LINE__);
  if (FArea.empty()) LayOutArea();
  // The entries' digests, in shares for the hashing threads and this one.
  constexpr size_t kLeastShare = 2048;
  // With 4 workers, 5000 entries make min(5, 5000 / 2048 + 1) = 3 shares of 1667: entries 0 to
  // 1666, 1667 to 3333 and 3334 to 4999. Fewer than 2048 entries stay on this thread.
  const size_t shares = FPool ? std::min(FPool->Threads.size() + 1, FEntries.size() / kLeastShare + 1) : 1;
  const size_t share = (FEntries.size() + shares - 1) / shares;
  for (size_t k = 1; k < shares; ++k) {
    TJob job;
    job.Task = [this, k, share] { DigestEntries(k * share, std::min(FEntries.size(), (k + 1) * share)); };
    Queue(std::move(job));
  }
  DigestEntries(0, std::min(FEntries.size(), share));
  // The root covers what the other shares write, so they must be done before it is taken.
  if (shares > 1) waitIdle();
  const uint64_t arraySectors = FArea.size() / kSector - 1;
  uint8_t* t = FArea.data() + arraySectors * kSector;
  // The order from here on is fixed: the root needs the finished array, and the tag's own digest
  // needs the root and the first entry's digest already in place.
  const TDigest root = Sha256Of(FArea.data(), arraySectors * kSector);
  std::memcpy(t + 56, root.data(), kDigestBytes);
  if (!FEntries.empty()) std::memcpy(t + 88, FEntries[0].Digest.data(), kDigestBytes);
  const TDigest self = Sha256Of(t, kTagSignedBytes);
  std::memcpy(t + kTagSignedBytes, self.data(), kDigestBytes);
  return std::move(FArea);
}

// Tag is filled step by step, so its fields count only when the returned string is empty.
std::string ParseSessionTag(const uint8_t* Sector, uint64_t At, TSessionTag& Tag, bool& NotATag) {
  NotATag = std::memcmp(Sector, kTagMagic, 8) != 0;
  if (NotATag) return "no session tag";
  Tag.Version = Get32(Sector + 8);
  if ((Tag.Version != kChecksumVersion && Tag.Version != kChecksumWholeDigestVersion) ||
      Get32(Sector + 12) != kChecksumSha256)
    return "the session tag is of an unknown version";
  // The digest is compared before the sector fields are read, so a damaged tag is reported as such
  // and not as one with odd bounds.
  const TDigest self = Sha256Of(Sector, kTagSignedBytes);
  if (std::memcmp(self.data(), Sector + kTagSignedBytes, kDigestBytes) != 0) return "the session tag is damaged";
  Tag.RangeStart = Get64(Sector + 16);
  Tag.RangeEnd = Get64(Sector + 24);
  Tag.ArraySectors = Get64(Sector + 32);
  Tag.EntryCount = Get64(Sector + 40);
  Tag.TagSector = Get64(Sector + 48);
  std::memcpy(Tag.Root.data(), Sector + 56, kDigestBytes);
  std::memcpy(Tag.Tree.data(), Sector + 88, kDigestBytes);
  // Each bound below keeps a later read inside what the tag itself names.
  if (Tag.TagSector != At) return "the session tag names sector " + std::to_string(Tag.TagSector) + " as its own";
  // Keeping At within 2^32 keeps the size sums below within 64 bits, since the range and the array
  // both end at or before it.
  if (Tag.RangeStart >= Tag.RangeEnd || Tag.RangeEnd > At || Tag.ArraySectors == 0 ||
      Tag.RangeEnd + Tag.ArraySectors != At || At > kMostRangeSectors)
    return "the session tag's range does not match where it lies";
  // The count is bounded by a division first, so the multiplication in ArrayBytes cannot overflow.
  // One array sector allows at most (2048 - 64) / 64 = 31 entries.
  if (Tag.EntryCount == 0 ||
      Tag.EntryCount > (Tag.ArraySectors * kSector - kChecksumHeaderBytes) / kChecksumEntryBytes ||
      SectorsOf(ArrayBytes(Tag.Version, Tag.EntryCount, Tag.RangeEnd - Tag.RangeStart)) != Tag.ArraySectors)
    return "the session tag's entry count does not fit its array";
  return std::string();
}

// Expects a Tag that ParseSessionTag accepted, as the loop and the reads are bounded by its
// counts. After a fault, Entries may hold those read before it.
std::string ParseChecksumArray(const uint8_t* Bytes, size_t Size, const TSessionTag& Tag,
                               std::vector<TChecksumEntry>& Entries, std::vector<uint8_t>* SectorDigests) {
  Entries.clear();
  if (SectorDigests) SectorDigests->clear();
  if (Size != Tag.ArraySectors * kSector) return "the checksum array is not of the size its tag names";
  const TDigest root = Sha256Of(Bytes, Size);
  if (root != Tag.Root) return "the checksum array does not match its session tag";
  if (std::memcmp(Bytes, kArrayMagic, 8) != 0 || Get32(Bytes + 8) != Tag.Version ||
      Get32(Bytes + 12) != kChecksumSha256 || Get32(Bytes + 16) != kChecksumEntryBytes ||
      Get32(Bytes + 20) != Tag.EntryCount || Get64(Bytes + 24) != Tag.RangeStart || Get64(Bytes + 32) != Tag.RangeEnd)
    return "the checksum array's header does not match its session tag";
  if (Tag.Version != kChecksumWholeDigestVersion && Get32(Bytes + 40) != kSectorDigestBytes)
    return "the checksum array's sector digests are of an unknown size";
  Entries.reserve(Tag.EntryCount);
  // The sector at which the next entry has to start. For a range of 100 to 110, entries of 4 and 6
  // sectors move it to 104 and then 110, which the check after the loop asks for. It stays at or
  // below RangeEnd, so the subtraction in the loop does not wrap.
  uint64_t next = Tag.RangeStart;
  for (uint64_t i = 0; i < Tag.EntryCount; ++i) {
    const uint8_t* e = Bytes + kChecksumHeaderBytes + i * kChecksumEntryBytes;
    TChecksumEntry c;
    c.FirstSector = Get64(e);
    c.Bytes = Get64(e + 8);
    c.Sectors = Get64(e + 16);
    const uint8_t kind = e[24];
    if (kind < 1 || kind > 3) return "checksum entry " + std::to_string(i) + " is of an unknown kind";
    c.Kind = static_cast<TChecksumKind>(kind);
    std::memcpy(c.Digest.data(), e + 32, kDigestBytes);
    // The entries tile the range in order: no gap, no overlap, nothing outside.
    if (c.FirstSector != next || c.Sectors == 0 || c.Sectors > Tag.RangeEnd - next || SectorsOf(c.Bytes) > c.Sectors)
      return "checksum entry " + std::to_string(i) + " does not follow the one before it within the range";
    next += c.Sectors;
    Entries.push_back(c);
  }
  if (next != Tag.RangeEnd) return "the checksum entries do not cover their range";
  if (SectorDigests && Tag.Version != kChecksumWholeDigestVersion) {
    // The tag's size check made room for them.
    const uint8_t* d = Bytes + kChecksumHeaderBytes + Tag.EntryCount * kChecksumEntryBytes;
    SectorDigests->assign(d, d + (Tag.RangeEnd - Tag.RangeStart) * kSectorDigestBytes);
  }
  return std::string();
}

}  // namespace vrlb
