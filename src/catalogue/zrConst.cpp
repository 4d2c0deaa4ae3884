/*
 * Finds texts by identifier or by sense pair and fills in their placeholders. Both lookups first
 * resolve to a row of kEnglish; Text then returns that row's translation or, failing that, its
 * built-in text. SetCatalogue and ResetCatalogue change the translation under an exclusive lock,
 * while the indexes need none after construction. An unknown key gives an empty string.
 */
#include "catalogue/zrConst.h"

#include <charconv>
#include <cstddef>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace vrlb {
namespace {

struct TCatalogueRow {
  std::string_view Identifier;
  std::string_view Text;
};

// #id makes a string literal, so the identifier views point to static storage and can serve as map
// keys.
#define VRLB_CATALOGUE_ROW(id, text) TCatalogueRow{#id, text},
constexpr TCatalogueRow kEnglish[] = {VRLB_CATALOGUE(VRLB_CATALOGUE_ROW)};
#undef VRLB_CATALOGUE_ROW

constexpr std::string_view kSensePrefix = "ERR_AS_";

// ASC in the high byte, ASCQ in the low byte.
constexpr uint16_t SensePair(uint8_t asc, uint8_t ascq) { return static_cast<uint16_t>(asc << 8 | ascq); }

// Reads "ERR_AS_XX_YY" into its pair; nothing for any other identifier.
std::optional<uint16_t> ParseSenseIdentifier(std::string_view id) {
  // The length is tested first to keep the later accesses in range: 7 prefix characters plus 5
  // make 12, with the inner underscore at index 9.
  if (id.size() != kSensePrefix.size() + 5 || id.substr(0, kSensePrefix.size()) != kSensePrefix ||
      id[kSensePrefix.size() + 2] != '_')
    return std::nullopt;
  auto hexByte = [](std::string_view digits) -> std::optional<uint8_t> {
    uint8_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
    // from_chars stops at the first non-hex character without an error: "3G" would read as 3, so
    // the end is checked too.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
  };
  auto asc = hexByte(id.substr(kSensePrefix.size(), 2));
  auto ascq = hexByte(id.substr(kSensePrefix.size() + 3, 2));
  if (!asc || !ascq) return std::nullopt;
  return SensePair(*asc, *ascq);
}

// The catalogue state. The indexes are built once and only read afterwards;
// the translation may change at any time, so readers copy its text out under
// a shared lock.
struct TCatalogue {
  std::unordered_map<std::string_view, std::size_t> RowOfIdentifier;
  std::unordered_map<uint16_t, std::size_t> RowOfSensePair;

  mutable std::shared_mutex Lock;
  std::unordered_map<std::size_t, std::string> Translation;  // row -> text

  TCatalogue() {
    RowOfIdentifier.reserve(std::size(kEnglish));
    for (std::size_t row = 0; row < std::size(kEnglish); ++row) {
      RowOfIdentifier.emplace(kEnglish[row].Identifier, row);
      // emplace keeps the first row if a pair occurs twice.
      if (auto pair = ParseSenseIdentifier(kEnglish[row].Identifier)) RowOfSensePair.emplace(*pair, row);
    }
  }

  std::optional<std::size_t> Row(std::string_view identifier) const {
    auto it = RowOfIdentifier.find(identifier);
    if (it == RowOfIdentifier.end()) return std::nullopt;
    return it->second;
  }

  std::string Text(std::size_t row) const {
    std::shared_lock guard(Lock);
    auto it = Translation.find(row);
    // The copy is complete before the guard is released, so a later SetCatalogue cannot change it.
    return it != Translation.end() ? it->second : std::string(kEnglish[row].Text);
  }
};

// Built on first use, so that static initialisers of other units may already
// load texts.
TCatalogue& Catalogue() {
  static TCatalogue catalogue;
  return catalogue;
}

}  // namespace

std::string LoadResString(TResString id) {
  // A null Identifier is caught here because a string_view must not be built from a null pointer.
  return id.Identifier ? LoadResString(std::string_view(id.Identifier)) : std::string();
}

std::string LoadResString(std::string_view identifier) {
  const TCatalogue& catalogue = Catalogue();
  auto row = catalogue.Row(identifier);
  return row ? catalogue.Text(*row) : std::string();
}

std::string AdditionalSenseText(uint8_t asc, uint8_t ascq) {
  const TCatalogue& catalogue = Catalogue();
  auto it = catalogue.RowOfSensePair.find(SensePair(asc, ascq));
  return it != catalogue.RowOfSensePair.end() ? catalogue.Text(it->second) : std::string();
}

// Replaces %d and %s alike with the next argument: "%d of %s, 5%%" with "3" and "disc" gives "3 of
// disc, 5%". Once the arguments run out, placeholders stay as written; surplus arguments are
// ignored. Inserted text is not scanned again, so a % inside it is kept.
std::string Format(std::string_view fmt, std::initializer_list<std::string> args) {
  std::string out;
  out.reserve(fmt.size());
  auto next = args.begin();
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    const char spec = i + 1 < fmt.size() ? fmt[i + 1] : '\0';
    if (c == '%' && spec == '%') {
      out += '%';
      ++i;
    } else if (c == '%' && (spec == 'd' || spec == 's') && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// Replaces the whole translation rather than merging: rows absent from texts fall back to
// kEnglish, and unknown identifiers are dropped.
void SetCatalogue(const std::map<std::string, std::string>& texts) {
  TCatalogue& catalogue = Catalogue();
  std::unordered_map<std::size_t, std::string> translation;
  for (const auto& [identifier, text] : texts)
    if (auto row = catalogue.Row(identifier)) translation.emplace(*row, text);
  // Taken only after the new map is built, so readers wait just for the swap.
  std::unique_lock guard(catalogue.Lock);
  catalogue.Translation = std::move(translation);
}

void ResetCatalogue() {
  TCatalogue& catalogue = Catalogue();
  std::unique_lock guard(catalogue.Lock);
  catalogue.Translation.clear();
}

}  // namespace vrlb
