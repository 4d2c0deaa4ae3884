/*
 * Keeps its own maximum and position, and redraws Qt's bar from them after each change.
 */
#include "app/progress_bar.h"

#include <algorithm>

namespace vrlb {

void TProgressBar::SetMax(int Value) {
  FMax = Value;
  // 80 becomes 50 after SetMax(50); a negative maximum counts as 0, keeping clamp's bounds in
  // order.
  FPosition = std::clamp(FPosition, 0, std::max(FMax, 0));
  Show();
}

void TProgressBar::SetPosition(int Value) {
  FPosition = std::clamp(Value, 0, std::max(FMax, 0));
  Show();
}

void TProgressBar::Show() {
  if (FMax <= 0) {
    setRange(0, 1);
    setValue(0);
  } else {
    setRange(0, FMax);
    setValue(FPosition);
  }
}

}  // namespace vrlb
