/*
 * Stretches or shortens the library's waits by one process-wide atomic factor, while the tick
 * counter reads the steady clock unscaled.
 */
#include "platform/Clock.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace vrlb {

namespace {
std::atomic<double> g_scale{1.0};
}

void SetTimeScale(double scale) { g_scale.store(scale > 0 ? scale : 1.0); }
double TimeScale() { return g_scale.load(); }

uint32_t ScaledMs(uint32_t ms) {
  const double s = g_scale.load();
  if (s == 1.0) return ms;
  // Rounding up keeps short waits from vanishing: 5 ms at scale 0.001 is 0.005 and becomes 1 ms.
  return static_cast<uint32_t>(std::ceil(static_cast<double>(ms) * s));
}

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ScaledMs(ms))); }

uint64_t GetTickCount64() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace vrlb
