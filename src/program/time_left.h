// An estimate of the time a long job (a write, an erase, an extraction)
// still needs, from the rate of its recent progress.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <utility>

namespace vrlb {

class TTimeLeft {
 public:
  // Forgets what was seen: a new job starts.
  void Reset() { FSamples.clear(); }
  // Notes that Done of Total (any unit) was reached at NowMs; returns the
  // seconds left, or -1 while there is no estimate yet (less than two
  // seconds of progress seen, or none made over the last ones).
  int64_t Update(uint64_t NowMs, double Done, double Total);

 private:
  // (time, done) over the last few seconds: the rate follows the current
  // speed of the job, not its start (a drive's lead-in, a slow first file).
  std::deque<std::pair<uint64_t, double>> FSamples;
};

// "1:05 left", "1:02:03 left"; empty for an unknown (negative) estimate.
std::string TimeLeftText(int64_t Seconds);

}  // namespace vrlb
