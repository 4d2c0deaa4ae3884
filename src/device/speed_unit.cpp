#include "device/speed_unit.h"

#include <algorithm>
#include <cmath>

#include "device/medium_rules.h"
#include "device/zrDrvLib.h"

namespace vrlb {

namespace {
// The divisor KBpsToX turns kB/s into the library's CD multiples with.
constexpr double kLibraryCDUnit = 176.46;
}  // namespace

TSpeedFamily SpeedFamilyOf(unsigned DiscType) {
  const TMediumFamily family = RulesOfCode(DiscType).Family;
  return family == TMediumFamily::None ? TMediumFamily::CD : family;
}

double SingleSpeedKBps(TSpeedFamily Family) {
  // The unit of the family's first row in the rules table.
  const TMediumFamily family = Family == TMediumFamily::None ? TMediumFamily::CD : Family;
  for (const TMediumRules& r : AllMediumRules())
    if (r.Family == family) return r.SpeedUnitKBps;
  return RulesOfCode(dtCDR).SpeedUnitKBps;
}

double SpeedMultiple(double KBps, TSpeedFamily Family) { return KBps / SingleSpeedKBps(Family); }

double CDMultiplesPerUnit(TSpeedFamily Family) {
  return Family == TSpeedFamily::CD || Family == TSpeedFamily::None ? 1.0 : SingleSpeedKBps(Family) / kLibraryCDUnit;
}

uint16_t WriteSpeedOfKBps(double KBps) {
  return static_cast<uint16_t>(std::clamp(std::ceil(KBps / kLibraryCDUnit - 1e-9), 0.0, 65535.0));
}

uint16_t WriteSpeedOfMultiple(double X, TSpeedFamily Family) {
  if (Family == TSpeedFamily::CD || Family == TSpeedFamily::None)
    return static_cast<uint16_t>(std::clamp(X + 0.5, 0.0, 65535.0));
  return WriteSpeedOfKBps(X * SingleSpeedKBps(Family));
}

uint32_t ShownSpeed(uint32_t CDMultiple, TSpeedFamily Family) {
  if (Family == TSpeedFamily::CD || Family == TSpeedFamily::None || CDMultiple == 0) return CDMultiple;
  // A speed there is reads 1x at least: a DVD-RAM writer's one-unit
  // stand-in is no "0x".
  return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(CDMultiple / CDMultiplesPerUnit(Family))));
}

}  // namespace vrlb
