/*
 * Builds the settings path from the environment and looks up one value by scanning the file from
 * the top on each call, so nothing is cached between lookups.
 */
#include "settings.h"

#include <cstdlib>
#include <fstream>

namespace vrlb {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string SettingsFilePath() {
  // A variable set to an empty string counts as unset; with neither usable the path is empty.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/vrlb/VRLB.ini";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/vrlb/VRLB.ini";
  return {};
}

std::optional<std::string> ReadSetting(const std::string& File, const std::string& Section, const std::string& Key) {
  std::ifstream in(File);
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[') {
      const auto close = t.find(']');
      // A header without its closing bracket matches nothing, yet still ends the section before
      // it.
      inSection = close != std::string::npos && SameText(Trim(t.substr(1, close - 1)), Section);
      continue;
    }
    if (!inSection) continue;
    const auto eq = t.find('=');
    // The first matching key wins. Splitting at the first '=' keeps later ones in the value: "a =
    // b=c" gives "b=c".
    if (eq != std::string::npos && SameText(Trim(t.substr(0, eq)), Key)) return Trim(t.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace vrlb
