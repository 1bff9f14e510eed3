// Terminal styling: wraps texts in ECMA-48 Select Graphic Rendition codes.
#pragma once

#include <string>
#include <string_view>

namespace vorn::style {

/// Whether the style operations add escape codes; on until the action turns it off.
extern bool IsStyled;

/// The text underlined (SGR 4 ... SGR 24), or unchanged while styling is off.
std::string Important(std::string_view text);

/// The text faint (SGR 2 ... SGR 22), or unchanged while styling is off.
std::string Dimmed(std::string_view text);

/// The text crossed out (SGR 9 ... SGR 29), or unchanged while styling is off.
std::string Strikethrough(std::string_view text);

/// The text in red (SGR 31 ... SGR 39), or unchanged while styling is off.
std::string Error(std::string_view text);

}  // namespace vorn::style
