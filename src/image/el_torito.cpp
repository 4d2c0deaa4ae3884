/*
 * Converts the two sectors that make a disc bootable between structs and raw bytes. The boot
 * record leads to the catalog sector, whose validation entry comes first and whose default entry
 * gives the boot image's sector and media type. Writers clear the whole sector before filling it,
 * so unset bytes are zero. Readers return a refusal with its reason instead of throwing.
 */
#include "image/el_torito.h"

#include <algorithm>
#include <cstring>

namespace vrlb {

namespace {
// Boot record volume descriptor.
constexpr int kBootSystemIdAt = 7;
constexpr int kBootSystemIdLength = 32;
constexpr int kCatalogPointerAt = 71;
// Validation entry.
constexpr int kHeaderIdAt = 0;
constexpr int kPlatformAt = 1;
constexpr int kIdStringAt = 4;
constexpr int kIdStringLength = 24;
constexpr int kChecksumAt = 28;
constexpr int kKeyAt = 30;
constexpr uint8_t kHeaderId = 1;
constexpr uint8_t kKey[2] = {0x55, 0xAA};
// Initial/default entry, the second entry of the catalog.
constexpr int kEntryLength = 32;
constexpr int kBootIndicatorAt = 0;
constexpr int kMediaTypeAt = 1;
constexpr int kLoadSegmentAt = 2;
constexpr int kSystemTypeAt = 4;
constexpr int kSectorCountAt = 6;
constexpr int kImageSectorAt = 8;
constexpr uint8_t kBootIndicator = 0x88;
}  // namespace

void TBootRecord::Write(uint8_t* sector) const {
  PutDescriptorHeader(sector, kBootRecordType);
  std::memcpy(sector + kBootSystemIdAt, kElToritoId, std::strlen(kElToritoId));
  PutLE32(sector + kCatalogPointerAt, CatalogSector);
}

TParsed<TBootRecord> TBootRecord::Parse(const uint8_t* sector) {
  using R = TParsed<TBootRecord>;
  // A sector without "CD001" yields -1 here, so it is refused along with other descriptor types.
  if (DescriptorType(sector) != kBootRecordType) return R::Refused("NOT A BOOT RECORD");
  const size_t idLen = std::strlen(kElToritoId);
  bool elTorito = std::memcmp(sector + kBootSystemIdAt, kElToritoId, idLen) == 0;
  // The identifier takes 23 of the 32 bytes; the other 9 must be zero, as Write leaves them.
  for (size_t i = idLen; elTorito && i < kBootSystemIdLength; ++i) elTorito = sector[kBootSystemIdAt + i] == 0;
  if (!elTorito) return R::Refused("BOOT SYSTEM IS NOT EL TORITO");
  return TBootRecord{GetLE32(sector + kCatalogPointerAt)};
}

uint8_t BootMediaType(int64_t imageBytes) {
  // Only exact sizes match: 1474561 bytes already count as a hard disk. No emulation is never
  // returned, so a caller wanting it sets MediaType itself.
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
  // With only header 01 and key 55 AA set, the words 0x0001 and 0xAA55 sum to 0xAA56, giving
  // 0x55AA; all sixteen words then add up to 0 modulo 65536.
  return static_cast<uint16_t>(0u - sum);
}

void TBootCatalog::Write(uint8_t* sector) const {
  std::memset(sector, 0, kSectorSize);
  sector[kHeaderIdAt] = kHeaderId;
  sector[kPlatformAt] = Platform;
  // A longer text is cut at 24 bytes, ending at byte 27, just before the checksum.
  std::memcpy(sector + kIdStringAt, IdString.data(), std::min<size_t>(IdString.size(), kIdStringLength));
  std::memcpy(sector + kKeyAt, kKey, sizeof kKey);
  // Comes after the header, platform, text and key because the sum covers them all.
  PutLE16(sector + kChecksumAt, ValidationChecksum(sector));
  uint8_t* entry = sector + kEntryLength;
  entry[kBootIndicatorAt] = kBootIndicator;
  entry[kMediaTypeAt] = MediaType;
  PutLE16(entry + kLoadSegmentAt, LoadSegment);
  entry[kSystemTypeAt] = SystemType;
  PutLE16(entry + kSectorCountAt, SectorCount);
  PutLE32(entry + kImageSectorAt, ImageSector);
}

TParsed<TBootCatalog> TBootCatalog::Parse(const uint8_t* sector) {
  using R = TParsed<TBootCatalog>;
  if (sector[kHeaderIdAt] != kHeaderId)
    return R::Refused("VALIDATION ENTRY HEADER ID " + std::to_string(sector[kHeaderIdAt]));
  if (std::memcmp(sector + kKeyAt, kKey, sizeof kKey) != 0)
    return R::Refused("VALIDATION ENTRY WITHOUT KEY BYTES 55 AA");
  if (GetLE16(sector + kChecksumAt) != ValidationChecksum(sector))
    return R::Refused("VALIDATION ENTRY CHECKSUM DOES NOT SUM TO 0");
  TBootCatalog c;
  c.Platform = sector[kPlatformAt];
  const auto* id = reinterpret_cast<const char*>(sector + kIdStringAt);
  // A text filling all 24 bytes has no terminating zero, so the length is bounded.
  c.IdString.assign(id, strnlen(id, kIdStringLength));
  const uint8_t* entry = sector + kEntryLength;
  c.MediaType = entry[kMediaTypeAt];
  c.LoadSegment = GetLE16(entry + kLoadSegmentAt);
  c.SystemType = entry[kSystemTypeAt];
  c.SectorCount = GetLE16(entry + kSectorCountAt);
  c.ImageSector = GetLE32(entry + kImageSectorAt);
  return c;
}

}  // namespace vrlb
