#include "image/el_torito.h"

#include <algorithm>
#include <cstring>

#include "image/ecma119_records.h"

namespace vrlb {

namespace {
constexpr int kBootSystemIdAt = 7;
constexpr int kBootSystemIdLength = 32;
constexpr int kCatalogPointerAt = 71;
constexpr int kIdStringAt = 4;
constexpr int kIdStringLength = 24;
constexpr int kChecksumAt = 28;
constexpr int kEntryLength = 32;
constexpr uint8_t kBootIndicator = 0x88;
}  // namespace

void TBootRecord::Write(uint8_t* sector) const {
  PutDescriptorHeader(sector, 0);
  std::memcpy(sector + kBootSystemIdAt, kElToritoId, std::strlen(kElToritoId));
  PutLE32(sector + kCatalogPointerAt, CatalogSector);
}

std::optional<TBootRecord> TBootRecord::Parse(const uint8_t* sector) {
  if (DescriptorType(sector) != 0) return std::nullopt;
  const size_t idLen = std::strlen(kElToritoId);
  if (std::memcmp(sector + kBootSystemIdAt, kElToritoId, idLen) != 0) return std::nullopt;
  for (size_t i = idLen; i < kBootSystemIdLength; ++i)
    if (sector[kBootSystemIdAt + i] != 0) return std::nullopt;
  return TBootRecord{GetLE32(sector + kCatalogPointerAt)};
}

uint8_t BootMediaType(int64_t imageBytes) {
  switch (imageBytes) {
    case 1228800: return kBootFloppy12;
    case 1474560: return kBootFloppy144;
    case 2949120: return kBootFloppy288;
    default: return kBootHardDisk;
  }
}

uint16_t ValidationChecksum(const uint8_t* entry) {
  uint16_t sum = 0;
  for (int i = 0; i < kEntryLength; i += 2)
    if (i != kChecksumAt) sum = static_cast<uint16_t>(sum + GetLE16(entry + i));
  return static_cast<uint16_t>(0u - sum);
}

void TBootCatalog::Write(uint8_t* sector) const {
  std::memset(sector, 0, kSectorSize);
  sector[0] = 1;
  sector[1] = Platform;
  std::memcpy(sector + kIdStringAt, IdString.data(), std::min<size_t>(IdString.size(), kIdStringLength));
  sector[30] = 0x55;
  sector[31] = 0xAA;
  PutLE16(sector + kChecksumAt, ValidationChecksum(sector));
  uint8_t* entry = sector + kEntryLength;
  entry[0] = kBootIndicator;
  entry[1] = MediaType;
  PutLE16(entry + 2, LoadSegment);
  entry[4] = SystemType;
  PutLE16(entry + 6, SectorCount);
  PutLE32(entry + 8, ImageSector);
}

std::optional<TBootCatalog> TBootCatalog::Parse(const uint8_t* sector) {
  if (sector[0] != 1 || sector[30] != 0x55 || sector[31] != 0xAA) return std::nullopt;
  if (GetLE16(sector + kChecksumAt) != ValidationChecksum(sector)) return std::nullopt;
  TBootCatalog c;
  c.Platform = sector[1];
  const auto* id = reinterpret_cast<const char*>(sector + kIdStringAt);
  c.IdString.assign(id, strnlen(id, kIdStringLength));
  const uint8_t* entry = sector + kEntryLength;
  c.MediaType = entry[1];
  c.LoadSegment = GetLE16(entry + 2);
  c.SystemType = entry[4];
  c.SectorCount = GetLE16(entry + 6);
  c.ImageSector = GetLE32(entry + 8);
  return c;
}

}  // namespace vrlb
