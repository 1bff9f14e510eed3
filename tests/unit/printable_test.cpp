/*
 * Checks IsPrintable in two independent ways: against the general categories ICU reports for the
 * whole code space, and against a short hand-written list of boundary cases. The ICU sweep is
 * skipped unless the library's Unicode data is 15.0, while the list needs no ICU and runs
 * regardless. Both name a failing code point in U+ notation, so a mismatch can be looked up
 * directly.
 */
#include "cmdline/printable.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace vorn::cmdline {
namespace {

// Pads to at least four digits; the largest value, U+FFFFFFFF, takes ten characters and the
// terminator, so 16 bytes suffice.
std::string Hex(char32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

// The table is pinned to Unicode 15.0; an ICU of another version would
// disagree on whatever was assigned in between, which says nothing about us.
bool IcuIsUnicode15() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  // Only the first two fields count, so an update release of 15.0 is accepted too.
  return v[0] == 15 && v[1] == 0;
}

bool IcuPrintable(char32_t c) {
  // Categories C (controls, formats, surrogates, private use, unassigned) and Z (separators) are
  // left out, which is why the ASCII space needs its own test below. U+00A0 is a space separator,
  // so its bit misses the mask and it is not printable.
  constexpr uint32_t kPrintableCategories =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  const auto cp = static_cast<UChar32>(c);
  return c == U' ' || (U_MASK(u_charType(cp)) & kPrintableCategories) != 0;
}

TEST(PrintableTest, AgreesWithIcuOnEveryCodePoint) {
  if (!IcuIsUnicode15()) {
    GTEST_SKIP() << "ICU's Unicode version is " << U_UNICODE_VERSION << ", not 15.0";
  }
  constexpr int kShown = 10;
  int mismatches = 0;
  std::ostringstream shown;
  // Surrogates are included; char32_t is wide enough to reach 0x110000 and end the loop.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool ours = IsPrintable(c);
    if (ours == IcuPrintable(c)) continue;
    // Every mismatch is counted, but only the first ten are described, so a badly wrong table
    // still gives a readable message.
    if (mismatches++ < kShown) {
      shown << ' ' << Hex(c) << (ours ? " (ours: yes" : " (ours: no") << ", ICU category "
            << static_cast<int>(u_charType(static_cast<UChar32>(c))) << ')';
    }
  }
  EXPECT_EQ(mismatches, 0) << "first mismatches:" << shown.str();
}

TEST(PrintableTest, SpotChecks) {
  struct Case {
    char32_t c;
    bool printable;
    const char* what;
  };
  // The last two rows lie beyond 0x10FFFF, where the sweep above never goes.
  const Case cases[] = {
      {0x0000, false, "NUL"},
      {0x0009, false, "tab"},
      {0x001F, false, "last C0 control"},
      {0x0020, true, "ASCII space"},
      {0x007E, true, "tilde"},
      {0x007F, false, "DEL"},
      {0x0085, false, "next line (C1 control)"},
      {0x00A0, false, "no-break space"},
      {0x00A1, true, "inverted exclamation mark"},
      {0x00AD, false, "soft hyphen (format)"},
      {0x00FF, true, "y with diaeresis, end of Latin-1"},
      {0x0100, true, "A with macron, first past Latin-1"},
      {0x0301, true, "combining acute accent"},
      {0x0378, false, "unassigned in Greek"},
      {0x200B, false, "zero width space (format)"},
      {0x2028, false, "line separator"},
      {0x3000, false, "ideographic space"},
      {0x4E00, true, "first CJK ideograph (range in the data file)"},
      {0xD800, false, "high surrogate"},
      {0xDFFF, false, "low surrogate"},
      {0xE000, false, "private use"},
      {0xFEFF, false, "byte order mark (format)"},
      {0xFFFD, true, "replacement character"},
      {0xFFFF, false, "noncharacter"},
      {0x1F600, true, "grinning face"},
      {0x1FAE8, true, "shaking face, new in 15.0"},
      {0x1FAE9, false, "unassigned in 15.0"},
      {0x323AF, true, "last CJK Extension H ideograph, new in 15.0"},
      {0xE0001, false, "language tag (format)"},
      {0xE01EF, true, "last variation selector, end of the table"},
      {0x10FFFD, false, "plane 16 private use"},
      {0x10FFFF, false, "last code point"},
      {0x110000, false, "past the code space"},
      {0xFFFFFFFF, false, "largest char32_t"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(IsPrintable(k.c), k.printable) << Hex(k.c) << " " << k.what;
  }
}

}  // namespace
}  // namespace vorn::cmdline
