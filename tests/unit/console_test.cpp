/*
 * Checks the exact bytes that the style functions return and that the log functions write to
 * standard output. The style functions are called directly, while the log calls run inside
 * WritesOf, whose result holds one string per write, so a comparison covers the text, the order
 * and the number of writes. Both sides are steered by the global switches style::IsStyled,
 * log::IsSilent and log::IsVerbose, which a test sets before the calls that depend on them.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "style/style.h"
#include "support/messages.h"
#include "unit/switches_fixture.h"

namespace vorn {
namespace {

class ConsoleTest : public unit::SwitchesTest {};

// Runs fn with standard output on a packet socket and returns one string
// per write(2): a packet socket keeps write boundaries, so a message that
// is split over several writes shows up as several records.
std::vector<std::string> WritesOf(const std::function<void()>& fn) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair) != 0) {
    ADD_FAILURE() << "socketpair failed";
    return {};
  }
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(pair[0], STDOUT_FILENO);
  // Nothing reads the socket until fn returns, so all that fn writes must fit in the socket's
  // buffer, or a write would block for good.
  fn();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(pair[0]);
  std::vector<std::string> writes;
  char buf[4096];
  ssize_t n;
  // MSG_DONTWAIT keeps the loop from hanging once the queue is drained. A record longer than buf
  // would lose its tail, since a packet socket drops what one recv does not take.
  while ((n = ::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
    writes.emplace_back(buf, static_cast<size_t>(n));
  ::close(pair[1]);
  return writes;
}

using Strings = std::vector<std::string>;

TEST_F(ConsoleTest, StyleWrapsInItsOwnCodesOnlyWhileStyled) {
  struct Row {
    const char* op;
    std::string (*fn)(std::string_view);
    std::string styled;
  };
  const Row rows[] = {
      {"Important", style::Important, "\x1b[4mT%v\x1b[24m"},
      {"Dimmed", style::Dimmed, "\x1b[2mT%v\x1b[22m"},
      {"Strikethrough", style::Strikethrough, "\x1b[9mT%v\x1b[29m"},
      {"Error", style::Error, "\x1b[31mT%v\x1b[39m"},
  };
  // The text holds %v to show that styling leaves a placeholder intact, so a styled string can
  // still serve as a format.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    style::IsStyled = true;
    EXPECT_EQ(row.fn("T%v"), row.styled);
    style::IsStyled = false;
    EXPECT_EQ(row.fn("T%v"), "T%v");
  }
  style::IsStyled = true;
  // Empty text still gets both codes while styled.
  EXPECT_EQ(style::Important(""), "\x1b[4m\x1b[24m");
  // No nesting logic: an inner style closes without re-opening the outer one.
  EXPECT_EQ(style::Dimmed(std::string("a").append(style::Strikethrough("b"))),
            "\x1b[2ma\x1b[9mb\x1b[29m\x1b[22m");
}

TEST_F(ConsoleTest, SilenceWinsOverVerbosityAndNeverHidesErrors) {
  struct Row {
    bool silent;
    bool verbose;
    Strings want;
  };
  const Row rows[] = {
      {false, false, {"print x\n", "error z\n"}},
      {false, true, {"print x\n", "verbose y\n", "error z\n"}},
      {true, false, {"error z\n"}},
      {true, true, {"error z\n"}},
  };
  // With styling off, the error row is plain text and the rows differ by the two log switches
  // alone.
  style::IsStyled = false;
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "silent " << row.silent << ", verbose " << row.verbose);
    log::IsSilent = row.silent;
    log::IsVerbose = row.verbose;
    EXPECT_EQ(WritesOf([] {
                log::Print("print %v", "x");
                log::Verbose("verbose %v", "y");
                log::Error("error %v", "z");
              }),
              row.want);
  }
}

TEST_F(ConsoleTest, ErrorIsRedWithTheCloseAfterTheLineFeed) {
  // Silence is on for both looks, so the error must come through regardless, and as a single
  // write: codes sent separately would add a record.
  log::IsSilent = true;
  style::IsStyled = true;
  EXPECT_EQ(WritesOf([] { log::Error("%v", Error{"stat x: no such file or directory"}); }),
            Strings{testing::Styled.Error("stat x: no such file or directory")});
  style::IsStyled = false;
  EXPECT_EQ(WritesOf([] { log::Error("%v", Error{"stat x: no such file or directory"}); }),
            Strings{testing::Plain.Error("stat x: no such file or directory")});
}

TEST_F(ConsoleTest, ArgumentsAreNeverReadAsFormats) {
  log::IsVerbose = true;
  style::IsStyled = true;
  // Were the argument scanned again after insertion, its %v, %s or %% would change; "<%v>" must
  // give the same bytes between angle brackets. IsSilent has to be false on entry, or only the
  // error would be written.
  const std::string arg = "100%v %s %% \x1b[2m";
  EXPECT_EQ(WritesOf([&] {
              log::Print("%v", arg);
              log::Verbose("<%v>", arg);
              log::Error("%v", arg);
              log::Print(style::Important("%v"), arg);
            }),
            (Strings{
                arg + "\n",
                "<" + arg + ">\n",
                testing::Styled.Error(arg),
                "\x1b[4m" + arg + "\x1b[24m\n",
            }));
}

TEST_F(ConsoleTest, FormatWithoutPlaceholderIsWrittenAsIs) {
  log::IsVerbose = true;
  // An empty format still yields a line feed, and the lone percent sign in "100% done" stays.
  EXPECT_EQ(WritesOf([] {
              log::Print("");
              log::Print("100% done");
              log::Verbose("  New media context");
            }),
            (Strings{"\n", "100% done\n", "  New media context\n"}));
}

}  // namespace
}  // namespace vorn
