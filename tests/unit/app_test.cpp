#include "main/app.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/capture.h"
#include "support/messages.h"
#include "unit/switches_fixture.h"

namespace vorn::app {
namespace {

using Strings = std::vector<std::string>;

TEST(SplitInputTest, SplitsIntoRootDirectoryAndStartPath) {
  struct Row {
    std::string input;
    std::string root;
    std::string start;
  };
  const Row rows[] = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "."},
      {"a", ".", "a"},
      {"a/", ".", "a"},
      {"/a/b", "/a", "b"},
      {"/a/b/", "/a", "b"},
      {"../x", "..", "x"},
      {"./.hidden", ".", ".hidden"},
      // The start path is never cleaned: the walk refuses these itself.
      {"..", ".", ".."},
      {"a/..", "a", ".."},
      {"//", "/", "/"},
      {"///", "/", "/"},
      // Only one trailing slash goes before the split.
      {"a//", "a", "a"},
      // The root directory is cleaned lexically.
      {"a//b/./c/../d", "a/b", "d"},
      {"a/b/../../c/d", "c", "d"},
      {"x/../y", ".", "y"},
      {"/../x", "/", "x"},
      {"/a/../../b/x", "/b", "x"},
      {"../../a/b", "../../a", "b"},
      {"../a/../../b/x", "../../b", "x"},
      {"./../x", "..", "x"},
      {"..a/.b/x", "..a/.b", "x"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("input \"" + row.input + "\"");
    Location got = SplitInput(row.input);
    EXPECT_EQ(got.RootDir, row.root);
    EXPECT_EQ(got.StartPath, row.start);
  }
}

class OutOfMemoryTest : public unit::SwitchesTest {};

// The line written when memory has run out names the start path the scan
// is given and is styled as the action leaves it, read from the words by the
// run's parser: it must agree with a full run of the same words, also where
// the words are tricky to read. A line that never reaches the action (usage
// error, help, the help command) leaves styling on and names the start of
// the empty input.
TEST_F(OutOfMemoryTest, TheLineAgreesWithTheRun) {
  struct Row {
    Strings words;
    std::string start;
    bool styled;
  };
  const Row rows[] = {
      {{}, ".", true},
      {{"--disable-styling", "t"}, "t", false},
      {{"-disable-styling=1", "/a/b/"}, "b", false},
      {{"--disable-styling", "--disable-styling=false", "t"}, "t", true},
      {{"--disable-styling=F", "--disable-styling", "t"}, "t", false},
      {{"t", "out", "--disable-styling"}, "t", false},
      {{"\t--disable-styling ", " a// "}, "a", false},
      {{"--disable-styling", "//"}, "/", false},
      {{"--disable-styling", "a/.."}, "..", false},
      // Words that end the reading: later options are not read.
      {{"--disable-styling", "", "x"}, ".", false},
      {{"-", "--disable-styling"}, "-", true},
      {{"-5", "--disable-styling"}, "-5", true},
      {{"--", "--disable-styling", "x"}, "--disable-styling", true},
      {{"x", "help", "--disable-styling"}, "x", true},
      {{"--disable-styling", " help ", "x"}, " help ", false},
      // No scan: a usage error, help, the help command.
      {{"--disable-styling", "--bogus", "x"}, ".", true},
      {{"--disable-styling", "x", "-disable-styling=yes"}, ".", true},
      {{"---disable-styling", "x"}, ".", true},
      {{"--disable-styling", "-h", "x"}, ".", true},
      {{"--disable-styling", "help"}, ".", true},
      {{"--disable-styling", "--", "h", "x"}, ".", true},
      {{"--disable-styling", "--help=false", "x/y"}, "y", false},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& w : row.words) line += "[" + w + "]";
    SCOPED_TRACE(line);

    // The full run, with an action that only records what it was given.
    cmdline::Command cmd = DeclareCommand();
    bool ran = false;
    std::string input;
    bool disabled = false;
    cmd.Action = [&](const Context&, cmdline::Command& c) -> Result {
      ran = true;
      input = c.Arg("input");
      disabled = c.Bool("disable-styling");
      return {};
    };
    Strings args = {"vorn"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    {
      testing::Capture out(STDOUT_FILENO);
      testing::Capture err(STDERR_FILENO);
      (void)cmdline::Run(cmd, Context(), args);
    }
    std::string runStart = ran ? SplitInput(input).StartPath : ".";
    bool runStyled = !ran || !disabled;
    EXPECT_EQ(runStart, row.start);
    EXPECT_EQ(runStyled, row.styled);

    testing::Capture out(STDOUT_FILENO);
    WriteOutOfMemory(STDOUT_FILENO, cmdline::WordList(row.words));
    const testing::Shapes& look = row.styled ? testing::Styled : testing::Plain;
    EXPECT_EQ(out.Stop(), look.Error("stat " + row.start + ": cannot allocate memory"));
  }
}

}  // namespace
}  // namespace vorn::app
