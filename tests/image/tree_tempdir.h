// A temporary directory for tests that need real files; removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace vrlb::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrlb-tree-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path of rel (with a trailing "/" when rel has one).
  std::string Path(const std::string& rel = "") const { return root_ + "/" + rel; }
  // Writes a file of `bytes` bytes (or the given text), creating parents.
  std::string File(const std::string& rel, size_t bytes) const { return File(rel, std::string(bytes, 'x')); }
  std::string File(const std::string& rel, const std::string& text) const {
    const std::filesystem::path p = Path(rel);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  std::string Dir(const std::string& rel) const {
    std::filesystem::create_directories(Path(rel));
    return Path(rel);
  }

 private:
  std::string root_;
};

}  // namespace vrlb::test
