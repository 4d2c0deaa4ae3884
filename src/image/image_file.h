// Writing a planned compilation as an image file on the calling thread
// (TCompilation::SaveToISOFile).
#pragma once

#include <string>
#include <vector>

#include "platform/Error.h"

namespace vrlb {

// Source files that were shorter when the image was written than when they were
// planned. Each was zero-filled to its planned size, so every later file stayed
// at its planned address; FileName() is the first of them, Files() all.
class ESourceFileChanged : public EFileError {
 public:
  explicit ESourceFileChanged(std::vector<std::string> files);
  const std::vector<std::string>& Files() const { return files_; }

 private:
  std::vector<std::string> files_;
};

}  // namespace vrlb
