#include "image/zrISOLib.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <ctime>

#include "platform/FileSearch.h"
#include "platform/Unicode.h"

namespace vrlb {

namespace {

// Storage whose destructor never runs: the process tables stay valid while
// other static objects are destroyed.
union TProcessTablesStorage {
  TCompilationTables Tables;
  constexpr TProcessTablesStorage() : Tables() {}
  ~TProcessTablesStorage() {}
};

// Constant initialization builds the empty tables before any dynamic initializer runs, so static
// objects in other units can use them in any start-up order.
constinit TProcessTablesStorage ProcessTablesStorage;

}  // namespace

TCompilationTables& ProcessTables() { return ProcessTablesStorage.Tables; }

std::vector<TFEntry*>& Files = ProcessTablesStorage.Tables.Files;
std::vector<TDEntry*>& Dirs = ProcessTablesStorage.Tables.Dirs;
std::vector<TDEntry*>& PathTable = ProcessTablesStorage.Tables.PathTable;
std::vector<TDEntry*>& PathTableJ = ProcessTablesStorage.Tables.PathTableJ;
int32_t& MaxFiles = ProcessTablesStorage.Tables.MaxFiles;
int32_t& MaxDirs = ProcessTablesStorage.Tables.MaxDirs;
int32_t& FileCounter = ProcessTablesStorage.Tables.FileCounter;
int32_t& DirCounter = ProcessTablesStorage.Tables.DirCounter;
bool DirectoryFirst = false;
TTimeZoneInformation TimeZoneInformation;
int16_t TimeZoneDiff = 0;
std::array<uint8_t, 2048> ZeroSector{};

void ReadTimeZone() {
  // Must come before tzname is read, because it calls tzset, which sets that too. For UTC+1 it
  // returns 60, so Bias is -60 and TimeZoneDiff 4.
  TimeZoneInformation.Bias = -StandardUtcOffsetMinutes();
  TimeZoneInformation.StandardName = tzname[0] != nullptr ? tzname[0] : "";
  // C++ division truncates toward zero, as the recorded offset requires.
  TimeZoneDiff = static_cast<int16_t>(-TimeZoneInformation.Bias / 15);
}

TCompilationTables::~TCompilationTables() { Reset(0, 0); }

void TCompilationTables::Reset(int32_t maxFiles, int32_t maxDirs) {
  // Records are freed through Dirs and Files alone. The path tables hold the same directory
  // pointers and are just overwritten; deleting through them too would free a directory twice.
  for (int32_t i = 0; i < DirCounter && i < static_cast<int32_t>(Dirs.size()); ++i) delete Dirs[i];
  for (int32_t i = 0; i < FileCounter && i < static_cast<int32_t>(Files.size()); ++i) delete Files[i];
  Dirs.assign(static_cast<size_t>(std::max(maxDirs, 0)), nullptr);
  PathTable.assign(Dirs.size(), nullptr);
  PathTableJ.assign(Dirs.size(), nullptr);
  Files.assign(static_cast<size_t>(std::max(maxFiles, 0)), nullptr);
  MaxDirs = maxDirs;
  MaxFiles = maxFiles;
  DirCounter = 0;
  FileCounter = 0;
}

void CopyToArray(const std::string& s, uint8_t* a, int len) {
  for (int i = 0; i < len; ++i)
    a[i] = i < static_cast<int>(s.size()) ? static_cast<uint8_t>(s[static_cast<size_t>(i)]) : 32;
}

void CopyToArrayW(const std::string& s, uint8_t* a, int len) {
  const std::u32string chars = Utf8Decode(s);
  for (int k = 0; k < len / 2; ++k) {
    const char16_t u = k < static_cast<int>(chars.size()) ? ToUcs2(chars[static_cast<size_t>(k)]) : u' ';
    const size_t at = 2 * static_cast<size_t>(k);
    a[at] = static_cast<uint8_t>(u >> 8);
    a[at + 1] = static_cast<uint8_t>(u & 0xFF);
  }
}

std::string ShortNameOf(const std::string& name) {
  std::string r;
  // Each decoded character yields one byte: "read me.txt" becomes "READ_ME.TXT", the blank (32)
  // lying outside the range and the dot (46) inside it.
  for (char32_t c : Utf8Decode(Utf8Left(name, 13))) {
    if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    r.push_back(c >= 33 && c <= 122 ? static_cast<char>(c) : '_');
  }
  return r;
}

void SortFiles(TFEntry*& list, bool flag) {
  if (list == nullptr || list->Next == nullptr) return;
  // Inserting each entry before the first one with a key greater or equal
  // sorts by key and reverses runs of equal keys: the same order as a stable
  // sort of the reversed list, in n log n instead of n squared.
  std::vector<TFEntry*> v;
  for (TFEntry* e = list; e != nullptr; e = e->Next) v.push_back(e);
  std::reverse(v.begin(), v.end());
  const bool grouped = DirectoryFirst && flag;
  auto key = [grouped](const TFEntry* e) {
    if (!grouped) return e->ShortName;
    return ((e->Attr & faDirectory) ? "1" : "2") + e->ShortName;
  };
  std::vector<std::pair<std::string, TFEntry*>> keyed;
  keyed.reserve(v.size());
  for (TFEntry* e : v) keyed.emplace_back(key(e), e);
  // Stability keeps equal keys in reversed order: B, A1, A2, where A1 and A2 share a key, was
  // reversed to A2, A1, B and stays so.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  for (size_t i = 0; i + 1 < keyed.size(); ++i) keyed[i].second->Next = keyed[i + 1].second;
  // The entry that is now last may still point to its old successor, which would make the list
  // circular.
  keyed.back().second->Next = nullptr;
  list = keyed.front().second;
}

namespace {

// The shared method of the directory-table sorts: gap-halving exchange passes
// over slots 1 .. n (the root in slot 0 never moves), then renumbering. Keys
// depend only on fields the sort does not change, so each is built once.
template <typename Key>
void ExchangeSort(std::vector<TDEntry*>& a, int n, Key keyOf) {
  if (n > 1 && n < static_cast<int>(a.size())) {
    using K = decltype(keyOf(a[0]));
    std::vector<K> keys(static_cast<size_t>(n) + 1);
    for (int i = 1; i <= n; ++i) keys[static_cast<size_t>(i)] = keyOf(a[static_cast<size_t>(i)]);
    int gap = n;
    // Each gap repeats until a pass exchanges nothing. n = 5 gives gaps 2 and 1, and gap 1 leaves
    // all neighbours in order; equal keys may change places through wider gaps.
    do {
      gap /= 2;
      bool exchanged;
      do {
        exchanged = false;
        for (int b = 1; b <= n - gap; ++b) {
          const auto i = static_cast<size_t>(b), j = i + static_cast<size_t>(gap);
          if (keys[j] < keys[i]) {
            std::swap(keys[i], keys[j]);
            std::swap(a[i], a[j]);
            exchanged = true;
          }
        }
      } while (exchanged);
    } while (gap > 1);
  }
  // Runs even when nothing was sorted. The keys were read before this step, so a sort by parent
  // number has used the old numbers.
  for (int i = 0; i <= n && i < static_cast<int>(a.size()); ++i)
    if (a[static_cast<size_t>(i)] != nullptr) a[static_cast<size_t>(i)]->Number = i + 1;
}

// Zero padding makes text order follow number order up to 9999: 2 and 10 become "0002" and "0010",
// whereas a plain "10" would sort before "2".
std::string NumberKey(int32_t number, const std::string& name) { return IntToDec(number, 4, "0") + " " + name; }

// NumberKey's order without building the strings: while every number has
// four digits, the digits compare as the numbers do and the names follow
// the same blank.
struct TNumberedName {
  int32_t Number = 0;
  const std::string* Name = nullptr;
  bool operator<(const TNumberedName& o) const { return Number != o.Number ? Number < o.Number : *Name < *o.Name; }
};

// Sorts slots 1 .. n by NumberKey(number, name) of each directory.
template <typename Number, typename Name>
void SortByNumberKey(std::vector<TDEntry*>& a, int n, Number numberOf, Name nameOf) {
  bool fourDigits = true;
  for (int i = 1; i <= n && i < static_cast<int>(a.size()); ++i) {
    const int32_t k = numberOf(a[static_cast<size_t>(i)]);
    fourDigits = fourDigits && k >= 0 && k <= 9999;
  }
  if (fourDigits) ExchangeSort(a, n, [&](const TDEntry* d) { return TNumberedName{numberOf(d), &nameOf(d)}; });
  else ExchangeSort(a, n, [&](const TDEntry* d) { return NumberKey(numberOf(d), nameOf(d)); });
}

}  // namespace

void SortLevel(std::vector<TDEntry*>& a, int n) {
  ExchangeSort(a, n, [](const TDEntry* d) { return static_cast<int32_t>(d->Level); });
}

void SortNumber(std::vector<TDEntry*>& a, int n) {
  ExchangeSort(a, n, [](const TDEntry* d) { return d->Number; });
}

void SortParent(std::vector<TDEntry*>& a, int n) {
  ExchangeSort(a, n, [](const TDEntry* d) { return d->Parent->Number; });
}

void SortLN(std::vector<TDEntry*>& a, int n, bool joliet) {
  SortByNumberKey(
      a, n, [](const TDEntry* d) { return static_cast<int32_t>(d->Level); },
      [joliet](const TDEntry* d) -> const std::string& { return joliet ? d->LongName : d->ShortName; });
}

void SortPN(std::vector<TDEntry*>& a, int n, bool joliet) {
  SortByNumberKey(
      a, n, [](const TDEntry* d) { return d->Parent->Number; },
      [joliet](const TDEntry* d) -> const std::string& { return joliet ? d->LongName : d->ShortName; });
}

namespace {

// True when the parent numbers (or the own numbers) decrease somewhere in slots from .. n.
bool HasDecrease(const std::vector<TDEntry*>& a, int from, int n) {
  for (int i = std::max(from, 1); i <= n; ++i) {
    const TDEntry* p = a[static_cast<size_t>(i - 1)];
    const TDEntry* c = a[static_cast<size_t>(i)];
    if (c->Parent->Number < p->Parent->Number || c->Number < p->Number) return true;
  }
  return false;
}

}  // namespace

namespace {

// The path-table order of slots 0 .. n built directly: the root, then the
// folders level by level, each listed by its parent's place and, among
// siblings, by short name. It is the one order in which every folder's
// number is its place and the table runs by parent number, so the one where
// the exchange passes below come to rest. False, the tables untouched, when
// slots 0 .. n of the tables are not one tree below the root in slot 0.
bool OrderByLevels(std::vector<TDEntry*>& iso, std::vector<TDEntry*>& joliet, int n) {
  if (n < 2 || static_cast<size_t>(n) >= iso.size() || static_cast<size_t>(n) >= joliet.size()) return false;
  TDEntry* root = iso[0];
  if (root == nullptr || root->Parent != root || joliet[0] != root) return false;
  std::unordered_map<const TDEntry*, std::vector<TDEntry*>> children;
  children.reserve(static_cast<size_t>(n) + 1);
  for (int i = 1; i <= n; ++i) {
    TDEntry* d = iso[static_cast<size_t>(i)];
    if (d == nullptr || d->Parent == nullptr || d->Parent == d) return false;
    children[d->Parent].push_back(d);
  }
  std::vector<TDEntry*> order;
  order.reserve(static_cast<size_t>(n) + 1);
  order.push_back(root);
  for (size_t i = 0; i < order.size() && order.size() <= static_cast<size_t>(n) + 1; ++i) {
    const auto it = children.find(order[i]);
    if (it == children.end()) continue;
    std::vector<TDEntry*>& siblings = it->second;
    std::sort(siblings.begin(), siblings.end(),
              [](const TDEntry* a, const TDEntry* b) { return a->ShortName < b->ShortName; });
    // Two siblings of one short name: the passes below decide between them.
    for (size_t k = 1; k < siblings.size(); ++k)
      if (siblings[k - 1]->ShortName == siblings[k]->ShortName) return false;
    order.insert(order.end(), siblings.begin(), siblings.end());
  }
  // A folder listed twice or one whose parent is outside the tables.
  if (order.size() != static_cast<size_t>(n) + 1) return false;
  std::unordered_set<const TDEntry*> inJoliet(joliet.begin(), joliet.begin() + n + 1);
  if (inJoliet.size() != order.size()) return false;
  for (const TDEntry* d : order)
    if (inJoliet.count(d) == 0) return false;
  for (int i = 0; i <= n; ++i) {
    iso[static_cast<size_t>(i)] = joliet[static_cast<size_t>(i)] = order[static_cast<size_t>(i)];
    order[static_cast<size_t>(i)]->Number = i + 1;
  }
  return true;
}

}  // namespace

void OrderPathTables(TCompilationTables& Tables) {
  std::vector<TDEntry*>& iso = Tables.PathTable;
  std::vector<TDEntry*>& joliet = Tables.PathTableJ;
  const int n = Tables.DirCounter - 1;
  // The exchange passes take many rounds over thousands of folders: the
  // order they end in is built at once where it can be.
  if (OrderByLevels(iso, joliet, n)) return;
  SortLN(iso, n, false);
  SortPN(iso, n, false);
  SortLN(joliet, n, true);
  SortPN(joliet, n, true);
  for (;;) {
    SortNumber(iso, n);
    SortParent(iso, n);
    SortNumber(iso, n);
    SortPN(iso, n, false);
    if (n >= 1 && HasDecrease(iso, 1, n)) continue;
    SortNumber(joliet, n);
    SortParent(joliet, n);
    if (HasDecrease(joliet, 0, n)) continue;
    break;
  }
}

int64_t Sectors(int64_t bytes) { return bytes <= 0 ? 0 : (bytes + 2047) / 2048; }

// Counts frames at 75 a second, hence 4500 a minute and 270000 an hour: 0:01:02:03 gives 4500 +
// 150 + 3 = 4653.
int32_t MSF2LBA(uint8_t h, uint8_t m, uint8_t s, uint8_t f) { return h * 270000 + m * 4500 + s * 75 + f; }

std::string IntToDec(int64_t value, int width, const std::string& pad) {
  const std::string digits = std::to_string(value);
  std::string r;
  for (int i = static_cast<int>(digits.size()); i < width; ++i) r += pad;
  return r + digits;
}

std::string ExtractLastDir(const std::string& path) {
  if (path.size() < 2) return path;
  // Starting at the last but one character skips a trailing backslash: "\A\B\" gives "\B\", and
  // "\A\B" gives "\B". The length check above keeps size() - 2 from wrapping.
  const size_t p = path.rfind('\\', path.size() - 2);
  return p == std::string::npos ? path : path.substr(p);
}

}  // namespace vrlb
