#include "style/style.h"

namespace vorn::style {

bool IsStyled = true;

namespace {

// Codes are written whatever standard output is: callers that want plain
// text turn styling off instead of relying on terminal detection.
std::string wrap(std::string_view open, std::string_view text, std::string_view close) {
  if (!IsStyled) return std::string(text);
  std::string out;
  out.reserve(open.size() + text.size() + close.size());
  out.append(open).append(text).append(close);
  return out;
}

}  // namespace

std::string Important(std::string_view text) { return wrap("\x1b[4m", text, "\x1b[24m"); }
std::string Dimmed(std::string_view text) { return wrap("\x1b[2m", text, "\x1b[22m"); }
std::string Strikethrough(std::string_view text) { return wrap("\x1b[9m", text, "\x1b[29m"); }
std::string Error(std::string_view text) { return wrap("\x1b[31m", text, "\x1b[39m"); }

}  // namespace vorn::style
