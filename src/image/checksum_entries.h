// The per-file entries of recorded checksums in the ISO 9660 tree's records,
// as one part of the system use composition (image/system_use.h). A record
// cannot hold a digest known only after the data passed, so each file's
// record holds a fixed-size reference into the checksum array that the
// session's last sectors hold (image/checksums.h):
//
//   "VC", length 20, version 1, the array's first sector (both-endian 32),
//   the file's index in the array (both-endian 32).
//
// With Rock Ridge they follow its entries; without, they stand alone in the
// system use field. No ER entry announces them: a reader that finds an ER of
// an extension it does not know warns about it (xorriso does), and without
// Rock Ridge an ER in the root would make the kernel take the tree for a
// Rock Ridge one and leave its Joliet names. Readers that do not know the
// entries see nothing of them.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "image/system_use.h"

namespace vrlb {

inline constexpr int kChecksumEntryRecordBytes = 20;

class TChecksumEntries : public TSystemUsePart {
 public:
  // Before a build: whether an imported file is copied into the image (it
  // then has an entry), and whether entries that share another's data
  // (TFEntry::SameData, with Rock Ridge) point at its sectors (and entry).
  void Begin(bool CopyImported, bool SharedData);
  // Once the file area is planned: the array's sector and each file's index.
  void SetArray(int64_t Sector, std::unordered_map<const TFEntry*, uint32_t> Index);

  void Plan(const TSystemUseRecord& R, TSystemUseSizes& Sizes) const override;
  void Write(const TSystemUseRecord& R, const TSystemUseSite& Site, uint8_t* Out) const override;

  // Reads a VC entry (Bytes of it): false when it is none or malformed.
  static bool Parse(const uint8_t* Bytes, int Length, uint32_t& ArraySector, uint32_t& Index);

 private:
  bool HasEntry(const TSystemUseRecord& R) const;
  bool copyImported_ = false;
  bool sharedData_ = false;
  int64_t arraySector_ = 0;
  std::unordered_map<const TFEntry*, uint32_t> index_;
};

}  // namespace vrlb
