#include "program/speeds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "device/speed_unit.h"
#include "device/zrDrvLib.h"

namespace vrlb {

namespace {

std::string Group(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

uint16_t SpeedFromText(const std::string& Text) {
  if (Text == "Max") return 0;
  const std::string number = Text.substr(0, Text.find('x'));
  uint32_t v = 0;
  for (char c : number) {
    if (c < '0' || c > '9') return 0;
    v = std::min<uint32_t>(v * 10 + static_cast<uint32_t>(c - '0'), 0xFFFF);
  }
  return static_cast<uint16_t>(v);
}

std::vector<TSpeedEntry> BuildSpeedEntries(TSCSIDevice& Device) {
  std::vector<TSpeedEntry> list{{"Max", 0}};
  // A DVD+R/RW or BD: the speeds the drive lists for the disc, each entry
  // asking for its own (the capabilities page's 16-bit kB/s cannot hold a
  // fast BD, and probing it a CD multiple at a time would take hundreds of
  // requests).
  if (const std::vector<TWriteSpeedDescriptor> listed = Device.MediumWriteSpeeds(); !listed.empty()) {
    const TSpeedFamily family = SpeedFamilyOf(Device.DiscType());
    for (const TWriteSpeedDescriptor& d : listed) {
      const auto multiple = std::max<long>(1, std::lround(SpeedMultiple(d.WriteKBps, family)));
      const std::string text = SpeedText(static_cast<uint32_t>(multiple));
      const auto same = [&text](const TSpeedEntry& e) { return e.Text == text; };
      if (std::find_if(list.begin(), list.end(), same) == list.end())
        list.push_back({text, WriteSpeedOfKBps(d.WriteKBps)});
    }
    return list;
  }
  const int max = Device.MaxWriteSpeed();
  // No disc, no drive: CD multiples, as the drive's page speaks them.
  const TSpeedFamily family = max > 0 ? SpeedFamilyOf(Device.DiscType()) : TSpeedFamily::CD;
  for (int s = max; s >= 1; --s) {
    Device.SetWriteSpeed(static_cast<uint16_t>(s));
    const uint32_t kbps = Device.CurrentWriteKBps();
    const uint16_t current = KBpsToX(kbps);
    const std::string text = SpeedText(ShownSpeed(current, family));
    const auto same = [&text](const TSpeedEntry& e) { return e.Text == text; };
    if (std::find_if(list.begin(), list.end(), same) != list.end()) continue;
    // A CD entry stands for its own number, as the text reads; a DVD or BD
    // entry for the drive's speed itself, rounded up to the request that
    // asks for it (the nearest CD multiple may fall below the drive's step),
    // as the entries from the drive's own list are.
    list.push_back({text, family == TSpeedFamily::CD ? current : WriteSpeedOfKBps(kbps)});
  }
  return list;
}

std::vector<std::string> BuildSpeedList(TSCSIDevice& Device) {
  std::vector<std::string> texts;
  for (TSpeedEntry& e : BuildSpeedEntries(Device)) texts.push_back(std::move(e.Text));
  return texts;
}

int KeptSelection(int OldIndex, int Count) { return OldIndex < 0 || OldIndex >= Count ? 0 : OldIndex; }

std::string SpeedText(uint32_t Speed) { return std::to_string(Speed) + "x"; }

std::string FormatSize(uint64_t Bytes) { return Bytes == 0 ? std::string() : Group(Bytes); }

std::string FormatMegabytes(int64_t Bytes) {
  const bool negative = Bytes < 0;
  const uint64_t b = negative ? static_cast<uint64_t>(-Bytes) : static_cast<uint64_t>(Bytes);
  // Hundredths of a mebibyte, rounded half away from zero.
  const uint64_t hundredths = (b * 100 + 524288) / 1048576;
  char frac[4];
  std::snprintf(frac, sizeof frac, "%02u", static_cast<unsigned>(hundredths % 100));
  return (negative && hundredths ? "-" : "") + Group(hundredths / 100) + "." + frac;
}

}  // namespace vrlb
