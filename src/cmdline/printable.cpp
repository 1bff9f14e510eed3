#include "cmdline/printable.h"

#include <algorithm>
#include <iterator>

namespace vorn::cmdline {
namespace {

#include "cmdline/printable_table.inc"

}  // namespace

bool IsPrintable(char32_t c) {
  // Option values are nearly always ASCII or Latin-1: answer those without
  // touching the table. In Latin-1 only the C0/C1 controls, DEL, the
  // no-break space (Zs) and the soft hyphen (Cf) are not printable.
  if (c < 0x100) {
    if (c < 0x80) return c >= 0x20 && c != 0x7F;
    return c > 0xA0 && c != 0xAD;
  }
  // The last range whose first code point is <= c is the only one that can
  // hold c.
  const auto* next =
      std::upper_bound(std::begin(kPrintableRanges), std::end(kPrintableRanges), c,
                       [](char32_t v, const PrintableRange& r) { return v < r.First; });
  if (next == std::begin(kPrintableRanges)) return false;
  return c <= std::prev(next)->Last;
}

}  // namespace vorn::cmdline
