/*
 * Converts between the byte layout of an ECMA-119 volume and its structures: directory records,
 * path tables, volume descriptors and dates. The writers fill a buffer the caller provides and
 * throw ERecordError when a value does not fit its field. The parsers check lengths before they
 * read, and hand back either the value or a worded reason, which outer parsers prefix with their
 * own context. Numbers stored in both byte orders pass through one pair of put and get helpers, so
 * a mismatch between the halves is caught in one place. No state is shared except in the sector
 * packer, which remembers the room left between calls.
 */
#include "image/ecma119_records.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace vrlb {

// The little-endian copy comes first: 0x0102 is stored as the bytes 02 01 01 02.
void PutBoth16(uint8_t* p, uint16_t v) {
  PutLE16(p, v);
  PutBE16(p + 2, v);
}

void PutBoth32(uint8_t* p, uint32_t v) {
  PutLE32(p, v);
  PutBE32(p + 4, v);
}

// The little-endian half is returned even when the halves differ; a caller that passes null for ok
// does not learn of the mismatch.
uint16_t GetBoth16(const uint8_t* p, bool* ok) {
  const uint16_t le = GetLE16(p);
  if (ok) *ok = le == GetBE16(p + 2);
  return le;
}

uint32_t GetBoth32(const uint8_t* p, bool* ok) {
  const uint32_t le = GetLE32(p);
  if (ok) *ok = le == GetBE32(p + 4);
  return le;
}

// The year is kept as one byte counted from 1900, so 2024 becomes 124. Years outside 1900 to 2155
// wrap round (2156 is stored as 0), and milliseconds are dropped.
TRecordingDate EncodeRecordingDate(TDateTime dt, int8_t gmtOffset) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  return TRecordingDate{static_cast<uint8_t>((y - 1900) & 0xFF),
                        static_cast<uint8_t>(mo),
                        static_cast<uint8_t>(d),
                        static_cast<uint8_t>(h),
                        static_cast<uint8_t>(mi),
                        static_cast<uint8_t>(s),
                        static_cast<uint8_t>(gmtOffset)};
}

// The bytes are taken as they stand with no range check, so a month of 0 or 200 reaches the
// caller.
TDateFields DecodeRecordingDate(const uint8_t* p) {
  TDateFields f;
  f.Year = 1900 + p[0];
  f.Month = p[1];
  f.Day = p[2];
  f.Hour = p[3];
  f.Minute = p[4];
  f.Second = p[5];
  // The offset is a signed byte: 0xFC has to read as -4, not 252.
  f.GmtOffset = static_cast<int8_t>(p[6]);
  return f;
}

// Without a date the field holds sixteen '0' characters, not zero bytes; the offset byte at the
// end is written in both cases.
TVolumeDate EncodeVolumeDate(std::optional<TDateTime> dt, int8_t gmtOffset) {
  TVolumeDate out;
  out.fill('0');
  if (dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(*dt, y, mo, d, h, mi, s, ms);
    char digits[40];
    // Four year digits and six pairs make the 16 digits of the field. The modulo keeps the year to
    // four digits, and 987 ms becomes the hundredths "98".
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d%02d", y % 10000, mo, d, h, mi, s, ms / 10);
    // Exactly 16 bytes are copied, which leaves out the terminating zero of snprintf; byte 16
    // belongs to the offset.
    std::memcpy(out.data(), digits, 16);
  }
  out[16] = static_cast<uint8_t>(gmtOffset);
  return out;
}

TDateFields DecodeVolumeDate(const uint8_t* p) {
  // A character that is no digit counts as 0 but keeps its decimal place, so "2 24" reads as 2024
  // and damaged text cannot fail the parse.
  auto num = [p](int at, int len) {
    int v = 0;
    for (int i = 0; i < len; ++i) v = v * 10 + (p[at + i] >= '0' && p[at + i] <= '9' ? p[at + i] - '0' : 0);
    return v;
  };
  TDateFields f;
  f.Year = num(0, 4);
  f.Month = num(4, 2);
  f.Day = num(6, 2);
  f.Hour = num(8, 2);
  f.Minute = num(10, 2);
  f.Second = num(12, 2);
  f.Hundredths = num(14, 2);
  f.GmtOffset = static_cast<int8_t>(p[16]);
  return f;
}

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

std::string HalvesDisagree(const char* field, uint64_t le, uint64_t be) {
  return std::string(field) + " HALVES DISAGREE (LITTLE-ENDIAN " + Num(le) + ", BIG-ENDIAN " + Num(be) + ")";
}

// A both-order field read into v; false with the reason when its halves disagree.
bool ReadBoth(const uint8_t* p, const char* field, uint32_t& v, std::string& why) {
  // v is set to the little-endian half even on failure, and why is written only on failure.
  // Callers chain these calls with ||, so the reason kept is that of the first field that
  // disagrees.
  bool ok = false;
  v = GetBoth32(p, &ok);
  if (!ok) why = HalvesDisagree(field, v, GetBE32(p + 4));
  return ok;
}

bool ReadBoth(const uint8_t* p, const char* field, uint16_t& v, std::string& why) {
  bool ok = false;
  v = GetBoth16(p, &ok);
  if (!ok) why = HalvesDisagree(field, v, GetBE16(p + 2));
  return ok;
}

}  // namespace

void TDirectoryRecord::Write(uint8_t* out) const {
  Write(out, reinterpret_cast<const uint8_t*>(SystemUse.data()), static_cast<int>(SystemUse.size()));
}

// The system use bytes come from the arguments; the SystemUse member is not consulted here, which
// lets a caller supply them without storing them in the record.
void TDirectoryRecord::Write(uint8_t* out, const uint8_t* systemUse, int systemUseBytes) const {
  // The total has to fit the single length byte. It is checked before out is touched, so a record
  // that is too long leaves the buffer unchanged.
  const int len = LengthFor(Identifier.size()) + systemUseBytes;
  if (len > kMaxLength)
    throw ERecordError("directory record of " + std::to_string(len) + " bytes exceeds " + std::to_string(kMaxLength) +
                       " (identifier of " + std::to_string(Identifier.size()) + " bytes)");
  // Clearing the whole record first also zeroes the pad byte that may follow the identifier, which
  // nothing below writes.
  std::memset(out, 0, static_cast<size_t>(len));
  out[kLengthAt] = static_cast<uint8_t>(len);
  out[kExtAttrLengthAt] = ExtAttrLength;
  PutBoth32(out + kExtentAt, Extent);
  PutBoth32(out + kDataLengthAt, DataLength);
  std::memcpy(out + kDateAt, Date.data(), Date.size());
  out[kFlagsAt] = Flags;
  out[kUnitSizeAt] = UnitSize;
  out[kGapAt] = Gap;
  PutBoth16(out + kVolumeSequenceAt, VolumeSequence);
  out[kIdentifierLengthAt] = static_cast<uint8_t>(Identifier.size());
  std::memcpy(out + kIdentifierAt, Identifier.data(), Identifier.size());
  if (systemUseBytes > 0)
    std::memcpy(out + LengthFor(Identifier.size()), systemUse, static_cast<size_t>(systemUseBytes));
}

TParsed<TDirectoryRecord> TDirectoryRecord::Parse(const uint8_t* p, size_t avail) {
  using R = TParsed<TDirectoryRecord>;
  // This has to come first, since the next line already reads a byte.
  if (avail == 0) return R::Refused("NO BYTES LEFT IN THE SECTOR");
  const size_t len = p[kLengthAt];
  if (len < kMinLength) return R::Refused("RECORD LENGTH " + Num(len) + " BELOW THE MINIMUM " + Num(kMinLength));
  // With the minimum and this bound both passed, the fixed fields read below lie inside the bytes
  // given.
  if (len > avail)
    return R::Refused("RECORD LENGTH " + Num(len) + " OVERRUNS THE SECTOR (" + Num(avail) + " BYTES LEFT)");
  const size_t n = p[kIdentifierLengthAt];
  if (n == 0) return R::Refused("IDENTIFIER LENGTH 0");
  // The identifier has its own length byte, which may contradict the record's; without this check
  // the copy below could run past the record.
  if (kFixedPart + n > len)
    return R::Refused("IDENTIFIER OF " + Num(n) + " BYTES RUNS BEYOND THE RECORD OF " + Num(len) + " BYTES");
  TDirectoryRecord r;
  std::string why;
  if (!ReadBoth(p + kExtentAt, "EXTENT", r.Extent, why) ||
      !ReadBoth(p + kDataLengthAt, "DATA LENGTH", r.DataLength, why) ||
      !ReadBoth(p + kVolumeSequenceAt, "VOLUME SEQUENCE NUMBER", r.VolumeSequence, why))
    return R::Refused(why);
  r.ExtAttrLength = p[kExtAttrLengthAt];
  // Sector numbers are 32-bit: data that would end beyond them lies nowhere.
  const uint64_t end = uint64_t{r.Extent} + r.ExtAttrLength + (uint64_t{r.DataLength} + kSectorSize - 1) / kSectorSize;
  // The end is exclusive, so exactly 2^32 is allowed. With no extended attributes, extent
  // 4294967295 with 2048 bytes ends there and passes, while 2049 bytes need a second sector and
  // are refused. The sum is 64-bit so it cannot wrap.
  if (end > (uint64_t{1} << 32))
    return R::Refused("EXTENT " + Num(r.Extent) + " OF " + Num(r.DataLength) +
                      " BYTES ENDS BEYOND THE LAST SECTOR NUMBER");
  std::memcpy(r.Date.data(), p + kDateAt, r.Date.size());
  r.Flags = p[kFlagsAt];
  r.UnitSize = p[kUnitSizeAt];
  r.Gap = p[kGapAt];
  r.Identifier.assign(reinterpret_cast<const char*>(p + kIdentifierAt), n);
  // What follows the identifier and its pad byte is system use data.
  const size_t systemUseAt = std::min(len, static_cast<size_t>(LengthFor(n)));
  // The start is capped at the record length because a record may omit the pad byte. An identifier
  // of 2 bytes in a record of 35 would put system use data at 36; the cap gives an empty string
  // instead of a negative count.
  r.SystemUse.assign(reinterpret_cast<const char*>(p + systemUseAt), len - systemUseAt);
  return r;
}

void TPathTableRecord::Write(uint8_t* out, bool bigEndian) const {
  if (Identifier.size() > 255) throw ERecordError("path table identifier longer than 255 bytes");
  // Also zeroes the pad byte after an identifier of odd length.
  std::memset(out, 0, static_cast<size_t>(Length()));
  out[kIdentifierLengthAt] = static_cast<uint8_t>(Identifier.size());
  out[kExtAttrLengthAt] = ExtAttrLength;
  // Unlike directory records, a path table holds each number in one order only, chosen for the
  // whole table.
  if (bigEndian) {
    PutBE32(out + kExtentAt, Extent);
    PutBE16(out + kParentAt, Parent);
  } else {
    PutLE32(out + kExtentAt, Extent);
    PutLE16(out + kParentAt, Parent);
  }
  std::memcpy(out + kIdentifierAt, Identifier.data(), Identifier.size());
}

// The record carries no total length; it follows from the identifier length, pad byte included. A
// last record whose pad byte is cut off is therefore refused.
TParsed<TPathTableRecord> TPathTableRecord::Parse(const uint8_t* p, size_t avail, bool bigEndian) {
  using R = TParsed<TPathTableRecord>;
  if (avail < static_cast<size_t>(kIdentifierAt))
    return R::Refused("RECORD HEADER OVERRUNS THE TABLE (" + Num(avail) + " BYTES LEFT)");
  const size_t n = p[kIdentifierLengthAt];
  if (n == 0) return R::Refused("IDENTIFIER LENGTH 0");
  if (static_cast<size_t>(LengthFor(n)) > avail)
    return R::Refused("IDENTIFIER OF " + Num(n) + " BYTES RUNS BEYOND THE TABLE (" + Num(avail) + " BYTES LEFT)");
  TPathTableRecord r;
  r.ExtAttrLength = p[kExtAttrLengthAt];
  r.Extent = bigEndian ? GetBE32(p + kExtentAt) : GetLE32(p + kExtentAt);
  r.Parent = bigEndian ? GetBE16(p + kParentAt) : GetLE16(p + kParentAt);
  // Directories are numbered from 1, so 0 names none.
  if (r.Parent == 0) return R::Refused("PARENT NUMBER 0");
  r.Identifier.assign(reinterpret_cast<const char*>(p + kIdentifierAt), n);
  return r;
}

// One refused record refuses the whole table. size must be the exact table size, not rounded up to
// sectors: zero bytes after the last record would be parsed as another record and refused.
TParsed<std::vector<TPathTableRecord>> ParsePathTable(const uint8_t* p, size_t size, bool bigEndian) {
  using R = TParsed<std::vector<TPathTableRecord>>;
  std::vector<TPathTableRecord> out;
  size_t pos = 0;
  while (pos < size) {
    const size_t number = out.size() + 1;
    auto r = TPathTableRecord::Parse(p + pos, size - pos, bigEndian);
    const std::string where = "PATH TABLE RECORD " + Num(number) + " AT BYTE " + Num(pos) + ": ";
    if (!r) return R::Refused(where + r.Reason());
    // The root is record 1 and names itself as its parent.
    if (number == 1 && r->Parent != 1) return R::Refused(where + "ROOT NAMES PARENT " + Num(r->Parent) + ", NOT 1");
    // Parents must come strictly earlier: record 3 may name 1 or 2, not 3. Following parents from
    // an accepted record therefore ends at the root and cannot loop.
    if (number > 1 && r->Parent >= number)
      return R::Refused(where + "PARENT " + Num(r->Parent) + " IS NOT AN EARLIER DIRECTORY");
    // The length is taken before the record is moved from. Parse has checked that it fits, so pos
    // does not pass size.
    pos += static_cast<size_t>(r->Length());
    out.push_back(std::move(*r));
  }
  if (out.empty()) return R::Refused("PATH TABLE WITHOUT RECORDS");
  return out;
}

// Each table is decoded in its own byte order first, so the comparison is between values, not
// bytes. Once they agree, either could be returned.
TParsed<std::vector<TPathTableRecord>> ParsePathTables(const uint8_t* l, const uint8_t* m, size_t size) {
  using R = TParsed<std::vector<TPathTableRecord>>;
  auto little = ParsePathTable(l, size, false);
  if (!little) return R::Refused("L TABLE: " + little.Reason());
  auto big = ParsePathTable(m, size, true);
  if (!big) return R::Refused("M TABLE: " + big.Reason());
  // Tables of the same size that agree record by record hold as many records.
  for (size_t i = 0; i < little->size() && i < big->size(); ++i) {
    const std::string where = "L AND M TABLES DISAGREE AT RECORD " + Num(i + 1);
    const TPathTableRecord &a = (*little)[i], &b = (*big)[i];
    if (a.Extent != b.Extent) return R::Refused(where + " (EXTENT " + Num(a.Extent) + " / " + Num(b.Extent) + ")");
    if (a.Parent != b.Parent) return R::Refused(where + " (PARENT " + Num(a.Parent) + " / " + Num(b.Parent) + ")");
    if (a.Identifier != b.Identifier || a.ExtAttrLength != b.ExtAttrLength) return R::Refused(where + " (IDENTIFIER)");
  }
  return little;
}

// Clears the whole sector, so it must run before any other field is written; whatever a writer
// does not set stays zero.
void PutDescriptorHeader(uint8_t* sector, uint8_t type) {
  std::memset(sector, 0, kSectorSize);
  sector[TVolumeDescriptor::kTypeAt] = type;
  std::memcpy(sector + TVolumeDescriptor::kStandardIdAt, kStandardId, 5);
  sector[TVolumeDescriptor::kVersionAt] = 1;
}

namespace {

// The width on disc is the array's own size, so a field cannot be copied with the wrong length.
template <size_t N>
void PutField(uint8_t* sector, int at, const std::array<uint8_t, N>& field) {
  std::memcpy(sector + at, field.data(), N);
}

template <size_t N>
void GetField(const uint8_t* sector, int at, std::array<uint8_t, N>& field) {
  std::memcpy(field.data(), sector + at, N);
}

}  // namespace

void TVolumeDescriptor::Write(uint8_t* sector) const {
  PutDescriptorHeader(sector, Type);
  PutField(sector, kSystemIdAt, SystemId);
  PutField(sector, kVolumeIdAt, VolumeId);
  PutField(sector, kUnusedAt, Unused72);
  PutBoth32(sector + kSpaceSizeAt, VolumeSpaceSize);
  PutField(sector, kEscapeAt, EscapeSequences);
  PutBoth16(sector + kSetSizeAt, VolumeSetSize);
  PutBoth16(sector + kSequenceAt, VolumeSequenceNumber);
  PutBoth16(sector + kBlockSizeAt, LogicalBlockSize);
  PutBoth32(sector + kPathSizeAt, PathTableSize);
  // Table locations are stored in one order each, matching the table they point to: little-endian
  // for L, big-endian for M.
  PutLE32(sector + kPathLAt, PathTableL);
  PutLE32(sector + kOptionalPathLAt, OptionalPathTableL);
  PutBE32(sector + kPathMAt, PathTableM);
  PutBE32(sector + kOptionalPathMAt, OptionalPathTableM);
  // The root record has a fixed slot, with the volume set identifier right behind it. The check
  // comes after the fields above are written, so the sector is partly filled when this throws.
  if (Root.Length() != kRootLength) throw ERecordError("root record of a volume descriptor must be 34 bytes");
  Root.Write(sector + kRootAt);
  PutField(sector, kVolumeSetAt, VolumeSetId);
  PutField(sector, kPublisherAt, PublisherId);
  PutField(sector, kPreparerAt, PreparerId);
  PutField(sector, kApplicationAt, ApplicationId);
  PutField(sector, kCopyrightAt, CopyrightFileId);
  PutField(sector, kAbstractAt, AbstractFileId);
  PutField(sector, kBibliographicAt, BibliographicFileId);
  PutField(sector, kCreationAt, Creation);
  PutField(sector, kModificationAt, Modification);
  PutField(sector, kExpirationAt, Expiration);
  PutField(sector, kEffectiveAt, Effective);
  sector[kStructureVersionAt] = 1;
}

TParsed<TVolumeDescriptor> TVolumeDescriptor::Parse(const uint8_t* sector) {
  using R = TParsed<TVolumeDescriptor>;
  // The type is held as an int because -1 stands for a sector without the identifier.
  const int type = DescriptorType(sector);
  if (type < 0) return R::Refused("NO STANDARD IDENTIFIER CD001");
  if (type != kPrimary && type != kSupplementary)
    return R::Refused("DESCRIPTOR TYPE " + Num(static_cast<uint64_t>(type)) + " IS NEITHER PRIMARY NOR SUPPLEMENTARY");
  TVolumeDescriptor d;
  d.Type = static_cast<uint8_t>(type);
  std::string why;
  // Evaluation stops at the first field whose halves disagree, and why names that field.
  if (!ReadBoth(sector + kSpaceSizeAt, "VOLUME SPACE SIZE", d.VolumeSpaceSize, why) ||
      !ReadBoth(sector + kSetSizeAt, "VOLUME SET SIZE", d.VolumeSetSize, why) ||
      !ReadBoth(sector + kSequenceAt, "VOLUME SEQUENCE NUMBER", d.VolumeSequenceNumber, why) ||
      !ReadBoth(sector + kBlockSizeAt, "LOGICAL BLOCK SIZE", d.LogicalBlockSize, why) ||
      !ReadBoth(sector + kPathSizeAt, "PATH TABLE SIZE", d.PathTableSize, why))
    return R::Refused(why);
  // Sector arithmetic here assumes 2048-byte blocks, so extents counted in another block size
  // would point to the wrong places.
  if (d.LogicalBlockSize != kSectorSize)
    return R::Refused("LOGICAL BLOCK SIZE " + Num(d.LogicalBlockSize) + " IS NOT " + Num(kSectorSize));
  // Only the 34 bytes of the slot are offered, not the rest of the sector: a root record claiming
  // 40 bytes is refused rather than read into the next field.
  auto root = TDirectoryRecord::Parse(sector + kRootAt, kRootLength);
  if (!root) return R::Refused("ROOT RECORD: " + root.Reason());
  d.Root = std::move(*root);
  GetField(sector, kSystemIdAt, d.SystemId);
  GetField(sector, kVolumeIdAt, d.VolumeId);
  GetField(sector, kUnusedAt, d.Unused72);
  GetField(sector, kEscapeAt, d.EscapeSequences);
  d.PathTableL = GetLE32(sector + kPathLAt);
  d.OptionalPathTableL = GetLE32(sector + kOptionalPathLAt);
  d.PathTableM = GetBE32(sector + kPathMAt);
  d.OptionalPathTableM = GetBE32(sector + kOptionalPathMAt);
  GetField(sector, kVolumeSetAt, d.VolumeSetId);
  GetField(sector, kPublisherAt, d.PublisherId);
  GetField(sector, kPreparerAt, d.PreparerId);
  GetField(sector, kApplicationAt, d.ApplicationId);
  GetField(sector, kCopyrightAt, d.CopyrightFileId);
  GetField(sector, kAbstractAt, d.AbstractFileId);
  GetField(sector, kBibliographicAt, d.BibliographicFileId);
  GetField(sector, kCreationAt, d.Creation);
  GetField(sector, kModificationAt, d.Modification);
  GetField(sector, kExpirationAt, d.Expiration);
  GetField(sector, kEffectiveAt, d.Effective);
  return d;
}

// Only the first three bytes of the escape field are compared; 0 means no Joliet sequence, and a
// primary descriptor gives 0 whatever the field holds.
int TVolumeDescriptor::JolietLevel() const {
  if (Type != kSupplementary) return 0;
  const std::array<uint8_t, 3> head{EscapeSequences[0], EscapeSequences[1], EscapeSequences[2]};
  if (head == kJolietLevel1Escape) return 1;
  if (head == kJolietLevel2Escape) return 2;
  if (head == kJolietLevel3Escape) return 3;
  return 0;
}

// The terminator is a header alone, with the rest of the sector zero.
void WriteTerminator(uint8_t* sector) { PutDescriptorHeader(sector, kTerminatorType); }

// A type byte ranges from 0 to 255, so -1 cannot be mistaken for a real type.
int DescriptorType(const uint8_t* sector) {
  return std::memcmp(sector + TVolumeDescriptor::kStandardIdAt, kStandardId, 5) == 0
             ? sector[TVolumeDescriptor::kTypeAt]
             : -1;
}

// Returns how many bytes to leave unused before the item so that it does not cross a sector
// boundary. With 100 bytes left, an item of 120 returns 100, starts a new sector and leaves 1928.
// An item that fits exactly leaves 0; the next one then opens a sector with a pad of 0, so 0 does
// not mean the same sector. length must not exceed a sector, or the room turns negative.
int TSectorPacker::Place(int length) {
  if (length <= room_) {
    room_ -= length;
    return 0;
  }
  const int pad = room_;
  room_ = kSectorSize - length;
  ++sectors_;
  return pad;
}

}  // namespace vrlb
