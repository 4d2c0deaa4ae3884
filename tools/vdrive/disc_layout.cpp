#include "vdrive/disc_layout.h"

#include <algorithm>

#include "platform/Clock.h"

namespace vdrive {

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
    v.t.session = uint16_t(m.LastSessionOpen() ? m.Sessions() : m.Sessions() + 1);
    v.t.start = start;
    v.t.mode = c.st.writePage[3] & 0x0F;
  }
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
  for (const Track& t : m.tracks)
    if (t.session <= m.sessionClosed.size() && m.sessionClosed[t.session - 1]) out.push_back(t);
  return out;
}

void PutMsf(uint8_t* p, uint32_t lba) {
  uint32_t a = lba + 150;
  p[0] = 0;
  p[1] = uint8_t(a / 4500);
  p[2] = uint8_t(a / 75 % 60);
  p[3] = uint8_t(a % 75);
}

uint64_t BufferBytes(const DriveConfig& cfg) { return uint64_t(cfg.bufferKB) * 1024; }

uint64_t BufferFill(Cmd& c) {
  uint64_t now = vrlb::GetTickCount64();
  uint32_t rate = 0;  // kB/s is bytes per ms
  for (const Fault& f : c.setup.faults)
    if (f.kind == "slow") rate = f.Num("kbps", 1000);
  if (!rate) {
    c.st.bufferFill = 0;
  } else {
    // Real milliseconds stand for drive milliseconds divided by the time scale.
    double driveMs = double(now - c.st.bufferTick) / std::max(1e-9, vrlb::TimeScale());
    uint64_t drained = uint64_t(driveMs * rate);
    c.st.bufferFill = c.st.bufferFill > drained ? c.st.bufferFill - drained : 0;
  }
  c.st.bufferTick = now;
  return c.st.bufferFill;
}

}  // namespace vdrive
