// The read speed along a disc as a PNG image: the curve over the sectors,
// slow zones shaded, unreadable ranges marked, the axes numbered.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vrlb {

struct TSpeedSample {
  uint32_t First = 0;    // first sector of the sample
  uint32_t Sectors = 0;  // sectors it read
  double KBps = 0;       // kB/s (1000 bytes) over them
};

using TSectorRanges = std::vector<std::pair<uint32_t, uint32_t>>;  // first and last sector

// False with Why when the file cannot be written.
bool WriteSpeedPlot(const std::string& Path, uint32_t From, uint32_t To, const std::vector<TSpeedSample>& Samples,
                    const TSectorRanges& Unreadable, const TSectorRanges& Slow, std::string& Why);

}  // namespace vrlb
