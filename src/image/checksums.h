// Checksums a session records about itself: a SHA-256 digest of every file's
// data and of every other part of the session's data range, taken from the
// bytes as the write passes them, and kept in the session's last sectors.
//
// The directory records come before the file data on a sequential disc, so
// nothing before the data can hold a digest known only once the data passed.
// The plan therefore gives the session a checksum area after its file area:
// an array of entries that tile the range [first sector of the session,
// first sector of the array) in disc order, and one tag sector, the last of
// the volume, that names the range, the array and the digest of the array.
// All of its sizes follow from the number of entries, known at planning time.
//
// Byte layouts (little-endian):
//   array header, 64 bytes: "VRLBSUMS", u32 version (1), u32 algorithm
//     (1 = SHA-256), u32 entry size (64), u32 entry count, u64 first sector
//     of the range, u64 end of the range (the array's own first sector);
//     zeros to 64.
//   entry, 64 bytes: u64 first sector, u64 data bytes, u64 sectors, u8 kind
//     (1 metadata, 2 boot image, 3 file), zeros to 32, the 32-byte digest of
//     the data bytes (the sectors after them hold zeros).
//   the array's sectors are zero after the last entry.
//   tag, the last sector: "VRLBSTAG", u32 version (1), u32 algorithm, u64
//     first sector of the range, u64 end of the range, u64 array sectors,
//     u64 entry count, u64 the tag's own sector, the digest of the array's
//     sectors (the root: it covers every entry and so the whole range), the
//     digest of the metadata entry (the tree), the digest of bytes 0..119 of
//     the tag; zeros to the end of the sector.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <nettle/sha2.h>

namespace vrlb {

struct TImageStream;

inline constexpr size_t kDigestBytes = 32;
using TDigest = std::array<uint8_t, kDigestBytes>;

// SHA-256 (FIPS 180-4). The state is a plain value: copied, it forks the hash.
class TSha256 {
 public:
  TSha256() { sha256_init(&FContext); }
  void Update(const uint8_t* Data, size_t Bytes) { sha256_update(&FContext, Bytes, Data); }
  TDigest Final() {
    TDigest d{};
    sha256_digest(&FContext, d.size(), d.data());
    return d;
  }

 private:
  sha256_ctx FContext{};
};

TDigest Sha256Of(const uint8_t* Data, size_t Bytes);
std::string HexOf(const TDigest& Digest);

inline constexpr uint32_t kChecksumVersion = 1;
inline constexpr uint32_t kChecksumSha256 = 1;
inline constexpr size_t kChecksumHeaderBytes = 64;
inline constexpr size_t kChecksumEntryBytes = 64;

enum class TChecksumKind : uint8_t { Metadata = 1, BootImage = 2, File = 3 };

struct TChecksumEntry {
  TChecksumKind Kind = TChecksumKind::File;
  uint64_t FirstSector = 0;
  uint64_t Bytes = 0;    // data bytes the digest covers
  uint64_t Sectors = 0;  // sectors the entry takes (its data, then zeros)
  TDigest Digest{};
};

struct TSessionTag {
  uint64_t RangeStart = 0;  // first sector of the session
  uint64_t RangeEnd = 0;    // first sector of the array
  uint64_t ArraySectors = 0;
  uint64_t EntryCount = 0;
  uint64_t TagSector = 0;
  TDigest Root{};
  TDigest Tree{};
};

// Sectors of the checksum area (the array and the tag) for Entries entries.
int64_t ChecksumAreaSectors(size_t Entries);

// The entries a session of the stream's pieces records, in order: the
// metadata, the boot image, every file of the file area (the digests empty).
// Empty when the stream records no checksums.
std::vector<TChecksumEntry> PlannedChecksumEntries(const TImageStream& Stream);

// Takes the digests of a write from its bytes in stream order and gives the
// bytes of the checksum area once every byte before it went by. Used by the
// one thread that produces the stream; every byte is hashed once.
class TChecksumRecorder {
 public:
  explicit TChecksumRecorder(const TImageStream& Stream);
  // The next Bytes bytes of the stream (up to the checksum area).
  void Feed(const uint8_t* Data, int64_t Bytes);
  // The bytes of the checksum area; every byte before it must have been fed.
  std::vector<uint8_t> Area();

 private:
  void Close();
  std::vector<TChecksumEntry> FEntries;
  uint64_t FRangeStart = 0;
  uint64_t FArraySector = 0;
  size_t FAt = 0;         // the entry being hashed
  int64_t FInEntry = 0;   // bytes of it fed so far
  int64_t FEntryEnd = 0;  // bytes the entry takes in the stream
  TSha256 FHash;
};

// ---- reading them back (outside input) ----

// The tag in Sector, read at absolute sector At. Empty when it is one, else
// why not; NotATag is set when the sector holds no tag at all (a session
// without recorded checksums) rather than a damaged one.
std::string ParseSessionTag(const uint8_t* Sector, uint64_t At, TSessionTag& Tag, bool& NotATag);
// The entries of the array's sectors (Tag.ArraySectors of them, in Bytes).
// Empty when they hold together with the tag (the root digest, the count,
// the range tiled without a gap or overlap), else the first fault.
std::string ParseChecksumArray(const uint8_t* Bytes, size_t Size, const TSessionTag& Tag,
                               std::vector<TChecksumEntry>& Entries);

}  // namespace vrlb
