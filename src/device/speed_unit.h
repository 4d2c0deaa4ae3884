// The unit a person reads a drive speed in: multiples of the single speed of
// the medium's family. The library speaks to the drive in kB/s and keeps its
// WriteSpeed in CD multiples; what is shown follows the disc in the drive.
#pragma once

#include <cstdint>

#include "device/medium_rules.h"

namespace vrlb {

// The families of the medium rules: a speed is read in the multiples of one.
using TSpeedFamily = TMediumFamily;

// The family whose multiples show the speeds for a DiscType code: CD for a
// CD, for no disc and for a code not known here (never None).
TSpeedFamily SpeedFamilyOf(unsigned DiscType);

// kB/s of 1x, the rules table's unit of the family: CD 176.4, DVD 1385, BD
// 4495.5 (None: CD's).
double SingleSpeedKBps(TSpeedFamily Family);

// KBps as a multiple of the family's single speed.
double SpeedMultiple(double KBps, TSpeedFamily Family);

// A speed in the library's CD multiples (WriteSpeed, MaxWriteSpeed,
// DeviceMaxWriteSpeed: kB/s / 176.46, rounded) as a whole multiple of the
// family's single speed, 1x at least; a CD's is the same number.
uint32_t ShownSpeed(uint32_t CDMultiple, TSpeedFamily Family);

// How many of the library's CD multiples make one of the family's.
double CDMultiplesPerUnit(TSpeedFamily Family);

// The library's WriteSpeed (CD multiples) that asks for KBps: the next whole
// CD multiple up, which the drive rounds down to the speed it has (a DVD or
// BD speed is no whole CD multiple).
uint16_t WriteSpeedOfKBps(double KBps);

// The WriteSpeed of X multiples of the family's single speed, as on the
// disc's box: a CD's the nearest whole number, a DVD's or BD's by
// WriteSpeedOfKBps.
uint16_t WriteSpeedOfMultiple(double X, TSpeedFamily Family);

}  // namespace vrlb
