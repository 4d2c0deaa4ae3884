// Rock Ridge (RRIP 1.12, IEEE P1282) entries of an image's ISO 9660 tree,
// as one part of the records' system use composition (image/system_use.h):
// SP and ER in the root's ".", PX and TF in every record, NM with the full
// name in every entry's record (split into entries of 250 name bytes), and
// the CL, PL and RE entries of folders moved to keep the ISO 9660 tree
// within its depth (image/layout.h, TIsoRelocation). The Joliet tree gets none.
#pragma once

#include <cstdint>

#include "image/system_use.h"

namespace vrlb {

// ER identifier, descriptor and source of RRIP 1.12.
inline constexpr const char* kRockRidgeId = "IEEE_P1282";
inline constexpr const char* kRockRidgeDescriptor =
    "THE IEEE P1282 PROTOCOL PROVIDES SUPPORT FOR POSIX FILE SYSTEM SEMANTICS.";
inline constexpr const char* kRockRidgeSource =
    "PLEASE CONTACT THE IEEE STANDARDS DEPARTMENT, PISCATAWAY, NJ, USA FOR THE P1282 SPECIFICATION.";

// Name bytes one NM entry carries.
inline constexpr int kNameBytesPerEntry = 250;

class TRockRidgeWriter : public TSystemUsePart {
 public:
  // With KeepOwners the records carry the sources' owners and permission
  // bits as they are; without (the default) they are made fit for any
  // reader as other writers' rationalised mode does: owner and group 0,
  // read bits for all, execute bits for all where any was set, no write,
  // set-user-ID, set-group-ID or sticky bits.
  void SetKeepOwners(bool Keep) { keepOwners_ = Keep; }
  bool KeepOwners() const { return keepOwners_; }
  // Seconds since 1970 recorded for folders that no source stands for (the root).
  void SetDefaultTime(int64_t Seconds) { defaultTime_ = Seconds; }

  void Plan(const TSystemUseRecord& R, TSystemUseSizes& Sizes) const override;
  void Write(const TSystemUseRecord& R, const TSystemUseSite& Site, uint8_t* Out) const override;

  // The mode recorded for attributes A of a folder or file.
  uint32_t RecordedMode(const TPosixAttrs& A, bool Folder) const;

 private:
  bool keepOwners_ = false;
  int64_t defaultTime_ = 0;
};

}  // namespace vrlb
