#include "image/rock_ridge_write.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "image/rock_ridge.h"
#include "platform/DateTime.h"
#include "platform/FileSearch.h"

namespace vrlb {

namespace {

constexpr int kSpBytes = 7;
constexpr int kPxBytes = 44;  // RRIP 1.12: with the file serial number
constexpr int kTfBytes = 5 + 3 * 7;
constexpr int kNmHeader = 5;
constexpr int kErHeader = 8;
constexpr int kLinkBytes = 12;  // CL and PL: the sector of a folder, both byte orders
constexpr int kReBytes = 4;
constexpr int kPnBytes = 20;  // PN: a device's numbers, both byte orders

bool IsDevice(const TFEntry& e) {
  const uint32_t type = e.Posix.Mode & kModeTypeMask;
  return type == 0020000 || type == 0060000;
}

int ErBytes() {
  return kErHeader + static_cast<int>(std::strlen(kRockRidgeId) + std::strlen(kRockRidgeDescriptor) +
                                      std::strlen(kRockRidgeSource));
}

bool IsFolder(const TFEntry& e) { return (e.Attr & faDirectory) != 0; }

// The name an entry's NM entries carry: its name without the dot that was
// only added for the ISO 9660 identifier.
std::string_view NameOf(const TFEntry& e) {
  if (!e.RockRidgeName.empty()) return e.RockRidgeName;
  std::string_view name = e.LongName;
  if (e.DotAdded && !IsFolder(e) && !name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

void Head(uint8_t* p, char a, char b, int length) {
  p[0] = static_cast<uint8_t>(a);
  p[1] = static_cast<uint8_t>(b);
  p[2] = static_cast<uint8_t>(length);
  p[3] = 1;
}

// A TF time stamp in the 7-byte form, UTC; outside the years it can hold
// (1900 to 2155) the nearest it can. Worked out by arithmetic: gmtime_r
// takes the zone lock and costs more than the rest of a record.
void PutTime(uint8_t* p, int64_t seconds) {
  constexpr int64_t kFirst = -2208988800LL;  // 1900-01-01 00:00:00
  constexpr int64_t kLast = 5900371199LL;    // 2155-12-31 23:59:59
  const int64_t t = seconds < kFirst ? kFirst : seconds > kLast ? kLast : seconds;
  int64_t days = t / 86400;
  int64_t rest = t % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  int year = 0, month = 0, day = 0;
  CivilFromDays(days, year, month, day);
  p[0] = static_cast<uint8_t>(year - 1900);
  p[1] = static_cast<uint8_t>(month);
  p[2] = static_cast<uint8_t>(day);
  p[3] = static_cast<uint8_t>(rest / 3600);
  p[4] = static_cast<uint8_t>(rest / 60 % 60);
  p[5] = static_cast<uint8_t>(rest % 60);
  p[6] = 0;
}

// The SL entries of a link target (RRIP 4.1.3): one component record per
// path component ("/" first for an absolute target, "." and ".." by flag),
// a component longer than a record holds cut into records that say the
// next one continues it, records packed into entries of up to 255 bytes,
// each entry but the last saying another follows. Emit(entry, length) gets
// every entry once it is whole.
template <class Emit>
void SlEntries(std::string_view target, Emit&& emit) {
  constexpr size_t kMaxPayload = 255 - 5;
  constexpr size_t kMaxText = kMaxPayload - 2;
  uint8_t entry[255];
  size_t used = 5;
  const auto flush = [&](bool more) {
    entry[0] = 'S';
    entry[1] = 'L';
    entry[2] = static_cast<uint8_t>(used);
    entry[3] = 1;
    entry[4] = more ? 0x01 : 0x00;
    emit(entry, static_cast<int>(used));
    used = 5;
  };
  const auto put = [&](uint8_t flags, std::string_view text) {
    if (used + 2 + text.size() > 255) flush(true);
    entry[used] = flags;
    entry[used + 1] = static_cast<uint8_t>(text.size());
    if (!text.empty()) std::memcpy(entry + used + 2, text.data(), text.size());
    used += 2 + text.size();
  };
  size_t at = 0;
  if (!target.empty() && target[0] == '/') {
    put(0x08, {});
    at = 1;
  }
  while (at < target.size()) {
    size_t end = target.find('/', at);
    if (end == std::string_view::npos) end = target.size();
    const std::string_view part = target.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;  // "a//b" and a trailing "/"
    if (part == ".") {
      put(0x02, {});
    } else if (part == "..") {
      put(0x04, {});
    } else {
      for (size_t p = 0; p < part.size(); p += kMaxText) {
        const size_t n = std::min(kMaxText, part.size() - p);
        put(p + n < part.size() ? 0x01 : 0x00, part.substr(p, n));
      }
    }
  }
  flush(false);
}

}  // namespace

uint32_t TRockRidgeWriter::RecordedMode(const TPosixAttrs& A, bool Folder) const {
  const uint32_t type = Folder ? kModeDir : (A.Mode & kModeTypeMask) != 0 ? (A.Mode & kModeTypeMask) : 0100000;
  if (A.Mode == 0) return type | (Folder ? 0555u : 0444u);
  if (keepOwners_) return type | (A.Mode & 07777);
  return type | 0444 | ((A.Mode & 0111) != 0 ? 0111 : 0);
}

void TRockRidgeWriter::Plan(const TSystemUseRecord& R, TSystemUseSizes& Sizes) const {
  if (R.IsRootSelf()) Sizes.Add(kSpBytes);
  Sizes.Add(kPxBytes);
  Sizes.Add(kTfBytes);
  if (R.Kind == TRecordKind::Entry) {
    const size_t name = NameOf(*R.Entry).size();
    for (size_t at = 0; at < name || at == 0; at += kNameBytesPerEntry)
      Sizes.Add(kNmHeader + static_cast<int>(std::min<size_t>(name - at, kNameBytesPerEntry)));
    if (!R.Entry->LinkTarget.empty()) SlEntries(R.Entry->LinkTarget, [&](const uint8_t*, int n) { Sizes.Add(n); });
    if (IsDevice(*R.Entry)) Sizes.Add(kPnBytes);
    if (R.Role == TRelocationRole::Placeholder) Sizes.Add(kLinkBytes);
    if (R.Role == TRelocationRole::Moved) Sizes.Add(kReBytes);
  }
  if (R.OriginalParent != nullptr) Sizes.Add(kLinkBytes);
  if (R.IsRootSelf()) Sizes.Add(ErBytes());
}

void TRockRidgeWriter::Write(const TSystemUseRecord& R, const TSystemUseSite& Site, uint8_t* Out) const {
  uint8_t* p = Out;
  if (R.IsRootSelf()) {
    // SUSP's indicator: SUSP entries follow, none skipped.
    Head(p, 'S', 'P', kSpBytes);
    p[4] = 0xBE;
    p[5] = 0xEF;
    p[6] = 0;
    p += kSpBytes;
  }
  // Whom the record stands for: a folder (its TDEntry) or a file.
  const TDEntry* folder = R.Folder();
  const TPosixAttrs* attrs = nullptr;
  uint32_t links = 1, serial = 0;
  if (folder != nullptr) {
    attrs = &folder->Posix;
    links = folder->Links;
    serial = static_cast<uint32_t>(folder->Number);
  } else {
    attrs = &R.Entry->Posix;
    links = R.Entry->Links;
    serial = R.Entry->Serial;
  }
  const bool known = attrs->Mode != 0;
  Head(p, 'P', 'X', kPxBytes);
  // A file of an earlier session that recorded no mode (a disc without
  // Rock Ridge) keeps the one readers gave it there: read and execute for
  // all. Made read-only here, a program on that disc would stop running.
  const bool unknownImport = folder == nullptr && !known && R.Entry->Imported;
  PutBoth32(p + 4, unknownImport ? 0100555u : RecordedMode(*attrs, folder != nullptr));
  PutBoth32(p + 12, links);
  PutBoth32(p + 20, known && keepOwners_ ? attrs->Uid : 0);
  PutBoth32(p + 28, known && keepOwners_ ? attrs->Gid : 0);
  PutBoth32(p + 36, serial);
  p += kPxBytes;

  // Modification, access and attribute change.
  int64_t modified = attrs->Modified, accessed = attrs->Accessed, changed = attrs->Changed;
  if (!known && modified == 0)
    modified = R.Kind == TRecordKind::Entry ? DateTimeToUnix(R.Entry->DateTime) : defaultTime_;
  if (!known) accessed = changed = modified;
  Head(p, 'T', 'F', kTfBytes);
  p[4] = 0x0E;
  PutTime(p + 5, modified);
  // The three are often one moment: worked out once.
  if (accessed == modified) std::memcpy(p + 12, p + 5, 7);
  else PutTime(p + 12, accessed);
  if (changed == modified) std::memcpy(p + 19, p + 5, 7);
  else PutTime(p + 19, changed);
  p += kTfBytes;

  if (R.Kind == TRecordKind::Entry) {
    const std::string_view name = NameOf(*R.Entry);
    for (size_t at = 0; at < name.size() || at == 0; at += kNameBytesPerEntry) {
      const size_t n = std::min<size_t>(name.size() - at, kNameBytesPerEntry);
      Head(p, 'N', 'M', kNmHeader + static_cast<int>(n));
      p[4] = at + n < name.size() ? 0x01 : 0x00;  // CONTINUE: more of the name follows
      std::memcpy(p + kNmHeader, name.data() + at, n);
      p += kNmHeader + n;
    }
    if (!R.Entry->LinkTarget.empty())
      SlEntries(R.Entry->LinkTarget, [&](const uint8_t* e, int n) {
        std::memcpy(p, e, static_cast<size_t>(n));
        p += n;
      });
    if (IsDevice(*R.Entry)) {
      // PN: the 64-bit device number in two halves (RRIP 4.1.2), as
      // xorriso writes it and the kernel reads it.
      Head(p, 'P', 'N', kPnBytes);
      PutBoth32(p + 4, static_cast<uint32_t>(R.Entry->Posix.Rdev >> 32));
      PutBoth32(p + 12, static_cast<uint32_t>(R.Entry->Posix.Rdev & 0xFFFFFFFFu));
      p += kPnBytes;
    }
    if (R.Role == TRelocationRole::Placeholder) {
      // CL: the moved folder shown here.
      Head(p, 'C', 'L', kLinkBytes);
      PutBoth32(p + 4, static_cast<uint32_t>(Site.DirBase + R.Entry->Dir->ExtentSector));
      p += kLinkBytes;
    }
    if (R.Role == TRelocationRole::Moved) {
      // RE: the folder is shown where its CL entry is, not here.
      Head(p, 'R', 'E', kReBytes);
      p += kReBytes;
    }
  }
  if (R.OriginalParent != nullptr) {
    // PL: the folder a moved folder's ".." stands for in the Rock Ridge view.
    Head(p, 'P', 'L', kLinkBytes);
    PutBoth32(p + 4, static_cast<uint32_t>(Site.DirBase + R.OriginalParent->ExtentSector));
    p += kLinkBytes;
  }
  if (R.IsRootSelf()) {
    const size_t id = std::strlen(kRockRidgeId), des = std::strlen(kRockRidgeDescriptor),
                 src = std::strlen(kRockRidgeSource);
    Head(p, 'E', 'R', ErBytes());
    p[4] = static_cast<uint8_t>(id);
    p[5] = static_cast<uint8_t>(des);
    p[6] = static_cast<uint8_t>(src);
    p[7] = 1;  // extension version
    std::memcpy(p + 8, kRockRidgeId, id);
    std::memcpy(p + 8 + id, kRockRidgeDescriptor, des);
    std::memcpy(p + 8 + id + des, kRockRidgeSource, src);
  }
}

}  // namespace vrlb
