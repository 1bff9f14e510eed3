// The helper process that readers live in may die, or never be made, or
// have no thread to read with; whatever befalls it, the walk ends by a
// signal sent to it or completes with the one-thread build's bytes, never
// with a silent wrong result nor a wait past a hang. The forced build tells
// on stderr of every helper that did not see its walk through, so that a
// test that expects no such line fails on the fallback. Also here: what
// crosses from the helper in pieces, and how many processes and threads
// the shipped build makes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fuse/builds.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/process.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr auto hangFor = std::chrono::seconds(10);

const std::string diedLine = "vorn: helper: ended before the walk\n";

// t/d000 ... t/d009, each with five subdirectories of 20 files and a file
// beside them, and report the lines a walk writes for them; stuck adds a
// hang at t/d009, which a reader reaches while the walk is held far before.
std::string tree(bool stuck, std::string& report) {
  std::string layout;
  for (int i = 0; i < 10; ++i) {
    char d[16];
    std::snprintf(d, sizeof d, "t/d%03d", i);
    for (int k = 0; k < 5; ++k) {
      for (int f = 0; f < 20; ++f) {
        char name[16];
        std::snprintf(name, sizeof name, "f%02d.mkv", f);
        layout += "file " + std::string(d) + "/s" + std::to_string(k) + "/" + name + "\n";
        report += Plain.Found(name);
      }
    }
    layout += "file " + std::string(d) + "/z.mkv\n";
    report += Plain.Found("z.mkv");
  }
  if (stuck) layout += "on opendir t/d009 hang " + std::to_string(hangFor.count() * 1000) + "\n";
  return layout;
}

double secondsBetween(Clock::time_point from, const std::optional<Clock::time_point>& to) {
  return to ? std::chrono::duration<double>(*to - from).count() : -1.0;
}

// SIGKILL to the helper, to its sentinel, or to the helper and then to its
// replacement, with and without a reader stuck: the walk completes with
// every byte, one line on stderr for each helper killed, and waits for a
// stuck directory no longer than its hang.
TEST(Helper, KilledHelperOrSentinel) {
  enum class Kill : std::uint8_t { Helper, Sentinel, HelperAndReplacement };
  struct Row {
    const char* What;
    Kill Target;
    bool Stuck;
  };
  const Row rows[] = {
      {"the helper", Kill::Helper, false},
      {"the helper, a reader stuck", Kill::Helper, true},
      {"the sentinel", Kill::Sentinel, false},
      {"the sentinel, a reader stuck", Kill::Sentinel, true},
      {"the helper and its replacement", Kill::HelperAndReplacement, false},
      {"the helper and its replacement, a reader stuck", Kill::HelperAndReplacement, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.What);
    std::string report;
    TestFs fs(tree(row.Stuck, report));
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    Child run({.Program = ForcedBuild.Program,
               .Args = {"--disable-styling", "t"},
               .Cwd = fs.Root(),
               .PipeSize = 4096,
               .OwnGroup = true});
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
    ASSERT_EQ(::kill(row.Target == Kill::Sentinel ? sentinel : helper, SIGKILL), 0);
    auto killed = Clock::now();
    std::string want = diedLine;
    if (row.Target == Kill::HelperAndReplacement) {
      // The walk sees the helper gone once the pipe takes what it holds.
      pid_t replacement = -1;
      ASSERT_TRUE(run.ReadUntil(
          [&] {
            replacement = proc::WaitForChild(run.Pid(), std::chrono::milliseconds(0), {helper});
            return replacement > 0;
          },
          std::chrono::seconds(10)))
          << "no replacement was made";
      ASSERT_EQ(::kill(replacement, SIGKILL), 0);
      killed = Clock::now();
      want += diedLine;
    }
    run.Finish(hangFor + std::chrono::seconds(10));
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Out, report);
    EXPECT_EQ(run.Err, want);
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Signal, 0);
    // A stuck directory is waited for afresh by whoever reads it after the
    // kill, for as long as its hang, and no longer; the rest of the tree
    // takes a moment, a sanitized build's longer under load.
    constexpr double rest = 3.0;
    double bound = rest + (row.Stuck ? std::chrono::duration<double>(hangFor).count() : 0);
    EXPECT_LT(secondsBetween(killed, run.ExitSeen), bound) << "exit seen this long after the kill";
  }
}

// A pids cgroup made for one test (as root, RLIMIT_NPROC is not enforced,
// and only a cgroup's limit refuses a fork or a thread): in the pids
// hierarchy of cgroup v1, or below the root of cgroup v2. Why() says why
// none could be made.
class PidsCgroup {
 public:
  explicit PidsCgroup(long maxTasks) {
    std::string base;
    if (::access("/sys/fs/cgroup/pids/cgroup.procs", W_OK) == 0) {
      base = "/sys/fs/cgroup/pids";
    } else {
      std::ifstream controllers("/sys/fs/cgroup/cgroup.controllers");
      std::set<std::string> have;
      for (std::string c; controllers >> c;) have.insert(c);
      if (!have.contains("pids")) {
        why_ = "no pids controller is mounted, in cgroup v1 or v2";
        return;
      }
      base = "/sys/fs/cgroup";
      std::ofstream enable(base + "/cgroup.subtree_control");
      if (!(enable << "+pids" << std::flush)) {
        why_ = "cannot enable the pids controller below " + base;
        return;
      }
    }
    static std::atomic<int> made{0};
    dir_ = base + "/vorn-test-" + std::to_string(::getpid()) + "-" + std::to_string(made++);
    if (::mkdir(dir_.c_str(), 0755) != 0) {
      why_ = "mkdir " + dir_ + ": " + std::strerror(errno);
      dir_.clear();
      return;
    }
    std::ofstream max(dir_ + "/pids.max");
    if (!(max << maxTasks << std::flush)) why_ = "cannot write " + dir_ + "/pids.max";
  }
  PidsCgroup(const PidsCgroup&) = delete;
  PidsCgroup& operator=(const PidsCgroup&) = delete;
  ~PidsCgroup() {
    // Its last task may take a moment to leave once reaped.
    for (int i = 0; !dir_.empty() && i < 1000 && ::rmdir(dir_.c_str()) != 0; ++i) ::usleep(1000);
  }

  [[nodiscard]] const std::string& Why() const { return why_; }
  [[nodiscard]] std::string Procs() const { return dir_ + "/cgroup.procs"; }

 private:
  std::string dir_;
  std::string why_;
};

// A tree of 40 titles with 3 subdirectories of 2 files each, on the real
// file system; a pids cgroup needs no mount of its own.
void library(TempTree& t) {
  for (int i = 0; i < 40; ++i) {
    std::string d = "t" + std::to_string(100 + i);
    t.Dir(d);
    t.File(d + "/movie.mkv");
    for (int k = 0; k < 3; ++k) {
      std::string s = d + "/s" + std::to_string(k);
      t.Dir(s);
      t.File(s + "/a.mkv");
      t.File(s + "/b.srt");
    }
  }
}

std::string serialOut(const std::vector<std::string>& args) {
  Child serial({.Program = SerialBuild.Program, .Args = args, .Cwd = ""});
  serial.Finish(std::chrono::seconds(30));
  EXPECT_EQ(serial.Status, 0) << SerialBuild.Name;
  return serial.Out;
}

// The forced build's readers.
constexpr size_t forcedReaders = 3;

// Where the cgroup lets the walk make no helper, or lets it make the
// helper and its sentinel but no reader thread, the walk reads on alone
// and writes what the one-thread build writes. The limits are counted from
// a run held at its full pipe, as a sanitizer's runtime may have threads of
// its own.
TEST(Helper, ForkOrThreadRefused) {
  TempTree t;
  library(t);
  const std::vector<std::string> args = {"-v", "--disable-styling", t.Root()};
  const std::string want = serialOut(args);
  long walkTasks = 0;
  long helperTasks = 0;  // the helper's without its readers, and its sentinel's
  {
    Child run({.Program = ForcedBuild.Program, .Args = args, .Cwd = "", .PipeSize = 4096});
    ASSERT_EQ(run.SetupError, "");
    ASSERT_TRUE(run.HeldWriting(std::chrono::seconds(10))) << "the walk was never held writing";
    pid_t helper = proc::WaitForChild(run.Pid(), std::chrono::seconds(1));
    ASSERT_GT(helper, 0) << "no helper";
    pid_t sentinel = proc::WaitForChild(helper, std::chrono::seconds(1));
    ASSERT_GT(sentinel, 0) << "the helper has no sentinel";
    walkTasks = static_cast<long>(proc::ThreadsOf(run.Pid()));
    size_t helperThreads = proc::ThreadsOf(helper);
    ASSERT_GT(helperThreads, forcedReaders) << "the helper has no readers";
    helperTasks = static_cast<long>(helperThreads - forcedReaders + proc::ThreadsOf(sentinel));
    run.Finish(std::chrono::seconds(30));
    EXPECT_EQ(run.Out, want);
  }
  struct Row {
    const char* What;
    long Tasks;
    std::string Err;
  };
  const Row rows[] = {
      {"no helper", walkTasks, "vorn: helper: not made\n"},
      {"a helper and its sentinel, no reader", walkTasks + helperTasks, "vorn: helper: gave up\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.What) + ", at most " + std::to_string(row.Tasks) + " tasks");
    PidsCgroup cgroup(row.Tasks);
    if (!cgroup.Why().empty()) GTEST_SKIP() << cgroup.Why();
    Child run(
        {.Program = ForcedBuild.Program, .Args = args, .Cwd = "", .JoinCgroup = cgroup.Procs()});
    ASSERT_EQ(run.SetupError, "");
    run.Finish(std::chrono::seconds(30));
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Out, want);
    EXPECT_EQ(run.Err, row.Err);
    EXPECT_EQ(run.Status, 0);
  }
}

// Directories of thousands of entries, far more than the forced build's
// one-page ring holds: their messages cross in many turns of the ring, and
// the bytes are the one-thread build's.
TEST(Helper, DirectoriesLargerThanTheRing) {
  TempTree t;
  t.Dir("t");
  t.Dir("t/a");
  t.Dir("t/b");
  t.Dir("t/b/c");
  t.File("t/b/z.mkv");
  t.Dir("t/d");
  t.File("t/d/z.mkv");
  for (int i = 0; i < 5000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "t/a/a title of some length, part %05d.mkv", i);
    t.File(name);
    if (i < 3000) {
      std::snprintf(name, sizeof name, "t/b/c/%05d.srt", i);
      t.File(name);
    }
  }
  for (const char* verbosity : {"--verbose=false", "-v"}) {
    SCOPED_TRACE(verbosity);
    const std::vector<std::string> args = {verbosity, "--disable-styling", t.Path("t")};
    std::string want = serialOut(args);
    Child run({.Program = ForcedBuild.Program, .Args = args, .Cwd = ""});
    ASSERT_EQ(run.SetupError, "");
    run.Finish(std::chrono::seconds(60));
    EXPECT_FALSE(run.TimedOut);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Out.size(), want.size());
    EXPECT_TRUE(run.Out == want) << "the bytes differ from the one-thread build's";
  }
}

// A thread that keeps one processor busy while it lives.
class BusyLoop {
 public:
  explicit BusyLoop(int cpu) {
    thread_ = std::thread([this, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
      while (!stop_.load(std::memory_order_relaxed)) {
      }
    });
  }
  BusyLoop(const BusyLoop&) = delete;
  BusyLoop& operator=(const BusyLoop&) = delete;
  ~BusyLoop() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The shipped build, on a warm tree of 3,000 directories, into a pipe,
// makes the same processes and threads in each of 20 runs, whether or not other
// programs keep busy three of the four processors it may use: they
// are counted, every thread of every process of vorn's, while the walk is
// held at its full pipe, well past the point where its readers start.
TEST(Helper, OneShapeOnAWarmTree) {
  cpu_set_t mine;
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof mine, &mine) == 0) {
    for (int cpu = CPU_SETSIZE - 1; cpu >= 0 && cpus.size() < 4; --cpu) {
      if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
    }
  }
  if (cpus.size() < 4) GTEST_SKIP() << "this test may run on fewer than four processors";
  TempTree t;
  for (int i = 0; i < 30; ++i) {
    std::string d = "d" + std::to_string(100 + i);
    t.Dir(d);
    for (int k = 0; k < 100; ++k) {
      std::string s = d + "/s" + std::to_string(100 + k);
      t.Dir(s);
      t.File(s + "/a.mkv");
      t.File(s + "/b.mkv");
    }
  }
  const std::vector<std::string> args = {"--disable-styling", t.Root()};
  const std::string want = serialOut(args);
  // Every process of vorn's and each one's threads, counted while the
  // walk is held writing: once at its first full pipe, early in the walk,
  // and once far past the first directories, which the walk reads alone.
  auto count = [](const Child& run) {
    size_t processes = 0;
    size_t threads = 0;
    std::vector<pid_t> family = {run.Pid()};
    while (!family.empty()) {
      pid_t p = family.back();
      family.pop_back();
      ++processes;
      threads += proc::ThreadsOf(p);
      for (pid_t c : proc::ChildrenOf(p)) family.push_back(c);
    }
    return std::to_string(processes) + " processes, " + std::to_string(threads) + " threads";
  };
  const size_t holdAfter = want.size() / 3;
  std::set<std::string> shapes;
  std::string seen;
  for (int round = 0; round < 20; ++round) {
    bool busy = round % 2 == 1;
    SCOPED_TRACE("run " + std::to_string(round + 1) + (busy ? ", three processors busy" : ""));
    std::vector<std::unique_ptr<BusyLoop>> loops;
    for (size_t i = 0; busy && i < 3; ++i) loops.push_back(std::make_unique<BusyLoop>(cpus[i]));
    Child run({.Program = ReadAheadBuild.Program,
               .Args = args,
               .Cwd = "",
               .PipeSize = 4096,
               .Cpus = cpus});
    ASSERT_EQ(run.SetupError, "");
    ASSERT_TRUE(run.HeldWriting(std::chrono::seconds(10))) << "the walk was never held writing";
    std::string shape = "at the first full pipe " + count(run);
    ASSERT_TRUE(
        run.ReadUntil([&] { return run.Out.size() >= holdAfter; }, std::chrono::seconds(30)));
    ASSERT_TRUE(run.HeldWriting(std::chrono::seconds(10))) << "the walk was never held writing";
    shape += ", later " + count(run);
    shapes.insert(shape);
    seen += shape + (busy ? ", three processors busy\n" : "\n");
    loops.clear();
    run.Finish(std::chrono::seconds(30));
    EXPECT_EQ(run.Status, 0);
    EXPECT_EQ(run.Err, "");
    EXPECT_TRUE(run.Out == want) << "the bytes differ from the one-thread build's";
  }
  EXPECT_EQ(shapes.size(), 1u) << "runs made:\n" << seen;
  std::printf("each run made %s\n", shapes.begin()->c_str());
}

}  // namespace
}  // namespace vorn::testing
