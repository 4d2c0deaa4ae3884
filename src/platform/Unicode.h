// Text is UTF-8; character counts and Joliet fields work on decoded characters.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrlb {

// Decodes UTF-8; a byte that does not start a valid sequence is read as Latin-1.
std::u32string Utf8Decode(const std::string& s);
std::string Utf8Encode(const std::u32string& s);
std::string Utf8Encode(char32_t c);

// Number of characters of a UTF-8 string (by the decoding above).
size_t Utf8Length(const std::string& s);
// The first n characters of a UTF-8 string.
std::string Utf8Left(const std::string& s, size_t n);

// UCS-2 code of one character: outside the Basic Multilingual Plane (and the
// surrogate range) it becomes '_'.
char16_t ToUcs2(char32_t c);
// UCS-2 big-endian bytes of a UTF-8 string.
std::vector<uint8_t> Ucs2BE(const std::string& s);
// UTF-8 text of UCS-2 big-endian bytes (an odd last byte is ignored).
std::string FromUcs2BE(const uint8_t* data, size_t bytes);

// Upper case of ASCII letters only; every other byte stays.
std::string UpperCase(const std::string& s);

}  // namespace vrlb
