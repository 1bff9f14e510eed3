// The command line as a user sees it: every outcome of a run (help, help
// topic error, usage error, scan) checked on stdout, stderr and status.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/vorn.h"
#include "support/help_screens.h"
#include "support/messages.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

struct Outcome {
  std::vector<std::string> Args;
  std::string Out;
  std::string Err;
  int Status;
};

// Both errors come before the options apply, so the error line is red.
Outcome usageError(std::vector<std::string> args, const std::string& error) {
  return {std::move(args), kRootHelp + Styled.Error(error), UsageLine(error), 1};
}

Outcome topicError(std::vector<std::string> args, const std::string& topic) {
  return {std::move(args), Styled.Error(NoHelpTopic(topic)), "", 1};
}

void expectOutcomes(const std::vector<Outcome>& outcomes, const std::string& cwd) {
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(Describe(o.Args));
    ExpectRun(RunVorn(o.Args, cwd), o.Out, o.Err, o.Status);
  }
}

// Help screens go to stdout unstyled, whatever the options say, and never
// start the scan (the working directory holds a file it would report).
TEST(CommandLine, HelpScreens) {
  TempTree t;
  t.File("film.mkv");
  std::vector<Outcome> outcomes;
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"},
           {"--help"},
           {"-help"},
           {"--help=true"},
           {"-h=1"},
           {"-v", "-h"},
           {"--silent", "--help"},
           {"--disable-styling", "--help"},
           {"help"},
           {"h"},
           {"-v", "help"},
           {"--", "help"},
           {"help", ""},
       }) {
    outcomes.push_back({args, kRootHelp, "", 0});
  }
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"help", "help"},
           {"help", "h"},
           {"h", "h"},
           {"h", "help"},
           {"-h", "help"},
           {"help", "help", "extra"},
           {"--silent", "help", "h"},
       }) {
    outcomes.push_back({args, kHelpCommandHelp, "", 0});
  }
  expectOutcomes(outcomes, t.Root());
  for (const Outcome& o : outcomes) EXPECT_EQ(o.Out.find('\x1b'), std::string::npos);
}

// A topic that names no command is an error written by the entry point
// alone, in red even when styling was switched off on the same line.
TEST(CommandLine, HelpTopicErrors) {
  TempTree t;
  expectOutcomes(
      {
          topicError({"-h", "input"}, "input"),
          topicError({"input", "-h"}, "input"),
          topicError({"help", "input"}, "input"),
          topicError({"h", "input", "more"}, "input"),
          topicError({"help", "-v"}, "-v"),
          topicError({"help", "HELP"}, "HELP"),
          topicError({"--disable-styling", "-h", "x y"}, "x y"),
      },
      t.Root());
}

// A malformed line: the reason and an empty line on stderr, the root
// screen on stdout, then the reason again as the red error line.
TEST(CommandLine, UsageErrors) {
  TempTree t;
  t.File("film.mkv");
  expectOutcomes(
      {
          usageError({"--bogus"}, NotDefined("bogus")),
          usageError({"-bogus"}, NotDefined("bogus")),
          usageError({"--bogus=1"}, NotDefined("bogus")),
          usageError({"--disable-styling", "--bogus"}, NotDefined("bogus")),
          usageError({"--silent", "--bogus"}, NotDefined("bogus")),
          usageError({"-h", "--bogus"}, NotDefined("bogus")),
          usageError({"--bogus", "-h"}, NotDefined("bogus")),
          usageError({"film.mkv", "out", "--bogus"}, NotDefined("bogus")),
          usageError({"--version"}, NotDefined("version")),
          usageError({"-sv"}, NotDefined("sv")),
          usageError({"--help=maybe"}, InvalidValue("maybe", "help")),
          usageError({"--disable-styling=yes", "--bogus"}, InvalidValue("yes", "disable-styling")),
      },
      t.Root());
}

// Lines that reach the action scan the input word, or the working
// directory without one; both hold only in/film.mkv, so the reports match.
TEST(CommandLine, RunsTheScan) {
  TempTree t;
  t.Dir("in");
  t.File("in/film.mkv");
  const std::string styled = Styled.Found("film.mkv");
  expectOutcomes(
      {
          {{}, styled, "", 0},
          {{"--help=false"}, styled, "", 0},
          {{"-h=0"}, styled, "", 0},
          {{"--help=false", "in", "out"}, styled, "", 0},
          {{"in"}, styled, "", 0},
          {{"in", "out", "extra"}, styled, "", 0},
          // Parsing stops at "help" in second place: -v is a word, not an option.
          {{"in", "help", "-v"}, styled, "", 0},
          {{"--disable-styling", "-v", "in"},
           Plain.Trace("in") + Plain.NewContext() +  //
               Plain.Trace("in/film.mkv") + Plain.Found("film.mkv"),
           "",
           0},
          {{"--disable-styling", "--", "-v"},
           Plain.Error("stat -v: no such file or directory"),
           "",
           1},
      },
      t.Root());
  // Without any argument at all, not even a program name, the run is the
  // same as with no words.
  RunOptions options;
  options.Program = VORN_BINARY;
  options.Argv0.reset();
  options.Cwd = t.Root();
  ExpectRun(RunProgram(options), styled, "", 0);
}

// The screens name the declared command, not the file that was started.
TEST(CommandLine, OtherProgramName) {
  TempTree t;
  t.Symlink("mover", VORN_BINARY);
  for (const std::string& argv0 : {std::string("mover"), t.Path("mover")}) {
    SCOPED_TRACE(argv0);
    for (const Outcome& o : {
             Outcome{{"-h"}, kRootHelp, "", 0},
             Outcome{{"help", "help"}, kHelpCommandHelp, "", 0},
             usageError({"--bogus"}, NotDefined("bogus")),
         }) {
      SCOPED_TRACE(Describe(o.Args));
      RunOptions options;
      options.Program = t.Path("mover");
      options.Argv0 = argv0;
      options.Args = o.Args;
      ExpectRun(RunProgram(options), o.Out, o.Err, o.Status);
    }
  }
}

}  // namespace
}  // namespace vorn::testing
