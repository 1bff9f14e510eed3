// A call that hangs and that the kernel will not interrupt, as on a network
// mount whose server has gone: a reader caught in one ahead of the walk
// must not hold vorn's exit, nor keep its output open, once the walk has
// ended, by a failure or by a reader that went away. The test build runs,
// whose readers start on every tree, in a helper process that the walk
// forks and leaves behind: a reader always comes to the hang, and a run
// where none does fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "fuse/builds.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/process.h"

namespace vorn::testing {
namespace {

constexpr auto hangFor = std::chrono::seconds(10);
constexpr double allowed = 1.0;  // seconds
// Far longer than a reader takes to come to the hang: only a run where
// none comes waits that long, and fails.
constexpr auto reachWithin = std::chrono::seconds(20);

std::string hang(const std::string& path) {
  return "on opendir " + path + " hang " +
         std::to_string(std::chrono::milliseconds(hangFor).count()) + "\n";
}

// d000 to d004 with subdirectories s0 to s4, each holding `per` files, and
// a file beside them.
std::string branches(int from, int to, int per, std::string& report) {
  std::string layout;
  for (int i = from; i < to; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "t/d%03d", i);
    for (int k = 0; k < 5; ++k) {
      std::string s = std::string(d) + "/s" + std::to_string(k);
      for (int f = 0; f < per; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.mkv", f);
        layout += "file " + s + "/" + std::string(name) + "\n";
        report += Plain.Found(name);
      }
    }
    layout += "file " + std::string(d) + "/z.mkv\n";
    report += Plain.Found("z.mkv");
  }
  return layout;
}

// The open of t/d005 fails once a reader is caught in t/d006/s0 (a failure
// already met would keep readers from going on past it), and the walk
// stops at t/d005. vorn's exit and the end of its output must come at
// once, not when the hang is released.
TEST(StuckReader, DoesNotHoldTheExitAfterAFailure) {
  std::string report;
  std::string layout = branches(0, 5, 1, report) + "file t/d005/z.mkv\n" +
                       "on opendir t/d005 after-hang t/d006/s0\non opendir t/d005 fail EIO\n" +
                       "file t/d006/s0/z.mkv\nfile t/d006/s1/z.mkv\n" + hang("t/d006/s0");
  TestFs fs(layout);
  if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
  Child run({.Program = ForcedBuild.Program, .Args = {"--disable-styling", "t"}, .Cwd = fs.Root()});
  ASSERT_EQ(run.SetupError, "");
  ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d006/s0", reachWithin))
      << "no reader came to t/d006/s0";
  const Clock::time_point caught = Clock::now();
  run.Finish(hangFor + std::chrono::seconds(5));

  EXPECT_EQ(run.Out, report + Plain.Error("open t/d005: input/output error"));
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Status, 1);
  EXPECT_EQ(run.Signal, 0);
  EXPECT_FALSE(run.TimedOut);
  auto since = [&](const std::optional<Clock::time_point>& when) {
    return when ? std::chrono::duration<double>(*when - caught).count() : -1.0;
  };
  EXPECT_LT(since(run.ExitSeen), allowed) << "exit status seen this many seconds after the hang";
  EXPECT_LT(since(run.OutEnded), allowed) << "end of stdout seen this many seconds after the hang";
  EXPECT_LT(since(run.ErrEnded), allowed) << "end of stderr seen this many seconds after the hang";
}

// `vorn t | head -n 3` with a hang that readers reach but the walk does
// not: once the pipe's reader has gone, vorn ends by SIGPIPE at once.
TEST(StuckReader, DoesNotHoldTheExitAfterTheReaderGoes) {
  std::string report;
  std::string layout = branches(0, 10, 20, report) + hang("t/d009");
  TestFs fs(layout);
  if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
  Child run({.Program = ForcedBuild.Program,
             .Args = {"--disable-styling", "t"},
             .Cwd = fs.Root(),
             .PipeSize = 4096});
  ASSERT_EQ(run.SetupError, "");
  // The walk is held on the full pipe, far from t/d009, while readers go on
  // with what it issued before it wrote.
  ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d009", reachWithin)) << "no reader came to t/d009";
  ASSERT_TRUE(run.ReadLinesAndClose(3, std::chrono::seconds(5)));
  run.Finish(hangFor + std::chrono::seconds(5));

  EXPECT_EQ(run.Out, Plain.Found("f00.mkv") + Plain.Found("f01.mkv") + Plain.Found("f02.mkv"));
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(run.Signal, SIGPIPE);
  EXPECT_FALSE(run.TimedOut);
  auto since = [&](const std::optional<Clock::time_point>& when) {
    return when ? std::chrono::duration<double>(*when - *run.OutClosed).count() : -1.0;
  };
  EXPECT_LT(since(run.ExitSeen), allowed) << "exit status seen this many seconds after the close";
  EXPECT_LT(since(run.ErrEnded), allowed) << "end of stderr seen this many seconds after the close";
}

}  // namespace
}  // namespace vorn::testing
