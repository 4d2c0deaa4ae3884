// Reading an ECMA-119 volume that somebody else may have written (a session of
// a disc, an image file): the volume descriptor set, the records of directory
// sectors and extents. Everything read is outside input: each function stays
// inside the bytes it was given, and what it cannot accept it lists with the
// reason and the place instead of guessing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/ecma119_records.h"
#include "image/el_torito.h"

namespace vrlb {

// Reads the 2048-byte sector at an absolute sector number into buf; false when
// the read failed.
using TSectorReader = std::function<bool(uint32_t sector, uint8_t* buf)>;

// The volume descriptors of one session.
struct TVolumeDescriptorSet {
  std::optional<TVolumeDescriptor> Primary;      // the first primary descriptor accepted
  std::vector<TVolumeDescriptor> Supplementary;  // every supplementary one accepted, in order
  std::optional<TBootRecord> Boot;
  bool Terminated = false;  // the set terminator was found
  // One line per sector that could not be read or used: "SECTOR n: reason".
  std::vector<std::string> Refused;

  // The first supplementary descriptor with a Joliet escape sequence, or null.
  const TVolumeDescriptor* Joliet() const;
};

// Scans sectors start + 16 onwards, at most count of them, up to the set
// terminator. A sector that cannot be read or is no descriptor is noted and
// skipped; descriptors of other kinds (partition, other boot systems) are
// skipped silently.
TVolumeDescriptorSet ReadVolumeDescriptors(const TSectorReader& read, uint32_t start, int count = 21);

// One record of a directory sector, accepted or refused, at its byte offset.
struct TRecordAt {
  int Offset = 0;
  TParsed<TDirectoryRecord> Record;
};

// The records of one 2048-byte directory sector in order, up to a zero length
// byte or the end of the sector. A refused record whose length byte can be
// trusted (at least 34 and within the sector) is listed and the walk steps
// over it; any other refusal is listed last and ends the sector.
std::vector<TRecordAt> ParseDirectorySector(const uint8_t* sector);

// Empty when the data of r lies within the first `sectors` sectors of the
// medium (or r has no data), else the reason.
std::string ExtentBeyond(const TDirectoryRecord& r, uint64_t sectors);

// The records of one directory, its "." and ".." included.
struct TDirectoryListing {
  std::vector<TDirectoryRecord> Records;
  // "SECTOR n BYTE m: reason" for each refused record, "SECTOR n: UNREADABLE"
  // for a sector that could not be read (the listing ends before it).
  std::vector<std::string> Refused;
};

// Reads the directory recorded by dir (its extent and data length), sector by
// sector. A directory whose extent does not lie within the first
// volumeSectors sectors is not read at all (one Refused line): that bound keeps
// a hostile data length from turning into millions of reads.
TDirectoryListing ReadDirectory(const TSectorReader& read, const TDirectoryRecord& dir, uint64_t volumeSectors);

}  // namespace vrlb
