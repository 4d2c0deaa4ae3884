// Placement of system use entries: in the record while they fit, then in
// continuation areas. Planning and writing run the same code, so they place
// every entry alike.
#include "image/system_use.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "image/ecma119_records.h"
#include "platform/Error.h"

namespace vrlb {

// A continuation area never crosses a sector (SUSP 5.1: it lies in one
// logical block), and readers take none longer than that.
static_assert(TSystemUse::kAreaBytes == kSectorSize);

void TSystemUseSizes::Add(int Bytes) {
  if (count_ >= kMaxEntries) throw ERecordError("more than " + std::to_string(kMaxEntries) + " system use entries");
  if (Bytes < 4 || Bytes > 255) throw ERecordError("system use entry of " + std::to_string(Bytes) + " bytes");
  bytes_[static_cast<size_t>(count_++)] = static_cast<uint8_t>(Bytes);
  total_ += Bytes;
}

void TSystemUse::Add(const TSystemUsePart* Part, bool Front) {
  if (Part == nullptr || std::find(parts_.begin(), parts_.end(), Part) != parts_.end()) return;
  if (Front) parts_.insert(parts_.begin(), Part);
  else parts_.push_back(Part);
}

void TSystemUse::Remove(const TSystemUsePart* Part) { std::erase(parts_, Part); }

void TSystemUse::BeginPlan() {
  writing_ = false;
  BeginDirectory();
}

void TSystemUse::BeginWrite(const TSystemUseSite& Site) {
  writing_ = true;
  site_ = Site;
  scratch_.resize(static_cast<size_t>(TSystemUseSizes::kMaxEntries) * 255);
  BeginDirectory();
}

void TSystemUse::BeginDirectory(int64_t Sector) {
  firstSector_ = Sector;
  sectors_ = 0;
  used_ = kAreaBytes;
  area_.clear();  // keeps its capacity: one directory after another
}

void TSystemUse::Allocate(int Bytes, int64_t& Sector, int& Offset) {
  if (used_ + Bytes > kAreaBytes) {
    ++sectors_;
    used_ = 0;
    if (writing_) area_.resize(static_cast<size_t>(sectors_ * kSectorSize), 0);
  }
  Sector = sectors_ - 1;
  Offset = used_;
  used_ += Bytes;
}

void TSystemUse::PutContinuation(uint8_t* At, int64_t Sector, int Offset, int Bytes) const {
  At[0] = 'C';
  At[1] = 'E';
  At[2] = kContinuationEntry;
  At[3] = 1;
  const int64_t block = firstSector_ + Sector;
  if (block < 0 || block > 0xFFFFFFFFLL) throw ERecordError("continuation area beyond the 32-bit sector numbers");
  PutBoth32(At + 4, static_cast<uint32_t>(block));
  PutBoth32(At + 12, static_cast<uint32_t>(Offset));
  PutBoth32(At + 20, static_cast<uint32_t>(Bytes));
}

int TSystemUse::Compose(const TSystemUseRecord& R, int Room, uint8_t* Out) {
  if (parts_.empty()) return 0;
  sizes_.Clear();
  partEnds_.resize(parts_.size());
  for (size_t k = 0; k < parts_.size(); ++k) {
    parts_[k]->Plan(R, sizes_);
    partEnds_[k] = sizes_.Count();
  }
  const int n = sizes_.Count();
  if (n == 0) return 0;
  const int total = sizes_.Total();
  uint8_t* bytes = nullptr;
  if (writing_) {
    if (Out == nullptr) throw EAssertionFailed("system use", __LINE__);
    bytes = scratch_.data();
    int at = 0, entry = 0;
    for (size_t k = 0; k < parts_.size(); ++k) {
      if (partEnds_[k] == entry) continue;
      parts_[k]->Write(R, site_, bytes + at);
      // Each entry as long as its part planned it: its length byte says so.
      for (; entry < partEnds_[k]; ++entry) {
        if (bytes[at + 2] != sizes_[entry]) throw EAssertionFailed("system use entry length", __LINE__);
        at += sizes_[entry];
      }
    }
  }
  const int room = Room & ~1;
  if (total <= room) {
    if (writing_) {
      std::memcpy(Out, bytes, static_cast<size_t>(total));
      if (total & 1) Out[total] = 0;
    }
    return total + (total & 1);
  }
  if (room < kContinuationEntry) throw ERecordError("no room for a continuation entry in a directory record");
  // The record keeps the entries that leave room for its CE entry.
  int i = 0, inRecord = 0;
  while (i < n && inRecord + sizes_[i] + kContinuationEntry <= room) inRecord += sizes_[i++];
  if (writing_) std::memcpy(Out, bytes, static_cast<size_t>(inRecord));
  const int recordBytes = inRecord + kContinuationEntry;
  // Where the CE entry pointing at the next area goes: in the record, then
  // at the end of the area before (an offset: the areas' buffer grows).
  uint8_t* recordCe = writing_ ? Out + inRecord : nullptr;
  int64_t areaCe = -1;
  int from = inRecord;  // next entry's byte in the scratch
  while (i < n) {
    // One area: every entry left when they fit, else as many as leave room
    // for the CE entry that chains the next area.
    int rest = 0;
    for (int j = i; j < n; ++j) rest += sizes_[j];
    int j = i, bytesHere = 0;
    if (rest <= kAreaBytes) {
      j = n;
      bytesHere = rest;
    } else {
      while (j < n && bytesHere + sizes_[j] + kContinuationEntry <= kAreaBytes) bytesHere += sizes_[j++];
    }
    const bool chained = j < n;
    const int length = bytesHere + (chained ? kContinuationEntry : 0);
    int64_t sector = 0;
    int offset = 0;
    Allocate(length, sector, offset);
    if (writing_) {
      uint8_t* ce = areaCe >= 0 ? area_.data() + areaCe : recordCe;
      PutContinuation(ce, sector, offset, length);
      const int64_t at = sector * kSectorSize + offset;
      std::memcpy(area_.data() + at, bytes + from, static_cast<size_t>(bytesHere));
      areaCe = chained ? at + bytesHere : -1;
    }
    from += bytesHere;
    i = j;
  }
  if (writing_ && (recordBytes & 1)) Out[recordBytes] = 0;
  return recordBytes + (recordBytes & 1);
}

}  // namespace vrlb
