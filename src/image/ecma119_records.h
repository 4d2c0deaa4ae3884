// The on-disc records of ECMA-119 (ISO 9660) as types with a writer and a
// reader side by side: numbers in both byte orders, dates, directory records,
// path-table records, volume descriptors and the packing of directory records
// into sectors. The layout sizes with the same code that the writers emit and
// the session import parses.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ByteOrder.h"
#include "platform/DateTime.h"
#include "platform/Error.h"

namespace vrlb {

inline constexpr int kSectorSize = 2048;
// Sectors 0 to 15 of a session are the system area (ECMA-119 6.2.1).
inline constexpr int kSystemAreaSectors = 16;
inline constexpr const char* kStandardId = "CD001";

// A record that cannot be represented (identifier too long for its length byte).
class ERecordError : public EVrlbError {
 public:
  using EVrlbError::EVrlbError;
};

// Numbers, ECMA-119 7.2 and 7.3: single orders come from platform/ByteOrder.h;
// both orders are recorded LE then BE.
void PutBoth16(uint8_t* p, uint16_t v);
void PutBoth32(uint8_t* p, uint32_t v);
// Both-order 32 read: the little-endian half; ok (when given) tells whether the halves agree.
uint32_t GetBoth32(const uint8_t* p, bool* ok = nullptr);

// Recording date of a directory record (ECMA-119 9.1.5): years since 1900
// (modulo 256), month, day, hour, minute, second, offset from GMT in 15-minute units.
using TRecordingDate = std::array<uint8_t, 7>;
TRecordingDate EncodeRecordingDate(TDateTime dt, int8_t gmtOffset);
// The fields of a recording date as recorded; no check of their ranges.
struct TDateFields {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, Hundredths = 0;
  int8_t GmtOffset = 0;
};
TDateFields DecodeRecordingDate(const uint8_t* p);

// Volume descriptor date (ECMA-119 8.4.26.1): 16 digits YYYYMMDDhhmmsscc and the
// offset byte. Without a date all digits are zero ("not specified").
using TVolumeDate = std::array<uint8_t, 17>;
TVolumeDate EncodeVolumeDate(std::optional<TDateTime> dt, int8_t gmtOffset = 0);
TDateFields DecodeVolumeDate(const uint8_t* p);

// Directory record, ECMA-119 9.1. Identifier holds the recorded bytes (for
// Joliet the UCS-2 big-endian bytes; "." is the byte 0 and ".." the byte 1).
struct TDirectoryRecord {
  static constexpr uint8_t kHidden = 0x01;
  static constexpr uint8_t kDirectory = 0x02;
  static constexpr int kFixedPart = 33;
  static constexpr int kMaxLength = 255;

  uint32_t Extent = 0;
  uint32_t DataLength = 0;
  TRecordingDate Date{};
  uint8_t Flags = 0;
  uint16_t VolumeSequence = 1;
  std::string Identifier;

  // 33 + n, plus the pad byte that keeps the record even when n is even.
  static constexpr int LengthFor(size_t n) { return kFixedPart + static_cast<int>(n) + (n % 2 == 0 ? 1 : 0); }
  int Length() const { return LengthFor(Identifier.size()); }
  // Writes Length() bytes; throws ERecordError when the record would overflow its length byte.
  void Write(uint8_t* out) const;
  // Reads the record at p with avail bytes left in its sector; nullopt when the
  // length byte is 0 or the record does not fit its own length or the sector.
  static std::optional<TDirectoryRecord> Parse(const uint8_t* p, size_t avail);
};

// Path table record, ECMA-119 9.4, in the L (little-endian) or M (big-endian) table.
struct TPathTableRecord {
  uint32_t Extent = 0;
  uint16_t Parent = 1;
  std::string Identifier;

  static constexpr int LengthFor(size_t n) { return 8 + static_cast<int>(n) + static_cast<int>(n % 2); }
  int Length() const { return LengthFor(Identifier.size()); }
  void Write(uint8_t* out, bool bigEndian) const;
  static std::optional<TPathTableRecord> Parse(const uint8_t* p, size_t avail, bool bigEndian);
};

// Primary (type 1) or supplementary (type 2) volume descriptor, ECMA-119 8.4 / 8.5.
// Text fields hold their bytes already encoded to the field width (a-characters
// padded with blanks, or UCS-2 for Joliet); the caller chooses the encoding.
struct TVolumeDescriptor {
  static constexpr uint8_t kPrimary = 1;
  static constexpr uint8_t kSupplementary = 2;

  uint8_t Type = kPrimary;
  std::array<uint8_t, 32> SystemId{};
  std::array<uint8_t, 32> VolumeId{};
  // Bytes 72 to 79, unused by the standard.
  std::array<uint8_t, 8> Unused72{};
  uint32_t VolumeSpaceSize = 0;
  std::array<uint8_t, 32> EscapeSequences{};
  uint16_t VolumeSetSize = 1;
  uint16_t VolumeSequenceNumber = 1;
  uint16_t LogicalBlockSize = kSectorSize;
  uint32_t PathTableSize = 0;
  uint32_t PathTableL = 0;
  uint32_t PathTableM = 0;
  TDirectoryRecord Root;
  std::array<uint8_t, 128> VolumeSetId{};
  std::array<uint8_t, 128> PublisherId{};
  std::array<uint8_t, 128> PreparerId{};
  std::array<uint8_t, 128> ApplicationId{};
  std::array<uint8_t, 37> CopyrightFileId{};
  std::array<uint8_t, 37> AbstractFileId{};
  std::array<uint8_t, 37> BibliographicFileId{};
  TVolumeDate Creation{};
  TVolumeDate Modification{};
  TVolumeDate Expiration{};
  TVolumeDate Effective{};

  // Fills one 2048-byte sector.
  void Write(uint8_t* sector) const;
  // nullopt unless the sector is a type 1 or 2 descriptor with a readable root record.
  static std::optional<TVolumeDescriptor> Parse(const uint8_t* sector);
};

// Joliet UCS-2 level 1 escape sequence (%/@) of the supplementary descriptor.
inline constexpr std::array<uint8_t, 3> kJolietLevel1Escape{0x25, 0x2F, 0x40};

// Clears a sector and writes the common descriptor header: type, "CD001", version 1.
void PutDescriptorHeader(uint8_t* sector, uint8_t type);
// Volume descriptor set terminator (ECMA-119 8.3): type 255.
void WriteTerminator(uint8_t* sector);
// The type byte of a sector holding a volume descriptor, or -1 when bytes 1 to 5 are not "CD001".
int DescriptorType(const uint8_t* sector);

// The packing of directory records into sectors: a record never crosses a
// sector boundary (ECMA-119 6.8.1.1); what is left of a sector stays zero.
class TSectorPacker {
 public:
  // Places a record of length bytes; returns the zero bytes that close the current
  // sector first (0 when the record fits after the previous one).
  int Place(int length);
  // Zero bytes that close the last sector.
  int Rest() const { return room_; }
  int64_t Sectors() const { return sectors_; }

 private:
  int room_ = kSectorSize;
  int64_t sectors_ = 1;
};

}  // namespace vrlb
