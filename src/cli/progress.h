// Progress of a write on the terminal: a bar redrawn in place on a terminal,
// plain lines (one per tenth of the work) otherwise.
#pragma once

#include <cstdint>
#include <cstdio>

namespace vrlb {

class TProgressDisplay {
 public:
  TProgressDisplay(std::FILE* out, int64_t totalBytes);
  // Called every tick with the bytes written so far and the read-ahead buffer fill in percent.
  void Update(int64_t bytesWritten, int bufferPercent);
  // Ends the display (a newline after the bar).
  void Finish(int64_t bytesWritten);

 private:
  std::FILE* out_;
  int64_t total_;
  bool tty_;
  uint64_t start_;
  int lastTenth_ = -1;
  bool drawn_ = false;
};

}  // namespace vrlb
