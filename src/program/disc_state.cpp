#include "program/disc_state.h"

#include <algorithm>

#include "device/unit_buffers.h"
#include "writer/zrCDBC.h"

namespace vrlb {

namespace {

// GET CONFIGURATION's current profile: 0013h is a DVD-RW in restricted overwrite.
constexpr uint16_t kRestrictedOverwrite = 0x13;

uint16_t CurrentProfile() { return static_cast<uint16_t>((ConfigurationData[6] << 8) | ConfigurationData[7]); }

}  // namespace

std::string DiscStatusText(TDiscStatus Status) {
  switch (Status) {
    case TDiscStatus::Blank: return "blank";
    case TDiscStatus::Appendable: return "appendable (sessions can be added)";
    case TDiscStatus::Complete: return "complete (closed, or a rewritable disc with data)";
    case TDiscStatus::RandomAccess: return "random-access";
    case TDiscStatus::Unknown: break;
  }
  return "unknown (the drive does not answer)";
}

TDiscStatus ReadDiscStatus(TVRLBurner& Burner) {
  if (!Burner.ReadDiscInformation()) return TDiscStatus::Unknown;
  switch (DiscInfo[2] & 0x03) {
    case 0: return TDiscStatus::Blank;
    case 1: return TDiscStatus::Appendable;
    case 2: return TDiscStatus::Complete;
    default: return TDiscStatus::RandomAccess;
  }
}

int64_t FreeBlocks(TVRLBurner& Burner) {
  // Random-writable media have no next writable address: their formatted size is the room.
  if (RulesOfCode(MediumIs).FreeSpace == TFreeSpaceRule::FormattedCapacity) {
    uint32_t blocks = 0, length = 0;
    if (Burner.GetFormatCapacity(blocks, length)) return blocks;
    return -1;
  }
  if (!Burner.ReadTrackInformation(255)) return -1;
  return Burner.TrackInfo().FreeBlocks;
}

int64_t NeededBlocks(int64_t Sectors) {
  return static_cast<int64_t>(RulesOfCode(MediumIs).SessionBlocks(static_cast<uint64_t>(Sectors)));
}

TFit CheckFit(TVRLBurner& Burner, int64_t Sectors) {
  int64_t free = FreeBlocks(Burner);
  // A volume grown in place keeps what lies before its new session.
  if (Burner.GrowsVolume() && free >= 0) free = std::max<int64_t>(0, free - Burner.StartAddress);
  return {NeededBlocks(Sectors), free};
}

std::string FitRefusal(const std::string& What, const TFit& Fit) {
  return What + " needs " + std::to_string(Fit.Needed) + " sectors, the disc has " + std::to_string(Fit.Free) + " free";
}

TDiscState ReadDiscState(TVRLBurner& Burner) {
  TDiscState s;
  MediumIs = Burner.DiscType();
  s.Medium = static_cast<uint8_t>(MediumIs);
  // The profile is asked only of a DVD-RW: the answer buffer keeps an older
  // answer when the drive gave none.
  s.Overwritable =
      RulesOfCode(MediumIs).RandomWritable() || (MediumIs == dtDVDRW && CurrentProfile() == kRestrictedOverwrite);
  s.Status = ReadDiscStatus(Burner);
  s.FreeBlocks = FreeBlocks(Burner);
  return s;
}

}  // namespace vrlb
