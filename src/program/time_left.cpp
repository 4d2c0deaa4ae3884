#include "program/time_left.h"

#include <cmath>
#include <cstdio>

namespace vrlb {

namespace {
// How much of the recent past the rate is taken from, and how much must be
// seen before an estimate is given: about two seconds, which is four ticks of
// the window's half-second timer. A coarse timer may fire up to 5% early, so
// four early ticks must count as two seconds, or the estimate would come a
// tick later than meant (too late for a short job to show one at all).
constexpr uint64_t kWindowMs = 20000;
constexpr uint64_t kFirstEstimateMs = 1900;
}  // namespace

int64_t TTimeLeft::Update(uint64_t NowMs, double Done, double Total) {
  // Progress going back (a new job without Reset) starts the estimate anew.
  if (!FSamples.empty() && (Done < FSamples.back().second || NowMs < FSamples.back().first)) FSamples.clear();
  FSamples.emplace_back(NowMs, Done);
  while (FSamples.size() > 2 && NowMs - FSamples[1].first >= kWindowMs) FSamples.pop_front();
  const auto& [t0, d0] = FSamples.front();
  const uint64_t span = NowMs - t0;
  if (span < kFirstEstimateMs || Done <= d0) return -1;
  if (Done >= Total) return 0;
  const double perMs = (Done - d0) / static_cast<double>(span);
  return static_cast<int64_t>(std::ceil((Total - Done) / perMs / 1000.0));
}

std::string TimeLeftText(int64_t Seconds) {
  if (Seconds < 0) return {};
  char text[48];
  if (Seconds >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld left", static_cast<long long>(Seconds / 3600),
                  static_cast<long long>(Seconds / 60 % 60), static_cast<long long>(Seconds % 60));
  else
    std::snprintf(text, sizeof text, "%lld:%02lld left", static_cast<long long>(Seconds / 60),
                  static_cast<long long>(Seconds % 60));
  return text;
}

}  // namespace vrlb
