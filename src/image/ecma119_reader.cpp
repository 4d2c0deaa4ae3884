/*
 * Walks the structures of a 2048-byte-sector volume through a caller's read callback and sorts
 * what it finds into accepted records and refusal lines. Parsing of single records is left to the
 * Parse functions; the code here decides which sector comes next and when to stop. A caller scans
 * the descriptors first, then hands a directory record, such as the root of a descriptor, to
 * ReadDirectory, which checks its extent before any read.
 */
#include "image/ecma119_reader.h"

#include <array>

namespace vrlb {

namespace {

std::string SectorText(uint64_t sector) { return "SECTOR " + std::to_string(sector); }

uint64_t SectorsOf(uint32_t bytes) { return (uint64_t{bytes} + kSectorSize - 1) / kSectorSize; }

}  // namespace

const TVolumeDescriptor* TVolumeDescriptorSet::Joliet() const {
  for (const TVolumeDescriptor& d : Supplementary)
    if (d.JolietLevel() > 0) return &d;
  return nullptr;
}

TVolumeDescriptorSet ReadVolumeDescriptors(const TSectorReader& read, uint32_t start, int count) {
  TVolumeDescriptorSet set;
  std::array<uint8_t, kSectorSize> sector;
  for (int i = 0; i < count && !set.Terminated; ++i) {
    const uint64_t at = uint64_t{start} + kSystemAreaSectors + i;
    // The sum is kept in 64 bits so that a start near the top of the range ends the scan instead
    // of wrapping round to sector 0.
    if (at > UINT32_MAX) break;
    if (!read(static_cast<uint32_t>(at), sector.data())) {
      set.Refused.push_back(SectorText(at) + ": UNREADABLE");
      continue;
    }
    const int type = DescriptorType(sector.data());
    if (type < 0) {
      set.Refused.push_back(SectorText(at) + ": NO STANDARD IDENTIFIER CD001");
    } else if (type == kTerminatorType) {
      set.Terminated = true;
    } else if (type == kBootRecordType) {
      // The first boot record that parses is kept; one that Parse refuses leaves no line in
      // Refused.
      if (auto boot = TBootRecord::Parse(sector.data()); boot && !set.Boot) set.Boot = *boot;
    } else if (type == TVolumeDescriptor::kPrimary || type == TVolumeDescriptor::kSupplementary) {
      auto d = TVolumeDescriptor::Parse(sector.data());
      // Later primary descriptors that parse are dropped, so the first accepted one stays in
      // force.
      if (!d) set.Refused.push_back(SectorText(at) + ": " + d.Reason());
      else if (d->Type == TVolumeDescriptor::kSupplementary) set.Supplementary.push_back(std::move(*d));
      else if (!set.Primary) set.Primary = std::move(*d);
    }
  }
  return set;
}

std::vector<TRecordAt> ParseDirectorySector(const uint8_t* sector) {
  std::vector<TRecordAt> out;
  size_t pos = 0;
  while (!TDirectoryRecord::EndsSector(sector + pos, kSectorSize - pos)) {
    const size_t avail = kSectorSize - pos;
    const size_t len = sector[pos + TDirectoryRecord::kLengthAt];
    out.push_back({static_cast<int>(pos), TDirectoryRecord::Parse(sector + pos, avail)});
    // Only a length byte that keeps the next record inside this sector leads on.
    if (len < static_cast<size_t>(TDirectoryRecord::kMinLength) || len > avail) break;
    pos += len;
  }
  return out;
}

std::string ExtentBeyond(const TDirectoryRecord& r, uint64_t sectors) {
  if (r.DataLength == 0) return {};
  // The end is exclusive: extent 100 with 4097 bytes takes 3 sectors and ends at 103, which a
  // volume of 103 sectors still holds.
  const uint64_t end = uint64_t{r.Extent} + r.ExtAttrLength + SectorsOf(r.DataLength);
  if (end <= sectors) return {};
  return "EXTENT " + std::to_string(r.Extent) + " OF " + std::to_string(r.DataLength) + " BYTES ENDS BEYOND " +
         SectorText(sectors);
}

TDirectoryListing ReadDirectory(const TSectorReader& read, const TDirectoryRecord& dir, uint64_t volumeSectors) {
  TDirectoryListing listing;
  if (std::string why = ExtentBeyond(dir, volumeSectors); !why.empty()) {
    listing.Refused.push_back(why);
    return listing;
  }
  // The records follow the extended attribute record, if any.
  const uint64_t first = uint64_t{dir.Extent} + dir.ExtAttrLength;
  const uint64_t count = SectorsOf(dir.DataLength);
  std::array<uint8_t, kSectorSize> sector;
  for (uint64_t s = first; s < first + count; ++s) {
    if (!read(static_cast<uint32_t>(s), sector.data())) {
      // Unlike the descriptor scan, an unreadable sector ends the listing; records gathered before
      // it are kept.
      listing.Refused.push_back(SectorText(s) + ": UNREADABLE");
      break;
    }
    for (TRecordAt& at : ParseDirectorySector(sector.data())) {
      if (at.Record) listing.Records.push_back(std::move(*at.Record));
      else listing.Refused.push_back(SectorText(s) + " BYTE " + std::to_string(at.Offset) + ": " + at.Record.Reason());
    }
  }
  return listing;
}

}  // namespace vrlb
