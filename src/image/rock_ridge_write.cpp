#include "image/rock_ridge_write.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>

#include "image/rock_ridge.h"
#include "platform/FileSearch.h"

namespace vrlb {

namespace {

constexpr int kSpBytes = 7;
constexpr int kPxBytes = 44;  // RRIP 1.12: with the file serial number
constexpr int kTfBytes = 5 + 3 * 7;
constexpr int kNmHeader = 5;
constexpr int kErHeader = 8;

int ErBytes() {
  return kErHeader + static_cast<int>(std::strlen(kRockRidgeId) + std::strlen(kRockRidgeDescriptor) +
                                      std::strlen(kRockRidgeSource));
}

bool IsFolder(const TFEntry& e) { return (e.Attr & faDirectory) != 0; }

// The name an entry's NM entries carry: its name without the dot that was
// only added for the ISO 9660 identifier.
std::string_view NameOf(const TFEntry& e) {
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
// (1900 to 2155) the nearest it can.
void PutTime(uint8_t* p, int64_t seconds) {
  constexpr int64_t kFirst = -2208988800LL;  // 1900-01-01 00:00:00
  constexpr int64_t kLast = 5900371199LL;    // 2155-12-31 23:59:59
  const time_t t = static_cast<time_t>(seconds < kFirst ? kFirst : seconds > kLast ? kLast : seconds);
  struct tm f {};
  gmtime_r(&t, &f);
  p[0] = static_cast<uint8_t>(f.tm_year);
  p[1] = static_cast<uint8_t>(f.tm_mon + 1);
  p[2] = static_cast<uint8_t>(f.tm_mday);
  p[3] = static_cast<uint8_t>(f.tm_hour);
  p[4] = static_cast<uint8_t>(f.tm_min);
  p[5] = static_cast<uint8_t>(f.tm_sec);
  p[6] = 0;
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
  }
  if (R.IsRootSelf()) Sizes.Add(ErBytes());
}

void TRockRidgeWriter::Write(const TSystemUseRecord& R, const TSystemUseSite&, uint8_t* Out) const {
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
  PutBoth32(p + 4, RecordedMode(*attrs, folder != nullptr));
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
  PutTime(p + 12, accessed);
  PutTime(p + 19, changed);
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
