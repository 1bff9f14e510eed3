// Strict UTF-8 decoding, shared by the path test and the command line.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn {

/// Decodes the character that starts at s[i] into c and returns its length,
/// or returns 0 when the bytes there are not well-formed UTF-8 (overlong
/// forms, surrogates and values above U+10FFFF are not).
inline size_t DecodeUtf8(std::string_view s, size_t i, char32_t& c) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return (byte(k) & 0xC0) == 0x80; };
  unsigned char b = byte(0);
  size_t left = s.size() - i;
  if (b < 0x80) {
    c = b;
    return 1;
  }
  if (b >= 0xC2 && b <= 0xDF) {
    if (left < 2 || !cont(1)) return 0;
    c = (char32_t{b} & 0x1F) << 6 | (byte(1) & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if ((b == 0xE0 && byte(1) < 0xA0) || (b == 0xED && byte(1) > 0x9F)) return 0;
    c = (char32_t{b} & 0x0F) << 12 | char32_t{byte(1) & 0x3Fu} << 6 | (byte(2) & 0x3F);
    return 3;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if ((b == 0xF0 && byte(1) < 0x90) || (b == 0xF4 && byte(1) > 0x8F)) return 0;
    c = (char32_t{b} & 0x07) << 18 | char32_t{byte(1) & 0x3Fu} << 12 |
        char32_t{byte(2) & 0x3Fu} << 6 | (byte(3) & 0x3F);
    return 4;
  }
  return 0;
}

}  // namespace vorn
