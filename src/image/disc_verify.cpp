#include "image/disc_verify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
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

// One run of sectors to read: an entry of the array or a file's extent.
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
  std::string What;   // names the run when no file does
  bool Skip = false;  // its file disagrees with it: named once, not read
  TSessionVerify* Owner = nullptr;
};

std::string Named(const TWork& W) { return W.Path.empty() ? W.What : W.Path; }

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

  std::map<uint64_t, uint32_t> checked;  // extents already read, and the session they were read with
  std::vector<TWork> work;
  report.Sessions.reserve(Sessions.size());
  for (uint32_t s : Sessions) {
    TSessionVerify& v = report.Sessions.emplace_back();
    const TRecorded& r = rec[s];
    v.Session = s;
    v.Start = r.Start;
    v.Recorded = r.Recorded;
    v.Findings = r.Faults;
    TCompilationTables tables;
    TCompilationTree scratch(nullptr, tables);
    TDiscTree tree;
    if (!r.Read || !TSessionImport(scratch, FSource).ReadSession(static_cast<int8_t>(s), tree)) {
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
    std::map<uint64_t, size_t> entryWork;
    if (r.Recorded) {
      for (const TChecksumEntry& e : r.Entries) {
        entryWork[e.FirstSector] = work.size();
        TWork& w = work.emplace_back();
        w.First = e.FirstSector;
        w.Sectors = e.Sectors;
        w.Bytes = e.Bytes;
        w.HasDigest = true;
        w.Digest = e.Digest;
        w.SectorDigests = r.SectorDigestsOf(e);
        w.Owner = &v;
        w.What = e.Kind == TChecksumKind::Metadata ? "the session's descriptors and directories"
                 : e.Kind == TChecksumKind::BootImage
                     ? "the boot image"
                     : "sectors " + std::to_string(e.FirstSector) + "-" +
                           std::to_string(e.FirstSector + e.Sectors - 1) + " (a file no directory names)";
      }
    }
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
      if (e != nullptr && e->Bytes != f.Size) {
        v.Findings.push_back({TFindingKind::Edited, f.Path, static_cast<int64_t>(f.Extent),
                              f.Path + ": its size (" + std::to_string(f.Size) +
                                  " bytes) disagrees with its recorded checksum (" + std::to_string(e->Bytes) +
                                  " bytes)"});
        if (owner == &r) work[entryWork[f.Extent]].Skip = true;
        checked.emplace(f.Extent, s);
        continue;
      }
      if (e != nullptr && owner == &r) {
        TWork& w = work[entryWork[f.Extent]];
        if (w.Path.empty()) w.Path = f.Path;
      } else {
        // A file of an earlier session that is not verified with this run,
        // or a session without recorded checksums: read against its own entry, or just read.
        TWork& w = work.emplace_back();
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
      }
      checked.emplace(f.Extent, s);
    }
  }

  // Read in disc order, one pass along the disc.
  std::stable_sort(work.begin(), work.end(), [](const TWork& a, const TWork& b) { return a.First < b.First; });
  uint64_t total = 0, done = 0;
  std::erase_if(work, [](const TWork& w) { return w.Skip; });
  for (const TWork& w : work) total += w.Sectors;
  // Files follow one another along the disc: the reads run on across them
  // (31 sectors each) as far as the next gap, not one short read per file.
  std::vector<uint64_t> runEnd(work.size());
  for (size_t i = work.size(); i-- > 0;) {
    const uint64_t end = work[i].First + work[i].Sectors;
    runEnd[i] = i + 1 < work.size() && work[i + 1].First == end ? std::max(end, runEnd[i + 1]) : end;
  }
  const auto begun = std::chrono::steady_clock::now();
  std::vector<uint8_t> buffer(size_t{kChunk} * kSector);
  uint64_t bufFirst = 0, bufCount = 0;
  uint64_t single = 0;  // below it a read failed: sector by sector, each named
  const auto load = [&](uint64_t s, uint64_t limit) {
    if (s >= bufFirst && s < bufFirst + bufCount) return true;
    bufCount = 0;
    uint64_t n = s < single ? 1 : std::min<uint64_t>(kChunk, limit - s);
    if (s + n > uint64_t{UINT32_MAX} + 1) return false;
    if (!FSource.Read(static_cast<uint32_t>(s), static_cast<uint16_t>(n), buffer.data())) {
      if (n == 1) return false;
      single = s + n;
      n = 1;
      if (!FSource.Read(static_cast<uint32_t>(s), 1, buffer.data())) return false;
    }
    bufFirst = s;
    bufCount = n;
    return true;
  };
  for (size_t i = 0; i < work.size() && !report.Cancelled; ++i) {
    TWork& w = work[i];
    TSessionVerify& v = *w.Owner;
    TSha256 hash;
    bool failed = false;
    const uint64_t end = w.First + w.Sectors;
    for (uint64_t s = w.First; s < end;) {
      if (Cancelled && Cancelled()) {
        report.Cancelled = true;
        break;
      }
      if (!load(s, runEnd[i])) {
        // The sector the drive refused; the file's other sectors are left, the next file goes on.
        v.Findings.push_back({TFindingKind::Unreadable, w.Path, static_cast<int64_t>(s),
                              Named(w) + ": sector " + std::to_string(s) + " cannot be read"});
        failed = true;
        break;
      }
      const uint64_t n = std::min(bufFirst + bufCount, end) - s;
      const uint8_t* p = buffer.data() + (s - bufFirst) * kSector;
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
            v.Findings.push_back(
                {TFindingKind::Differs, w.Path, static_cast<int64_t>(s + k),
                 Named(w) + ": sector " + std::to_string(s + k) + " differs from its recorded checksum"});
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
          v.Findings.push_back({TFindingKind::Differs, w.Path, static_cast<int64_t>(bad),
                                Named(w) + ": sector " + std::to_string(bad) + " differs after the end of the data"});
          failed = true;
        }
      }
      s += n;
      done += n;
      v.Sectors += n;
      if (OnProgress) OnProgress(done, total);
      if (failed) break;
    }
    if (report.Cancelled) break;
    if (!failed && w.HasDigest && hash.Final() != w.Digest)
      v.Findings.push_back({TFindingKind::Differs, w.Path, static_cast<int64_t>(w.First),
                            Named(w) + ": differs from its recorded checksum (sectors " + std::to_string(w.First) +
                                "-" + std::to_string(w.First + w.Sectors - 1) + ")"});
  }
  report.ReadSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  return report;
}

}  // namespace vrlb
