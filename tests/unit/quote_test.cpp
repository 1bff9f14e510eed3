#include <string>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"

namespace vorn::cmdline {
namespace {

// Hex digits are lower case throughout; escapes follow the byte-exact
// reading: \x for controls and bad bytes, \u or \U for other characters
// that cannot be printed.
TEST(QuoteTest, EscapesWhatCannotBePrinted) {
  struct Row {
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"", R"("")"},
      {"yes", R"("yes")"},
      {"a b ~", R"("a b ~")"},
      {"say \"hi\" C:\\x", R"("say \"hi\" C:\\x")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x01\x1b\x1f", 4), R"("\x00\x01\x1b\x1f")"},
      {"\x7f", R"("\x7f")"},
      // Not printable: C1 control, spaces other than the ASCII one, format
      // characters, private use, noncharacters and unassigned code points.
      {"\xc2\x85", R"("\u0085")"},
      {"\xc2\xa0", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"\xf1\x90\x80\x80", R"("\U00050000")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
      // Printable beyond ASCII stands as it is: letters, a combining mark,
      // a symbol new in Unicode 15.0, the replacement character itself.
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"\xf0\x9f\xab\xa8", "\"\xf0\x9f\xab\xa8\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      // Each byte that is not part of valid UTF-8 gets its own escape, and
      // decoding picks up again right after it.
      {"\xff", R"("\xff")"},
      {"\x85", R"("\x85")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\xe2\x82"
       "x",
       R"("\xe2\x82x")"},
      {"\xe2\xc3\xa9", "\"\\xe2\xc3\xa9\""},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"a\xff"
       "b\"",
       R"("a\xffb\"")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    EXPECT_EQ(Quote(row.text), row.want);
  }
}

}  // namespace
}  // namespace vorn::cmdline
