// A temporary source tree for tests that need real files: the shared
// temporary directory with helpers that create files and folders in it.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "image/image_checks.h"

namespace vrlb::test {

class SourceTree : public TempDir {
 public:
  // Absolute path of rel (with a trailing "/" when rel has one).
  std::string At(const std::string& rel = "") const { return Path().string() + "/" + rel; }
  // Writes a file of `bytes` bytes (or the given text), creating parents.
  std::string File(const std::string& rel, size_t bytes) const { return File(rel, std::string(bytes, 'x')); }
  std::string File(const std::string& rel, const std::string& text) const {
    WriteFile(At(rel), text);
    return At(rel);
  }
  std::string Dir(const std::string& rel) const {
    std::filesystem::create_directories(At(rel));
    return At(rel);
  }
};

}  // namespace vrlb::test
