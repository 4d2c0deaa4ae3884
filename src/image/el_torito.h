// El Torito bootable CD records: the boot record volume descriptor and the
// boot catalog with its validation entry and initial/default entry.
#pragma once

#include <cstdint>
#include <string>

#include "image/ecma119_records.h"

namespace vrlb {

inline constexpr const char* kElToritoId = "EL TORITO SPECIFICATION";

// Boot record volume descriptor (type 0): points at the boot catalog.
struct TBootRecord {
  uint32_t CatalogSector = 0;

  void Write(uint8_t* sector) const;
  // Refused unless the sector is a boot record with the El Torito system identifier.
  static TParsed<TBootRecord> Parse(const uint8_t* sector);
};

// Boot media types of the initial/default entry.
enum : uint8_t {
  kBootNoEmulation = 0,
  kBootFloppy12 = 1,
  kBootFloppy144 = 2,
  kBootFloppy288 = 3,
  kBootHardDisk = 4,
};

// The media type emulated for a boot image of the given size in bytes: the
// three floppy sizes by their exact byte counts, anything else a hard disk.
uint8_t BootMediaType(int64_t imageBytes);

// Boot catalog sector: validation entry (bytes 0 to 31) and the bootable
// initial/default entry (bytes 32 to 63).
struct TBootCatalog {
  uint8_t Platform = 0;  // 80x86
  std::string IdString;  // up to 24 bytes, zero padded
  uint8_t MediaType = kBootHardDisk;
  uint16_t LoadSegment = 0;
  uint8_t SystemType = 0;
  uint16_t SectorCount = 1;
  uint32_t ImageSector = 0;

  void Write(uint8_t* sector) const;
  // Refused unless the validation entry has its header, key bytes and a zero word sum.
  static TParsed<TBootCatalog> Parse(const uint8_t* sector);
};

// The checksum word of a validation entry (its word at 28 taken as 0): the two's
// complement of the sum of its sixteen little-endian words.
uint16_t ValidationChecksum(const uint8_t* entry);

}  // namespace vrlb
