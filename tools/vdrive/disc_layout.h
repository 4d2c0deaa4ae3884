// Views of the medium that several commands share: the track a READ TRACK
// INFORMATION names, the invisible track, MSF addresses, the speed table.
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

// Address in MSF form (with the 150-block offset of the first pregap).
void PutMsf(uint8_t* p, uint32_t lba);

// Blocks the buffer holds now (slow-drive model), draining at the fault's rate.
uint64_t BufferFill(Cmd& c);
uint64_t BufferBytes(const DriveConfig& cfg);

}  // namespace vdrive
