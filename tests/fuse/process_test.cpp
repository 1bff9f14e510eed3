// Once readers start, the walk runs in a child process and the process the
// caller started waits for it. To the caller that pair must behave as the
// one-thread build does: with standard descriptors closed, under signals
// and job control, to wait4, and when the output's reader leaves, even
// while a reader is stuck in a call the kernel will not interrupt. Every
// test runs the forced build, whose walk always moves into its child.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/child.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr auto hangFor = std::chrono::seconds(10);
constexpr double allowed = 1.0;  // seconds

std::string hang(const std::string& path) {
  return "on opendir " + path + " hang " +
         std::to_string(std::chrono::milliseconds(hangFor).count()) + "\n";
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
// it reaches t/d009, which hangs once a reader gets there: the walk issues
// the start's subdirectories before it writes, and readers go on to them
// while it is held.
std::string heldWithAHang(std::string& report) { return titles(10, 20, report) + hang("t/d009"); }

// The forced build on fs's tree "t", in a process group of its own, its
// output a small pipe that the test leaves unread until it says so.
Launch heldInItsOwnGroup(const TestFs& fs) {
  return {.Program = ForcedBuild.Program,
          .Args = {"--disable-styling", "t"},
          .Cwd = fs.Root(),
          .PipeSize = 4096,
          .OwnGroup = true};
}

// The processes vorn started: its walk, once it has moved out.
std::vector<pid_t> childrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c = 0; in >> c;) out.push_back(c);
  return out;
}

// The walk's process, waited for up to limit; -1 if it never came.
pid_t walkOf(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    std::vector<pid_t> c = childrenOf(pid);
    if (!c.empty()) return c.front();
    ::usleep(1000);
  } while (Clock::now() < deadline);
  return -1;
}

// The state letter of a process's main thread ('R', 'S', 'T', 'Z'...), or
// 0 when it is gone.
char stateOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Waits up to limit for pred(state of pid).
template <typename Pred>
bool waitForState(pid_t pid, Pred pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    if (pred(stateOf(pid))) return true;
    ::usleep(1000);
  } while (Clock::now() < deadline);
  return false;
}

bool ended(char state) { return state == 0 || state == 'Z' || state == 'X'; }

// Whether pid is writing a core dump, which holds all its threads until a
// stuck reader's call returns.
bool dumpingCore(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line == "CoreDumping:\t1") return true;
  }
  return false;
}

// What descriptor fd of a process is, seen through any of its threads
// that still has it: a main thread that has ended has let go of them.
std::string fdTarget(pid_t pid, int fd) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    char buf[4096];
    std::string link = task.path().string() + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n >= 0) return {buf, static_cast<size_t>(n)};
  }
  return "";
}

double secondsBetween(Clock::time_point from, const std::optional<Clock::time_point>& to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1.0;
}

// With standard descriptors closed at the start, the read-ahead build gives
// what the one-thread build gives, and ends at once although a reader is
// stuck: none of the descriptors it opens takes a standard one's place.
TEST(WalkProcess, ClosedStandardDescriptors) {
  std::string report;
  std::string layout = titles(5, 1, report) +
                       "file t/d005/z.mkv\non opendir t/d005 delay 300\n"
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
                    .Closed = closed};
    };
    {
      TestFs fs(layout);
      if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
      Child serial(launch(SerialBuild, fs));
      ASSERT_EQ(serial.SetupError, "");
      serial.Finish(hangFor + std::chrono::seconds(5));
      EXPECT_EQ(serial.Out, want) << SerialBuild.Name;
      EXPECT_EQ(serial.Status, 1) << SerialBuild.Name;
    }

    TestFs fs(layout);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run(launch(ForcedBuild, fs));
    ASSERT_EQ(run.SetupError, "");
    pid_t walk = walkOf(run.Pid(), std::chrono::seconds(5));
    ASSERT_GT(walk, 0) << "the walk never moved into a process of its own";
    run.Finish(hangFor + std::chrono::seconds(5));
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 1);
    // Counted from the start, which the walk's own 300 ms at t/d005 (and a
    // sanitizer's slowness) are part of: what matters is that the 10 s
    // hang is not.
    constexpr double promptly = 3.0;
    EXPECT_LT(run.SecondsTo(run.ExitSeen), promptly) << "exit status seen after this many seconds";
    if (!outClosed) {
      EXPECT_LT(run.SecondsTo(run.OutEnded), promptly) << "end of stdout after this many seconds";
    }
    if (!errClosed) {
      EXPECT_LT(run.SecondsTo(run.ErrEnded), promptly) << "end of stderr after this many seconds";
    }
    ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d006/s0", std::chrono::seconds(1)))
        << "no reader reached t/d006/s0, so this run showed nothing";
    // The walk's process lingers, held by its stuck reader: its standard
    // descriptors are none of the tree's directories and no pipe of its own.
    for (int fd = 0; fd <= 2; ++fd) {
      std::string target = fdTarget(walk, fd);
      EXPECT_FALSE(target.starts_with(fs.Root())) << "fd " << fd << " is " << target;
      if (std::find(closed.begin(), closed.end(), fd) != closed.end() || fd > 0) {
        EXPECT_FALSE(target.starts_with("pipe:")) << "fd " << fd << " is " << target;
      }
    }
  }
}

// The walk killed ends the process the caller waits for at once, by the
// same signal, also while a reader is stuck; a crash ends it by the crash's
// signal, without a core dump of its own, and keeps the walk's.
TEST(WalkProcess, KilledWalkEndsTheWaitingProcess) {
  struct Row {
    int Sig;
    bool Stuck;
    int Want;
  };
  const Row rows[] = {{SIGTERM, true, SIGTERM},
                      {SIGKILL, true, SIGKILL},
                      {SIGSEGV, false, SIGSEGV},
                      {SIGABRT, false, SIGABRT}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(::strsignal(row.Sig)) + (row.Stuck ? ", a reader stuck" : ""));
#ifdef VORN_SANITIZED
    // The sanitizers catch SIGSEGV themselves and end with a report and
    // status 1: no crash to pass on.
    if (row.Sig == SIGSEGV) continue;
#endif
    std::string report;
    TestFs fs(row.Stuck ? heldWithAHang(report) : titles(10, 20, report));
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    TempTree cwd;
    Child run({.Program = ForcedBuild.Program,
               .Args = {"--disable-styling", fs.Root() + "/t"},
               .Cwd = cwd.Root(),
               .PipeSize = 4096,
               .Cores = true});
    ASSERT_EQ(run.SetupError, "");
    if (row.Stuck) {
      ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d009", std::chrono::seconds(5)))
          << "no reader reached t/d009";
    }
    pid_t walk = walkOf(run.Pid(), std::chrono::seconds(5));
    ASSERT_GT(walk, 0);
    // Held writing on the full pipe.
    ASSERT_TRUE(
        run.WaitUntilBlocked(2048, std::chrono::milliseconds(100), std::chrono::seconds(5)));
    auto killed = Clock::now();
    // A crash comes to the thread that faulted, the walking one; a kill to
    // the process.
    bool crash = row.Sig == SIGSEGV || row.Sig == SIGABRT;
    ASSERT_EQ(crash ? ::syscall(SYS_tgkill, walk, walk, row.Sig) : ::kill(walk, row.Sig), 0);
    // A stuck reader keeps the killed walk's descriptors, its output among
    // them, until its call returns.
    EXPECT_TRUE(run.WaitForExit(hangFor + std::chrono::seconds(5)));
    EXPECT_EQ(run.Signal, row.Want);
    EXPECT_FALSE(run.CoreDumped) << "the waiting process dumped a core of its own";
    EXPECT_LT(secondsBetween(killed, run.ExitSeen), allowed) << "exit seen this long after";
#ifdef VORN_SANITIZED
    // The sanitizers turn core dumps off.
    continue;
#endif
    std::ifstream pattern("/proc/sys/kernel/core_pattern");
    std::string name;
    if (!row.Stuck && row.Want != SIGKILL && row.Want != SIGTERM && (pattern >> name) &&
        name == "core") {
      EXPECT_TRUE(std::filesystem::exists(cwd.Path("core")) ||
                  std::filesystem::exists(cwd.Path("core." + std::to_string(walk))))
          << "the walk's core dump is missing";
    }
  }
}

// Signals sent to the process the caller started, alone or with its
// group, end the walk by that signal, though a reader is stuck.
TEST(WalkProcess, EndingSignalsReachTheWalk) {
  struct Row {
    int Sig;
    bool ToGroup;
  };
  const Row rows[] = {{SIGINT, false}, {SIGINT, true},   {SIGTERM, false}, {SIGTERM, true},
                      {SIGHUP, false}, {SIGQUIT, false}, {SIGUSR1, false}, {SIGUSR2, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(::strsignal(row.Sig)) + (row.ToGroup ? " to the group" : " alone"));
    std::string report;
    TestFs fs(heldWithAHang(report));
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run(heldInItsOwnGroup(fs));
    ASSERT_EQ(run.SetupError, "");
    ASSERT_TRUE(fs.WaitForEvent("hang opendir t/d009", std::chrono::seconds(5)))
        << "no reader reached t/d009";
    pid_t walk = walkOf(run.Pid(), std::chrono::seconds(1));
    ASSERT_GT(walk, 0);
    auto sent = Clock::now();
    ASSERT_EQ(::kill(row.ToGroup ? -run.Pid() : run.Pid(), row.Sig), 0);
    EXPECT_TRUE(run.WaitForExit(hangFor + std::chrono::seconds(5)));
    EXPECT_EQ(run.Signal, row.Sig);
    EXPECT_LT(secondsBetween(sent, run.ExitSeen), allowed) << "exit seen this long after";
    EXPECT_TRUE(waitForState(
        walk, [&](char state) { return ended(state) || dumpingCore(walk); },
        std::chrono::seconds(1)))
        << "the walk goes on";
  }
}

// A stop sent to the process the caller started stops the walk, then that
// process, with the signal sent; SIGCONT continues both, and the walk
// completes with every byte.
TEST(WalkProcess, StopsReachTheWalk) {
  std::string report;
  std::string layout = titles(10, 20, report);
  for (int sig : {SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(::strsignal(sig));
    TestFs fs(layout);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run(heldInItsOwnGroup(fs));
    ASSERT_EQ(run.SetupError, "");
    pid_t walk = walkOf(run.Pid(), std::chrono::seconds(5));
    ASSERT_GT(walk, 0);
    ASSERT_EQ(::kill(run.Pid(), sig), 0);
    EXPECT_EQ(run.WaitForStop(std::chrono::seconds(5)), sig);
    EXPECT_TRUE(waitForState(
        walk, [](char s) { return s == 'T'; }, std::chrono::seconds(5)))
        << "the walk was not stopped";
    ASSERT_EQ(::kill(run.Pid(), SIGCONT), 0);
    EXPECT_TRUE(waitForState(
        walk, [](char s) { return s != 'T'; }, std::chrono::seconds(5)))
        << "the walk was not continued";
    run.Finish(std::chrono::seconds(60));
    EXPECT_EQ(run.Out, report);
    EXPECT_EQ(run.Status, 0);
  }
}

// `vorn t | head -n 3` where the walk, after three lines, waits for a
// directory that a reader is stuck in: once the reader of the output has
// gone, the walk ends by SIGPIPE, as its next write would have.
TEST(WalkProcess, ReaderLeavesWhileTheWalkWaits) {
  std::string layout = "on readdir t/a delay 300\n" + hang("t/b") + "file t/b/z.mkv\n";
  for (int f = 1; f <= 7; ++f) layout += "file t/a/f" + std::to_string(f) + ".mkv\n";
  TestFs fs(layout);
  if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
  Child run({.Program = ForcedBuild.Program, .Args = {"--disable-styling", "t"}, .Cwd = fs.Root()});
  ASSERT_EQ(run.SetupError, "");
  ASSERT_TRUE(fs.WaitForEvent("hang opendir t/b", std::chrono::seconds(5)))
      << "no reader reached t/b";
  ASSERT_TRUE(run.ReadLinesAndClose(3, std::chrono::seconds(5)));
  run.Finish(hangFor + std::chrono::seconds(5));
  EXPECT_EQ(run.Out, Plain.Found("f1.mkv") + Plain.Found("f2.mkv") + Plain.Found("f3.mkv"));
  EXPECT_EQ(run.Signal, SIGPIPE);
  EXPECT_LT(secondsBetween(*run.OutClosed, run.ExitSeen), allowed)
      << "exit seen this many seconds after the reader left";
}

// wait4 of the process the caller started counts the walk's processor
// time, as it does for the one-thread build.
TEST(WalkProcess, Wait4CountsTheWalk) {
#ifdef VORN_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime takes longer to end the walk than it is waited for";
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
    Child run({.Program = b.Program, .Args = {"--disable-styling", tree.Root()}, .Cwd = ""});
    run.Finish(std::chrono::seconds(60));
    EXPECT_EQ(run.Status, 0) << b.Name;
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(run.Usage.ru_utime) + seconds(run.Usage.ru_stime);
  };
  double serial = cpu(SerialBuild);
  double forced = cpu(ForcedBuild);
  // The read-ahead build does more work, not less; a third of the other's
  // is far beyond what a waiting process alone takes.
  EXPECT_GT(forced, serial / 3) << "one-thread build: " << serial << " s";
}

}  // namespace
}  // namespace vorn::testing
