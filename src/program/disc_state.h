// What the disc in the drive is and what can be done with it, asked by both
// faces before a write: its status and medium, the room left from the next
// writable address, whether a new session or an image may go onto it, and
// whether a planned write fits.
#pragma once

#include <cstdint>
#include <string>

namespace vrlb {

class TVRLBurner;

// Disc status of READ DISC INFORMATION; Unknown when the drive does not answer.
enum class TDiscStatus { Unknown, Blank, Appendable, Complete, RandomAccess };

// "blank", "appendable (sessions can be added)", ... as the faces print it.
std::string DiscStatusText(TDiscStatus Status);

// Asks the drive (READ DISC INFORMATION).
TDiscStatus ReadDiscStatus(TVRLBurner& Burner);

// Blocks the disc can still take from its next writable address, for the
// medium recorded in MediumIs (a planned write has set it); -1 when the drive
// does not say.
int64_t FreeBlocks(TVRLBurner& Burner);

// Blocks a write of Sectors takes on the medium in MediumIs: a write-once
// track written track at once ends in two run-out blocks.
int64_t NeededBlocks(int64_t Sectors);

// Whether a write of Sectors fits the disc. A disc that does not tell its
// free space is left to the drive.
struct TFit {
  int64_t Needed = 0;
  int64_t Free = -1;
  bool Fits() const { return Free < 0 || Needed <= Free; }
};
TFit CheckFit(TVRLBurner& Burner, int64_t Sectors);
// What needs how much where: "the compilation needs 1204 sectors, the disc has 400 free".
std::string FitRefusal(const std::string& What, const TFit& Fit);

// The disc in the drive as a whole.
struct TDiscState {
  TDiscStatus Status = TDiscStatus::Unknown;
  uint8_t Medium = 0;       // the DiscType code (names in DiscTypeString)
  int64_t FreeBlocks = -1;  // as FreeBlocks above
  // Written anywhere (DVD-RAM, DVD+RW, a restricted-overwrite DVD-RW): a
  // write goes from sector 0 whatever the disc holds.
  bool Overwritable = false;
  // A new session may be added: the disc is not closed. A drive that does
  // not answer is left to refuse the write itself.
  bool TakesSession() const { return Overwritable || Status != TDiscStatus::Complete; }
  // An image (addresses from sector 0) may be written: a blank disc or an
  // overwritable one.
  bool TakesImage() const { return Overwritable || Status == TDiscStatus::Blank || Status == TDiscStatus::Unknown; }
};

// Reads the medium (records it in MediumIs), the status and the free blocks.
TDiscState ReadDiscState(TVRLBurner& Burner);

}  // namespace vrlb
