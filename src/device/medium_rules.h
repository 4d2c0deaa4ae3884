// How each kind of disc is written: one table, asked by everything that used
// to decide by a medium number (writing, planning, erasing, free space, the
// speeds people read). Rows are MMC profiles; the DiscType code of a row is
// the library's medium class (several profiles may share one code).
#pragma once

#include "vrlb_export.h"

#include <cstdint>
#include <span>
#include <string>

namespace vrlb {

// DiscType codes beyond the thirteen classes the library had first, one per
// medium that a current drive takes (the names are MMC's).
enum TNewDiscType : uint8_t {
  dtDVDPlusR = 13,
  dtDVDPlusRDL,
  dtDVDPlusRWDL,
  dtDVDRDL,  // sequential recording or layer jump, both written sequentially
  dtBDROM,
  dtBDR,     // sequential recording (SRM), with or without spare areas
  dtBDRRRM,  // random recording: read only here
  dtBDRE,
  kDiscTypeCount,
};

enum class TMediumFamily : uint8_t { None, CD, DVD, BD };

// How data goes onto the medium.
enum class TWriteStrategy : uint8_t {
  ReadOnly,        // pressed, or a recording mode this library does not write
  TrackAtOnce,     // CD: write parameters page, one track per session
  DvdMinus,        // DVD-R/RW sequential, DVD-R DL: incremental, else disc at once into a reserved track
  SequentialPlus,  // DVD+R, DVD+R DL, BD-R SRM: no write parameters page; written at the next writable address
  Overwrite,       // DVD+RW, DVD+RW DL, BD-RE: formatted, written at any address
  RandomAccess,    // DVD-RAM: written like a hard disk, no speed setting, no calibration
};

// How the room left for a new session is found.
enum class TFreeSpaceRule : uint8_t {
  None,              // nothing can be written
  InvisibleTrack,    // READ TRACK INFORMATION of the incomplete track: its free blocks
  FormattedCapacity  // READ FORMAT CAPACITIES: the formatted size (written from sector 0)
};

// CLOSE TRACK/SESSION close functions (MMC CDB byte 2 bits 2-0).
inline constexpr uint8_t kCloseNone = 0;  // the medium has nothing to close
inline constexpr uint8_t kCloseTrack = 1;
inline constexpr uint8_t kCloseSession = 2;   // on CD and DVD-R the write page's multi-session field decides finalising
inline constexpr uint8_t kCloseFinalize = 6;  // DVD+R, DVD+R DL, BD-R: close the session and the disc

struct TMediumRules {
  uint16_t Profile;  // MMC current profile (0: a class the drive named without a profile)
  uint8_t Code;      // DiscType code
  const char* Name;  // MMC profile name (the DiscName of GetDiscInformation)
  TMediumFamily Family;
  double SpeedUnitKBps;  // kB/s of one "1x" on this medium's box
  TWriteStrategy Strategy;
  bool SimulatedWrite;       // the drive can write with the laser off (test write)
  bool FormatWhenBlank;      // a blank disc is formatted before its first write
  uint8_t CloseTrackFn;      // close function of a track after its data
  uint8_t CloseSessionFn;    // close function of a session left open for more
  uint8_t CloseDiscFn;       // close function that finalises the disc
  bool FinalizeByWritePage;  // the disc is finalised by the session close with multi-session 00b in page 05h
  bool Rewritable;           // erasable or formattable again (GetDiscInformation's Rewritable before the disc says)
  uint16_t EccBlock;         // sectors per ECC block (1 on CD)
  bool PadSessionToEcc;      // a session ends on an ECC block boundary
  TFreeSpaceRule FreeSpace;

  bool Writable() const { return Strategy != TWriteStrategy::ReadOnly; }
  bool Sequential() const {
    return Strategy == TWriteStrategy::TrackAtOnce || Strategy == TWriteStrategy::DvdMinus ||
           Strategy == TWriteStrategy::SequentialPlus;
  }
  bool RandomWritable() const {
    return Strategy == TWriteStrategy::Overwrite || Strategy == TWriteStrategy::RandomAccess;
  }
  // Whether the write parameters page (05h) is set before writing: CD and
  // DVD-R/RW, and DVD+RW, whose drives take the page and ignore it. DVD-RAM,
  // DVD+R and BD have no such page to set.
  bool UsesWritePage() const {
    return Strategy == TWriteStrategy::TrackAtOnce || Strategy == TWriteStrategy::DvdMinus ||
           (Strategy == TWriteStrategy::Overwrite && Family == TMediumFamily::DVD);
  }
  // Whether the drive takes the write speed of this medium by SET STREAMING
  // and lists its speeds by GET PERFORMANCE: DVD+R/RW (single and double
  // layer) and BD, which MMC gives no speed in the capabilities page.
  bool SpeedByStreaming() const {
    return Family == TMediumFamily::BD || Profile == 0x001A || Profile == 0x001B || Profile == 0x002A ||
           Profile == 0x002B;
  }
  // Blocks a session of Sectors takes: on CD two run-out blocks after a track
  // written at once; on DVD and BD the last ECC block filled where sessions
  // must end on one.
  uint64_t SessionBlocks(uint64_t Sectors) const {
    if (Family == TMediumFamily::CD || Family == TMediumFamily::None) return Sectors + 2;
    return PadSessionToEcc ? (Sectors + EccBlock - 1) / EccBlock * EccBlock : Sectors;
  }
  // A speed in kB/s as multiples of this medium's 1x.
  double ToX(double KBps) const { return KBps / SpeedUnitKBps; }
};

// Every row, one per profile (unknown media last, code 0).
VRLB_EXPORT std::span<const TMediumRules> AllMediumRules();
// The rules of a current profile; the unknown row when the profile is not known.
VRLB_EXPORT const TMediumRules& RulesOfProfile(uint16_t Profile);
// The rules of a DiscType code: the first row of that code (DVD-RW: sequential
// recording, as the writer treats both recording modes of the code alike).
VRLB_EXPORT const TMediumRules& RulesOfCode(unsigned Code);
// The name of a DiscType code; "UNKNOWN" beyond the table.
VRLB_EXPORT const std::string& DiscTypeName(unsigned Code);
// The current profile of the last GET CONFIGURATION answer (bytes 6-7).
VRLB_EXPORT uint16_t CurrentProfileOfConfiguration();

}  // namespace vrlb
