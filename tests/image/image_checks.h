// Helpers shared by the layout and peer tests of the image builder: search
// records made up in memory, temporary directories, a reader for the records
// of a planned image and a runner for the peer tools.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "image/compilation.h"
#include "image/ecma119_records.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"

namespace vrlb::test {

inline TSearchRec MakeRec(const std::string& name, int64_t size, int32_t attr = faArchive,
                          TDateTime time = EncodeDateTime(2004, 3, 14, 10, 5, 9)) {
  TSearchRec r;
  r.Name = name;
  r.Size = size;
  r.Attr = attr;
  r.Time = time;
  return r;
}

// A log sink that hands every line of a compilation to a function.
class LogTo : public TLogSink {
 public:
  explicit LogTo(std::function<void(const std::string&, uint8_t)> line) : line_(std::move(line)) {}
  void LogLine(const std::string& text, uint8_t level) override { line_(text, level); }

 private:
  std::function<void(const std::string&, uint8_t)> line_;
};

// A directory under the system's temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vrlb-image-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& Path() const { return path_; }
  std::string operator/(const std::string& rel) const { return (path_ / rel).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below root by its relative path: a folder as "/", a file as its
// content (nothing when root does not exist).
inline std::map<std::string, std::string> TreeContents(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  if (!std::filesystem::exists(root)) return out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    out[std::filesystem::relative(e.path(), root).string()] = e.is_directory() ? "/" : ReadFile(e.path().string());
  return out;
}

// Writes a real file at path and inserts it into dir of a compilation (or of a
// burner's).
template <class Compilation, class Dir>
auto InsertRealFile(Compilation& b, Dir* dir, const std::string& path, const std::string& content) {
  WriteFile(path, content);
  TSearchRec sr;
  EXPECT_TRUE(FindPath(path, sr));
  EXPECT_EQ(b.InsertFile(dir, sr, path, 0, false), 1);
  return b.FindFile(dir, sr.Name);
}

// The directory records of one extent, sector by sector: a length byte of 0
// ends the records of a sector.
inline std::vector<TDirectoryRecord> ReadExtent(const uint8_t* extent, int64_t bytes) {
  std::vector<TDirectoryRecord> out;
  for (int64_t s = 0; s < bytes; s += kSectorSize) {
    size_t pos = 0;
    while (pos < kSectorSize) {
      auto r = TDirectoryRecord::Parse(extent + s + pos, kSectorSize - pos);
      if (!r) break;
      pos += r->Length();
      out.push_back(*r);
    }
  }
  return out;
}

// Runs a shell command; returns its standard output and sets status to its exit code.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("popen " + command);
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int rc = pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

inline bool HaveTool(const std::string& tool) {
  int status = 0;
  Run("command -v " + tool + " >/dev/null 2>&1", &status);
  return status == 0;
}

// One record of an "isoinfo -l" listing:
// "----------   0    0    0     20 Nov 13 2004 [    907 00]  NAME ".
struct IsoinfoEntry {
  std::string mode;   // "----------", "-r-xr-xr-x" with -R
  std::string links;  // as listed; owners in octal
  std::string uid, gid;
  int64_t size = 0;
  std::string date;  // "Nov 13 2004", the day padded to two places
  uint32_t extent = 0;
  unsigned flags = 0;
  std::string target;  // of a symbolic link (-R), after " -> "
};

// "isoinfo <args> -l" of an image, by full path ("/DIR/NAME;1"), without the
// "." and ".." records.
inline std::map<std::string, IsoinfoEntry> IsoinfoListing(const std::string& args, const std::string& image) {
  int status = -1;
  const std::string out = Run("isoinfo " + args + " -l -i '" + image + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::map<std::string, IsoinfoEntry> entries;
  std::istringstream in(out);
  std::string line, dir;
  const std::string header = "Directory listing of ";
  while (std::getline(in, line)) {
    if (line.starts_with(header)) {
      dir = line.substr(header.size());
      continue;
    }
    const size_t open = line.find('['), close = line.find("]  ");
    if (line.size() < 10 || std::string_view("-dlcbps").find(line[0]) == std::string_view::npos ||
        open == std::string::npos || close == std::string::npos)
      continue;
    std::istringstream fields(line.substr(10, open - 10)), where(line.substr(open + 1, close - open - 1));
    std::string month, day, year;
    IsoinfoEntry e;
    e.mode = line.substr(0, 10);
    fields >> e.links >> e.uid >> e.gid >> e.size >> month >> day >> year;
    where >> e.extent >> std::hex >> e.flags;
    e.date = month + (day.size() == 1 ? "  " : " ") + day + " " + year;
    std::string name = line.substr(close + 3);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (const size_t arrow = name.find(" -> "); line[0] == 'l' && arrow != std::string::npos) {
      e.target = name.substr(arrow + 4);
      name.resize(arrow);
    }
    if (name == "." || name == "..") continue;
    entries[dir + name] = e;
  }
  return entries;
}

}  // namespace vrlb::test
