#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <string>

#include "platform/Clock.h"

namespace vrlb {

namespace {
constexpr double kMiB = 1048576.0;
}

TProgressDisplay::TProgressDisplay(std::FILE* out, int64_t totalBytes)
    : out_(out), total_(std::max<int64_t>(totalBytes, 1)), tty_(::isatty(::fileno(out)) == 1), start_(GetTickCount64()) {}

void TProgressDisplay::Update(int64_t bytesWritten, int bufferPercent) {
  const double fraction = std::clamp(static_cast<double>(bytesWritten) / static_cast<double>(total_), 0.0, 1.0);
  const double seconds = static_cast<double>(GetTickCount64() - start_) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(bytesWritten) / kMiB / seconds : 0.0;
  if (tty_) {
    constexpr int kWidth = 30;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::fprintf(out_, "\r[%s] %3d%%  %.1f / %.1f MiB  %.1f MiB/s  buffer %3d%%", bar.c_str(),
                 static_cast<int>(fraction * 100), static_cast<double>(bytesWritten) / kMiB,
                 static_cast<double>(total_) / kMiB, rate, bufferPercent);
    drawn_ = true;
  } else {
    const int tenth = static_cast<int>(fraction * 10);
    if (tenth == lastTenth_) return;
    lastTenth_ = tenth;
    std::fprintf(out_, "%3d%%  %.1f / %.1f MiB  %.1f MiB/s  buffer %d%%\n", tenth * 10,
                 static_cast<double>(bytesWritten) / kMiB, static_cast<double>(total_) / kMiB, rate, bufferPercent);
  }
  std::fflush(out_);
}

void TProgressDisplay::Finish(int64_t bytesWritten) {
  Update(bytesWritten, 0);
  if (tty_ && drawn_) std::fputc('\n', out_);
  std::fflush(out_);
}

}  // namespace vrlb
