#include "image/ecma119_records.h"

#include <cstdio>
#include <cstring>

namespace vrlb {

void PutBoth16(uint8_t* p, uint16_t v) {
  PutLE16(p, v);
  PutBE16(p + 2, v);
}

void PutBoth32(uint8_t* p, uint32_t v) {
  PutLE32(p, v);
  PutBE32(p + 4, v);
}

uint32_t GetBoth32(const uint8_t* p, bool* ok) {
  const uint32_t le = GetLE32(p);
  if (ok) *ok = le == GetBE32(p + 4);
  return le;
}

TRecordingDate EncodeRecordingDate(TDateTime dt, int8_t gmtOffset) {
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(dt, y, mo, d, h, mi, s, ms);
  return TRecordingDate{static_cast<uint8_t>((y - 1900) & 0xFF), static_cast<uint8_t>(mo), static_cast<uint8_t>(d),
                        static_cast<uint8_t>(h),  static_cast<uint8_t>(mi), static_cast<uint8_t>(s),
                        static_cast<uint8_t>(gmtOffset)};
}

TDateFields DecodeRecordingDate(const uint8_t* p) {
  TDateFields f;
  f.Year = 1900 + p[0];
  f.Month = p[1];
  f.Day = p[2];
  f.Hour = p[3];
  f.Minute = p[4];
  f.Second = p[5];
  f.GmtOffset = static_cast<int8_t>(p[6]);
  return f;
}

TVolumeDate EncodeVolumeDate(std::optional<TDateTime> dt, int8_t gmtOffset) {
  TVolumeDate out;
  out.fill('0');
  if (dt) {
    int y, mo, d, h, mi, s, ms;
    DecodeDateTime(*dt, y, mo, d, h, mi, s, ms);
    char digits[40];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d%02d", y % 10000, mo, d, h, mi, s, ms / 10);
    std::memcpy(out.data(), digits, 16);
  }
  out[16] = static_cast<uint8_t>(gmtOffset);
  return out;
}

TDateFields DecodeVolumeDate(const uint8_t* p) {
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

void TDirectoryRecord::Write(uint8_t* out) const {
  const int len = Length();
  if (len > kMaxLength)
    throw ERecordError("directory record of " + std::to_string(len) + " bytes exceeds " +
                       std::to_string(kMaxLength) + " (identifier of " + std::to_string(Identifier.size()) +
                       " bytes)");
  std::memset(out, 0, static_cast<size_t>(len));
  out[0] = static_cast<uint8_t>(len);
  PutBoth32(out + 2, Extent);
  PutBoth32(out + 10, DataLength);
  std::memcpy(out + 18, Date.data(), Date.size());
  out[25] = Flags;
  PutBoth16(out + 28, VolumeSequence);
  out[32] = static_cast<uint8_t>(Identifier.size());
  std::memcpy(out + kFixedPart, Identifier.data(), Identifier.size());
}

std::optional<TDirectoryRecord> TDirectoryRecord::Parse(const uint8_t* p, size_t avail) {
  if (avail < static_cast<size_t>(kFixedPart) + 1) return std::nullopt;
  const size_t len = p[0];
  if (len < static_cast<size_t>(kFixedPart) + 1 || len > avail) return std::nullopt;
  const size_t n = p[32];
  if (kFixedPart + n > len) return std::nullopt;
  TDirectoryRecord r;
  r.Extent = GetLE32(p + 2);
  r.DataLength = GetLE32(p + 10);
  std::memcpy(r.Date.data(), p + 18, r.Date.size());
  r.Flags = p[25];
  r.VolumeSequence = GetLE16(p + 28);
  r.Identifier.assign(reinterpret_cast<const char*>(p + kFixedPart), n);
  return r;
}

void TPathTableRecord::Write(uint8_t* out, bool bigEndian) const {
  if (Identifier.size() > 255) throw ERecordError("path table identifier longer than 255 bytes");
  std::memset(out, 0, static_cast<size_t>(Length()));
  out[0] = static_cast<uint8_t>(Identifier.size());
  if (bigEndian) {
    PutBE32(out + 2, Extent);
    PutBE16(out + 6, Parent);
  } else {
    PutLE32(out + 2, Extent);
    PutLE16(out + 6, Parent);
  }
  std::memcpy(out + 8, Identifier.data(), Identifier.size());
}

std::optional<TPathTableRecord> TPathTableRecord::Parse(const uint8_t* p, size_t avail, bool bigEndian) {
  if (avail < 9 || p[0] == 0) return std::nullopt;
  const size_t n = p[0];
  if (static_cast<size_t>(LengthFor(n)) > avail) return std::nullopt;
  TPathTableRecord r;
  r.Extent = bigEndian ? GetBE32(p + 2) : GetLE32(p + 2);
  r.Parent = bigEndian ? GetBE16(p + 6) : GetLE16(p + 6);
  r.Identifier.assign(reinterpret_cast<const char*>(p + 8), n);
  return r;
}

void PutDescriptorHeader(uint8_t* sector, uint8_t type) {
  std::memset(sector, 0, kSectorSize);
  sector[0] = type;
  std::memcpy(sector + 1, kStandardId, 5);
  sector[6] = 1;
}

namespace {

template <size_t N>
void PutField(uint8_t* sector, int at, const std::array<uint8_t, N>& field) {
  std::memcpy(sector + at, field.data(), N);
}

template <size_t N>
void GetField(const uint8_t* sector, int at, std::array<uint8_t, N>& field) {
  std::memcpy(field.data(), sector + at, N);
}

// Byte positions of ECMA-119 8.4 (shared by 8.5).
enum : int {
  kSystemIdAt = 8, kVolumeIdAt = 40, kUnusedAt = 72, kSpaceSizeAt = 80, kEscapeAt = 88, kSetSizeAt = 120,
  kSequenceAt = 124, kBlockSizeAt = 128, kPathSizeAt = 132, kPathLAt = 140, kPathMAt = 148, kRootAt = 156,
  kVolumeSetAt = 190, kPublisherAt = 318, kPreparerAt = 446, kApplicationAt = 574, kCopyrightAt = 702,
  kAbstractAt = 739, kBibliographicAt = 776, kCreationAt = 813, kModificationAt = 830, kExpirationAt = 847,
  kEffectiveAt = 864, kStructureVersionAt = 881, kRootLength = 34
};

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
  PutLE32(sector + kPathLAt, PathTableL);
  PutBE32(sector + kPathMAt, PathTableM);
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

std::optional<TVolumeDescriptor> TVolumeDescriptor::Parse(const uint8_t* sector) {
  const int type = DescriptorType(sector);
  if (type != kPrimary && type != kSupplementary) return std::nullopt;
  auto root = TDirectoryRecord::Parse(sector + kRootAt, kRootLength);
  if (!root) return std::nullopt;
  TVolumeDescriptor d;
  d.Type = static_cast<uint8_t>(type);
  GetField(sector, kSystemIdAt, d.SystemId);
  GetField(sector, kVolumeIdAt, d.VolumeId);
  GetField(sector, kUnusedAt, d.Unused72);
  d.VolumeSpaceSize = GetLE32(sector + kSpaceSizeAt);
  GetField(sector, kEscapeAt, d.EscapeSequences);
  d.VolumeSetSize = GetLE16(sector + kSetSizeAt);
  d.VolumeSequenceNumber = GetLE16(sector + kSequenceAt);
  d.LogicalBlockSize = GetLE16(sector + kBlockSizeAt);
  d.PathTableSize = GetLE32(sector + kPathSizeAt);
  d.PathTableL = GetLE32(sector + kPathLAt);
  d.PathTableM = GetBE32(sector + kPathMAt);
  d.Root = *root;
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

void WriteTerminator(uint8_t* sector) { PutDescriptorHeader(sector, 255); }

int DescriptorType(const uint8_t* sector) {
  return std::memcmp(sector + 1, kStandardId, 5) == 0 ? sector[0] : -1;
}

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
