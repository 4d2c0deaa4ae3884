#include "device/speed_unit.h"

#include <algorithm>
#include <cmath>

#include "device/zrDrvLib.h"

namespace vrlb {

namespace {
// The divisor KBpsToX turns kB/s into the library's CD multiples with.
constexpr double kLibraryCDUnit = 176.46;
}  // namespace

TSpeedFamily SpeedFamilyOf(unsigned DiscType) {
  switch (DiscType) {
    case dtDVDROM:
    case dtDVDR:
    case dtDVDRAM:
    case dtDVDRW:
    case dtDVDRWReserved:
    case dtDVDPlusRW: return TSpeedFamily::DVD;
    default: return TSpeedFamily::CD;
  }
}

double SingleSpeedKBps(TSpeedFamily Family) {
  switch (Family) {
    case TSpeedFamily::DVD: return 1385.0;
    case TSpeedFamily::BD: return 4495.5;
    case TSpeedFamily::CD: break;
  }
  return 176.4;
}

double SpeedMultiple(double KBps, TSpeedFamily Family) { return KBps / SingleSpeedKBps(Family); }

double CDMultiplesPerUnit(TSpeedFamily Family) {
  return Family == TSpeedFamily::CD ? 1.0 : SingleSpeedKBps(Family) / kLibraryCDUnit;
}

uint32_t ShownSpeed(uint32_t CDMultiple, TSpeedFamily Family) {
  if (Family == TSpeedFamily::CD || CDMultiple == 0) return CDMultiple;
  // A speed there is reads 1x at least: a DVD-RAM writer's one-unit
  // stand-in is no "0x".
  return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(CDMultiple / CDMultiplesPerUnit(Family))));
}

}  // namespace vrlb
