// A folder's state for tests that must show nothing outside a destination
// changed: every entry below it with its kind, its link target or the size and hash of its bytes,
// its inode and its modification time (not its link count: replacing a hard
// link inside the destination lowers the count of the file outside).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

namespace vrlb::test {

inline std::map<std::string, std::string> FolderState(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> m;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " ino " << st.st_ino << " mtime " << st.st_mtim.tv_sec << "."
      << st.st_mtim.tv_nsec << " ";
    if (S_ISLNK(st.st_mode)) {
      s << "-> " << fs::read_symlink(p).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(p, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      s << "size " << bytes.str().size() << " hash " << std::hash<std::string>{}(bytes.str());
    }
    m[fs::relative(p, root).string()] = s.str();
  }
  return m;
}

}  // namespace vrlb::test
