#include "vdrive/disc_layout.h"

#include <algorithm>

namespace vdrive {

// An open track is itself the invisible one; otherwise a track is made up at the next free start,
// or none when the disc has no room left.
std::optional<TrackView> InvisibleTrack(const Cmd& c) {
  Medium& m = c.st.medium;
  if (!m.Sequential()) return std::nullopt;
  TrackView v;
  v.invisible = true;
  if (const Track* open = m.OpenTrack()) {
    v.t = *open;
  } else {
    uint32_t start = m.NextTrackStart();
    if (start == UINT32_MAX || start >= m.capacity) return std::nullopt;
    v.t.number = uint16_t(m.LastTrackNumber() + 1);
    // A closed last session means the track opens the next one: after two closed sessions it
    // belongs to session 3.
    v.t.session = uint16_t(m.LastSessionOpen() ? m.Sessions() : m.Sessions() + 1);
    v.t.start = start;
    v.t.mode = c.st.writePage[3] & 0x0F;
  }
  // The comparison keeps the unsigned subtraction from wrapping when the next writable address is
  // at or past the capacity.
  v.freeBlocks = m.capacity > v.t.Nwa() ? m.capacity - v.t.Nwa() : 0;
  v.size = m.capacity - v.t.start;
  return v;
}

TrackView RandomTrack(const Medium& m) {
  TrackView v;
  v.t.start = 0;
  v.t.written = m.recordedEnd;
  v.size = m.capacity;
  v.freeBlocks = m.capacity - std::min(m.capacity, m.recordedEnd);
  return v;
}

std::optional<TrackView> TrackByNumber(const Cmd& c, uint32_t number) {
  const Medium& m = c.st.medium;
  if (m.RandomWritable()) {
    if (number == 1 || number == 255) return RandomTrack(m);
    return std::nullopt;
  }
  // An open track without a reservation is passed over here and found through InvisibleTrack
  // below, by its own number or by 255.
  for (const Track& t : m.tracks)
    if (t.number == number && (t.complete || t.reserved)) {
      TrackView v;
      v.t = t;
      v.size = t.Length();
      v.freeBlocks = t.complete ? 0 : t.reserved - t.written;
      return v;
    }
  auto inv = InvisibleTrack(c);
  if (inv && (number == 255 || number == inv->t.number)) return inv;
  return std::nullopt;
}

std::vector<Track> TocTracks(const Medium& m) {
  std::vector<Track> out;
  if (m.RandomWritable()) {
    if (m.formatted) {
      Track t;
      t.written = m.capacity;
      t.complete = true;
      out.push_back(t);
    }
    return out;
  }
  // Sessions count from 1 and sessionClosed from 0; a session beyond the vector's end counts as
  // not closed.
  for (const Track& t : m.tracks)
    if (t.session <= m.sessionClosed.size() && m.sessionClosed[t.session - 1]) out.push_back(t);
  return out;
}

// LBA 0 becomes 150 and gives 0:02:00. The sum is taken in 64 bits so that an LBA near the 32-bit
// limit cannot wrap before the clamp.
void PutMsf(uint8_t* p, uint32_t lba) {
  // Addresses beyond what minutes up to 255 can express (DVD and larger
  // media) saturate at 255:59:74 rather than wrap to a smaller address.
  const uint32_t a = std::min<uint64_t>(uint64_t{lba} + 150, kMsfLimit);
  p[0] = 0;
  p[1] = uint8_t(a / 4500);
  p[2] = uint8_t(a / 75 % 60);
  p[3] = uint8_t(a % 75);
}

namespace {

// Name of the medium's own speed table; DVD-RW shares one in either mode.
const char* SpeedClass(MediumKind k) { return k == MediumKind::DvdRwRo ? "dvdrw" : KindName(k); }

// A BD in a drive configured without BD speeds: 2x, 4x, 6x and 12x of BD's
// 1x (4495.5 kB/s), the speeds of a current BD writer; reads up to 12x.
const std::vector<uint32_t> kBdWriteSpeeds{8991, 17982, 26973, 53946};
const std::vector<uint32_t> kBdReadSpeeds{17982, 35964, 53946};
// A DVD+RW DL takes 2.4x (3324 kB/s) only, whatever the drive writes
// single-layer DVDs at: without a table of its own it gets that, before the
// DVD family's table.
const std::vector<uint32_t> kPlusRwDlWriteSpeeds{3324};

const std::vector<uint32_t>& SpeedsFor(const std::map<std::string, std::vector<uint32_t>>& tables,
                                       const std::vector<uint32_t>& drive, const DriveState& st, bool write) {
  const Medium& m = st.medium;
  if (!m.Present() || st.trayOpen) return drive;
  if (auto it = tables.find(SpeedClass(m.kind)); it != tables.end()) return it->second;
  if (write && m.kind == MediumKind::DvdPlusRwDl) return kPlusRwDlWriteSpeeds;
  if (auto it = tables.find(m.IsCd() ? "cd" : m.IsBd() ? "bd" : "dvd"); it != tables.end()) return it->second;
  if (m.IsBd()) return write ? kBdWriteSpeeds : kBdReadSpeeds;
  return drive;
}

}  // namespace

const std::vector<uint32_t>& WriteSpeeds(const DriveConfig& cfg, const DriveState& st) {
  return SpeedsFor(cfg.mediumWriteSpeeds, cfg.writeSpeeds, st, true);
}

const std::vector<uint32_t>& ReadSpeeds(const DriveConfig& cfg, const DriveState& st) {
  return SpeedsFor(cfg.mediumReadSpeeds, cfg.readSpeeds, st, false);
}

// Relies on ascending order: with 8991, 17982 and 26973, a request for 20000 gives 17982 and one
// for 5000 gives 8991. An empty table gives 0.
uint32_t ChooseSpeed(const std::vector<uint32_t>& table, uint32_t request) {
  if (table.empty()) return 0;
  if (request == 0xFFFF) return table.back();
  uint32_t chosen = table.front();
  for (uint32_t s : table)
    if (s <= request) chosen = s;
  return chosen;
}

bool DriveWrites(const DriveConfig& cfg, MediumKind kind) {
  switch (kind) {
    case MediumKind::CdR: return cfg.writes & kCapCdR;
    case MediumKind::CdRw: return cfg.writes & kCapCdRw;
    case MediumKind::DvdR:
    case MediumKind::DvdRDl:
    case MediumKind::DvdRwSeq:
    case MediumKind::DvdRwRo: return cfg.writes & kCapDvdR;
    case MediumKind::DvdPlusR:
    case MediumKind::DvdPlusRDl: return cfg.writes & kCapDvdPlusR;
    case MediumKind::BdR:
    case MediumKind::BdRe: return cfg.writes & kCapBd;
    case MediumKind::DvdPlusRw:
    case MediumKind::DvdPlusRwDl: return cfg.writes & kCapDvdPlusRw;
    case MediumKind::DvdRam: return cfg.writes & kCapDvdRam;
    default: return false;
  }
}

}  // namespace vdrive
