/*
 * Maps medium kinds to names, profiles and default capacities through one table, and keeps the
 * session and track bookkeeping that decides where a write may go. A disc is built from its
 * setting text; afterwards the command handlers change its tracks and sessionClosed, and the
 * queries here derive their addresses from those two lists. Tracks must stay in address order and
 * their session numbers must match positions in sessionClosed, counted from 1.
 */
#include "vdrive/medium.h"

#include <sys/stat.h>

#include <sstream>
#include <stdexcept>

namespace vdrive {

namespace {

struct KindInfo {
  MediumKind kind;
  const char* name;
  uint16_t profile;   // MMC-5 profile number
  uint32_t capacity;  // default capacity in blocks
};

// Capacities: an 80-minute CD-R (lead-out at 79:59:74, LBA 359849), a 4.7 GB
// DVD-R/RW, a DVD+RW, and the 2236704 blocks of a formatted 4.7 GB DVD-RAM.
const KindInfo kKinds[] = {
    {MediumKind::None, "none", 0x0000, 0},
    {MediumKind::CdRom, "cdrom", 0x0008, 0},
    {MediumKind::CdR, "cdr", 0x0009, 359849},
    {MediumKind::CdRw, "cdrw", 0x000A, 359849},
    {MediumKind::DvdRom, "dvdrom", 0x0010, 0},
    {MediumKind::DvdR, "dvdr", 0x0011, 2298496},
    {MediumKind::DvdRam, "dvdram", 0x0012, 2236704},
    {MediumKind::DvdRwRo, "dvdrw-ro", 0x0013, 2298496},
    {MediumKind::DvdRwSeq, "dvdrw", 0x0014, 2298496},
    {MediumKind::DvdPlusRw, "dvd+rw", 0x001A, 2295104},
    // 4.7 GB DVD+R, 8.5 GB DVD+R DL, DVD+RW DL and DVD-R DL, 25 GB BD-R and
    // BD-RE (the BD-RE's user capacity once formatted without spare areas).
    {MediumKind::DvdPlusR, "dvd+r", 0x001B, 2295104},
    {MediumKind::DvdPlusRDl, "dvd+r-dl", 0x002B, 4173824},
    {MediumKind::DvdPlusRwDl, "dvd+rw-dl", 0x002A, 4173824},
    {MediumKind::DvdRDl, "dvd-r-dl", 0x0015, 4171712},
    {MediumKind::BdRom, "bdrom", 0x0040, 0},
    {MediumKind::BdR, "bd-r", 0x0041, 12219392},
    {MediumKind::BdRe, "bd-re", 0x0043, 12219392},
};

const KindInfo& Info(MediumKind k) {
  for (const auto& i : kKinds)
    if (i.kind == k) return i;
  // A kind without a row falls back to the first one, so None must stay at the top of the table.
  return kKinds[0];
}

}  // namespace

const char* KindName(MediumKind k) { return Info(k).name; }

MediumKind KindFromName(const std::string& name) {
  for (const auto& i : kKinds)
    if (name == i.name) return i.kind;
  return MediumKind::None;
}

uint16_t Medium::Profile() const { return Info(kind).profile; }

uint16_t Medium::CompleteSessions() const {
  uint16_t n = 0;
  for (auto c : sessionClosed) n = uint16_t(n + (c ? 1 : 0));
  return n;
}

// Only the last track can qualify. The pointer goes into the tracks vector, so adding a track may
// invalidate it.
Track* Medium::OpenTrack() {
  if (!tracks.empty() && !tracks.back().complete && !tracks.back().reserved) return &tracks.back();
  return nullptr;
}

uint32_t Medium::NextTrackStart() const {
  if (closed || !Sequential()) return UINT32_MAX;
  if (tracks.empty()) return 0;
  const Track& last = tracks.back();
  // An incomplete reserved track does not block the next one, because its End() already counts the
  // full reservation.
  if (!last.complete && !last.reserved) return UINT32_MAX;  // a track is being written
  uint32_t end = last.End();
  // Within an open session a CD track follows after a pregap only; other media continue directly
  // at the end.
  if (LastSessionOpen()) return IsCd() ? end + kPregap : end;
  if (Fragmented()) return IsBd() ? end : end + kPlusSessionGap;
  if (!IsCd()) return end + (Sessions() == 1 ? kFirstBorder : kLaterBorder);
  uint32_t leadOut = Sessions() == 1 ? kFirstLeadOut : kLaterLeadOut;
  // With one closed CD session ending at block 1000, the next track starts at 1000 + 6750 + 4500 +
  // 150 = 12400; after a later session 2250 replaces 6750.
  return end + leadOut + kLeadIn + kPregap;
}

// Tracks of an open session are skipped, and the last match wins because tracks are in recording
// order.
uint32_t Medium::LeadOutOfLastCompleteSession() const {
  uint32_t end = 0;
  for (const auto& t : tracks)
    if (t.session <= sessionClosed.size() && sessionClosed[t.session - 1]) end = t.End();
  return end;
}

// Leaves kind, capacity and formatted alone. A caller that wants daoOnly set must do so
// afterwards, as Blank does.
void Medium::Erase() {
  tracks.clear();
  sessionClosed.clear();
  closed = false;
  daoOnly = false;
  recordedEnd = 0;
}

Medium Medium::FromSetting(const std::string& setting) {
  Medium m;
  m.setting = setting;
  std::istringstream in(setting);
  std::string name;
  in >> name;
  if (name.empty()) name = "none";
  m.kind = KindFromName(name);
  // KindFromName gives None both for "none" and for an unknown word, so the name itself tells them
  // apart.
  if (m.kind == MediumKind::None && name != "none") throw std::runtime_error("unknown medium: " + name);
  m.capacity = Info(m.kind).capacity;
  for (std::string tok; in >> tok;) {
    auto eq = tok.find('=');
    std::string k = tok.substr(0, eq), v = eq == std::string::npos ? "" : tok.substr(eq + 1);
    if (k == "image") m.image = v;
    else if (k == "capacity") m.capacity = uint32_t(std::stoul(v));
    else if (k == "formatted") m.formatted = v == "1";
    else if (k == "closed") m.closed = v == "1";
    else if (k == "label") continue;
    else throw std::runtime_error("unknown medium option: " + k);
  }
  // Runs after the options, so formatted=0 has no effect on these two kinds.
  if (m.kind == MediumKind::DvdRam || m.kind == MediumKind::DvdRwRo) m.formatted = true;
  if (m.IsRom() && m.image.empty()) throw std::runtime_error("pressed medium needs an image");
  if (!m.image.empty()) {
    // Pressed media are the image; a recordable disc with an image holds it as
    // its first session (appendable unless closed=1).
    if (!m.IsRom() && !m.Sequential()) throw std::runtime_error("an image needs pressed or sequential media");
    struct stat st {};
    if (::stat(m.image.c_str(), &st) != 0) throw std::runtime_error("cannot read image: " + m.image);
    // Rounds a partial last block up: 2049 bytes take 2 blocks.
    uint32_t blocks = uint32_t((st.st_size + 2047) / 2048);
    if (m.IsRom()) {
      m.capacity = blocks;
      m.closed = true;
    } else if (blocks >= m.capacity) {
      throw std::runtime_error("image larger than the medium: " + m.image);
    }
    Track t;
    t.written = blocks;
    t.complete = true;
    // The Track defaults, number 1 in session 1 at block 0, match the single closed session pushed
    // next.
    m.tracks.push_back(t);
    m.sessionClosed.push_back(1);
  }
  return m;
}

}  // namespace vdrive
