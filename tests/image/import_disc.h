// A disc held in memory for the session importer: sessions placed at their
// start sectors from image bytes (genisoimage -C makes images whose addresses
// start there), a table of contents with one track per session, a log of the
// reads and sectors that fail to read.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "image/ecma119_reader.h"
#include "image/session_import.h"
#include "image_checks.h"

namespace vrlb::test {

class MemDisc {
 public:
  // Places image bytes at absolute sector `start` as the next session.
  void AddSession(uint32_t start, const std::string& image) {
    starts_.push_back(start);
    const size_t n = (image.size() + kSectorSize - 1) / kSectorSize;
    for (size_t i = 0; i < n; ++i) {
      auto& s = sectors_[start + static_cast<uint32_t>(i)];
      s.fill(0);
      std::memcpy(s.data(), image.data() + i * kSectorSize,
                  std::min<size_t>(kSectorSize, image.size() - i * kSectorSize));
    }
    end_ = std::max<uint64_t>(end_, start + n);
  }
  uint8_t* Sector(uint32_t lba) { return sectors_[lba].data(); }
  std::set<uint32_t> Bad;
  std::vector<std::pair<uint32_t, uint16_t>> Reads;
  uint64_t End() const { return end_; }
  void SetEnd(uint64_t e) { end_ = e; }

  TSessionSource Source() {
    TSessionSource s;
    s.SessionsOnDisc = [this] { return static_cast<uint32_t>(starts_.size()); };
    s.SessionStart = [this](uint8_t session, uint32_t& start) {
      if (session == 0 || session > starts_.size()) return false;
      start = starts_[session - 1];
      return true;
    };
    s.Read = [this](uint32_t lba, uint16_t count, uint8_t* buf) {
      Reads.emplace_back(lba, count);
      for (uint32_t i = 0; i < count; ++i) {
        if (Bad.count(lba + i)) return false;
        auto it = sectors_.find(lba + i);
        if (it == sectors_.end()) {
          if (lba + i >= end_) return false;
          std::memset(buf + i * kSectorSize, 0, kSectorSize);
        } else {
          std::memcpy(buf + i * kSectorSize, it->second.data(), kSectorSize);
        }
      }
      return true;
    };
    s.DiscSectors = [this] { return end_; };
    return s;
  }

 private:
  std::vector<uint32_t> starts_;
  std::map<uint32_t, std::array<uint8_t, kSectorSize>> sectors_;
  uint64_t end_ = 0;
};

// An image made by genisoimage from folder src; start is the session's first sector.
inline std::string Genisoimage(const std::string& src, const std::string& out, bool joliet, uint32_t start = 0) {
  std::string cmd =
      "genisoimage -quiet -input-charset utf-8 -iso-level 2 " + std::string(joliet ? "-J -joliet-long " : "");
  if (start != 0) cmd += "-C 0," + std::to_string(start) + " ";
  int status = 0;
  Run(cmd + "-o '" + out + "' '" + src + "' 2>&1", &status);
  return status == 0 ? ReadFile(out) : std::string();
}

}  // namespace vrlb::test
