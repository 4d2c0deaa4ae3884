#include "image/checksums.h"

#include <algorithm>
#include <cstring>

#include "image/image_file.h"
#include "image/zrISOLib.h"
#include "platform/Error.h"

namespace vrlb {

namespace {

constexpr size_t kSector = 2048;
constexpr char kArrayMagic[8] = {'V', 'R', 'L', 'B', 'S', 'U', 'M', 'S'};
constexpr char kTagMagic[8] = {'V', 'R', 'L', 'B', 'S', 'T', 'A', 'G'};
constexpr size_t kTagSignedBytes = 120;

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint64_t SectorsOf(uint64_t bytes) { return (bytes + kSector - 1) / kSector; }

}  // namespace

TDigest Sha256Of(const uint8_t* Data, size_t Bytes) {
  TSha256 h;
  h.Update(Data, Bytes);
  return h.Final();
}

std::string HexOf(const TDigest& Digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(Digest.size() * 2);
  for (uint8_t b : Digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

int64_t ChecksumAreaSectors(size_t Entries) {
  return static_cast<int64_t>(SectorsOf(kChecksumHeaderBytes + Entries * kChecksumEntryBytes)) + 1;
}

std::vector<TChecksumEntry> PlannedChecksumEntries(const TImageStream& Stream) {
  std::vector<TChecksumEntry> entries;
  if (!Stream.RecordsChecksums()) return entries;
  auto sector = static_cast<uint64_t>(Stream.StartSector);
  for (const TImagePiece& p : Stream.Pieces) {
    if (p.Kind == TPieceKind::Checksums) break;
    if (p.Kind == TPieceKind::Fill) continue;
    TChecksumEntry& e = entries.emplace_back();
    e.Sectors = SectorsOf(static_cast<uint64_t>(p.Bytes));
    if (p.Kind == TPieceKind::Metadata) {
      e.Kind = TChecksumKind::Metadata;
      e.Bytes = static_cast<uint64_t>(p.Bytes);
    } else if (p.Sector < 0) {
      e.Kind = TChecksumKind::BootImage;
      e.Bytes = static_cast<uint64_t>(p.Bytes);
    } else {
      e.Kind = TChecksumKind::File;
      e.Bytes = static_cast<uint64_t>(p.FileBytes);
      sector = static_cast<uint64_t>(p.Sector);
    }
    e.FirstSector = sector;
    sector += e.Sectors;
  }
  return entries;
}

TChecksumRecorder::TChecksumRecorder(const TImageStream& Stream)
    : FEntries(PlannedChecksumEntries(Stream)), FRangeStart(static_cast<uint64_t>(Stream.StartSector)) {
  FArraySector = FEntries.empty() ? FRangeStart : FEntries.back().FirstSector + FEntries.back().Sectors;
  if (!FEntries.empty()) FEntryEnd = static_cast<int64_t>(FEntries[0].Sectors * kSector);
}

void TChecksumRecorder::Close() {
  FEntries[FAt].Digest = FHash.Final();
  FHash = TSha256();
  ++FAt;
  FInEntry = 0;
  FEntryEnd = FAt < FEntries.size() ? static_cast<int64_t>(FEntries[FAt].Sectors * kSector) : 0;
}

void TChecksumRecorder::Feed(const uint8_t* Data, int64_t Bytes) {
  while (Bytes > 0 && FAt < FEntries.size()) {
    const int64_t take = std::min(Bytes, FEntryEnd - FInEntry);
    // Only the data bytes: the zeros after a file's end are not its data.
    const auto data = static_cast<int64_t>(FEntries[FAt].Bytes);
    if (FInEntry < data) FHash.Update(Data, static_cast<size_t>(std::min(take, data - FInEntry)));
    FInEntry += take;
    Data += take;
    Bytes -= take;
    if (FInEntry == FEntryEnd) Close();
  }
}

std::vector<uint8_t> TChecksumRecorder::Area() {
  // Entries without a byte (none here) still close in order.
  while (FAt < FEntries.size() && FEntryEnd == 0) Close();
  if (FAt != FEntries.size()) throw EAssertionFailed("checksums", __LINE__);
  const auto arraySectors = static_cast<uint64_t>(ChecksumAreaSectors(FEntries.size()) - 1);
  std::vector<uint8_t> area((arraySectors + 1) * kSector, 0);
  uint8_t* h = area.data();
  std::memcpy(h, kArrayMagic, 8);
  Put32(h + 8, kChecksumVersion);
  Put32(h + 12, kChecksumSha256);
  Put32(h + 16, kChecksumEntryBytes);
  Put32(h + 20, static_cast<uint32_t>(FEntries.size()));
  Put64(h + 24, FRangeStart);
  Put64(h + 32, FArraySector);
  for (size_t i = 0; i < FEntries.size(); ++i) {
    uint8_t* e = h + kChecksumHeaderBytes + i * kChecksumEntryBytes;
    Put64(e, FEntries[i].FirstSector);
    Put64(e + 8, FEntries[i].Bytes);
    Put64(e + 16, FEntries[i].Sectors);
    e[24] = static_cast<uint8_t>(FEntries[i].Kind);
    std::memcpy(e + 32, FEntries[i].Digest.data(), kDigestBytes);
  }
  uint8_t* t = area.data() + arraySectors * kSector;
  std::memcpy(t, kTagMagic, 8);
  Put32(t + 8, kChecksumVersion);
  Put32(t + 12, kChecksumSha256);
  Put64(t + 16, FRangeStart);
  Put64(t + 24, FArraySector);
  Put64(t + 32, arraySectors);
  Put64(t + 40, FEntries.size());
  Put64(t + 48, FArraySector + arraySectors);
  const TDigest root = Sha256Of(area.data(), arraySectors * kSector);
  std::memcpy(t + 56, root.data(), kDigestBytes);
  if (!FEntries.empty()) std::memcpy(t + 88, FEntries[0].Digest.data(), kDigestBytes);
  const TDigest self = Sha256Of(t, kTagSignedBytes);
  std::memcpy(t + kTagSignedBytes, self.data(), kDigestBytes);
  return area;
}

std::string ParseSessionTag(const uint8_t* Sector, uint64_t At, TSessionTag& Tag, bool& NotATag) {
  NotATag = std::memcmp(Sector, kTagMagic, 8) != 0;
  if (NotATag) return "no session tag";
  if (Get32(Sector + 8) != kChecksumVersion || Get32(Sector + 12) != kChecksumSha256)
    return "the session tag is of an unknown version";
  const TDigest self = Sha256Of(Sector, kTagSignedBytes);
  if (std::memcmp(self.data(), Sector + kTagSignedBytes, kDigestBytes) != 0) return "the session tag is damaged";
  Tag.RangeStart = Get64(Sector + 16);
  Tag.RangeEnd = Get64(Sector + 24);
  Tag.ArraySectors = Get64(Sector + 32);
  Tag.EntryCount = Get64(Sector + 40);
  Tag.TagSector = Get64(Sector + 48);
  std::memcpy(Tag.Root.data(), Sector + 56, kDigestBytes);
  std::memcpy(Tag.Tree.data(), Sector + 88, kDigestBytes);
  // Each bound below keeps a later read inside what the tag itself names.
  if (Tag.TagSector != At) return "the session tag names sector " + std::to_string(Tag.TagSector) + " as its own";
  if (Tag.RangeStart >= Tag.RangeEnd || Tag.RangeEnd > At || Tag.ArraySectors == 0 ||
      Tag.RangeEnd + Tag.ArraySectors != At)
    return "the session tag's range does not match where it lies";
  if (Tag.EntryCount == 0 ||
      Tag.EntryCount > (Tag.ArraySectors * kSector - kChecksumHeaderBytes) / kChecksumEntryBytes ||
      SectorsOf(kChecksumHeaderBytes + Tag.EntryCount * kChecksumEntryBytes) != Tag.ArraySectors)
    return "the session tag's entry count does not fit its array";
  return std::string();
}

std::string ParseChecksumArray(const uint8_t* Bytes, size_t Size, const TSessionTag& Tag,
                               std::vector<TChecksumEntry>& Entries) {
  Entries.clear();
  if (Size != Tag.ArraySectors * kSector) return "the checksum array is not of the size its tag names";
  const TDigest root = Sha256Of(Bytes, Size);
  if (root != Tag.Root) return "the checksum array does not match its session tag";
  if (std::memcmp(Bytes, kArrayMagic, 8) != 0 || Get32(Bytes + 8) != kChecksumVersion ||
      Get32(Bytes + 12) != kChecksumSha256 || Get32(Bytes + 16) != kChecksumEntryBytes ||
      Get32(Bytes + 20) != Tag.EntryCount || Get64(Bytes + 24) != Tag.RangeStart || Get64(Bytes + 32) != Tag.RangeEnd)
    return "the checksum array's header does not match its session tag";
  Entries.reserve(Tag.EntryCount);
  uint64_t next = Tag.RangeStart;
  for (uint64_t i = 0; i < Tag.EntryCount; ++i) {
    const uint8_t* e = Bytes + kChecksumHeaderBytes + i * kChecksumEntryBytes;
    TChecksumEntry c;
    c.FirstSector = Get64(e);
    c.Bytes = Get64(e + 8);
    c.Sectors = Get64(e + 16);
    const uint8_t kind = e[24];
    if (kind < 1 || kind > 3) return "checksum entry " + std::to_string(i) + " is of an unknown kind";
    c.Kind = static_cast<TChecksumKind>(kind);
    std::memcpy(c.Digest.data(), e + 32, kDigestBytes);
    // The entries tile the range in order: no gap, no overlap, nothing outside.
    if (c.FirstSector != next || c.Sectors == 0 || c.Sectors > Tag.RangeEnd - next || SectorsOf(c.Bytes) > c.Sectors)
      return "checksum entry " + std::to_string(i) + " does not follow the one before it within the range";
    next += c.Sectors;
    Entries.push_back(c);
  }
  if (next != Tag.RangeEnd) return "the checksum entries do not cover their range";
  return std::string();
}

}  // namespace vrlb
