/*
 * Turns a running byte count into progress text and prints it. Each TProgressDisplay::Update works
 * out the share done, the rate since construction and an estimate of the time left, then passes
 * one text to TProgressLine::Show. Show either redraws in place or, when output is no terminal,
 * drops lines whose step has not changed.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>

#include "platform/Clock.h"

namespace vrlb {

namespace {
constexpr double kMiB = 1048576.0;
}

TProgressLine::TProgressLine(std::FILE* Out) : FOut(Out), FTty(::isatty(::fileno(Out)) == 1) {}

void TProgressLine::Show(const std::string& Line, int Step, bool EveryChange) {
  if (FTty) {
    // Padded to the widest line so far: a shorter line leaves nothing of the last one.
    FWidth = std::max(FWidth, Line.size());
    std::fprintf(FOut, "\r%-*s", static_cast<int>(FWidth), Line.c_str());
    FDrawn = true;
  } else if (Step != FLastStep || (EveryChange && Line != FLastLine)) {
    std::fprintf(FOut, "%s\n", Line.c_str());
  }
  FLastStep = Step;
  FLastLine = Line;
  std::fflush(FOut);
}

void TProgressLine::Finish() {
  // Clearing FDrawn below keeps a second call from adding another newline.
  if (FTty && FDrawn) std::fputc('\n', FOut);
  FDrawn = false;
  std::fflush(FOut);
}

// A total of at least 1 keeps the division in Update defined when there is nothing to write.
TProgressDisplay::TProgressDisplay(std::FILE* out, int64_t totalBytes)
    : line_(out), total_(std::max<int64_t>(totalBytes, 1)), start_(GetTickCount64()) {}

void TProgressDisplay::Update(int64_t bytesWritten, int bufferPercent) {
  // Clamped because a count above the total would give a bar longer than its width.
  const double fraction = std::clamp(static_cast<double>(bytesWritten) / static_cast<double>(total_), 0.0, 1.0);
  const double seconds = static_cast<double>(GetTickCount64() - start_) / 1000.0;
  const double rate = seconds > 0 ? static_cast<double>(bytesWritten) / kMiB / seconds : 0.0;
  std::string left =
      TimeLeftText(left_.Update(GetTickCount64(), static_cast<double>(bytesWritten), static_cast<double>(total_)));
  if (bytesWritten >= total_) left.clear();
  if (!left.empty()) left = "  " + left;
  char text[240];
  if (line_.Terminal()) {
    constexpr int kWidth = 30;
    // Half done gives 15 '#' characters; resize then fills the other 15 places with dots.
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(kWidth, '.');
    std::snprintf(text, sizeof text, "[%s] %3d%%  %.1f / %.1f MiB  %.1f MiB/s  buffer %3d%%%s", bar.c_str(),
                  static_cast<int>(fraction * 100), static_cast<double>(bytesWritten) / kMiB,
                  static_cast<double>(total_) / kMiB, rate, bufferPercent, left.c_str());
    line_.Show(text, 0);
    return;
  }
  // Rounded down, so 37% done gives step 3 and prints as 30%, while the MiB figures stay exact.
  const int tenth = static_cast<int>(fraction * 10);
  std::snprintf(text, sizeof text, "%3d%%  %.1f / %.1f MiB  %.1f MiB/s  buffer %d%%%s", tenth * 10,
                static_cast<double>(bytesWritten) / kMiB, static_cast<double>(total_) / kMiB, rate, bufferPercent,
                left.c_str());
  line_.Show(text, tenth);
}

void TProgressDisplay::Finish(int64_t bytesWritten) {
  // Off a terminal this prints nothing more if the last tick already reported the same tenth.
  Update(bytesWritten, 0);
  line_.Finish();
}

}  // namespace vrlb
