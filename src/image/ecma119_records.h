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
#include <utility>
#include <vector>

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

// What a reader makes of bytes from outside (a disc, an image file): the value,
// or the reason it was refused. Reasons are upper-case like the log lines they
// end up in, and name the field and the numbers found.
template <class T>
class TParsed {
 public:
  TParsed(T value) : value_(std::move(value)) {}
  static TParsed Refused(const std::string& reason) {
    TParsed p;
    p.reason_ = reason;
    return p;
  }
  explicit operator bool() const { return value_.has_value(); }
  const T& operator*() const { return *value_; }
  T& operator*() { return *value_; }
  const T* operator->() const { return &*value_; }
  T* operator->() { return &*value_; }
  // Empty when the value was accepted.
  const std::string& Reason() const { return reason_; }

 private:
  TParsed() = default;
  std::optional<T> value_;
  std::string reason_;
};

// Numbers, ECMA-119 7.2 and 7.3: single orders come from platform/ByteOrder.h;
// both orders are recorded LE then BE.
void PutBoth16(uint8_t* p, uint16_t v);
void PutBoth32(uint8_t* p, uint32_t v);
// Both-order reads: the little-endian half; ok (when given) tells whether the halves agree.
uint16_t GetBoth16(const uint8_t* p, bool* ok = nullptr);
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
  // Byte positions within the record.
  static constexpr int kLengthAt = 0;
  static constexpr int kExtAttrLengthAt = 1;
  static constexpr int kExtentAt = 2;       // both-order 32
  static constexpr int kDataLengthAt = 10;  // both-order 32
  static constexpr int kDateAt = 18;        // 7 bytes
  static constexpr int kFlagsAt = 25;
  static constexpr int kUnitSizeAt = 26;
  static constexpr int kGapAt = 27;
  static constexpr int kVolumeSequenceAt = 28;  // both-order 16
  static constexpr int kIdentifierLengthAt = 32;
  static constexpr int kIdentifierAt = 33;
  static constexpr int kFixedPart = kIdentifierAt;
  // The shortest record: the fixed part and a one-byte identifier.
  static constexpr int kMinLength = kFixedPart + 1;
  static constexpr int kMaxLength = 255;

  static constexpr uint8_t kHidden = 0x01;
  static constexpr uint8_t kDirectory = 0x02;
  static constexpr uint8_t kAssociated = 0x04;
  // More records of the same file follow (files recorded in several extents).
  static constexpr uint8_t kMultiExtent = 0x80;
  // The bytes of each extent but the last of a file recorded in several:
  // whole sectors below 4 GiB, as other writers split them.
  static constexpr int64_t kExtentBytes = 0xFFFFF800;

  // The records a file of `size` bytes takes: one below 4 GiB, else one per
  // kExtentBytes and one for the rest.
  static constexpr int64_t ExtentsFor(int64_t size) {
    return size < (int64_t{1} << 32) ? 1 : (size + kExtentBytes - 1) / kExtentBytes;
  }

  uint8_t ExtAttrLength = 0;
  uint32_t Extent = 0;
  uint32_t DataLength = 0;
  TRecordingDate Date{};
  uint8_t Flags = 0;
  uint8_t UnitSize = 0;
  uint8_t Gap = 0;
  uint16_t VolumeSequence = 1;
  std::string Identifier;
  // System use bytes after the identifier (and its pad byte). The image
  // writer passes its own to Write instead (see image/system_use.h).
  std::string SystemUse;

  // 33 + n, plus the pad byte that keeps the record even when n is even.
  static constexpr int LengthFor(size_t n) { return kFixedPart + static_cast<int>(n) + (n % 2 == 0 ? 1 : 0); }
  // The length this record is written with; for a parsed record the recorded
  // length (one more when a writer left out the pad byte of an even identifier).
  int Length() const { return LengthFor(Identifier.size()) + static_cast<int>(SystemUse.size()); }
  bool IsSelf() const { return Identifier.size() == 1 && Identifier[0] == '\0'; }
  bool IsParent() const { return Identifier.size() == 1 && Identifier[0] == '\1'; }
  // Writes Length() bytes; throws ERecordError when the record would overflow its length byte.
  void Write(uint8_t* out) const;
  // The same with systemUseBytes bytes at systemUse as the system use field
  // (SystemUse is not written).
  void Write(uint8_t* out, const uint8_t* systemUse, int systemUseBytes) const;
  // Reads the record at p with avail bytes left in its sector. Refused: a length
  // below 34 (0 included: see EndsSector) or beyond the sector, an identifier of
  // 0 bytes or beyond the record, disagreeing halves of a both-order number, an
  // extent that ends beyond the 32-bit sector numbers.
  static TParsed<TDirectoryRecord> Parse(const uint8_t* p, size_t avail);
  // True when no record starts at p: the sector is used up or its rest is
  // zero (a record never crosses a sector boundary, ECMA-119 6.8.1.1).
  static bool EndsSector(const uint8_t* p, size_t avail) { return avail == 0 || p[kLengthAt] == 0; }
};

// Path table record, ECMA-119 9.4, in the L (little-endian) or M (big-endian) table.
struct TPathTableRecord {
  // Byte positions within the record.
  static constexpr int kIdentifierLengthAt = 0;
  static constexpr int kExtAttrLengthAt = 1;
  static constexpr int kExtentAt = 2;  // 32 bits in the table's byte order
  static constexpr int kParentAt = 6;  // 16 bits in the table's byte order
  static constexpr int kIdentifierAt = 8;
  static constexpr int kMaxLength = kIdentifierAt + 256;

  uint8_t ExtAttrLength = 0;
  uint32_t Extent = 0;
  uint16_t Parent = 1;
  std::string Identifier;

  static constexpr int LengthFor(size_t n) { return kIdentifierAt + static_cast<int>(n) + static_cast<int>(n % 2); }
  int Length() const { return LengthFor(Identifier.size()); }
  void Write(uint8_t* out, bool bigEndian) const;
  // Reads the record at p with avail bytes left in the table. Refused: a
  // record header or identifier (with its pad byte) beyond the table, an
  // identifier of 0 bytes, parent number 0.
  static TParsed<TPathTableRecord> Parse(const uint8_t* p, size_t avail, bool bigEndian);
};

// A whole path table of size bytes, records numbered from 1 in table order.
// Refused besides a refused record: a table without records, a first record
// (the root) whose parent is not 1, a later record whose parent is not an
// earlier directory (ECMA-119 6.9.1 orders parents first).
TParsed<std::vector<TPathTableRecord>> ParsePathTable(const uint8_t* p, size_t size, bool bigEndian);
// The L table at l and the M table at m, both of size bytes: refused unless
// both parse and record the same directories, extents and parents.
TParsed<std::vector<TPathTableRecord>> ParsePathTables(const uint8_t* l, const uint8_t* m, size_t size);

// Primary (type 1) or supplementary (type 2) volume descriptor, ECMA-119 8.4 / 8.5.
// Text fields hold their bytes already encoded to the field width (a-characters
// padded with blanks, or UCS-2 for Joliet); the caller chooses the encoding.
struct TVolumeDescriptor {
  static constexpr uint8_t kPrimary = 1;
  static constexpr uint8_t kSupplementary = 2;

  // Byte positions within the sector (the supplementary descriptor shares them).
  static constexpr int kTypeAt = 0;
  static constexpr int kStandardIdAt = 1;
  static constexpr int kVersionAt = 6;
  static constexpr int kSystemIdAt = 8;
  static constexpr int kVolumeIdAt = 40;
  static constexpr int kUnusedAt = 72;
  static constexpr int kSpaceSizeAt = 80;  // both-order 32
  static constexpr int kEscapeAt = 88;
  static constexpr int kSetSizeAt = 120;    // both-order 16
  static constexpr int kSequenceAt = 124;   // both-order 16
  static constexpr int kBlockSizeAt = 128;  // both-order 16
  static constexpr int kPathSizeAt = 132;   // both-order 32
  static constexpr int kPathLAt = 140;      // little-endian 32
  static constexpr int kOptionalPathLAt = 144;
  static constexpr int kPathMAt = 148;  // big-endian 32
  static constexpr int kOptionalPathMAt = 152;
  static constexpr int kRootAt = 156;
  static constexpr int kRootLength = 34;
  static constexpr int kVolumeSetAt = 190;
  static constexpr int kPublisherAt = 318;
  static constexpr int kPreparerAt = 446;
  static constexpr int kApplicationAt = 574;
  static constexpr int kCopyrightAt = 702;
  static constexpr int kAbstractAt = 739;
  static constexpr int kBibliographicAt = 776;
  static constexpr int kCreationAt = 813;
  static constexpr int kModificationAt = 830;
  static constexpr int kExpirationAt = 847;
  static constexpr int kEffectiveAt = 864;
  static constexpr int kStructureVersionAt = 881;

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
  uint32_t OptionalPathTableL = 0;
  uint32_t PathTableM = 0;
  uint32_t OptionalPathTableM = 0;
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
  // Reads a type 1 or 2 descriptor. Refused: another type, disagreeing halves
  // of a both-order number, a logical block size other than 2048 (extents
  // count logical blocks, and every reader here counts 2048-byte sectors), a
  // root record that is refused or not 34 bytes long.
  static TParsed<TVolumeDescriptor> Parse(const uint8_t* sector);
  // 1, 2 or 3 when this is a supplementary descriptor with the Joliet escape
  // sequence of UCS-2 level 1, 2 or 3 at the start of its escape field; else 0.
  int JolietLevel() const;
};

// Joliet UCS-2 escape sequences of the supplementary descriptor: %/@, %/C, %/E
// for levels 1, 2 and 3.
inline constexpr std::array<uint8_t, 3> kJolietLevel1Escape{0x25, 0x2F, 0x40};
inline constexpr std::array<uint8_t, 3> kJolietLevel2Escape{0x25, 0x2F, 0x43};
inline constexpr std::array<uint8_t, 3> kJolietLevel3Escape{0x25, 0x2F, 0x45};

// Descriptor types besides the primary and supplementary ones (ECMA-119 8.1).
inline constexpr int kBootRecordType = 0;
inline constexpr int kTerminatorType = 255;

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
