/*
 * Turns the system use bytes of a directory record into a TRockRidge, refusing the record with an
 * Error text where a bound is broken. ReadRockRidge walks the entries of the record's own field,
 * then those of each continuation area a CE entry names, through one buffer that is replaced per
 * area. Names and link targets may be spread over several entries and areas, so they gather in
 * Out.Name and a TLinkBuilder and are checked as a whole at the end. ReadSuspIndicator yields the
 * skip length that ReadRockRidge takes, and UnixTimeOf converts the dates of TF entries.
 */
#include "image/rock_ridge.h"

#include <array>
#include <ctime>
#include <vector>

#include <sys/sysmacros.h>

#include "image/checksum_entries.h"

namespace vrlb {
namespace {

// Bytes a record's system use field holds at most: a 255-byte record less its
// 33 fixed bytes and an identifier of one byte.
constexpr size_t kMaxSystemUse = 255 - 33 - 1;

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// One continuation area as a CE entry gives it.
struct TArea {
  uint32_t Block = 0, Offset = 0, Length = 0;
};

// The link target of SL entries, component by component.
class TLinkBuilder {
 public:
  // The components of one SL entry (its bytes after the flags); false with Error.
  bool Add(const uint8_t* p, size_t n, std::string& Error) {
    for (size_t at = 0; at < n;) {
      // A component is a flag byte, a length byte and the text. The first test must stand first,
      // as it keeps p[at + 1] inside the entry.
      if (at + 2 > n || at + 2 + p[at + 1] > n) {
        Error = "SL COMPONENT RUNS BEYOND ITS ENTRY";
        return false;
      }
      const uint8_t flags = p[at];
      const size_t len = p[at + 1];
      std::string text(reinterpret_cast<const char*>(p + at + 2), len);
      at += 2 + len;
      if (flags & 0x30) {
        Error = "SL COMPONENT NAMES A VOLUME ROOT OR HOST";
        return false;
      }
      // A root component may come only first. It adds no part, so a second one is caught by
      // absolute_ alone.
      if (flags & 0x08) {
        if (open_ || !parts_.empty() || absolute_) {
          Error = "SL ROOT COMPONENT INSIDE A LINK TARGET";
          return false;
        }
        absolute_ = true;
        continue;
      }
      // These flags replace whatever text was recorded; with both set the result is "..".
      if (flags & 0x02) text = ".";
      if (flags & 0x04) text = "..";
      // open_ outlives the call, so a component cut at the end of one SL entry goes on in the
      // next: "ab" with flag 0x01, then "c", make the single part "abc".
      if (open_) {
        parts_.back() += text;
      } else {
        parts_.push_back(text);
      }
      open_ = (flags & 0x01) != 0;
      // Each finished component counts one byte more for its slash, so even empty components use
      // up the limit: "usr" and "lib" count 8.
      bytes_ += text.size() + (open_ ? 0 : 1);
      if (parts_.back().size() > kMaxRockRidgeComponent) {
        Error = "SL COMPONENT LONGER THAN " + std::to_string(kMaxRockRidgeComponent) + " BYTES";
        return false;
      }
      if (bytes_ > kMaxRockRidgeChain) {
        Error = "SL TARGET LONGER THAN " + std::to_string(kMaxRockRidgeChain) + " BYTES";
        return false;
      }
    }
    return true;
  }
  // The whole target; false with Error when it is empty or holds a NUL byte.
  bool Target(std::string& Out, std::string& Error) const {
    Out = absolute_ ? "/" : "";
    // The slash goes between parts only, as an absolute target already starts with one: "usr" and
    // "lib" give "/usr/lib", and a root component alone gives "/".
    for (size_t i = 0; i < parts_.size(); ++i) Out += (i ? "/" : "") + parts_[i];
    if (Out.empty() || Out.find('\0') != std::string::npos) {
      Error = Out.empty() ? "SL WITHOUT A TARGET" : "SL TARGET HOLDS A NUL BYTE";
      return false;
    }
    return true;
  }

 private:
  std::vector<std::string> parts_;
  bool absolute_ = false;
  bool open_ = false;  // the last component continues in the next one
  size_t bytes_ = 0;
};

// The time stamps of a TF entry (p at its signature, len its length).
bool ReadTimes(const uint8_t* p, size_t len, TRockRidge& Out, std::string& Error) {
  if (len < 5) {
    Error = "TF WITHOUT FLAGS";
    return false;
  }
  const uint8_t flags = p[4];
  const size_t size = (flags & 0x80) ? 17 : 7;
  size_t at = 5;
  // Creation, modification, access, attributes, backup, expiration, effective.
  for (int bit = 0; bit < 7; ++bit) {
    // Absent stamps take no room, and the unused kinds must still be stepped over. With flags 0x0E
    // and 7-byte stamps, modification lies at 5, access at 12 and attribute change at 19, so len
    // must be at least 26.
    if (!(flags & (1u << bit))) continue;
    if (at + size > len) {
      Error = "TF SHORTER THAN ITS FLAGS SAY";
      return false;
    }
    const TDateFields f = size == 17 ? DecodeVolumeDate(p + at) : DecodeRecordingDate(p + at);
    at += size;
    // A date that names no real moment leaves the field empty and does not refuse the record.
    if (bit == 1) Out.Modified = UnixTimeOf(f);
    if (bit == 2) Out.Accessed = UnixTimeOf(f);
    if (bit == 3) Out.Changed = UnixTimeOf(f);
  }
  return true;
}

}  // namespace

std::optional<int64_t> UnixTimeOf(const TDateFields& f) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be checked before it indexes kDays below.
  if (f.Year < 1900 || f.Month < 1 || f.Month > 12 || f.Day < 1 || f.Hour > 23 || f.Minute > 59 || f.Second > 59)
    return std::nullopt;
  // timegm would carry 29 February 2023 over to 1 March instead of failing.
  if (f.Day > kDays[f.Month - 1] + (f.Month == 2 && LeapYear(f.Year) ? 1 : 0)) return std::nullopt;
  // ECMA-119 allows offsets from -48 (12 hours west) to +52 (13 hours east).
  const int offset = f.GmtOffset >= -48 && f.GmtOffset <= 52 ? f.GmtOffset : 0;
  struct tm t {};
  t.tm_year = f.Year - 1900;
  t.tm_mon = f.Month - 1;
  t.tm_mday = f.Day;
  t.tm_hour = f.Hour;
  t.tm_min = f.Minute;
  t.tm_sec = f.Second;
  // timegm ignores the local time zone. The offset counts quarter hours east of GMT, so 12:00 with
  // offset 4 becomes 11:00 UTC.
  return static_cast<int64_t>(::timegm(&t)) - int64_t{offset} * 15 * 60;
}

bool ReadSuspIndicator(const std::string& RootSelfSystemUse, size_t& Skip, std::string& Error) {
  const std::string& su = RootSelfSystemUse;
  // Without a valid SP entry Error stays untouched; that tells this false from the refusal of an
  // overlong skip.
  if (su.size() < 7 || su[0] != 'S' || su[1] != 'P' || static_cast<uint8_t>(su[2]) < 7 ||
      static_cast<uint8_t>(su[4]) != 0xBE || static_cast<uint8_t>(su[5]) != 0xEF)
    return false;
  Skip = static_cast<uint8_t>(su[6]);
  if (Skip > kMaxSystemUse) {
    Error = "SP SKIPS " + std::to_string(Skip) + " BYTES, MORE THAN A SYSTEM USE FIELD HOLDS";
    return false;
  }
  return true;
}

bool ReadRockRidge(const std::string& SystemUse, size_t Skip, uint64_t DiscSectors, const TSectorFetch& Fetch,
                   TRockRidge& Out, std::string& Error) {
  Out = TRockRidge();
  std::string bytes = SystemUse;
  // The skip applies to the record's own field only; continuation areas are read from their first
  // byte. A skip past the end just yields no entries.
  size_t pos = Skip;
  std::vector<TArea> areas;
  TLinkBuilder link;
  for (;;) {
    // The CE entry is only noted here and followed once the area is done, so entries after it are
    // still read.
    std::optional<TArea> next;
    bool stop = false;
    while (!stop && pos + 4 <= bytes.size()) {
      const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + pos);
      const size_t len = p[2];
      // Padding, or a length beyond the field: the entries end here.
      if (len < 4 || pos + len > bytes.size()) break;
      pos += len;
      const auto is = [p](const char* sig) { return p[0] == sig[0] && p[1] == sig[1]; };
      // ST ends this area only; a CE entry seen before it is still followed. Entries of unknown
      // kind, or too short for the length their branch asks, match nothing and are passed over.
      if (is("ST")) {
        stop = true;
      } else if (is("CE") && len >= 28) {
        if (next) {
          Error = "TWO CE ENTRIES IN ONE AREA";
          return false;
        }
        next = TArea{GetBoth32(p + 4), GetBoth32(p + 12), GetBoth32(p + 20)};
      } else if (is("NM") && len >= 5) {
        Out.Any = true;
        if (p[4] & 0x06) {
          Error = "NM NAMES THE FOLDER ITSELF OR ITS PARENT";
          return false;
        }
        // Pieces are joined in the order met, whatever their CONTINUE flag says. The limit here
        // bounds the growth; the tighter one for a single name is applied after the last area.
        Out.Name.append(reinterpret_cast<const char*>(p + 5), len - 5);
        if (Out.Name.size() > kMaxRockRidgeChain) {
          Error = "NM LONGER THAN " + std::to_string(kMaxRockRidgeChain) + " BYTES";
          return false;
        }
      } else if (is("PX") && len >= 36) {
        Out.Any = Out.HasMode = true;
        Out.Mode = GetBoth32(p + 4);
        Out.Links = GetBoth32(p + 12);
        Out.Uid = GetBoth32(p + 20);
        Out.Gid = GetBoth32(p + 28);
      } else if (is("TF")) {
        Out.Any = true;
        if (!ReadTimes(p, len, Out, Error)) return false;
      } else if (is("SL") && len >= 5) {
        Out.Any = Out.IsLink = true;
        if (!link.Add(p + 5, len - 5, Error)) return false;
      } else if (is("RE")) {
        Out.Any = Out.Relocated = true;
      } else if (is("VC")) {
        uint32_t array = 0, index = 0;
        // A VC entry does not set Any, and a malformed one is noted without refusing the record.
        if (TChecksumEntries::Parse(p, static_cast<int>(len), array, index)) Out.Checksum.emplace(array, index);
        else Out.VcMalformed = true;
      } else if (is("PN") && len >= 20) {
        Out.Any = true;
        // Writers split the number in two halves (RRIP 4.1.2) or record the
        // major and minor numbers there (genisoimage); read as the kernel
        // does: a high half of 0 is the first.
        const uint32_t high = GetBoth32(p + 4), low = GetBoth32(p + 12);
        Out.Rdev = high == 0 ? uint64_t{low} : makedev(high, low);
      } else if ((is("CL") || is("PL")) && len >= 12) {
        Out.Any = true;
        (is("CL") ? Out.ChildLink : Out.ParentLink) = GetBoth32(p + 4);
      }
    }
    if (!next) break;
    const TArea a = *next;
    if (static_cast<int>(areas.size()) >= kMaxContinuations) {
      Error = "MORE THAN " + std::to_string(kMaxContinuations) + " CONTINUATION AREAS";
      return false;
    }
    if (a.Block >= DiscSectors) {
      Error = "CONTINUATION AREA AT SECTOR " + std::to_string(a.Block) + " OUTSIDE THE DISC";
      return false;
    }
    // The offset is tested first so that the subtraction cannot wrap. In a sector of 2048 bytes,
    // offset 2000 allows a length of 48 but not 49.
    if (a.Offset >= kSectorSize || a.Length > kSectorSize - a.Offset) {
      Error = "CONTINUATION AREA AT SECTOR " + std::to_string(a.Block) + " BYTE " + std::to_string(a.Offset) + ", " +
              std::to_string(a.Length) + " BYTES, RUNS BEYOND ITS SECTOR";
      return false;
    }
    // Areas that merely touch, such as bytes 0 to 99 and 100 to 199, may share a sector. The sums
    // cannot overflow, since both areas passed the bounds above.
    for (const TArea& b : areas)
      if (b.Block == a.Block && a.Offset < b.Offset + b.Length && b.Offset < a.Offset + a.Length) {
        Error = "CONTINUATION AREAS OVERLAP AT SECTOR " + std::to_string(a.Block) + " (A LOOP)";
        return false;
      }
    areas.push_back(a);
    std::array<uint8_t, kSectorSize> sector{};
    if (!Fetch(a.Block, sector.data())) {
      Error = "CONTINUATION AREA AT SECTOR " + std::to_string(a.Block) + " UNREADABLE";
      return false;
    }
    // Only the area's own bytes are kept, so no entry can run into what else the sector holds.
    bytes.assign(reinterpret_cast<const char*>(sector.data() + a.Offset), a.Length);
    pos = 0;
  }
  if (Out.Name.size() > kMaxRockRidgeComponent) {
    Error = "NM LONGER THAN " + std::to_string(kMaxRockRidgeComponent) + " BYTES";
    return false;
  }
  // The target is built only now because its SL entries may be spread over several areas.
  if (Out.IsLink && !link.Target(Out.LinkTarget, Error)) return false;
  return true;
}

}  // namespace vrlb
