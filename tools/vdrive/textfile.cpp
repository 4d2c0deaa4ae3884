/*
 * Turns values into single-line printable text and back, and reads and replaces whole files.
 * Escape and Unescape are a pair for strings, ToHex and FromHex for raw bytes. WriteFileAtomic
 * reports failure by throwing, whereas ReadFile returns false if the file cannot be opened.
 */
#include "vdrive/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace vdrive {

std::string Trim(const std::string& s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // An all-blank string has no first character to keep, and substr would throw on npos.
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string Escape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool edgeBlank = c == ' ' && (i == 0 || i + 1 == s.size());
    // Inner spaces stay readable; only edge ones are escaped, so "a b " becomes "a b\x20". Bytes
    // from 7Fh up, UTF-8 included, are escaped too.
    if (c < 0x20 || c >= 0x7F || edgeBlank) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      o += buf;
    } else if (c == '\\') {
      o += "\\\\";
    } else {
      o += char(c);
    }
  }
  return o;
}

std::string Unescape(const std::string& s) {
  std::string o;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      o += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
      o += char(std::stoul(s.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      o += s[i];
    }
  }
  return o;
}

std::string ToHex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string o;
  for (size_t i = 0; i < n; ++i) {
    o += d[p[i] >> 4];
    o += d[p[i] & 15];
  }
  return o;
}

std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> o;
  // An odd last digit is dropped: "0AF" gives the single byte 0Ah.
  for (size_t i = 0; i + 1 < s.size(); i += 2) o.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
  return o;
}

bool ReadFile(const std::string& path, std::string& text) {
  text.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(fd);
  return true;
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  // Process id plus counter keeps concurrent writers, threads or processes, off each other's
  // temporary file. It sits beside the target because rename cannot cross file systems.
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + tmp);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      throw std::runtime_error("cannot write " + tmp);
    }
    // write may accept only part of the text, so the loop continues from the first unwritten byte.
    off += size_t(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    throw std::runtime_error("cannot replace " + path);
  }
}

}  // namespace vdrive
