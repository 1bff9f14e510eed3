#include "cmdline/cmdline.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/app.h"
#include "support/capture.h"
#include "support/messages.h"
#include "unit/switches_fixture.h"

namespace vorn::cmdline {
namespace {

using Strings = std::vector<std::string>;
using testing::InvalidValue;
using testing::NotDefined;

class CmdlineTest : public unit::SwitchesTest {};

// Letters of the options whose value (or, with given, whose given mark) is
// set, in option order: s(ilent), v(erbose), d(isable-styling), h(elp).
std::string Marks(const Command& cmd, bool given) {
  std::string out;
  for (const Flag& flag : cmd.Flags) {
    if (given ? flag.Given : flag.Value) out += flag.Name[0];
  }
  return out;
}

// Every row runs the vorn command line, with an action that only records
// that it ran, so that the binding of input and outputDir is covered too.
// An empty error means the line must parse and reach the action.
TEST_F(CmdlineTest, ParsesWordsIntoOptionsAndArguments) {
  struct Row {
    Strings words = {};
    std::string error = {};
    std::string on = {};
    std::string given = {};
    std::string input = {};
    std::string outputDir = {};
    Strings rest = {};
  };
  const std::string spaces = " \t\n\v\f\r";
  const std::string nbsp = "\xc2\xa0";
  const std::string ideographicSpace = "\xe3\x80\x80";
  const std::string nextLine = "\xc2\x85";
  const Row rows[] = {
      // Positional words and where options may stand.
      {.words = {}},
      {.words = {"a", "b"}, .input = "a", .outputDir = "b"},
      {.words = {"a"}, .input = "a"},
      {.words = {"a", "b", "c", "d"}, .input = "a", .outputDir = "b", .rest = {"c", "d"}},
      {.words = {"-v", "a", "b"}, .on = "v", .given = "v", .input = "a", .outputDir = "b"},
      {.words = {"a", "-v", "b"}, .on = "v", .given = "v", .input = "a", .outputDir = "b"},
      {.words = {"a", "b", "-v"}, .on = "v", .given = "v", .input = "a", .outputDir = "b"},
      {.words = {"a b"}, .input = "a b"},
      {.words = {"-s", "yes"}, .on = "s", .given = "s", .input = "yes"},
      // Dashes, names and truth words.
      {.words = {"-s"}, .on = "s", .given = "s"},
      {.words = {"--s"}, .on = "s", .given = "s"},
      {.words = {"-silent"}, .on = "s", .given = "s"},
      {.words = {"--silent"}, .on = "s", .given = "s"},
      {.words = {"--silent="}, .on = "s", .given = "s"},
      {.words = {"-s=true"}, .on = "s", .given = "s"},
      {.words = {"--silent=1"}, .on = "s", .given = "s"},
      {.words = {"-s=T"}, .on = "s", .given = "s"},
      {.words = {"--s=TRUE"}, .on = "s", .given = "s"},
      {.words = {"-silent=True"}, .on = "s", .given = "s"},
      {.words = {"--silent=t"}, .on = "s", .given = "s"},
      {.words = {"--silent=false"}, .given = "s"},
      {.words = {"-s=0"}, .given = "s"},
      {.words = {"-s=F"}, .given = "s"},
      {.words = {"--s=FALSE"}, .given = "s"},
      {.words = {"-silent=False"}, .given = "s"},
      {.words = {"--silent=f"}, .given = "s"},
      {.words = {"--disable-styling", "-verbose=1"}, .on = "vd", .given = "vd"},
      {.words = {"-v", "-v"}, .on = "v", .given = "v"},
      {.words = {"-v", "--verbose=false"}, .given = "v"},
      {.words = {"--verbose=false", "-v"}, .on = "v", .given = "v"},
      {.words = {"--help=false", "a", "b"}, .given = "h", .input = "a", .outputDir = "b"},
      {.words = {"-h=0"}, .given = "h"},
      {.words = {"--silent=yes"}, .error = InvalidValue("yes", "silent")},
      {.words = {"-s=on"}, .error = InvalidValue("on", "s")},
      {.words = {"-s=TrUe"}, .error = InvalidValue("TrUe", "s")},
      {.words = {"--silent= true"}, .error = InvalidValue(" true", "silent")},
      {.words = {"-v=1=1"}, .error = InvalidValue("1=1", "v")},
      {.words = {"-v=a\"b\\\x01"}, .error = InvalidValue("a\\\"b\\\\\\x01", "v")},
      {.words = {"--help=maybe"}, .error = InvalidValue("maybe", "help")},
      {.words = {"-sv"}, .error = NotDefined("sv")},
      {.words = {"--bogus"}, .error = NotDefined("bogus")},
      {.words = {"-bogus"}, .error = NotDefined("bogus")},
      {.words = {"--bogus=1"}, .error = NotDefined("bogus")},
      {.words = {"---silent"}, .error = NotDefined("-silent")},
      {.words = {"--SILENT"}, .error = NotDefined("SILENT")},
      {.words = {"-d"}, .error = NotDefined("d")},
      {.words = {"--=x"}, .error = NotDefined("")},
      {.words = {"--version"}, .error = NotDefined("version")},
      {.words = {"--generate-shell-completion"}, .error = NotDefined("generate-shell-completion")},
      {.words = {"a", "b", "--bogus"}, .error = NotDefined("bogus")},
      // The first bad word is the one reported.
      {.words = {"--bogus", "--silent=yes"}, .error = NotDefined("bogus")},
      {.words = {"--silent=yes", "--bogus"}, .error = InvalidValue("yes", "silent")},
      // Words that end parsing.
      {.words = {"--", "-v", "x"}, .input = "-v", .outputDir = "x"},
      {.words = {"-5", "-v"}, .input = "-5", .outputDir = "-v"},
      {.words = {"--5"}, .error = NotDefined("5")},
      {.words = {"-.", "-v"}, .input = "-.", .outputDir = "-v"},
      {.words = {"-", "a"}, .input = "-"},
      {.words = {"", "-v", "a"}},
      {.words = {"   ", "-v", "a"}},
      {.words = {"a", "", "-v", "b"}, .input = "a"},
      {.words = {"a", "help", "-v"}, .input = "a", .outputDir = "help", .rest = {"-v"}},
      {.words = {"a", "h", "--bogus"}, .input = "a", .outputDir = "h", .rest = {"--bogus"}},
      // A first word that names a given option is an ordinary word: no shift.
      {.words = {"-v", "v", "out"}, .on = "v", .given = "v", .input = "v", .outputDir = "out"},
      {.words = {"v", "-v", "out"}, .on = "v", .given = "v", .input = "v", .outputDir = "out"},
      {.words = {"--silent=false", "s", "out"}, .given = "s", .input = "s", .outputDir = "out"},
      // Trimming: Unicode white space around the word, not inside it, and
      // only well-formed characters; a stray 0x85 byte is not a space.
      {.words = {spaces + "-v" + spaces, " a "}, .on = "v", .given = "v", .input = "a"},
      {.words = {nbsp + "-v" + ideographicSpace}, .on = "v", .given = "v"},
      {.words = {nextLine + "a" + nextLine + "b" + nextLine}, .input = "a" + nextLine + "b"},
      {.words = {"\x85"
                 "a"},
       .input = "\x85"
                "a"},
      {.words = {"\x85"
                 "-v"},
       .input = "\x85"
                "-v"},
      {.words = {"-v\x85"}, .error = NotDefined("v\x85")},
      {.words = {"--silent=false "}, .given = "s"},
      {.words = {"--", " a "}, .input = " a "},
      {.words = {" -- ", "-v"}, .input = "-v"},
      {.words = {" - ", "a"}, .input = "-"},
      {.words = {nbsp}, .input = ""},
      // Words kept as typed: the stop word and the rest after it.
      {.words = {" -5 ", " -v "}, .input = " -5 ", .outputDir = " -v "},
      // Trimmed to "help" it stops parsing, but as typed it is no sub-command.
      {.words = {" help ", "-v"}, .input = " help ", .outputDir = "-v"},
      // The byte after the dash is judged as a Latin-1 letter, even where it
      // starts a multi-byte character.
      {.words = {"-\xc3\xa9"}, .error = NotDefined("\xc3\xa9")},
      {.words = {"-\xd7\x90", "-v"}, .input = "-\xd7\x90", .outputDir = "-v"},
      {.words = {"-\xf7", "-v"}, .input = "-\xf7", .outputDir = "-v"},
      {.words = {"-\xa9", "-v"}, .input = "-\xa9", .outputDir = "-v"},
      {.words = {"-\xaa"}, .error = NotDefined("\xaa")},
      {.words = {"-\xb5"}, .error = NotDefined("\xb5")},
      {.words = {"-\xba"}, .error = NotDefined("\xba")},
      {.words = {"-\xc0"}, .error = NotDefined("\xc0")},
      {.words = {"-\xff"}, .error = NotDefined("\xff")},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& w : row.words) line += "[" + w + "]";
    SCOPED_TRACE(line);
    Command cmd = app::DeclareCommand();
    bool ran = false;
    cmd.Action = [&](const Context&, Command&) -> Result {
      ran = true;
      return {};
    };
    Strings args = {"vorn"};
    args.insert(args.end(), row.words.begin(), row.words.end());
    Result got;
    {
      testing::Capture out(STDOUT_FILENO);
      testing::Capture err(STDERR_FILENO);
      got = cmdline::Run(cmd, Context(), args);
    }
    if (!row.error.empty()) {
      EXPECT_FALSE(ran);
      EXPECT_EQ(got.value_or(Error{"(none)"}).Text, row.error);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << got->Text;
    EXPECT_TRUE(ran);
    EXPECT_EQ(Marks(cmd, false), row.on);
    EXPECT_EQ(Marks(cmd, true), row.given);
    EXPECT_EQ(cmd.Arg("input"), row.input);
    EXPECT_EQ(cmd.Arg("outputDir"), row.outputDir);
    EXPECT_EQ(cmd.Words, row.rest);
  }
}

// Lookup by name gives false and empty for names that were never declared.
TEST_F(CmdlineTest, UnknownNamesReadAsFalseAndEmpty) {
  Command cmd = app::DeclareCommand();
  cmd.Action = [](const Context&, Command&) -> Result { return {}; };
  ASSERT_FALSE(cmdline::Run(cmd, Context(), {"vorn", "-s", "-v", "--disable-styling", "a", "b"})
                   .has_value());
  EXPECT_TRUE(cmd.Bool("s"));
  EXPECT_TRUE(cmd.Bool("verbose"));
  EXPECT_FALSE(cmd.Bool("bogus"));
  EXPECT_FALSE(cmd.Bool(""));
  EXPECT_EQ(cmd.Arg("outputDir"), "b");
  EXPECT_EQ(cmd.Arg("bogus"), "");
}

}  // namespace
}  // namespace vorn::cmdline
