// A profile (INI) file that behaves as the Windows profile functions do, so a
// settings file moved between systems reads the same:
//  - section and key names match regardless of ASCII letter case;
//  - a value is read with surrounding blanks (and one pair of quotes) removed;
//  - rewriting a key keeps its line and place, a new key is appended after the
//    last entry of its section, a new section at the end of the file;
//  - lines the class does not understand (comments, other sections) are kept;
//  - nothing is cached: every read sees the file as it is now, and every write
//    replaces the file atomically (a reader never meets half a file).
#pragma once

#include <cstdint>
#include <string>

namespace vrlb {

class TIniFile {
 public:
  explicit TIniFile(std::string FileName) : FFileName(std::move(FileName)) {}
  const std::string& FileName() const { return FFileName; }

  // Default when the file, the section or the key is missing.
  std::string ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const;
  // Decimal, or hexadecimal after "0x" or "$"; Default when missing, empty or
  // not a 32-bit integer.
  int32_t ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const;
  // Read as an integer: any value other than 0 is true.
  bool ReadBool(const std::string& Section, const std::string& Key, bool Default) const;

  // Writes throw EFileError when the folder cannot be made or the file cannot
  // be replaced; the old file is then left as it was.
  void WriteString(const std::string& Section, const std::string& Key, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Key, int32_t Value);
  // "1" or "0".
  void WriteBool(const std::string& Section, const std::string& Key, bool Value);

 private:
  std::string FFileName;
};

// A decimal integer with an optional sign, or hexadecimal after "0x"/"$", with
// leading blanks allowed; false when the text is anything else or outside the
// 32-bit range.
bool TryStrToInt(const std::string& Text, int32_t& Value);

}  // namespace vrlb
