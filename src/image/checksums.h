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
//   array header, 64 bytes: "VRLBSUMS", u32 version (2), u32 algorithm
//     (1 = SHA-256), u32 entry size (64), u32 entry count, u64 first sector
//     of the range, u64 end of the range (the array's own first sector),
//     u32 bytes of a sector digest (4); zeros to 64.
//   entry, 64 bytes: u64 first sector, u64 data bytes, u64 sectors, u8 kind
//     (1 metadata, 2 boot image, 3 file), zeros to 32, the entry's digest.
//   sector digests, after the last entry: for every sector of the range in
//     order, the first 4 bytes of its sector digest.
//   the array's sectors are zero after the last sector digest.
//   tag, the last sector: "VRLBSTAG", u32 version (2), u32 algorithm, u64
//     first sector of the range, u64 end of the range, u64 array sectors,
//     u64 entry count, u64 the tag's own sector, the digest of the array's
//     sectors (the root: it covers every entry and so the whole range), the
//     digest of the metadata entry (the tree), the digest of bytes 0..119 of
//     the tag; zeros to the end of the sector.
//
// A sector digest is the SHA-256 of the entry's data bytes in that sector
// (of none for a sector past the data: what follows the data is zeros); an
// entry's digest is the SHA-256 of its sectors' 32-byte sector digests in
// order. The sectors hash independently of one another, so a write hashes
// them on several threads, and a verifier names the first sector whose
// digest differs, not only the file. The sector digests cost 4 bytes per
// 2048 of the session (0.2%).
//
// Version 1 (read, no longer written) had no sector digests and a digest
// of the data bytes as one stream per entry; its header ended after the end
// of the range.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nettle/sha2.h>

#include "image/sha256_lanes.h"

namespace vrlb {

struct TImageStream;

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

inline constexpr uint32_t kChecksumVersion = 2;  // the version written
inline constexpr uint32_t kChecksumWholeDigestVersion = 1;
inline constexpr uint32_t kChecksumSha256 = 1;
inline constexpr size_t kChecksumHeaderBytes = 64;
inline constexpr size_t kChecksumEntryBytes = 64;
inline constexpr size_t kSectorDigestBytes = 4;

enum class TChecksumKind : uint8_t { Metadata = 1, BootImage = 2, File = 3 };

struct TChecksumEntry {
  TChecksumKind Kind = TChecksumKind::File;
  uint64_t FirstSector = 0;
  uint64_t Bytes = 0;    // data bytes the digest covers
  uint64_t Sectors = 0;  // sectors the entry takes (its data, then zeros)
  TDigest Digest{};
};

struct TSessionTag {
  uint32_t Version = kChecksumVersion;
  uint64_t RangeStart = 0;  // first sector of the session
  uint64_t RangeEnd = 0;    // first sector of the array
  uint64_t ArraySectors = 0;
  uint64_t EntryCount = 0;
  uint64_t TagSector = 0;
  TDigest Root{};
  TDigest Tree{};
};

// Sectors of the checksum area (the array and the tag) for Entries entries
// over a range of RangeSectors sectors.
int64_t ChecksumAreaSectors(size_t Entries, uint64_t RangeSectors);

// The sector digest of one sector's data bytes (Bytes of them, 0 to 2048).
TDigest SectorDigestOf(const uint8_t* Data, size_t Bytes);

// The entries a session of the stream's pieces records, in order: the
// metadata, the boot image, every file of the file area (the digests empty).
// Empty when the stream records no checksums.
std::vector<TChecksumEntry> PlannedChecksumEntries(const TImageStream& Stream);

// Takes the digests of a write from its bytes in stream order and gives the
// bytes of the checksum area once every byte before it went by. Fed by the
// one thread that produces the stream, which only copies the bytes: the
// sectors are hashed on threads of the recorder's own (on the feeding thread
// where none can be had), so the write does not wait on the hash unless the
// hashing falls behind by more than a few megabytes.
class TChecksumRecorder {
 public:
  // Workers: hashing threads; -1 for one fewer than the processors this
  // process may run on (at most 4), 0 to hash on the feeding thread.
  explicit TChecksumRecorder(const TImageStream& Stream, int Workers = -1);
  ~TChecksumRecorder();
  TChecksumRecorder(const TChecksumRecorder&) = delete;
  TChecksumRecorder& operator=(const TChecksumRecorder&) = delete;
  // The next Bytes bytes of the stream (up to the checksum area).
  void Feed(const uint8_t* Data, int64_t Bytes);
  // The next Bytes bytes of the stream (whole sectors) are those of the file
  // Fd from Offset, which another copies without passing them through this
  // process: the hashing threads read them from the file (from the page
  // cache, beside the copy). Owner keeps Fd open until they have.
  void FeedFile(std::shared_ptr<const void> Owner, int Fd, int64_t Offset, int64_t Bytes);
  // The bytes of the checksum area; every byte before it must have been fed.
  std::vector<uint8_t> Area();

 private:
  struct TPool;
  struct TJob;
  void Submit();
  void SubmitFile();
  void Queue(TJob Job);
  void Run(TJob& Job, std::vector<uint8_t>& Buffer);
  void HashSectors(uint64_t First, const uint8_t* Data, uint64_t Count);
  // The array and the tag but for their digests, in FArea.
  void LayOutArea();
  // The digests of entries [From, To) and of their sectors, into FArea.
  void DigestEntries(size_t From, size_t To);
  std::vector<TChecksumEntry> FEntries;
  uint64_t FRangeStart = 0;
  uint64_t FArraySector = 0;
  // One per sector of the range, left unwritten until its sector is hashed:
  // the hashing threads, not the one that starts the write, touch its pages.
  std::unique_ptr<TDigest[]> FSectorDigests;
  uint64_t FSectorCount = 0;
  std::vector<uint8_t> FPending;   // bytes fed, not yet handed to the hashing
  uint64_t FPendingSector = 0;     // the sector of the range FPending starts at
  std::unique_ptr<TJob> FFileJob;  // a run of a file, not yet handed on
  std::vector<uint8_t> FArea;      // the checksum area being made
  std::unique_ptr<TPool> FPool;
};

// ---- reading them back (outside input) ----

// The tag in Sector, read at absolute sector At. Empty when it is one, else
// why not; NotATag is set when the sector holds no tag at all (a session
// without recorded checksums) rather than a damaged one.
std::string ParseSessionTag(const uint8_t* Sector, uint64_t At, TSessionTag& Tag, bool& NotATag);
// The entries of the array's sectors (Tag.ArraySectors of them, in Bytes).
// Empty when they hold together with the tag (the root digest, the count,
// the range tiled without a gap or overlap), else the first fault.
// SectorDigests (when given) takes the 4-byte sector digests of the range,
// in order (none for a version 1 array).
std::string ParseChecksumArray(const uint8_t* Bytes, size_t Size, const TSessionTag& Tag,
                               std::vector<TChecksumEntry>& Entries, std::vector<uint8_t>* SectorDigests = nullptr);

}  // namespace vrlb
