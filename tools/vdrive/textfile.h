// Small text and file helpers shared by the configuration and the state file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vdrive {

std::string Trim(const std::string& s);
// Values may hold any byte as \xNN (and a backslash as \\); Escape writes
// control bytes and leading/trailing blanks that way so they survive Trim.
std::string Escape(const std::string& s);
std::string Unescape(const std::string& s);
std::string ToHex(const uint8_t* p, size_t n);
std::vector<uint8_t> FromHex(const std::string& s);
// Whole file into text; false when it cannot be read (text is then empty).
bool ReadFile(const std::string& path, std::string& text);
// Write through a temporary file and rename, so a reader never sees half a file.
void WriteFileAtomic(const std::string& path, const std::string& text);

}  // namespace vdrive
