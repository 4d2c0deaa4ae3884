// The records of a layout: identifiers, recording dates and the packing of
// directory records, which planning sizes and the metadata writers fill.
#include "image/layout.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "platform/FileSearch.h"
#include "platform/Unicode.h"

namespace vrlb {

const std::string& TreeName(const TFEntry& e, TTree tree) { return tree == TTree::Joliet ? e.LongName : e.ShortName; }

namespace {

bool IsDirectory(const TFEntry& e) { return (e.Attr & faDirectory) != 0; }

bool IsAscii(const std::string& text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string JolietBytes(const std::string& text) {
  // Most names are ASCII, where each character is its own code unit.
  if (IsAscii(text)) {
    std::string bytes(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) bytes[2 * i + 1] = text[i];
    return bytes;
  }
  const std::vector<uint8_t> ucs2 = Ucs2BE(text);
  return std::string(ucs2.begin(), ucs2.end());
}

// The zone's offset from UTC in seconds at instant t; false when unknown.
bool OffsetAtInstant(time_t t, long& offset) {
  struct tm lt {};
  if (localtime_r(&t, &lt) == nullptr) return false;
  offset = lt.tm_gmtoff;
  return true;
}

// The offset from UTC in minutes that the local zone had at local time dt,
// daylight saving included. Worked out with localtime_r alone: mktime reads
// the zone file again on every call, a file-system look-up per record.
// An offset o fits when the instant dt - o has offset o. Of the offsets in
// force a day around dt, the largest that fits is taken (a local time that
// occurs twice is read as daylight time), and for a local time that the
// change to daylight time skipped, the largest of them: the same choice as
// mktime with the daylight flag left open.
int32_t UtcOffsetMinutesAt(TDateTime dt) {
  struct tm fields = CalendarFields(dt);
  const time_t local = timegm(&fields);  // the local fields read as UTC
  long candidates[3];
  if (!OffsetAtInstant(local - 86400, candidates[0]) || !OffsetAtInstant(local, candidates[1]) ||
      !OffsetAtInstant(local + 86400, candidates[2]))
    return StandardUtcOffsetMinutes();
  long largest = candidates[0];
  long fitting = 0;
  bool fits = false;
  for (const long o : candidates) {
    largest = std::max(largest, o);
    long there = 0;
    if (OffsetAtInstant(local - o, there) && there == o && (!fits || o > fitting)) {
      fitting = o;
      fits = true;
    }
  }
  return static_cast<int32_t>((fits ? fitting : largest) / 60);
}

std::string NameBytes(const std::string& name, TTree tree) { return tree == TTree::Joliet ? JolietBytes(name) : name; }

}  // namespace

std::string JolietName(const std::string& longName, bool dotAdded) {
  std::string name = longName;
  if (dotAdded && !name.empty() && name.back() == '.') name.pop_back();
  for (char& c : name)
    if (c == '*' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\') c = '_';
  return name;
}

std::string JolietName(const TFEntry& e) { return JolietName(e.LongName, e.DotAdded && !IsDirectory(e)); }

std::string RecordIdentifier(const TFEntry& e, TTree tree) {
  const std::string& name = TreeName(e, tree);
  if (name == ".") return std::string(1, '\0');
  if (name == "..") return std::string(1, '\1');
  if (tree == TTree::Joliet && IsAscii(e.LongName)) {
    // JolietName and JolietBytes in one pass: every record is sized and
    // written with its identifier, so this runs four times an entry.
    const bool file = !IsDirectory(e);
    size_t chars = e.LongName.size();
    if (file && e.DotAdded && chars > 0 && e.LongName.back() == '.') --chars;
    std::string bytes;
    bytes.reserve(2 * (chars + 2));
    for (size_t i = 0; i < chars; ++i) {
      const char c = e.LongName[i];
      bytes.push_back('\0');
      bytes.push_back(c == '*' || c == '/' || c == ':' || c == ';' || c == '?' || c == '\\' ? '_' : c);
    }
    if (file) bytes.append({'\0', ';', '\0', '1'});
    return bytes;
  }
  if (tree == TTree::Joliet) {
    const std::string joliet = JolietName(e);
    return NameBytes(IsDirectory(e) ? joliet : joliet + ";1", tree);
  }
  return NameBytes(IsDirectory(e) ? name : name + ";1", tree);
}

std::string PathTableIdentifier(const TDEntry& d, TTree tree) {
  if (d.Parent == &d) return std::string(1, '\0');
  return NameBytes(tree == TTree::Joliet ? JolietName(d.LongName, false) : d.ShortName, tree);
}

namespace {

TRecordingDate RecordingDateOf(TDateTime LocalTime) {
  // The offset that belonged to this local time (summer or winter), not the
  // zone's standard offset; the year field ends with 2155.
  int y, mo, d, h, mi, s, ms;
  DecodeDateTime(LocalTime, y, mo, d, h, mi, s, ms);
  TDateTime dt = LocalTime;
  if (y > 2155) dt = EncodeDateTime(2155, 12, 31, 23, 59, 59);
  if (y < 1900) dt = EncodeDateTime(1900, 1, 1, 0, 0, 0);
  return EncodeRecordingDate(dt, static_cast<int8_t>(UtcOffsetMinutesAt(dt) / 15));
}

}  // namespace

TRecordingDate TRecordDates::Of(TDateTime LocalTime) {
  // The date depends on the calendar fields down to the second alone, which
  // DecodeDateTime takes from the time rounded to whole milliseconds: the
  // second that rounded count falls in names them.
  constexpr int64_t kMsPerDay = 86400000;
  const int64_t ms = std::llround(LocalTime * kMsPerDay);
  const int64_t second = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  const auto [it, added] = FBySecond.try_emplace(second);
  if (added) it->second = RecordingDateOf(LocalTime);
  return it->second;
}

void SetDateTime(const TFEntry* F, TDirectoryRecord& R, TRecordDates* Dates) {
  R.Date = Dates != nullptr ? Dates->Of(F->DateTime) : RecordingDateOf(F->DateTime);
}

int64_t RecordsOf(const TFEntry& e, TTree tree) {
  if (IsDirectory(e)) return 1;
  return TDirectoryRecord::ExtentsFor(tree == TTree::Joliet ? e.SizeJ : e.Size);
}

int64_t DirectorySectors(const TDEntry& D, TTree tree, TSystemUse* Su, const TIsoRelocation* Moves) {
  return PackDirectory(
             D, tree, Su, nullptr,
             [](TRecordKind, const TFEntry*, int, const std::string&, int64_t, int, TRelocationRole) {}, Moves)
      .Sectors();
}

}  // namespace vrlb
