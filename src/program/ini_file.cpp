/*
 * Reads and edits single entries of an INI file by treating it as a list of text lines. Each read
 * or write loads the whole file afresh and looks for the section and key; a write then changes or
 * adds lines in memory and swaps the complete new text in through a temporary file. The integer
 * and boolean accessors are built on the string ones, so lookup and replacement rules live in one
 * place. The object itself holds nothing but the file name.
 */
#include "program/ini_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "platform/Error.h"

namespace vrlb {

namespace {

std::string Trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (up(a[i]) != up(b[i])) return false;
  return true;
}

// The file as lines without their ends; Eol is the end the file uses.
struct TLines {
  std::vector<std::string> Lines;
  std::string Eol = "\n";
};

// A file that cannot be opened gives no lines, so a read falls back to its default and a write
// starts from an empty list.
TLines ReadLines(const std::string& file) {
  TLines t;
  std::ifstream in(file, std::ios::binary);
  if (!in) return t;
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    // The first line alone decides the line end, and WriteString applies it to the whole file.
    if (first && cr) t.Eol = "\r\n";
    first = false;
    t.Lines.push_back(line);
  }
  return t;
}

// Name of a section header line, or nothing when the line is none.
bool SectionName(const std::string& line, std::string& name) {
  const std::string t = Trim(line);
  if (t.empty() || t.front() != '[') return false;
  const auto close = t.find(']');
  // A header without its closing bracket takes the rest of the line as the name. For "[Main]" the
  // bracket is at 5, so 4 characters are taken.
  name = Trim(t.substr(1, close == std::string::npos ? std::string::npos : close - 1));
  return true;
}

// Key and value of an entry line; false for comments, blanks and other lines.
bool Entry(const std::string& line, std::string& key, std::string& value) {
  const std::string t = Trim(line);
  if (t.empty() || t.front() == ';') return false;
  // The first equals sign splits the line, so "Path=a=b" has the value "a=b".
  const auto eq = t.find('=');
  if (eq == std::string::npos) return false;
  key = Trim(t.substr(0, eq));
  value = Trim(t.substr(eq + 1));
  return true;
}

// Where a key stands: the line of the section header and of the entry (-1 when
// missing), and the line after the section's last entry.
struct TPlace {
  long Section = -1, Key = -1, AfterLast = -1;
};

TPlace Find(const std::vector<std::string>& lines, const std::string& section, const std::string& key) {
  TPlace p;
  bool inside = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string name, k, v;
    if (SectionName(lines[i], name)) {
      if (inside) break;  // only the first section of that name counts
      inside = SameText(name, section);
      // Starting right below the header gives a section without entries a valid insertion point.
      if (inside) p.Section = p.AfterLast = static_cast<long>(i + 1);
      continue;
    }
    if (!inside) continue;
    if (Entry(lines[i], k, v)) {
      p.AfterLast = static_cast<long>(i + 1);
      // The first of duplicate keys wins. The scan still goes on, because AfterLast has to reach
      // the section's last entry.
      if (p.Key < 0 && SameText(k, key)) p.Key = static_cast<long>(i);
    }
  }
  return p;
}

// Creates missing parents first: for "/a/b/c.ini" it handles "/a" and then "/a/b". A bare file
// name or a file directly under the root needs no folder.
void MakeFolders(const std::string& file) {
  const auto slash = file.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string dir = file.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return;
  MakeFolders(dir);
  // A configuration folder holds a user's own settings: others need not read it.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw EFileError(dir, "create folder", errno);
}

// Writes the whole text beside the file and renames it over the file.
void ReplaceFile(const std::string& file, const std::string& text) {
  MakeFolders(file);
  // The temporary file sits in the same folder because rename cannot move a file across file
  // systems.
  std::string tmp = file + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) throw EFileError(file, "create", errno);
  struct stat old {};
  mode_t mode;
  if (::stat(file.c_str(), &old) == 0) {
    // mkostemp creates the file for its owner only, so the permissions of the file being replaced
    // are carried over.
    mode = old.st_mode & 07777;
  } else {
    // The mask can only be read by setting it, hence the immediate restore. With a mask of 022 a
    // new file gets 0644.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const char* p = text.data();
  size_t left = text.size();
  int err = 0;
  while (left > 0 && err == 0) {
    // A write may take only part of the text; the loop continues from where it stopped and retries
    // after a signal.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else {
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  // The data must reach the disk before the rename, or a crash could leave the name pointing at an
  // incomplete file.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // The descriptor is closed even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmp.c_str(), file.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmp.c_str());
    throw EFileError(file, "write", err);
  }
}

}  // namespace

bool TryStrToInt(const std::string& Text, int32_t& Value) {
  size_t i = 0;
  while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t')) ++i;
  bool negative = false;
  // The sign stands before the base prefix, so "-$10" is -16.
  if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
  int base = 10;
  if (i < Text.size() && Text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < Text.size() && Text[i] == '0' && (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Rejects text with no digits, such as a lone sign or "0x".
  if (i == Text.size()) return false;
  int64_t v = 0;
  for (; i < Text.size(); ++i) {
    const char c = Text[i];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    v = v * base + d;
    // Stopping here keeps v at or below 2^32 before each multiplication, so a long run of digits
    // cannot overflow the 64-bit value.
    if (v > int64_t{1} << 32) return false;
  }
  if (negative) v = -v;
  // Hexadecimal spells the bit pattern: $FFFFFFFF is -1.
  if (base == 16 && !negative && v <= std::numeric_limits<uint32_t>::max()) v = static_cast<int32_t>(v);
  // Decimal 4294967295 fails here, while $FFFFFFFF has already been turned into -1. Value is left
  // untouched on failure.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Key, const std::string& Default) const {
  const TLines t = ReadLines(FFileName);
  const TPlace p = Find(t.Lines, Section, Key);
  if (p.Key < 0) return Default;
  std::string k, v;
  Entry(t.Lines[static_cast<size_t>(p.Key)], k, v);
  // Quotes go after the outer blanks, so blanks inside them survive. The length test keeps a lone
  // quote from counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return v;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Key, int32_t Default) const {
  int32_t v;
  return TryStrToInt(ReadString(Section, Key, ""), v) ? v : Default;
}

// Words such as "true" or "yes" are not integers and therefore give Default.
bool TIniFile::ReadBool(const std::string& Section, const std::string& Key, bool Default) const {
  return ReadInteger(Section, Key, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Key, const std::string& Value) {
  TLines t = ReadLines(FFileName);
  const TPlace p = Find(t.Lines, Section, Key);
  auto& lines = t.Lines;
  if (p.Key >= 0) {
    // The key keeps its line and the spelling it has in the file.
    auto& line = lines[static_cast<size_t>(p.Key)];
    // Everything after the equals sign is replaced and the blanks around it go: "Speed = 4" set to
    // 8 becomes "Speed=8".
    line = Trim(line.substr(0, line.find('='))) + "=" + Value;
  } else if (p.Section >= 0) {
    // Inserting after the last entry leaves comments and blank lines that close the section below
    // the new key.
    lines.insert(lines.begin() + p.AfterLast, Key + "=" + Value);
  } else {
    lines.push_back("[" + Section + "]");
    lines.push_back(Key + "=" + Value);
  }
  std::ostringstream text;
  // The last line gets a line end too, even if the file had none there.
  for (const auto& l : lines) text << l << t.Eol;
  ReplaceFile(FFileName, text.str());
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Key, int32_t Value) {
  WriteString(Section, Key, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Key, bool Value) {
  WriteString(Section, Key, Value ? "1" : "0");
}

}  // namespace vrlb
