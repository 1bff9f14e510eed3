/*
 * Turns arbitrary bytes into double-quoted text for messages. Quote decodes one character at a
 * time and either copies it or appends an escape, so control characters and malformed UTF-8 never
 * come out raw.
 */
#include <string>

#include "base/utf8.h"
#include "cmdline/cmdline.h"
#include "cmdline/printable.h"

namespace vorn::cmdline {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void appendHex(std::string& out, char prefix, char32_t value, int digits) {
  out.push_back('\\');
  out.push_back(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(hexDigits[(value >> shift) & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t n = DecodeUtf8(text, i, c);
    if (n == 0) {
      // A byte that is not part of valid UTF-8 is escaped on its own.
      appendHex(out, 'x', static_cast<unsigned char>(text[i]), 2);
      // Skips one byte only, so a valid character right after a stray byte is still decoded.
      ++i;
      continue;
    }
    // Both are printable, so they must be caught before IsPrintable.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (IsPrintable(c)) {
      out.append(text.substr(i, n));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            appendHex(out, 'x', c, 2);
          } else if (c < 0x10000) {
            appendHex(out, 'u', c, 4);
          } else {
            appendHex(out, 'U', c, 8);
          }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace vorn::cmdline
