// The Rock Ridge fields of one directory record: the system use entries
// (SUSP 1.12) a writer adds after a record's identifier, with their
// continuation areas. A disc is outside input, so the reader is bounded:
// every continuation area lies inside one sector of the disc, a record
// follows at most kMaxContinuations of them and never the same twice, names
// and link targets stop at the lengths below, and whatever breaks these rules
// refuses the record with the reason instead of a guess.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>

#include "image/ecma119_records.h"

namespace vrlb {

// Continuation areas one record may chain.
inline constexpr int kMaxContinuations = 8;
// Bytes of a whole name or link target, and of one name or link component.
inline constexpr size_t kMaxRockRidgeChain = 1023;
inline constexpr size_t kMaxRockRidgeComponent = 255;
// File type bits of a recorded mode (POSIX values, as Rock Ridge records them).
inline constexpr uint32_t kModeTypeMask = 0170000;
inline constexpr uint32_t kModeLink = 0120000;
inline constexpr uint32_t kModeDir = 0040000;

struct TRockRidge {
  bool Any = false;  // some Rock Ridge entry was read
  std::string Name;  // NM, empty without one
  bool HasMode = false;
  uint32_t Mode = 0, Links = 0, Uid = 0, Gid = 0;  // PX
  // TF: seconds since 1970 (UTC) of what the record holds.
  std::optional<int64_t> Modified, Accessed, Changed;
  bool IsLink = false;                 // SL
  std::string LinkTarget;              // "/" joined components, "/" first for an absolute link
  bool Relocated = false;              // RE: a folder shown elsewhere through a CL entry
  std::optional<uint32_t> ChildLink;   // CL: sector of the relocated folder shown here
  std::optional<uint32_t> ParentLink;  // PL
  uint64_t Rdev = 0;                   // PN: a device file's numbers (major, minor)
  // VC (image/checksum_entries.h), read among them: the recorded checksums'
  // array and the file's index in it; VcMalformed for a VC entry that is not one.
  std::optional<std::pair<uint32_t, uint32_t>> Checksum;
  bool VcMalformed = false;
};

// Reads the sector Lba of the disc into a 2048-byte buffer.
using TSectorFetch = std::function<bool(uint32_t Lba, uint8_t* Sector)>;

// The entries of SystemUse from byte Skip (the SP entry's skip length) and of
// the continuation areas they point to (read with Fetch, each inside the
// first DiscSectors sectors). False, with Error naming the fault, when the
// record's entries are refused.
bool ReadRockRidge(const std::string& SystemUse, size_t Skip, uint64_t DiscSectors, const TSectorFetch& Fetch,
                   TRockRidge& Out, std::string& Error);

// Whether the root's "." system use field starts with a valid SP entry; Skip
// gets its skip length. A skip longer than any system use field can be is
// refused with Error.
bool ReadSuspIndicator(const std::string& RootSelfSystemUse, size_t& Skip, std::string& Error);

// A recorded date (directory record or descriptor form) as seconds since
// 1970 UTC, its offset from GMT applied; none when the fields name no real
// moment (month 0, 31 February).
std::optional<int64_t> UnixTimeOf(const TDateFields& Fields);

}  // namespace vrlb
