/*
 * Converts between UTF-8, decoded code points and big-endian two-byte units. Decoding, counting
 * and cutting all step through the text with the same one-sequence decoder and take a rejected
 * byte as one character, so their counts agree on damaged input too. The two-byte conversions go
 * through the decoded form, and what one unit cannot hold becomes an underscore. The functions
 * share no state.
 */
#include "platform/Unicode.h"

namespace vrlb {
namespace {

// Length and value of the UTF-8 sequence at s[i]; 0 when it is not valid
// (overlong, surrogate, beyond U+10FFFF, truncated or a stray continuation).
size_t DecodeOne(const std::string& s, size_t i, char32_t& out) {
  // The cast keeps bytes from 0x80 up positive where char is signed; the mask tests below rely on
  // it.
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  char32_t c;
  char32_t min;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off by the end of the string is never read past it.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  // The minimum for the length rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  out = c;
  return n;
}

}  // namespace

std::u32string Utf8Decode(const std::string& s) {
  std::u32string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = DecodeOne(s, i, c);
    if (n == 0) {
      // Only this one byte is consumed, so decoding resumes at the very next byte. A lone E9
      // becomes U+00E9.
      r.push_back(static_cast<unsigned char>(s[i]));  // Latin-1
      ++i;
    } else {
      r.push_back(c);
      i += n;
    }
  }
  return r;
}

std::string Utf8Encode(char32_t c) {
  std::string r;
  if (c < 0x80) {
    r.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    r.push_back(static_cast<char>(0xC0 | (c >> 6)));
    r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC gives E2 82 AC here.
    r.push_back(static_cast<char>(0xE0 | (c >> 12)));
    r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    r.push_back(static_cast<char>(0xF0 | (c >> 18)));
    r.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    r.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    r.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return r;
}

std::string Utf8Encode(const std::u32string& s) {
  std::string r;
  r.reserve(s.size());
  for (char32_t c : s) r += Utf8Encode(c);
  return r;
}

size_t Utf8Length(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t c;
    const size_t k = DecodeOne(s, i, c);
    i += k == 0 ? 1 : k;
  }
  return n;
}

// Cuts only between characters, and returns the whole string when it has n or fewer.
std::string Utf8Left(const std::string& s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t c;
    const size_t k = DecodeOne(s, i, c);
    i += k == 0 ? 1 : k;
  }
  return s.substr(0, i);
}

char16_t ToUcs2(char32_t c) {
  if (c > 0xFFFF || (c >= 0xD800 && c <= 0xDFFF)) return u'_';
  return static_cast<char16_t>(c);
}

// Each decoded character gives exactly two bytes, so the result is twice Utf8Length(s) long.
std::vector<uint8_t> Ucs2BE(const std::string& s) {
  std::vector<uint8_t> r;
  for (char32_t c : Utf8Decode(s)) {
    const char16_t u = ToUcs2(c);
    r.push_back(static_cast<uint8_t>(u >> 8));
    r.push_back(static_cast<uint8_t>(u & 0xFF));
  }
  return r;
}

std::string FromUcs2BE(const uint8_t* data, size_t bytes) {
  std::u32string r;
  auto unit = [&](size_t i) { return (static_cast<char32_t>(data[i]) << 8) | data[i + 1]; };
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    const char32_t u = unit(i);
    // The length test comes before unit(i + 2), which reads two bytes further. D83D DE00 gives
    // 0x10000 + 0xF400 + 0x200 = U+1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes && unit(i + 2) >= 0xDC00 && unit(i + 2) <= 0xDFFF) {
      // Some writers record UTF-16 pairs although Joliet is UCS-2.
      r.push_back(0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00));
      i += 2;
    } else {
      // A surrogate without its partner has no valid UTF-8 form.
      r.push_back(u >= 0xD800 && u <= 0xDFFF ? U'_' : u);
    }
  }
  return Utf8Encode(r);
}

// Works bytewise on UTF-8, since the bytes of multi-byte characters all lie outside a to z.
std::string UpperCase(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return r;
}

}  // namespace vrlb
