// The write-speed list of the main window and the numbers the program shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrlb {

class TSCSIDevice;

// The write speed an entry of the speed list stands for, in multiples of the
// single CD speed: "Max" (exactly so) gives 0, any other text the integer
// before its first "x" ("16x" gives 16; "0x" gives 0, the maximum as well).
uint16_t SpeedFromText(const std::string& Text);

// An entry of the speed list: its text, in multiples of the single speed of
// the disc in the drive (DVD or BD multiples for those, CD multiples for a
// CD or no disc), and the WriteSpeed it stands for (CD multiples, 0 the
// maximum).
struct TSpeedEntry {
  std::string Text;
  uint16_t Speed = 0;
};

// "Max" and then the distinct speeds the drive accepts, fastest first: the
// write speeds the drive lists for a DVD+R/RW or BD (MediumWriteSpeeds);
// otherwise every speed from the drive's maximum down to 1 is requested and
// the speed the drive reports back is listed once, which leaves the drive at
// the last request.
std::vector<TSpeedEntry> BuildSpeedEntries(TSCSIDevice& Device);
// The texts of BuildSpeedEntries.
std::vector<std::string> BuildSpeedList(TSCSIDevice& Device);

// The entry to select in a rebuilt list of Count entries: the same position
// when it still exists, else 0 ("Max").
int KeptSelection(int OldIndex, int Count);

// A number followed by "x" (16 gives "16x").
std::string SpeedText(uint32_t Speed);
// Bytes with thousands separators; 0 gives an empty text.
std::string FormatSize(uint64_t Bytes);
// Bytes as mebibytes with thousands separators and two decimals ("1,024.50").
std::string FormatMegabytes(int64_t Bytes);

}  // namespace vrlb
