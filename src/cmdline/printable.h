// Which characters a quoted value text shows as they are.
#pragma once

namespace vorn::cmdline {

/// Whether c is printable: a letter, mark, number, punctuation or symbol of
/// Unicode 15.0, or the ASCII space. Everything else, unassigned code points
/// included, is shown escaped.
bool IsPrintable(char32_t c);

}  // namespace vorn::cmdline
