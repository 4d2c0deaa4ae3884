// Progress of a long operation on the terminal: one line redrawn in place on
// a terminal, plain lines (one per step of the work) otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "program/time_left.h"

namespace vrlb {

// The one printer of progress lines.
class TProgressLine {
 public:
  explicit TProgressLine(std::FILE* Out);
  bool Terminal() const { return FTty; }
  // Shows Line. On a terminal it replaces the line shown before; otherwise it
  // is printed when Step differs from the last call's, or, with EveryChange,
  // when the text differs.
  void Show(const std::string& Line, int Step, bool EveryChange = false);
  // Ends the display: a newline after a line drawn on a terminal.
  void Finish();

 private:
  std::FILE* FOut;
  bool FTty;
  bool FDrawn = false;
  size_t FWidth = 0;
  int FLastStep = -1;
  std::string FLastLine;
};

// Bytes of a write or an extraction: a bar with the rate, the read-ahead
// buffer and the estimated time left on a terminal, a line per tenth of the
// work otherwise.
class TProgressDisplay {
 public:
  TProgressDisplay(std::FILE* out, int64_t totalBytes);
  // Called every tick with the bytes written so far and the read-ahead buffer fill in percent.
  void Update(int64_t bytesWritten, int bufferPercent);
  // The work grew (or shrank) once under way.
  void SetTotal(int64_t totalBytes) { total_ = std::max<int64_t>(totalBytes, 1); }
  // Ends the display (a newline after the bar).
  void Finish(int64_t bytesWritten);

 private:
  TProgressLine line_;
  int64_t total_;
  uint64_t start_;
  TTimeLeft left_;
};

}  // namespace vrlb
