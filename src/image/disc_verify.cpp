#include "image/disc_verify.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "image/checksums.h"
#include "image/compilation_tree.h"
#include "image/ecma119_reader.h"

namespace vrlb {

namespace {

constexpr uint16_t kChunk = 31;  // sectors per read; every drive takes 31
constexpr uint64_t kSector = 2048;
// A compilation holds at most 65535 entries: its array takes about 2,000
// sectors. A tag naming far more is refused before anything is read.
constexpr uint64_t kMostArraySectors = 16384;

struct TFileRef {
  std::string Path;
  uint64_t Extent = 0;
  uint64_t Size = 0;
  std::optional<std::pair<uint32_t, uint32_t>> Checksum;  // its VC entry: array sector, index
  bool ChecksumMalformed = false;
};

void CollectFiles(const TDiscEntry& Dir, const std::string& Prefix, std::vector<TFileRef>& Out, int Depth) {
  if (Depth > kMaxImportDepth) return;
  for (const TDiscEntry& e : Dir.Entries) {
    const std::string path = Prefix + "/" + e.Name;
    if (e.IsDir) CollectFiles(e, path, Out, Depth + 1);
    else if (!e.IsLink) Out.push_back({path, e.Extent, e.Size, e.Checksum, e.ChecksumMalformed});
  }
}

// What one session recorded about itself.
struct TRecorded {
  uint32_t Start = 0;
  bool Read = false;  // its descriptors were looked at
  bool Recorded = false;
  TSessionTag Tag;
  std::vector<TChecksumEntry> Entries;
  std::vector<uint8_t> SectorDigests;  // 4 bytes per sector of the range (version 2 on)
  std::vector<TVerifyFinding> Faults;  // a tag or an array that do not hold together
  bool Contains(uint64_t Sector) const { return Recorded && Sector >= Tag.RangeStart && Sector < Tag.RangeEnd; }
  // The sector digests of the entry's first sector on, or null (version 1).
  const uint8_t* SectorDigestsOf(const TChecksumEntry& E) const {
    return SectorDigests.empty() ? nullptr
                                 : SectorDigests.data() + (E.FirstSector - Tag.RangeStart) * kSectorDigestBytes;
  }
  const TChecksumEntry* EntryAt(uint64_t Sector) const {
    const auto it = std::lower_bound(Entries.begin(), Entries.end(), Sector,
                                     [](const TChecksumEntry& e, uint64_t s) { return e.FirstSector < s; });
    return it != Entries.end() && it->FirstSector == Sector ? &*it : nullptr;
  }
};

// What the pass along the disc found in a run, named once the tree named the run.
struct TPassFinding {
  TFindingKind Kind = TFindingKind::Differs;
  uint64_t Sector = 0;
  std::string Text;  // what follows the run's name
};

// One run of sectors to read: an entry of the array or a file's extent.
// The runs of the arrays are read while the trees are read: the pass along
// the disc writes only what it read and found, the trees only the names.
struct TWork {
  uint64_t First = 0;
  uint64_t Sectors = 0;
  uint64_t Bytes = 0;
  bool HasDigest = false;
  TDigest Digest{};
  // Its sectors' digests (4 bytes each), when the array records them; the
  // digest is then that of the full sector digests.
  const uint8_t* SectorDigests = nullptr;
  std::string Path;
  TChecksumKind Kind = TChecksumKind::File;  // of its entry: names the run when no file does
  bool Skip = false;                         // its file disagrees with it: named once, what was read of it left out
  TSessionVerify* Owner = nullptr;
  // The pass along the disc: read (or begun), the sectors read, what it found.
  bool Done = false;
  uint64_t Read = 0;
  std::vector<TPassFinding> Found;
};

std::string Named(const TWork& W) {
  if (!W.Path.empty()) return W.Path;
  if (W.Kind == TChecksumKind::Metadata) return "the session's descriptors and directories";
  if (W.Kind == TChecksumKind::BootImage) return "the boot image";
  return "sectors " + std::to_string(W.First) + "-" + std::to_string(W.First + W.Sectors - 1) +
         " (a file no directory names)";
}

// The drive (or image) as the pass along the disc and the reading of the
// trees share it while both run. Every call reaches the source on the thread
// of the pass, between its reads: one command at a time (a drive takes no
// other while one runs) and on the thread the caller chose (its messages
// too). The sectors of the sessions' descriptors and directories are kept
// once read, so the drive reads each of them once, whichever of the two
// asks for it first.
class TSharedDrive {
 public:
  explicit TSharedDrive(const TSessionSource& Source) : FSource(Source) {}
  // Keeps the sectors [First, End) once read, as far as the bound allows.
  void Keep(uint64_t First, uint64_t End) {
    End = std::min(End, First + (kMostKeptBytes - FKeptBytes) / kSector);
    if (End <= First) return;
    TKept& k = FKept.emplace_back();
    k.First = First;
    k.End = End;
    // Not cleared: a sector is written before it is marked as kept, and the
    // pages are touched only as sectors arrive.
    k.Bytes = std::make_unique_for_overwrite<uint8_t[]>((End - First) * kSector);
    k.Have.assign(End - First, 0);
    FKeptBytes += (End - First) * kSector;
  }
  // The pass's thread: sectors from Lba on, at most Count: those kept from
  // there, else those not kept from there (from the source, then kept).
  // The number given, 0 when the source refused them.
  uint16_t ReadOn(uint32_t Lba, uint16_t Count, uint8_t* Buf) {
    uint16_t n = 0;
    {
      const std::lock_guard lock(FLock);
      for (; n < Count; ++n) {
        const uint8_t* p = Kept(uint64_t{Lba} + n);
        if (p == nullptr) break;
        std::memcpy(Buf + size_t{n} * kSector, p, kSector);
      }
      if (n > 0) return n;
      while (n < Count && Kept(uint64_t{Lba} + n) == nullptr) ++n;
    }
    if (!FSource.Read(Lba, n, Buf)) return 0;
    const std::lock_guard lock(FLock);
    for (uint16_t i = 0; i < n; ++i) Store(uint64_t{Lba} + i, Buf + size_t{i} * kSector);
    return n;
  }
  // The pass's thread, for the trees: all Count sectors, each run of those
  // not kept in one read.
  bool ReadAll(uint32_t Lba, uint16_t Count, uint8_t* Buf) {
    for (uint16_t at = 0; at < Count;) {
      const uint16_t n = ReadOn(Lba + at, static_cast<uint16_t>(Count - at), Buf + size_t{at} * kSector);
      if (n == 0) return false;
      at = static_cast<uint16_t>(at + n);
    }
    return true;
  }
  // The pass's thread, between its reads: runs the call the trees wait for, if any.
  void Serve() {
    const std::function<void()>* call = nullptr;
    {
      const std::lock_guard lock(FLock);
      if (FCall != nullptr && !FCallDone) call = FCall;
    }
    if (call == nullptr) return;
    (*call)();
    {
      const std::lock_guard lock(FLock);
      FCallDone = true;
    }
    FChanged.notify_all();
  }
  // The pass's thread, its own reads done: serves the trees until they are read.
  void ServeUntilRead() {
    for (;;) {
      {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FTreesRead || (FCall != nullptr && !FCallDone); });
        if (FCall == nullptr || FCallDone) return;
      }
      Serve();
    }
  }
  // The trees' thread, at its end.
  void TreesRead() {
    {
      const std::lock_guard lock(FLock);
      FTreesRead = true;
    }
    FChanged.notify_all();
  }
  // The pass's thread leaving early (an exception): what the trees ask fails from now on.
  void Close() {
    {
      const std::lock_guard lock(FLock);
      FClosed = true;
    }
    FChanged.notify_all();
  }
  // The source the trees are read through (on their thread).
  TSessionSource TreeSource() {
    TSessionSource s;
    if (FSource.SessionsOnDisc)
      s.SessionsOnDisc = [this] {
        uint32_t n = 0;
        Call([&] { n = FSource.SessionsOnDisc(); });
        return n;
      };
    if (FSource.SessionStart)
      s.SessionStart = [this](uint8_t Session, uint32_t& Start) {
        bool ok = false;
        Call([&] { ok = FSource.SessionStart(Session, Start); });
        return ok;
      };
    s.Read = [this](uint32_t Lba, uint16_t Count, uint8_t* Buf) {
      {
        const std::lock_guard lock(FLock);
        bool all = true;
        for (uint32_t i = 0; i < Count && all; ++i) all = Kept(uint64_t{Lba} + i) != nullptr;
        if (all) {
          for (uint32_t i = 0; i < Count; ++i) std::memcpy(Buf + size_t{i} * kSector, Kept(uint64_t{Lba} + i), kSector);
          return true;
        }
      }
      bool ok = false;
      Call([&] { ok = ReadAll(Lba, Count, Buf); });
      return ok;
    };
    if (FSource.DiscSectors)
      s.DiscSectors = [this] {
        uint64_t n = 0;
        Call([&] { n = FSource.DiscSectors(); });
        return n;
      };
    return s;
  }

 private:
  // The descriptors and directories of a tree of 65535 entries take some
  // megabytes; an entry naming more keeps what fits, the rest is read twice.
  static constexpr uint64_t kMostKeptBytes = uint64_t{64} << 20;
  struct TKept {
    uint64_t First = 0, End = 0;
    std::unique_ptr<uint8_t[]> Bytes;
    std::vector<uint8_t> Have;
  };
  TKept* RangeOf(uint64_t Sector) {
    for (TKept& k : FKept)
      if (Sector >= k.First && Sector < k.End) return &k;
    return nullptr;
  }
  const uint8_t* Kept(uint64_t Sector) {
    const TKept* k = RangeOf(Sector);
    return k != nullptr && k->Have[Sector - k->First] ? k->Bytes.get() + (Sector - k->First) * kSector : nullptr;
  }
  void Store(uint64_t Sector, const uint8_t* Data) {
    TKept* k = RangeOf(Sector);
    if (k == nullptr || k->Have[Sector - k->First]) return;
    std::memcpy(k->Bytes.get() + (Sector - k->First) * kSector, Data, kSector);
    k->Have[Sector - k->First] = 1;
  }
  // The trees' thread: has the pass's thread run Fn and waits for it (once
  // the pass's thread left, Fn is not run: what it sets stays as it was).
  void Call(const std::function<void()>& Fn) {
    std::unique_lock lock(FLock);
    if (FClosed) return;
    FCall = &Fn;
    FCallDone = false;
    lock.unlock();
    FChanged.notify_all();
    lock.lock();
    FChanged.wait(lock, [this] { return FCallDone || FClosed; });
    FCall = nullptr;
  }

  const TSessionSource& FSource;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TKept> FKept;  // set up before the trees' thread starts
  uint64_t FKeptBytes = 0;
  const std::function<void()>* FCall = nullptr;  // what the trees wait for
  bool FCallDone = false;
  bool FTreesRead = false;
  bool FClosed = false;
};

// The pass along the disc on two threads: the verifying thread reads (every
// call of the source stays on it) and hands each run's sectors, in disc
// order, to a thread that checks them against their digests a few reads
// behind, so that hashing does not hold the drive up.
class TPassQueue {
 public:
  struct TEvent {
    enum class TWhat : uint8_t { Begin, Data, Unreadable, End };
    TWhat What = TWhat::Begin;
    TWork* Run = nullptr;
    uint64_t Sector = 0;  // the first of the data, or the sector the drive refused
    uint64_t Count = 0;   // sectors of the data
    const uint8_t* Bytes = nullptr;
  };
  // The reading side: the event's number (from 1).
  uint64_t Push(const TEvent& E) {
    uint64_t number = 0;
    {
      const std::lock_guard lock(FLock);
      FEvents.push_back(E);
      number = ++FPushed;
    }
    FChanged.notify_all();
    return number;
  }
  // The reading side: nothing more comes.
  void Finish() {
    {
      const std::lock_guard lock(FLock);
      FFinished = true;
    }
    FChanged.notify_all();
  }
  // The reading side: waits until the events up to Number are checked (the
  // data they point to may then be overwritten).
  void WaitChecked(uint64_t Number) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [&] { return FChecked >= Number || FStopped; });
  }
  // The reading side: the checking side found Run bad (the rest of it is
  // not read), or gave up.
  bool Failed(const TWork* Run) const { return FFailed.load() == Run || FStopped.load(); }
  // The checking side: the events pushed since the last call; false once
  // there are none and none will come.
  bool Take(std::deque<TEvent>& Out) {
    std::unique_lock lock(FLock);
    FChanged.wait(lock, [this] { return !FEvents.empty() || FFinished; });
    Out.swap(FEvents);
    return !Out.empty();
  }
  // The checking side: Count more events checked; FailedRun, if any, the
  // last run found bad.
  void Checked(uint64_t Count, const TWork* FailedRun) {
    {
      const std::lock_guard lock(FLock);
      FChecked += Count;
      if (FailedRun != nullptr) FFailed.store(FailedRun);
    }
    FChanged.notify_all();
  }
  // The checking side gave up (an exception): the reading side waits for it no more.
  void Stop() {
    {
      const std::lock_guard lock(FLock);
      FStopped.store(true);
    }
    FChanged.notify_all();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::deque<TEvent> FEvents;
  uint64_t FPushed = 0, FChecked = 0;
  bool FFinished = false;
  std::atomic<bool> FStopped{false};
  std::atomic<const TWork*> FFailed{nullptr};
};

// The checking side of the pass: each run's sectors against their digests,
// what follows the data against zeros, the run against its digest.
void CheckRuns(TPassQueue& Queue) {
  using TWhat = TPassQueue::TEvent::TWhat;
  std::deque<TPassQueue::TEvent> events;
  TSha256 hash;
  bool failed = false;  // the run is named bad: the rest of it is left
  while (Queue.Take(events)) {
    const TWork* failedRun = nullptr;
    for (const TPassQueue::TEvent& e : events) {
      TWork& w = *e.Run;
      if (e.What == TWhat::Begin) {
        hash = TSha256();
        failed = false;
      } else if (e.What == TWhat::Unreadable && !failed) {
        // The sector the drive refused; the file's other sectors are left, the next file goes on.
        w.Found.push_back(
            {TFindingKind::Unreadable, e.Sector, ": sector " + std::to_string(e.Sector) + " cannot be read"});
        failed = true;
      } else if (e.What == TWhat::Data && !failed) {
        const uint64_t s = e.Sector, n = e.Count;
        const uint8_t* p = e.Bytes;
        const uint64_t offset = (s - w.First) * kSector;
        const uint64_t chunk = n * kSector;
        const uint64_t data = w.Bytes > offset ? std::min(chunk, w.Bytes - offset) : 0;
        if (w.HasDigest && w.SectorDigests != nullptr) {
          // Sector by sector: the first whose digest differs is named.
          for (uint64_t k = 0; k < n && !failed; ++k) {
            const uint64_t at = offset + k * kSector;
            const uint64_t bytes = w.Bytes > at ? std::min<uint64_t>(kSector, w.Bytes - at) : 0;
            const TDigest d = SectorDigestOf(p + k * kSector, bytes);
            hash.Update(d.data(), d.size());
            if (std::memcmp(d.data(), w.SectorDigests + (s + k - w.First) * kSectorDigestBytes, kSectorDigestBytes) !=
                0) {
              w.Found.push_back({TFindingKind::Differs, s + k,
                                 ": sector " + std::to_string(s + k) + " differs from its recorded checksum"});
              failed = true;
            }
          }
        } else if (w.HasDigest) {
          hash.Update(p, data);
        }
        if (w.HasDigest && !failed) {
          // What follows the data in its last sector was written as zeros.
          const uint8_t* tail = std::find_if(p + data, p + chunk, [](uint8_t b) { return b != 0; });
          if (tail != p + chunk) {
            const uint64_t bad = s + static_cast<uint64_t>(tail - p) / kSector;
            w.Found.push_back(
                {TFindingKind::Differs, bad, ": sector " + std::to_string(bad) + " differs after the end of the data"});
            failed = true;
          }
        }
        w.Read += n;
      } else if (e.What == TWhat::End && !failed && w.HasDigest && hash.Final() != w.Digest) {
        w.Found.push_back({TFindingKind::Differs, w.First,
                           ": differs from its recorded checksum (sectors " + std::to_string(w.First) + "-" +
                               std::to_string(w.First + w.Sectors - 1) + ")"});
      }
      if (failed) failedRun = &w;
    }
    Queue.Checked(events.size(), failedRun);
    events.clear();
  }
}

}  // namespace

bool TVerifyReport::Differences() const {
  for (const TSessionVerify& s : Sessions)
    for (const TVerifyFinding& f : s.Findings)
      if (f.Kind != TFindingKind::Unreadable) return true;
  return false;
}

bool TVerifyReport::Unreadable() const {
  for (const TSessionVerify& s : Sessions)
    for (const TVerifyFinding& f : s.Findings)
      if (f.Kind == TFindingKind::Unreadable) return true;
  return false;
}

int TVerifyReport::ExitCode() const {
  if (Differences()) return 5;
  if (Unreadable() || Cancelled || Sessions.empty()) return 1;
  return 0;
}

std::string TVerifyReport::Summary() const {
  uint64_t files = 0, findings = 0;
  bool recorded = false, structural = false;
  for (const TSessionVerify& s : Sessions) {
    files += s.Files;
    findings += s.Findings.size();
    (s.Recorded ? recorded : structural) = true;
  }
  std::string how = recorded && structural ? "against recorded checksums and structurally"
                    : recorded             ? "against recorded checksums"
                                           : "structurally (no recorded checksums)";
  std::string text = std::to_string(files) + (files == 1 ? " file" : " files") + " in " +
                     std::to_string(Sessions.size()) + (Sessions.size() == 1 ? " session" : " sessions") +
                     " verified " + how + ": ";
  if (Cancelled) return text + "stopped before the end";
  if (findings == 0) return text + "all good";
  return text + std::to_string(findings) + (findings == 1 ? " problem" : " problems");
}

TDiscVerifier::TDiscVerifier(TSessionSource Source) : FSource(std::move(Source)) {}

TVerifyReport TDiscVerifier::Verify(std::vector<uint32_t> Sessions) {
  TVerifyReport report;
  const uint32_t onDisc = FSource.SessionsOnDisc ? FSource.SessionsOnDisc() : 0;
  std::sort(Sessions.begin(), Sessions.end());
  Sessions.erase(std::unique(Sessions.begin(), Sessions.end()), Sessions.end());
  std::erase_if(Sessions, [onDisc](uint32_t s) { return s == 0 || s > onDisc || s > 99; });
  if (Sessions.empty()) return report;
  const uint64_t discSectors = FSource.DiscSectors ? FSource.DiscSectors() : 0;
  std::array<uint8_t, kSector> sector{};
  const auto readOne = [this](uint32_t lba, uint8_t* buf) { return FSource.Read(lba, 1, buf); };

  // What every session up to the last asked for recorded: a carried file is
  // checked against the array of the session that wrote it.
  std::vector<TRecorded> rec(Sessions.back() + 1);
  for (uint32_t s = 1; s <= Sessions.back(); ++s) {
    TRecorded& r = rec[s];
    if (!FSource.SessionStart || !FSource.SessionStart(static_cast<uint8_t>(s), r.Start)) continue;
    r.Read = true;
    const TVolumeDescriptorSet set = ReadVolumeDescriptors(readOne, r.Start, 21);
    if (!set.Primary || set.Primary->VolumeSpaceSize == 0) continue;
    const uint64_t at = uint64_t{r.Start} + set.Primary->VolumeSpaceSize - 1;
    if (at > UINT32_MAX || (discSectors != 0 && at >= discSectors)) continue;
    if (!readOne(static_cast<uint32_t>(at), sector.data())) continue;
    bool notATag = false;
    std::string why = ParseSessionTag(sector.data(), at, r.Tag, notATag);
    if (notATag) continue;
    if (why.empty() && r.Tag.RangeStart != r.Start)
      why = "the session tag names sector " + std::to_string(r.Tag.RangeStart) + " as the session's first; it is " +
            std::to_string(r.Start);
    // A sector digest array takes 4 bytes of every sector of the session
    // and, the tag's checks made, lies inside the disc.
    if (why.empty() && r.Tag.ArraySectors > kMostArraySectors + (r.Tag.RangeEnd - r.Tag.RangeStart) / 512 + 1)
      why = "the session tag names an array too large";
    if (why.empty()) {
      std::vector<uint8_t> array(r.Tag.ArraySectors * kSector);
      for (uint64_t done = 0; done < r.Tag.ArraySectors && why.empty();) {
        const auto n = static_cast<uint16_t>(std::min<uint64_t>(kChunk, r.Tag.ArraySectors - done));
        if (!FSource.Read(static_cast<uint32_t>(r.Tag.RangeEnd + done), n, array.data() + done * kSector)) {
          r.Faults.push_back({TFindingKind::Unreadable, "", static_cast<int64_t>(r.Tag.RangeEnd + done),
                              "the checksum array cannot be read"});
          why = "-";
        }
        done += n;
      }
      if (why.empty()) why = ParseChecksumArray(array.data(), array.size(), r.Tag, r.Entries, &r.SectorDigests);
    }
    if (why.empty()) r.Recorded = true;
    else if (why != "-") r.Faults.push_back({TFindingKind::Edited, "", static_cast<int64_t>(at), why});
  }

  // The sessions' reports and the runs their arrays name are known before
  // any tree is read: the pass along the disc reads those while another
  // thread reads the trees, which name the runs, find the edits and add the
  // files no array of these sessions names (carried ones, sessions without
  // checksums), read once the trees are in.
  TSharedDrive drive(FSource);
  std::deque<TWork> arrayRuns;
  std::vector<std::vector<TWork*>> runsOf(Sessions.size());
  report.Sessions.reserve(Sessions.size());
  for (size_t i = 0; i < Sessions.size(); ++i) {
    TSessionVerify& v = report.Sessions.emplace_back();
    const TRecorded& r = rec[Sessions[i]];
    v.Session = Sessions[i];
    v.Start = r.Start;
    v.Recorded = r.Recorded;
    v.Findings = r.Faults;
    if (!r.Recorded) continue;
    for (const TChecksumEntry& e : r.Entries) {
      TWork& w = arrayRuns.emplace_back();
      w.First = e.FirstSector;
      w.Sectors = e.Sectors;
      w.Bytes = e.Bytes;
      w.HasDigest = true;
      w.Digest = e.Digest;
      w.SectorDigests = r.SectorDigestsOf(e);
      w.Owner = &v;
      w.Kind = e.Kind;
      runsOf[i].push_back(&w);
      if (e.Kind == TChecksumKind::Metadata) drive.Keep(e.FirstSector, e.FirstSector + e.Sectors);
    }
  }

  // Made here: making a compilation tree reads the time zone into the process's tables.
  TCompilationTables tables;
  TCompilationTree scratch(nullptr, tables);
  const TSessionSource treeSource = drive.TreeSource();
  std::deque<TWork> fileRuns;  // the runs the trees add
  std::vector<TWork*> work;    // every run to read, as the trees leave them
  std::future<void> trees = std::async(std::launch::async, [&] {
    struct TAtEnd {
      TSharedDrive& Drive;
      ~TAtEnd() { Drive.TreesRead(); }
    } atEnd{drive};
    std::map<uint64_t, uint32_t> checked;  // extents already read, and the session they were read with
    for (size_t i = 0; i < Sessions.size(); ++i) {
      const uint32_t s = Sessions[i];
      TSessionVerify& v = report.Sessions[i];
      const TRecorded& r = rec[s];
      TDiscTree tree;
      if (!r.Read || !TSessionImport(scratch, treeSource).ReadSession(static_cast<int8_t>(s), tree)) {
        v.Findings.push_back({TFindingKind::Unreadable, "", r.Read ? static_cast<int64_t>(r.Start) + 16 : -1,
                              "the tree of the session cannot be read"});
        continue;
      }
      for (const std::string& line : tree.Refused) v.Findings.push_back({TFindingKind::Structure, "", -1, line});
      std::vector<TFileRef> files;
      CollectFiles(tree.Root, "", files, 1);
      // The trees whose records hold the VC entries (the ISO 9660 tree's,
      // read with its Rock Ridge names or its own); a Joliet tree has none, and
      // its files are matched to their entries by their first sector.
      const bool vc = r.Recorded && (tree.Names == "ROCK RIDGE" || tree.Names == "ISO 9660");

      // The array's entries of this session, each named by the file that starts there.
      std::map<uint64_t, TWork*> entryWork;
      for (TWork* w : runsOf[i]) {
        entryWork[w->First] = w;
        work.push_back(w);
      }
      const auto entryRun = [&entryWork](uint64_t Sector) {
        const auto it = entryWork.find(Sector);
        return it == entryWork.end() ? nullptr : it->second;
      };
      for (const TFileRef& f : files) {
        if (f.Size == 0) {
          ++v.Files;
          continue;
        }
        if (const auto seen = checked.find(f.Extent); seen != checked.end()) {
          // Another name of data read with this session (a hard link), or a file an earlier one carried.
          ++(seen->second == s ? v.Files : v.Carried);
          continue;
        }
        ++v.Files;
        // The session whose recorded range holds the file's first sector.
        const TRecorded* owner = nullptr;
        for (uint32_t o = 1; o < rec.size() && owner == nullptr; ++o)
          if (rec[o].Contains(f.Extent)) owner = &rec[o];
        const TChecksumEntry* e = owner ? owner->EntryAt(f.Extent) : nullptr;
        std::string edited;
        if (vc && f.ChecksumMalformed) {
          edited = f.Path + ": its checksum entry in the tree is malformed (the tree was edited)";
        } else if (vc && f.Checksum) {
          // The record names its entry: it must be the one of the file's sectors.
          const auto [arraySector, index] = *f.Checksum;
          const TRecorded* named = nullptr;
          for (uint32_t o = 1; o < rec.size() && named == nullptr; ++o)
            if (rec[o].Recorded && rec[o].Tag.RangeEnd == arraySector) named = &rec[o];
          const TChecksumEntry* ne = named && index < named->Entries.size() ? &named->Entries[index] : nullptr;
          if (named == nullptr)
            edited = f.Path + ": its checksum entry names an array at sector " + std::to_string(arraySector) +
                     " that no session recorded (the tree was edited)";
          else if (ne == nullptr)
            edited = f.Path + ": its checksum entry names entry " + std::to_string(index) + " of an array of " +
                     std::to_string(named->Entries.size()) + " (the tree was edited)";
          else if (ne->Kind != TChecksumKind::File || ne->FirstSector != f.Extent)
            edited = f.Path + ": its checksum entry names entry " + std::to_string(index) + " of sectors " +
                     std::to_string(ne->FirstSector) + "-" + std::to_string(ne->FirstSector + ne->Sectors - 1) +
                     "; the file starts at sector " + std::to_string(f.Extent) + " (the tree was edited)";
          else {
            owner = named;
            e = ne;
          }
        } else if (owner != nullptr && (e == nullptr || e->Kind != TChecksumKind::File)) {
          edited = f.Path + ": no recorded checksum starts at its first sector (the tree was edited)";
        } else if (vc && owner == &r) {
          // This session wrote the file (it is no carried one): its record names its entry.
          edited = f.Path + ": its record holds no checksum entry (the tree was edited)";
        }
        if (!edited.empty()) {
          v.Findings.push_back({TFindingKind::Edited, f.Path, static_cast<int64_t>(f.Extent), edited});
          continue;
        }
        TWork* own = e != nullptr && owner == &r ? entryRun(f.Extent) : nullptr;
        if (e != nullptr && e->Bytes != f.Size) {
          v.Findings.push_back({TFindingKind::Edited, f.Path, static_cast<int64_t>(f.Extent),
                                f.Path + ": its size (" + std::to_string(f.Size) +
                                    " bytes) disagrees with its recorded checksum (" + std::to_string(e->Bytes) +
                                    " bytes)"});
          if (own != nullptr) own->Skip = true;
          checked.emplace(f.Extent, s);
          continue;
        }
        if (own != nullptr) {
          if (own->Path.empty()) own->Path = f.Path;
        } else {
          // A file of an earlier session that is not verified with this run,
          // or a session without recorded checksums: read against its own entry, or just read.
          TWork& w = fileRuns.emplace_back();
          w.First = f.Extent;
          w.Sectors = (f.Size + kSector - 1) / kSector;
          w.Bytes = f.Size;
          w.HasDigest = e != nullptr;
          if (e) {
            w.Digest = e->Digest;
            w.SectorDigests = owner->SectorDigestsOf(*e);
            w.Sectors = e->Sectors;  // its digest covers them all
          }
          w.Path = f.Path;
          w.Owner = &v;
          work.push_back(&w);
        }
        checked.emplace(f.Extent, s);
      }
    }
  });
  // Should this thread leave early, the trees' thread is not left waiting for it.
  struct TClose {
    TSharedDrive& Drive;
    ~TClose() { Drive.Close(); }
  } close{drive};

  // Reads and checks runs in the order given, one pass along the disc.
  constexpr size_t kSlots = 16;  // reads the checking side may be behind
  std::vector<uint8_t> slots(kSlots * kChunk * kSector);
  uint64_t single = 0;  // below it a read failed: sector by sector, each named
  uint64_t total = 0, done = 0;
  const auto pass = [&](const std::vector<TWork*>& runs) {
    // Files follow one another along the disc: the reads run on across them
    // (31 sectors each) as far as the next gap, not one short read per file.
    std::vector<uint64_t> runEnd(runs.size());
    for (size_t i = runs.size(); i-- > 0;) {
      const uint64_t end = runs[i]->First + runs[i]->Sectors;
      runEnd[i] = i + 1 < runs.size() && runs[i + 1]->First == end ? std::max(end, runEnd[i + 1]) : end;
    }
    TPassQueue queue;
    std::future<void> checking = std::async(std::launch::async, [&queue] {
      try {
        CheckRuns(queue);
      } catch (...) {
        queue.Stop();
        throw;
      }
    });
    // However this side leaves, the checking side is not left waiting.
    struct TFinish {
      TPassQueue& Queue;
      ~TFinish() { Queue.Finish(); }
    } finish{queue};
    using TWhat = TPassQueue::TEvent::TWhat;
    std::array<uint64_t, kSlots> lastUse{};  // the last event that points into each slot
    size_t slot = 0;
    uint64_t bufFirst = 0, bufCount = 0;
    const auto load = [&](uint64_t s, uint64_t limit) {
      if (s >= bufFirst && s < bufFirst + bufCount) return true;
      drive.Serve();
      bufCount = 0;
      slot = (slot + 1) % kSlots;
      queue.WaitChecked(lastUse[slot]);
      uint8_t* into = slots.data() + slot * kChunk * kSector;
      const uint64_t want = s < single ? 1 : std::min<uint64_t>(kChunk, limit - s);
      if (s + want > uint64_t{UINT32_MAX} + 1) return false;
      uint16_t n = drive.ReadOn(static_cast<uint32_t>(s), static_cast<uint16_t>(want), into);
      if (n == 0) {
        if (want == 1) return false;
        single = s + want;
        n = drive.ReadOn(static_cast<uint32_t>(s), 1, into);
        if (n == 0) return false;
      }
      bufFirst = s;
      bufCount = n;
      return true;
    };
    for (size_t i = 0; i < runs.size() && !report.Cancelled; ++i) {
      TWork& w = *runs[i];
      w.Done = true;
      queue.Push({TWhat::Begin, &w});
      const uint64_t end = w.First + w.Sectors;
      for (uint64_t s = w.First; s < end && !queue.Failed(&w);) {
        if (Cancelled && Cancelled()) {
          report.Cancelled = true;
          break;
        }
        if (!load(s, runEnd[i])) {
          queue.Push({TWhat::Unreadable, &w, s});
          break;
        }
        const uint64_t n = std::min(bufFirst + bufCount, end) - s;
        lastUse[slot] =
            queue.Push({TWhat::Data, &w, s, n, slots.data() + slot * kChunk * kSector + (s - bufFirst) * kSector});
        s += n;
        done += n;
        if (OnProgress) OnProgress(done, total);
      }
      // A run cut short by a stop is not checked as a whole.
      if (!report.Cancelled) queue.Push({TWhat::End, &w});
    }
    queue.Finish();
    checking.get();
  };

  const auto begun = std::chrono::steady_clock::now();
  std::vector<TWork*> first;
  for (const std::vector<TWork*>& runs : runsOf) first.insert(first.end(), runs.begin(), runs.end());
  std::stable_sort(first.begin(), first.end(), [](const TWork* a, const TWork* b) { return a->First < b->First; });
  for (const TWork* w : first) total += w->Sectors;
  pass(first);
  drive.ServeUntilRead();
  trees.get();

  // In disc order, as the findings are listed; what the arrays' runs did not
  // cover is read now (nothing, when every file is this run's sessions' own).
  std::stable_sort(work.begin(), work.end(), [](const TWork* a, const TWork* b) { return a->First < b->First; });
  std::erase_if(work, [](const TWork* w) { return w->Skip; });
  std::vector<TWork*> rest;
  for (TWork* w : work)
    if (!w->Done) {
      rest.push_back(w);
      total += w->Sectors;
    }
  if (!report.Cancelled && !rest.empty()) pass(rest);
  for (const TWork* w : work) {
    TSessionVerify& v = *w->Owner;
    v.Sectors += w->Read;
    for (const TPassFinding& f : w->Found)
      v.Findings.push_back({f.Kind, w->Path, static_cast<int64_t>(f.Sector), Named(*w) + f.Text});
  }
  report.ReadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return report;
}

}  // namespace vrlb
