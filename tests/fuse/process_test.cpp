// Once readers start, they run in a helper process that the walk forks; the
// walk stays in the process the caller started, with one thread, and writes
// every message itself. To the caller vorn must behave as the one-thread
// build does: with standard descriptors closed, under signals and job
// control, to wait4, and when the output's reader leaves, even while a
// reader is stuck in a call the kernel will not interrupt. Every test runs
// the forced build, whose helper always starts, and whose one-page ring
// holds the helper, alive and with more to hand over, while the walk's
// output waits to be read.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuse/builds.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr auto hangFor = std::chrono::seconds(10);
constexpr double allowed = 1.0;  // seconds

std::string hang(const std::string& path, std::chrono::milliseconds span = hangFor) {
  return "on opendir " + path + " hang " + std::to_string(span.count()) + "\n";
}

// t/d000 ... with five subdirectories of `per` files each and a file
// beside them; report gets the lines a walk writes for them.
std::string titles(int count, int per, std::string& report) {
  std::string layout;
  for (int i = 0; i < count; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "t/d%03d", i);
    for (int k = 0; k < 5; ++k) {
      for (int f = 0; f < per; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.mkv", f);
        layout += "file " + std::string(d) + "/s" + std::to_string(k) + "/" + name + "\n";
        report += Plain.Found(name);
      }
    }
    layout += "file " + std::string(d) + "/z.mkv\n";
    report += Plain.Found("z.mkv");
  }
  return layout;
}

// A tree whose walk is held writing on a small, unread pipe long before
// it reaches t/d009, which hangs once a reader gets there: the start's
// subdirectories are issued when the helper starts, and its readers go on
// to them while the walk is held.
std::string heldWithAHang(std::string& report) { return titles(10, 20, report) + hang("t/d009"); }

// The forced build on tree "t" below cwd (or by full name), in a process
// group of its own, its output a small pipe that the test leaves unread
// until it says so.
Launch held(const std::string& tree, const std::string& cwd) {
  return {.Program = ForcedBuild.Program,
          .Args = {"--disable-styling", tree},
          .Cwd = cwd,
          .PipeSize = 4096,
          .OwnGroup = true};
}

double secondsBetween(Clock::time_point from, const std::optional<Clock::time_point>& to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1.0;
}

// With standard descriptors closed at the start, the read-ahead build gives
// what the one-thread build gives, and ends at once although a reader is
// stuck: none of the descriptors it opens takes a standard one's place.
// The helper, which the stuck reader keeps, holds none of the tree's
// directories and no pipe on 0-2.
TEST(WalkProcess, ClosedStandardDescriptors) {
  std::string report;
  // t/d005 fails once a reader is caught in t/d006/s0, which the walk
  // never reaches.
  std::string layout = titles(5, 1, report) +
                       "file t/d005/z.mkv\non opendir t/d005 after-hang t/d006/s0\n"
                       "on opendir t/d005 fail EIO\n"
                       "file t/d006/s0/z.mkv\nfile t/d006/s1/z.mkv\n" +
                       hang("t/d006/s0");
  const std::vector<std::vector<int>> rows = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}};
  for (const std::vector<int>& closed : rows) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd) + " ";
    SCOPED_TRACE("closed: " + name);
    bool outClosed = std::find(closed.begin(), closed.end(), 1) != closed.end();
    bool errClosed = std::find(closed.begin(), closed.end(), 2) != closed.end();
    std::string want = outClosed ? "" : report + Plain.Error("open t/d005: input/output error");

    auto launch = [&](const Build& b, const TestFs& fs) {
      return Launch{.Program = b.Program,
                    .Args = {"--disable-styling", "t"},
                    .Cwd = fs.Root(),
                    .Closed = closed,
                    .OwnGroup = true};
    };
    {
      // Without readers nothing waits for t/d006/s0: the one-thread build
      // would wait at t/d005 for as long as the file system caps a wait.
      std::string same;
      TestFs fs(titles(5, 1, same) + "file t/d005/z.mkv\non opendir t/d005 fail EIO\n");
      if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
      Child serial(launch(SerialBuild, fs));
      ASSERT_EQ(serial.SetupError, "");
      serial.Finish(std::chrono::seconds(10));
      EXPECT_EQ(serial.Out, want) << SerialBuild.Name;
      EXPECT_EQ(serial.Status, 1) << SerialBuild.Name;
    }

    TestFs fs(layout);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run(launch(ForcedBuild, fs));
    ASSERT_EQ(run.SetupError, "");
    ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d006/s0", std::chrono::seconds(10)))
        << "no reader reached t/d006/s0, so this run showed nothing";
    auto caught = Clock::now();
    run.Finish(hangFor + std::chrono::seconds(5));
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 1);
    // The walk still reads t/d005 and fails there, and a sanitizer's
    // runtime checks for leaks as it ends: what matters is that the 10 s
    // hang is not waited for.
    constexpr double promptly = 3.0;
    EXPECT_LT(secondsBetween(caught, run.ExitSeen), promptly) << "exit seen this long after";
    if (!outClosed) {
      EXPECT_LT(secondsBetween(caught, run.OutEnded), promptly) << "end of stdout this long after";
    }
    if (!errClosed) {
      EXPECT_LT(secondsBetween(caught, run.ErrEnded), promptly) << "end of stderr this long after";
    }
    // What is left of vorn is the helper, kept by its stuck reader, and
    // perhaps its sentinel, not yet collected: all in the walk's group.
    std::vector<pid_t> left = proc::GroupOf(run.Pid());
    EXPECT_FALSE(left.empty()) << "no helper lingers: the reader was not stuck in it";
    for (pid_t pid : left) {
      for (int fd = 0; fd <= 2; ++fd) {
        std::string target = proc::FdTarget(pid, fd);
        EXPECT_FALSE(target.starts_with(fs.Root())) << pid << ": fd " << fd << " is " << target;
        EXPECT_FALSE(target.starts_with("pipe:")) << pid << ": fd " << fd << " is " << target;
        EXPECT_FALSE(target.starts_with("socket:")) << pid << ": fd " << fd << " is " << target;
      }
    }
  }
}

// A signal that ends a process, sent to the process the caller started,
// alone or with its group, ends the walk at once by that signal, also
// while a reader is stuck; the helper and its sentinel go with it. A crash
// ends it with its own core dump, which no stuck reader holds up.
TEST(WalkProcess, EndingSignalsEndTheWalk) {
  struct Row {
    int Sig;
    bool ToGroup;
    bool Stuck;
  };
  const Row rows[] = {{SIGINT, false, true},   {SIGINT, true, true},   {SIGTERM, false, true},
                      {SIGTERM, true, true},   {SIGHUP, false, true},  {SIGUSR1, false, true},
                      {SIGUSR2, false, true},  {SIGKILL, false, true}, {SIGKILL, true, true},
                      {SIGQUIT, false, true},  {SIGSEGV, false, true}, {SIGABRT, false, true},
                      {SIGSEGV, false, false}, {SIGTERM, false, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(::strsignal(row.Sig)) + (row.ToGroup ? " to the group" : " alone") +
                 (row.Stuck ? ", a reader stuck" : ""));
#ifdef VORN_SANITIZED
    // The sanitizers catch SIGSEGV themselves and end with a report and
    // status 1: no crash to pass on.
    if (row.Sig == SIGSEGV) continue;
#endif
    std::string report;
    TestFs fs(row.Stuck ? heldWithAHang(report) : titles(10, 20, report));
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    TempTree cwd;
    Launch l = held(fs.Root() + "/t", cwd.Root());
    l.Cores = true;
    Child run(l);
    ASSERT_EQ(run.SetupError, "");
    if (row.Stuck) {
      ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d009", std::chrono::seconds(10)))
          << "no reader reached t/d009";
    }
    ASSERT_TRUE(run.HeldWriting(std::chrono::seconds(10))) << "the walk was never held writing";
    pid_t helper = proc::WaitForChild(run.Pid(), std::chrono::seconds(1));
    ASSERT_GT(helper, 0) << "no helper";
    pid_t sentinel = proc::WaitForChild(helper, std::chrono::seconds(1));
    ASSERT_GT(sentinel, 0) << "the helper has no sentinel";
    auto sent = Clock::now();
    // A crash comes to the thread that faulted, the walking one; a kill to
    // the process.
    bool crash = row.Sig == SIGSEGV || row.Sig == SIGABRT;
    ASSERT_EQ(crash ? ::syscall(SYS_tgkill, run.Pid(), run.Pid(), row.Sig)
                    : ::kill(row.ToGroup ? -run.Pid() : run.Pid(), row.Sig),
              0);
    EXPECT_TRUE(run.WaitForExit(hangFor + std::chrono::seconds(5)));
    EXPECT_EQ(run.Signal, row.Sig);
    EXPECT_LT(secondsBetween(sent, run.ExitSeen), allowed) << "exit seen this long after";
    for (pid_t pid : {helper, sentinel}) {
      EXPECT_TRUE(proc::WaitForState(pid, proc::Ended, std::chrono::seconds(1)))
          << (pid == helper ? "the helper" : "the sentinel") << " goes on";
    }
#ifndef VORN_SANITIZED
    // The sanitizers turn core dumps off.
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string name;
    if (row.Sig != SIGKILL && row.Sig != SIGTERM && row.Sig != SIGINT && row.Sig != SIGHUP &&
        row.Sig != SIGUSR1 && row.Sig != SIGUSR2 && (pattern >> name) && name == "core") {
      EXPECT_TRUE(run.CoreDumped) << "the walk dumped no core";
      EXPECT_TRUE(std::filesystem::exists(cwd.Path("core")) ||
                  std::filesystem::exists(cwd.Path("core." + std::to_string(run.Pid()))))
          << "the walk's core dump is missing";
    }
#endif
  }
}

// A stop sent to the process the caller started stops the walk, and with
// it the output: once it has stopped and the pipe is drained, nothing more
// comes, though the walk was in the middle of a write and its helper has
// more to hand over. SIGCONT continues it, and it completes with every
// byte.
TEST(WalkProcess, StopsStopTheOutput) {
  std::string report;
  std::string layout = titles(10, 20, report);
  for (int sig : {SIGSTOP, SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(::strsignal(sig));
    TestFs fs(layout);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run(held("t", fs.Root()));
    ASSERT_EQ(run.SetupError, "");
    // The walk is held writing, with a message in hand that the pipe does
    // not take; behind it, its helper waits for room in the ring.
    EXPECT_TRUE(run.HeldWriting(std::chrono::seconds(10)))
        << "the process the caller started is not the one that writes the output";
    ASSERT_GT(proc::WaitForChild(run.Pid(), std::chrono::seconds(1)), 0) << "no helper";
    ASSERT_EQ(::kill(run.Pid(), sig), 0);
    EXPECT_EQ(run.WaitForStop(std::chrono::seconds(5)), sig);
    ASSERT_TRUE(proc::WaitForState(
        run.Pid(), [](char s) { return s == 'T'; }, std::chrono::seconds(5)))
        << "the walk was not stopped";
    size_t drained = run.Drain();
    EXPECT_GT(drained, 0u);
    EXPECT_TRUE(run.QuietFor(std::chrono::milliseconds(500)))
        << "the output goes on while the process the caller started is stopped";
    EXPECT_TRUE(proc::Writing(run.Pid(), STDOUT_FILENO))
        << "the walk had no write under way when it stopped";
    ASSERT_EQ(::kill(run.Pid(), SIGCONT), 0);
    run.Finish(std::chrono::seconds(60));
    EXPECT_EQ(run.Out, report);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 0);
  }
}

// `vorn t | head -n 3` where the walk, after three lines, waits for a
// directory that a reader is stuck in: once the reader of the output has
// gone, the walk ends by SIGPIPE, as its next write would have. A stream
// socket ends it so too; a sequenced-packet socket, whose writes fail
// without a signal, does not: the walk waits for the directory and ends as
// the one-thread build does.
TEST(WalkProcess, ReaderLeavesWhileTheWalkWaits) {
  struct Row {
    const char* What;
    StdoutTo Kind;
    int Signal;
  };
  const Row rows[] = {{"a pipe", StdoutTo::Pipe, SIGPIPE},
                      {"a stream socket", StdoutTo::StreamSocket, SIGPIPE},
                      {"a sequenced-packet socket", StdoutTo::SeqpacketSocket, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    // Only the walk that does not end waits out the hang.
    auto span = row.Signal != 0 ? hangFor : std::chrono::milliseconds(2000);
    std::string layout = "on readdir t/a after-hang t/b\n" + hang("t/b", span) + "file t/b/z.mkv\n";
    for (int f = 1; f <= 7; ++f) layout += "file t/a/f" + std::to_string(f) + ".mkv\n";
    TestFs fs(layout);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run({.Program = ForcedBuild.Program,
               .Args = {"--disable-styling", "t"},
               .Cwd = fs.Root(),
               .Stdout = row.Kind});
    ASSERT_EQ(run.SetupError, "");
    ASSERT_TRUE(fs.WaitForEvent("hang opendir t/b", std::chrono::seconds(10)))
        << "no reader reached t/b";
    ASSERT_TRUE(run.ReadLinesAndClose(3, std::chrono::seconds(10)));
    run.Finish(hangFor + std::chrono::seconds(5));
    EXPECT_EQ(run.Out, Plain.Found("f1.mkv") + Plain.Found("f2.mkv") + Plain.Found("f3.mkv"));
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Signal, row.Signal);
    if (row.Signal != 0) {
      EXPECT_LT(secondsBetween(*run.OutClosed, run.ExitSeen), allowed)
          << "exit seen this many seconds after the reader left";
    } else {
      EXPECT_EQ(run.Status, 0);
    }
  }
}

// wait4 of the process the caller started counts its helper's processor
// time, as it counts the one-thread build's. A silent walk writes nothing:
// its helper's readers do all the work, the walk itself next to none.
TEST(WalkProcess, Wait4CountsTheHelper) {
#ifdef VORN_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime takes longer to end the helper than it is waited for";
#endif
  TempTree tree;
  for (int i = 0; i < 6000; ++i) {
    char d[32];
    std::snprintf(d, sizeof d, "d%05d", i / 100);
    if (i % 100 == 0) tree.Dir(d);
    std::string sub = std::string(d) + "/s" + std::to_string(i % 100);
    tree.Dir(sub);
    tree.File(sub + "/a.mkv");
    tree.File(sub + "/b.mkv");
  }
  auto cpu = [&](const Build& b) {
    Child run({.Program = b.Program, .Args = {"-s", "--disable-styling", tree.Root()}, .Cwd = ""});
    run.Finish(std::chrono::seconds(60));
    EXPECT_EQ(run.Status, 0) << b.Name;
    EXPECT_EQ(run.Err, "") << b.Name;
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(run.Usage.ru_utime) + seconds(run.Usage.ru_stime);
  };
  double serial = cpu(SerialBuild);
  double forced = cpu(ForcedBuild);
  // The readers read what the one-thread build reads, and more; a third of
  // its time is far beyond what a silent walk waiting for them takes.
  EXPECT_GT(forced, serial / 3) << "one-thread build: " << serial << " s";
}

}  // namespace
}  // namespace vorn::testing
