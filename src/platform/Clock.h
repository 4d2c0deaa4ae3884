// One clock for every wait of the library. Tests install a time scale so that
// waits of seconds take milliseconds; programs keep the default scale of 1.
#pragma once

#include "vrlb_export.h"

#include <cstdint>

namespace vrlb {

// Scale applied to every library wait: 1.0 waits for real, 0.001 turns a
// second into a millisecond. Thread-safe.
VRLB_EXPORT void SetTimeScale(double scale);
VRLB_EXPORT double TimeScale();

// Milliseconds of real time that a library wait of `ms` takes under the scale.
VRLB_EXPORT uint32_t ScaledMs(uint32_t ms);

// Uninterruptible sleep of `ms` library milliseconds (scaled).
VRLB_EXPORT void Sleep(uint32_t ms);

// Milliseconds since an arbitrary start, monotonic, unscaled.
VRLB_EXPORT uint64_t GetTickCount64();

// RAII: set a scale for the life of the object, restore the previous one after.
class VRLB_EXPORT TTimeScaleGuard {
 public:
  explicit TTimeScaleGuard(double scale) : prev_(TimeScale()) { SetTimeScale(scale); }
  ~TTimeScaleGuard() { SetTimeScale(prev_); }
  TTimeScaleGuard(const TTimeScaleGuard&) = delete;
  TTimeScaleGuard& operator=(const TTimeScaleGuard&) = delete;

 private:
  double prev_;
};

}  // namespace vrlb
