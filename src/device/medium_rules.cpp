// The medium table: one row per MMC profile the library knows.
#include "device/medium_rules.h"

#include <array>

#include "device/unit_buffers.h"
#include "device/zrDrvLib.h"

namespace vrlb {

namespace {

using F = TMediumFamily;
using W = TWriteStrategy;
using S = TFreeSpaceRule;

// 1x: a CD reads 75 sectors of 2352 bytes a second (176.4 kB/s), a DVD 1385
// kB/s, a BD 4495.5 kB/s (36 Mbit/s of user data).
constexpr double kCd = 176.4, kDvd = 1385.0, kBd = 4495.5;

// clang-format off
constexpr TMediumRules kRules[] = {
  // profile code           name                             family  unit  strategy              sim    fmt    trk           session         disc            bypage rw     ecc pad    free
  {0x0009, dtCDR,          "CD-R",                           F::CD,  kCd,  W::TrackAtOnce,    true,  false, kCloseNone,   kCloseSession,  kCloseSession,  true,  false, 1,  false, S::InvisibleTrack},
  {0x000A, dtCDRW,         "CD-RW",                          F::CD,  kCd,  W::TrackAtOnce,    true,  false, kCloseNone,   kCloseSession,  kCloseSession,  true,  true,  1,  false, S::InvisibleTrack},
  {0x0008, dtCDROM,        "CD-ROM",                         F::CD,  kCd,  W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  {0x0010, dtDVDROM,       "DVD-ROM",                        F::DVD, kDvd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 16, false, S::None},
  {0x0011, dtDVDR,         "DVD-R",                          F::DVD, kDvd, W::DvdMinus,       true,  false, kCloseTrack,  kCloseSession,  kCloseSession,  true,  false, 16, true,  S::InvisibleTrack},
  {0x0012, dtDVDRAM,       "DVD-RAM",                        F::DVD, kDvd, W::RandomAccess,   false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 16, false, S::FormattedCapacity},
  // Code 7 stands for both DVD-RW recording modes; the writer treats them
  // alike, so the sequential row comes first and answers for the code.
  {0x0014, dtDVDRW,        "DVD-RW Sequential Recording",    F::DVD, kDvd, W::DvdMinus,       true,  false, kCloseTrack,  kCloseSession,  kCloseSession,  true,  true,  16, true,  S::InvisibleTrack},
  {0x0013, dtDVDRW,        "DVD-RW Restricted Overwrite",    F::DVD, kDvd, W::Overwrite,      false, true,  kCloseNone,   kCloseNone,     kCloseNone,     false, true,  16, false, S::FormattedCapacity},
  {0x0000, dtDVDRWReserved,"DVD-RW",                         F::DVD, kDvd, W::DvdMinus,       true,  false, kCloseTrack,  kCloseSession,  kCloseSession,  true,  true,  16, true,  S::InvisibleTrack},
  // DVD+RW: the session close ends the background format so that a DVD-ROM
  // drive can read the disc.
  {0x001A, dtDVDPlusRW,    "DVD+RW",                         F::DVD, kDvd, W::Overwrite,      false, true,  kCloseNone,   kCloseSession,  kCloseSession,  false, true,  16, false, S::FormattedCapacity},
  {0x0020, dtDDCDROM,      "DDCD-ROM",                       F::CD,  kCd,  W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  {0x0021, dtDDCDR,        "DDCD-R",                         F::CD,  kCd,  W::TrackAtOnce,    true,  false, kCloseNone,   kCloseSession,  kCloseSession,  true,  false, 1,  false, S::InvisibleTrack},
  {0x0022, dtDDCDRW,       "DDCD-RW",                        F::CD,  kCd,  W::TrackAtOnce,    true,  false, kCloseNone,   kCloseSession,  kCloseSession,  true,  true,  1,  false, S::InvisibleTrack},
  {0x001B, dtDVDPlusR,     "DVD+R",                          F::DVD, kDvd, W::SequentialPlus, false, false, kCloseTrack,  kCloseSession,  kCloseFinalize, false, false, 16, true,  S::InvisibleTrack},
  {0x002B, dtDVDPlusRDL,   "DVD+R Double Layer",             F::DVD, kDvd, W::SequentialPlus, false, false, kCloseTrack,  kCloseSession,  kCloseFinalize, false, false, 16, true,  S::InvisibleTrack},
  {0x002A, dtDVDPlusRWDL,  "DVD+RW Double Layer",            F::DVD, kDvd, W::Overwrite,      false, true,  kCloseNone,   kCloseSession,  kCloseSession,  false, true,  16, false, S::FormattedCapacity},
  {0x0015, dtDVDRDL,       "DVD-R Dual Layer Sequential",    F::DVD, kDvd, W::DvdMinus,       false, false, kCloseTrack,  kCloseSession,  kCloseSession,  true,  false, 16, true,  S::InvisibleTrack},
  {0x0016, dtDVDRDL,       "DVD-R Dual Layer Jump",          F::DVD, kDvd, W::DvdMinus,       false, false, kCloseTrack,  kCloseSession,  kCloseSession,  true,  false, 16, true,  S::InvisibleTrack},
  {0x0040, dtBDROM,        "BD-ROM",                         F::BD,  kBd,  W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 32, false, S::None},
  {0x0041, dtBDR,          "BD-R Sequential Recording",      F::BD,  kBd,  W::SequentialPlus, false, false, kCloseTrack,  kCloseSession,  kCloseFinalize, false, false, 32, true,  S::InvisibleTrack},
  {0x0042, dtBDRRRM,       "BD-R Random Recording",          F::BD,  kBd,  W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 32, false, S::None},
  {0x0043, dtBDRE,         "BD-RE",                          F::BD,  kBd,  W::Overwrite,      false, true,  kCloseNone,   kCloseNone,     kCloseNone,     false, true,  32, false, S::FormattedCapacity},
  {0x0001, dtUnknown,      "Non-removable disk",             F::None, kCd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  {0x0002, dtUnknown,      "Removable disk",                 F::None, kCd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  {0x0003, dtUnknown,      "MO Eraseable",                   F::None, kCd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, true,  1,  false, S::None},
  {0x0004, dtUnknown,      "MO Write Once",                  F::None, kCd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  {0x0005, dtUnknown,      "AS-MO",                          F::None, kCd, W::ReadOnly,       false, false, kCloseNone,   kCloseNone,     kCloseNone,     false, false, 1,  false, S::None},
  // Unknown media are left to the drive: written as a CD would be, refused
  // by the drive where it cannot take that.
  {0xFFFF, dtUnknown,      "???????",                        F::None, kCd, W::TrackAtOnce,    true,  false, kCloseNone,   kCloseSession,  kCloseSession,  true,  false, 1,  false, S::InvisibleTrack},
};
// clang-format on

constexpr const TMediumRules& kUnknown = kRules[std::size(kRules) - 1];

}  // namespace

// Short display names, indexed directly by disc type code, so the order has to follow the code
// values: 7 is "DVD-RW", 13 is "DVD+R" and 20 is "BD-RE". A new code needs its name at the
// matching position. Too many names fail to compile, but too few leave empty strings at the end
// without any error. The longer Name in the medium table is separate and is chosen by profile, so
// "DVD+R DL" here is "DVD+R Double Layer" there.
const std::array<std::string, kDiscTypeCount> DiscTypeString = {
    "UNKNOWN",  "CD-ROM",    "CD-R",     "CD-RW",    "DVD-ROM", "DVD-R",    "DVD-RAM",
    "DVD-RW",   "DVD-RW",    "DVD+RW",   "DDCD-ROM", "DDCD-R",  "DDCD-RW",  "DVD+R",
    "DVD+R DL", "DVD+RW DL", "DVD-R DL", "BD-ROM",   "BD-R",    "BD-R RRM", "BD-RE",
};

// A view of the static table, valid for the whole run and not a copy. It includes the closing
// fallback row, and a code can appear in more than one row, so a caller that searches it by code
// has to settle which row counts.
std::span<const TMediumRules> AllMediumRules() { return kRules; }

// Gives the row of exactly this profile, which is finer than a lookup by code: 0x0013 yields the
// restricted overwrite row, although its code leads RulesOfCode to the sequential one. The result
// is a reference into static data, so callers may hold on to it, and there is no null case to test
// for.
const TMediumRules& RulesOfProfile(uint16_t Profile) {
  // Profile 0 is how a drive says that no profile is current, yet the table has a row with that
  // number for the reserved DVD-RW code. Without the extra test an empty drive would pass for a
  // DVD-RW.
  for (const auto& r : kRules)
    if (r.Profile == Profile && Profile != 0) return r;
  // The fallback row carries dtUnknown, and DiscType relies on that to go on to the ATIP and the
  // disc information when the profile tells it nothing.
  return kUnknown;
}

// Where profiles share a code, the first row in table order answers, so moving rows changes
// results: dtDVDRDL gives the sequential row 0x0015 and not the jump row 0x0016. Callers that must
// tell such profiles apart go by profile first, as MediumRules does.
const TMediumRules& RulesOfCode(unsigned Code) {
  // Several disk and MO rows also carry dtUnknown and stand before the fallback. Without the test
  // an unknown code would stop at "Non-removable disk", which is read-only, and not reach the row
  // that is written like a CD.
  for (const auto& r : kRules)
    if (r.Code == Code && Code != dtUnknown) return r;
  return kUnknown;
}

// A code past the end of the list falls back to entry 0, "UNKNOWN", so the index stays in range:
// with 21 names, 20 is the last one used as it is. A negative value converted to unsigned becomes
// very large and ends there too.
const std::string& DiscTypeName(unsigned Code) { return DiscTypeString[Code < DiscTypeString.size() ? Code : 0]; }

// Sends no command itself: it reads what the last GET CONFIGURATION left in the shared
// ConfigurationData buffer. That query has to come first, as in DiscType and GetDiscInformation,
// and a disc change shows only after the next one.
uint16_t CurrentProfileOfConfiguration() {
  // Bytes 6 and 7 of the answer's header hold the current profile, high byte first: 0x00 and 0x1B
  // make 0x001B, DVD+R. The shift is done in int, hence the cast back to 16 bits.
  return static_cast<uint16_t>((ConfigurationData[6] << 8) | ConfigurationData[7]);
}

}  // namespace vrlb
