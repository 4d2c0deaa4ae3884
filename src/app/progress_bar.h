// The progress bars of the main window's status bar.
#pragma once

#include <QProgressBar>

namespace vrlb {

// A progress bar that behaves as the framework's did: a position outside
// 0..maximum is clamped, and a maximum of 0 shows an empty bar (Qt would
// show a busy indicator).
class TProgressBar : public QProgressBar {
 public:
  using QProgressBar::QProgressBar;
  int Max() const { return FMax; }
  void SetMax(int Value);
  int Position() const { return FPosition; }
  void SetPosition(int Value);

 private:
  void Show();
  int FMax = 100, FPosition = 0;
};

}  // namespace vrlb
