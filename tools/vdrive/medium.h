// The medium model: what disc is in the drive, its sessions and tracks, and
// where the next write may go. Sector data is kept apart (SectorStore).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdrive {

enum class MediumKind {
  None,
  CdRom,
  CdR,
  CdRw,
  DvdRom,
  DvdR,
  DvdRwSeq,
  DvdRwRo,
  DvdPlusRw,
  DvdRam,
  DvdPlusR,
  DvdPlusRDl,
  DvdPlusRwDl,
  DvdRDl,
  BdRom,
  BdR,
  BdRe,
};

struct Track {
  uint16_t number = 1;
  uint16_t session = 1;
  uint32_t start = 0;
  uint32_t written = 0;   // blocks recorded from start
  uint32_t reserved = 0;  // reserved size (RESERVE TRACK), 0 = not reserved
  bool complete = false;
  uint8_t mode = 4;    // track mode nibble (4 uninterrupted data, 5 incremental)
  uint8_t runOut = 0;  // unreadable blocks after the data (track at once on CD)

  uint32_t Length() const { return reserved ? reserved : written + runOut; }
  uint32_t End() const { return start + Length(); }
  uint32_t Nwa() const { return start + written; }
};

// Lead-out and lead-in a real CD-R leaves between sessions: 6750 blocks of
// lead-out after the first session, 2250 after later ones, 4500 of lead-in and
// the 150-block pregap of the next session's first track.
inline constexpr uint32_t kFirstLeadOut = 6750, kLaterLeadOut = 2250, kLeadIn = 4500, kPregap = 150;
// Between the bordered areas of a DVD-R/RW written incrementally: border-out
// and the next border-in, larger after the first area.
inline constexpr uint32_t kFirstBorder = 6144, kLaterBorder = 2048;
// Between the sessions of a DVD+R: the closure and the next session's intro.
inline constexpr uint32_t kPlusSessionGap = 2048;
// Run-out blocks a drive writes after a track recorded track at once on CD:
// part of the track for its size, the lead-out and READ CAPACITY, yet unreadable.
inline constexpr uint8_t kRunOut = 2;

struct Medium {
  std::string setting;  // the configuration text this disc came from
  MediumKind kind = MediumKind::None;
  std::string image;  // pressed media: the image file
  uint32_t capacity = 0;
  bool formatted = false;  // random-writable media
  bool closed = false;     // finalised: no further session
  bool daoOnly = false;    // DVD-RW after a minimal blank: disc at once only
  std::vector<Track> tracks;
  std::vector<uint8_t> sessionClosed;  // per session (index = number - 1)
  uint32_t recordedEnd = 0;            // random-writable media: end of written area

  bool Present() const { return kind != MediumKind::None; }
  bool IsCd() const { return kind == MediumKind::CdRom || kind == MediumKind::CdR || kind == MediumKind::CdRw; }
  bool IsBd() const { return kind == MediumKind::BdRom || kind == MediumKind::BdR || kind == MediumKind::BdRe; }
  bool IsRom() const { return kind == MediumKind::CdRom || kind == MediumKind::DvdRom || kind == MediumKind::BdRom; }
  bool Erasable() const {
    return kind == MediumKind::CdRw || kind == MediumKind::DvdRwSeq || kind == MediumKind::DvdRwRo ||
           kind == MediumKind::DvdPlusRw || kind == MediumKind::DvdPlusRwDl || kind == MediumKind::DvdRam ||
           kind == MediumKind::BdRe;
  }
  // DVD+RW and DVD+RW DL: formatted once (format type 26h), then written anywhere.
  bool PlusRw() const { return kind == MediumKind::DvdPlusRw || kind == MediumKind::DvdPlusRwDl; }
  // Written in fragments at the next writable address, without a write
  // parameters page, closed by CLOSE TRACK/SESSION functions 1, 2 and 6 (5
  // too on DVD+R): DVD+R, DVD+R DL and BD-R in sequential recording.
  bool Fragmented() const {
    return kind == MediumKind::DvdPlusR || kind == MediumKind::DvdPlusRDl || kind == MediumKind::BdR;
  }
  bool Sequential() const {
    return kind == MediumKind::CdR || kind == MediumKind::CdRw || kind == MediumKind::DvdR ||
           kind == MediumKind::DvdRwSeq || kind == MediumKind::DvdRDl || Fragmented();
  }
  bool RandomWritable() const {
    return kind == MediumKind::DvdRwRo || PlusRw() || kind == MediumKind::DvdRam || kind == MediumKind::BdRe;
  }
  // Sectors per ECC block: a fragment is padded to it when closed.
  uint32_t EccBlock() const { return IsCd() ? 1 : IsBd() ? 32 : 16; }
  // Whether the drive can write with the laser off: CD-R/RW and DVD-R/RW only.
  bool Simulates() const {
    return kind == MediumKind::CdR || kind == MediumKind::CdRw || kind == MediumKind::DvdR ||
           kind == MediumKind::DvdRwSeq;
  }
  uint16_t Profile() const;

  uint16_t Sessions() const { return uint16_t(sessionClosed.size()); }
  uint16_t CompleteSessions() const;
  bool LastSessionOpen() const { return !sessionClosed.empty() && !sessionClosed.back(); }
  uint16_t LastTrackNumber() const { return tracks.empty() ? 0 : tracks.back().number; }
  // The track being written without a reservation (TAO or incremental), if any.
  Track* OpenTrack();
  // Start of the next track that would be created, or UINT32_MAX when none may be.
  uint32_t NextTrackStart() const;
  // Last block of the last complete session + 1 (lead-out start), 0 when none.
  uint32_t LeadOutOfLastCompleteSession() const;
  bool Blank() const { return tracks.empty() && !formatted; }

  // Pressed and fresh media from a configuration setting ("cdr capacity=1000 label=x"); throws on nonsense.
  static Medium FromSetting(const std::string& setting);
  void Erase();  // blank: no sessions, no tracks
};

const char* KindName(MediumKind k);
MediumKind KindFromName(const std::string& name);  // None when unknown

}  // namespace vdrive
