// Disc images made record by record, for discs no writer would make: a
// primary descriptor whose root directory lies at sector 20, directories and
// file data placed at the sectors a test names.
#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "image/ecma119_records.h"
#include "platform/DateTime.h"

namespace vrlb::test {

inline TDirectoryRecord HandRecord(const std::string& id, uint32_t extent, uint32_t length, bool dir,
                                   TDateTime date = EncodeDateTime(2020, 5, 6, 7, 8, 9)) {
  TDirectoryRecord r;
  r.Identifier = id;
  r.Extent = extent;
  r.DataLength = length;
  r.Flags = dir ? TDirectoryRecord::kDirectory : 0;
  r.Date = EncodeRecordingDate(date, 0);
  return r;
}

class HandMadeImage {
 public:
  static constexpr uint32_t kRoot = 20;

  // The root's recorded data length (its records are placed with Dir).
  explicit HandMadeImage(uint32_t rootLength = kSectorSize) : rootLength_(rootLength) {}

  // The volume's creation date, 17-byte form (none by default).
  TVolumeDate Creation{};
  // The system use field of the root's "." record (Rock Ridge's SP entry).
  std::string RootSystemUse;

  // A directory at sector `at` with "." and ".." and the records, packed into
  // as many sectors as they need (a record never crosses a sector).
  void Dir(uint32_t at, const std::vector<TDirectoryRecord>& records, uint32_t parent = kRoot) {
    std::vector<TDirectoryRecord> all = {HandRecord(std::string(1, '\0'), at, kSectorSize, true),
                                         HandRecord(std::string(1, '\1'), parent, kSectorSize, true)};
    if (at == kRoot) all[0].SystemUse = RootSystemUse;
    all.insert(all.end(), records.begin(), records.end());
    uint32_t sector = at;
    size_t pos = 0;
    for (const TDirectoryRecord& r : all) {
      if (pos + r.Length() > kSectorSize) {
        ++sector;
        pos = 0;
      }
      r.Write(Sector(sector) + pos);
      pos += r.Length();
    }
  }
  void Data(uint32_t at, const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); i += kSectorSize)
      std::memcpy(Sector(at + static_cast<uint32_t>(i / kSectorSize)), bytes.data() + i,
                  std::min<size_t>(kSectorSize, bytes.size() - i));
  }
  // The image: every sector up to the last one used.
  std::string Bytes() {
    const uint32_t sectors = std::max(kRoot, sectors_.empty() ? 0 : sectors_.rbegin()->first) + 1;
    TVolumeDescriptor d;
    d.Type = TVolumeDescriptor::kPrimary;
    d.VolumeSpaceSize = sectors;
    d.Root = HandRecord(std::string(1, '\0'), kRoot, rootLength_, true);
    d.Creation = Creation;
    d.Write(Sector(kSystemAreaSectors));
    uint8_t* t = Sector(kSystemAreaSectors + 1);
    t[0] = kTerminatorType;
    std::memcpy(t + 1, "CD001", 5);
    t[6] = 1;
    std::string out(size_t{sectors} * kSectorSize, '\0');
    for (auto& [n, s] : sectors_) std::memcpy(out.data() + size_t{n} * kSectorSize, s.data(), kSectorSize);
    return out;
  }

 private:
  uint8_t* Sector(uint32_t n) {
    auto& s = sectors_[n];
    if (s.empty()) s.assign(kSectorSize, 0);
    return s.data();
  }
  uint32_t rootLength_;
  std::map<uint32_t, std::vector<uint8_t>> sectors_;
};

}  // namespace vrlb::test
