#include "image/checksum_entries.h"

#include "platform/Error.h"

namespace vrlb {

namespace {

void PutBoth32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
    p[7 - i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

bool GetBoth32(const uint8_t* p, uint32_t& v) {
  uint32_t le = 0, be = 0;
  for (int i = 3; i >= 0; --i) le = (le << 8) | p[i];
  for (int i = 4; i < 8; ++i) be = (be << 8) | p[i];
  v = le;
  return le == be;
}

}  // namespace

void TChecksumEntries::Begin(bool CopyImported, bool SharedData) {
  copyImported_ = CopyImported;
  sharedData_ = SharedData;
  arraySector_ = 0;
  index_.clear();
}

void TChecksumEntries::SetArray(int64_t Sector, std::unordered_map<const TFEntry*, uint32_t> Index) {
  arraySector_ = Sector;
  index_ = std::move(Index);
}

bool TChecksumEntries::HasEntry(const TSystemUseRecord& R) const {
  // The file's first extent; a file without data, or one of an earlier
  // session left where it is, has no entry in this session's array.
  if (R.Kind != TRecordKind::Entry || R.Entry->Dir != nullptr || (R.Entry->Attr & faDirectory) != 0 || R.Part != 0)
    return false;
  return R.Entry->Size > 0 && (!R.Entry->Imported || copyImported_);
}

void TChecksumEntries::Plan(const TSystemUseRecord& R, TSystemUseSizes& Sizes) const {
  if (HasEntry(R)) Sizes.Add(kChecksumEntryRecordBytes);
}

void TChecksumEntries::Write(const TSystemUseRecord& R, const TSystemUseSite&, uint8_t* Out) const {
  if (!HasEntry(R)) return;
  // A file that shares another's data names that file's entry.
  const auto it = index_.find(sharedData_ && R.Entry->SameData != nullptr ? R.Entry->SameData : R.Entry);
  // The plan gave every file with data an item of the file area, and so an index.
  if (it == index_.end()) throw EAssertionFailed("checksum entries", __LINE__);
  Out[0] = 'V';
  Out[1] = 'C';
  Out[2] = kChecksumEntryRecordBytes;
  Out[3] = 1;
  PutBoth32(Out + 4, static_cast<uint32_t>(arraySector_));
  PutBoth32(Out + 12, it->second);
}

bool TChecksumEntries::Parse(const uint8_t* Bytes, int Length, uint32_t& ArraySector, uint32_t& Index) {
  if (Length < kChecksumEntryRecordBytes || Bytes[0] != 'V' || Bytes[1] != 'C' ||
      Bytes[2] != kChecksumEntryRecordBytes || Bytes[3] != 1)
    return false;
  return GetBoth32(Bytes + 4, ArraySector) && GetBoth32(Bytes + 12, Index);
}

}  // namespace vrlb
