// Views of the medium that several commands share: the track a READ TRACK
// INFORMATION names, the invisible track, MSF addresses, the speed tables.
#pragma once

#include <cstdint>
#include <optional>

#include "vdrive/drive.h"

namespace vdrive {

// A track as reported: a recorded or reserved one, or the invisible track
// (the blank remainder of a sequential disc where the next track goes).
struct TrackView {
  Track t;
  bool invisible = false;
  uint32_t freeBlocks = 0, size = 0;
};

std::optional<TrackView> InvisibleTrack(const Cmd& c);
std::optional<TrackView> TrackByNumber(const Cmd& c, uint32_t number);
// Random-writable media answer as one track over the formatted area.
TrackView RandomTrack(const Medium& m);
// Tracks of complete sessions, the ones a table of contents lists.
std::vector<Track> TocTracks(const Medium& m);

// The largest MSF address, 255:59:74, in blocks (the 150-block offset included).
inline constexpr uint32_t kMsfLimit = 255 * 4500 + 59 * 75 + 74;
// Address in MSF form (with the 150-block offset of the first pregap);
// addresses beyond kMsfLimit give 255:59:74.
void PutMsf(uint8_t* p, uint32_t lba);

// Speed tables (kB/s, ascending) for the medium in the drive: its kind's,
// its family's (cd, dvd), or the drive's own without either or without a medium.
const std::vector<uint32_t>& WriteSpeeds(const DriveConfig& cfg, const DriveState& st);
const std::vector<uint32_t>& ReadSpeeds(const DriveConfig& cfg, const DriveState& st);
// The speed the drive really uses for a request: the fastest table entry not
// above it, the slowest entry for anything below, the fastest for FFFFh.
uint32_t ChooseSpeed(const std::vector<uint32_t>& table, uint32_t request);
// Whether the drive's write capabilities include this medium.
bool DriveWrites(const DriveConfig& cfg, MediumKind kind);

}  // namespace vdrive
