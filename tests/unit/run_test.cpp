#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"
#include "main/app.h"
#include "support/capture.h"
#include "support/help_screens.h"
#include "support/messages.h"
#include "unit/switches_fixture.h"

namespace vorn {
namespace {

using Strings = std::vector<std::string>;
using testing::kHelpCommandHelp;
using testing::kRootHelp;
using testing::NoHelpTopic;
using testing::NotDefined;
using testing::Plain;
using testing::Styled;

class RunTest : public unit::SwitchesTest {};

// What one run wrote and returned, and what the action saw if it ran.
struct Outcome {
  std::string out = {};
  std::string err = {};
  std::string error = {};  // "" when the run returned none
  bool ran = false;
  std::string input = {};
  std::string outputDir = {};
};

Outcome RunWith(cmdline::Command& cmd, const Strings& args, Result actionResult = {}) {
  Outcome got;
  cmd.Action = [&](const Context& ctx, cmdline::Command& c) -> Result {
    got.ran = true;
    EXPECT_EQ(cmdline::RunningCommand(ctx), &c);
    got.input = c.Arg("input");
    got.outputDir = c.Arg("outputDir");
    return actionResult;
  };
  testing::Capture out(STDOUT_FILENO);
  testing::Capture err(STDERR_FILENO);
  Result r = cmdline::Run(cmd, Context(), args);
  got.out = out.Stop();
  got.err = err.Stop();
  if (r) got.error = r->Text;
  return got;
}

TEST_F(RunTest, ChoosesBetweenHelpUsageErrorAndAction) {
  const std::string root(kRootHelp);
  const std::string helpHelp(kHelpCommandHelp);
  const std::string bogus = NotDefined("bogus");
  const std::string usage = testing::UsageLine(bogus);
  const std::string maybe = testing::InvalidValue("maybe", "help");
  struct Row {
    Strings args;
    Outcome want;
  };
  const Row rows[] = {
      // The action runs; missing words leave the arguments empty, extra
      // ones are dropped silently.
      {{}, {.ran = true}},
      {{"vorn"}, {.ran = true}},
      {{"vorn", "in", "out", "extra"}, {.ran = true, .input = "in", .outputDir = "out"}},
      {{"vorn", "in", "help", "-v"}, {.ran = true, .input = "in", .outputDir = "help"}},
      {{"vorn", "--help=false"}, {.ran = true}},
      {{"vorn", "-h=0", "a"}, {.ran = true, .input = "a"}},
      // The help option, and the help command without a topic.
      {{"vorn", "-h"}, {.out = root}},
      {{"vorn", "--help"}, {.out = root}},
      {{"vorn", "--help=true"}, {.out = root}},
      {{"vorn", "-v", "-h"}, {.out = root}},
      {{"vorn", "--silent", "--disable-styling", "--help"}, {.out = root}},
      {{"vorn", "help"}, {.out = root}},
      {{"vorn", "h"}, {.out = root}},
      {{"vorn", "-v", "help"}, {.out = root}},
      {{"vorn", "--", "help"}, {.out = root}},
      {{"vorn", "help", ""}, {.out = root}},
      {{"/usr/local/bin/other-name", "-h"}, {.out = root}},
      // A topic that names the help command; further words are ignored.
      {{"vorn", "help", "help"}, {.out = helpHelp}},
      {{"vorn", "help", "h"}, {.out = helpHelp}},
      {{"vorn", "h", "h"}, {.out = helpHelp}},
      {{"vorn", "-h", "help"}, {.out = helpHelp}},
      {{"vorn", "help", "help", "input"}, {.out = helpHelp}},
      // Any other topic: the error comes back and nothing is written.
      {{"vorn", "-h", "input"}, {.error = NoHelpTopic("input")}},
      {{"vorn", "input", "-h"}, {.error = NoHelpTopic("input")}},
      {{"vorn", "help", "input"}, {.error = NoHelpTopic("input")}},
      {{"vorn", "help", "-v"}, {.error = NoHelpTopic("-v")}},
      {{"vorn", "help", "HELP"}, {.error = NoHelpTopic("HELP")}},
      // A usage error wins over any help option on the line.
      {{"vorn", "--bogus"}, {.out = root, .err = usage, .error = bogus}},
      {{"vorn", "-h", "--bogus"}, {.out = root, .err = usage, .error = bogus}},
      {{"vorn", "--bogus", "-h"}, {.out = root, .err = usage, .error = bogus}},
      {{"vorn", "--silent", "--bogus"}, {.out = root, .err = usage, .error = bogus}},
      {{"vorn", "--help=maybe"}, {.out = root, .err = testing::UsageLine(maybe), .error = maybe}},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& w : row.args) line += "[" + w + "]";
    SCOPED_TRACE(line);
    cmdline::Command cmd = app::DeclareCommand();
    Outcome got = RunWith(cmd, row.args);
    EXPECT_EQ(got.out, row.want.out);
    EXPECT_EQ(got.err, row.want.err);
    EXPECT_EQ(got.error, row.want.error);
    EXPECT_EQ(got.ran, row.want.ran);
    EXPECT_EQ(got.input, row.want.input);
    EXPECT_EQ(got.outputDir, row.want.outputDir);
  }
}

TEST_F(RunTest, ActionErrorComesBackUnchangedAndUnwritten) {
  cmdline::Command cmd = app::DeclareCommand();
  Outcome got = RunWith(cmd, {"vorn", "a"}, Error{"stat a: permission denied"});
  EXPECT_TRUE(got.ran);
  EXPECT_EQ(got.error, "stat a: permission denied");
  EXPECT_EQ(got.out + got.err, "");
}

// A second run of the same record must neither add the help option again
// nor keep the values of the first run.
TEST_F(RunTest, RunsTwiceOnOneRecord) {
  cmdline::Command cmd = app::DeclareCommand();
  EXPECT_EQ(RunWith(cmd, {"vorn", "-v", "-h"}).out, kRootHelp);
  EXPECT_EQ(RunWith(cmd, {"vorn", "-h"}).out, kRootHelp);
  EXPECT_EQ(RunWith(cmd, {"vorn", "help", "h"}).out, kHelpCommandHelp);
  Outcome last = RunWith(cmd, {"vorn", "a"});
  EXPECT_TRUE(last.ran);
  EXPECT_FALSE(cmd.Bool("verbose"));
  EXPECT_FALSE(cmd.Bool("help"));
}

// The whole program in-process, from the arguments to the exit status, in
// an empty working directory.
class MainTest : public unit::SwitchesTest {
 protected:
  void SetUp() override {
    unit::SwitchesTest::SetUp();
    ASSERT_NE(::getcwd(cwd_, sizeof cwd_), nullptr);
    char dir[] = "/tmp/vorn-main-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    ASSERT_EQ(::chdir(dir), 0);
  }
  void TearDown() override {
    EXPECT_EQ(::chdir(cwd_), 0);
    ::rmdir(dir_.c_str());
    unit::SwitchesTest::TearDown();
  }

  struct Ended {
    int status;
    std::string out;
    std::string err;
  };

  static Ended Main(Strings args) {
    args.insert(args.begin(), "vorn");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::Capture out(STDOUT_FILENO);
    testing::Capture err(STDERR_FILENO);
    int status = app::Main(static_cast<int>(args.size()), argv.data());
    std::string o = out.Stop();
    return {status, o, err.Stop()};
  }

 private:
  char cwd_[PATH_MAX] = {};
  std::string dir_;
};

TEST_F(MainTest, WritesTheErrorLineAndSetsTheStatus) {
  const std::string root(kRootHelp);
  struct Row {
    Strings args;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"-h"}, 0, root, ""},
      {{"--silent"}, 0, "", ""},
      // The action never ran, so styling is still on for the error line.
      {{"--disable-styling", "--bogus"},
       1,
       root + Styled.Error(NotDefined("bogus")),
       testing::UsageLine(NotDefined("bogus"))},
      {{"--disable-styling", "-h", "input"}, 1, Styled.Error(NoHelpTopic("input")), ""},
      // Silence never hides the error; the action turned styling off.
      {{"--silent", "missing/x"}, 1, Styled.Error("stat x: no such file or directory"), ""},
      {{"--silent", "--disable-styling", "missing/x"},
       1,
       Plain.Error("stat x: no such file or directory"),
       ""},
  };
  for (const Row& row : rows) {
    std::string line;
    for (const std::string& w : row.args) line += "[" + w + "]";
    SCOPED_TRACE(line);
    style::IsStyled = true;
    log::IsSilent = false;
    log::IsVerbose = false;
    Ended got = Main(row.args);
    EXPECT_EQ(got.status, row.status);
    EXPECT_EQ(got.out, row.out);
    EXPECT_EQ(got.err, row.err);
  }
}

}  // namespace
}  // namespace vorn
