// What the process measures of itself: the processors its affinity and
// cgroup quotas leave it, its thread clocks, and the reader count decided
// from all that.
#include "scanner/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_tree.h"

namespace vorn {
namespace {

using scanner::ReaderMeasurements;
using scanner::ThreadTimes;

constexpr uint64_t us = 1000;  // nanoseconds
constexpr uint64_t ms = 1000 * us;

// Writes text as the cpu.max of dir, a directory of tree made as needed.
void writeCpuMax(testing::TempTree& tree, const std::string& dir, const char* text) {
  for (size_t slash = dir.find('/'); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
    if (::access(tree.Path(dir.substr(0, slash)).c_str(), F_OK) != 0)
      tree.Dir(dir.substr(0, slash));
  }
  if (::access(tree.Path(dir).c_str(), F_OK) != 0) tree.Dir(dir);
  tree.File(dir + "/cpu.max", text);
}

TEST(ProcessorsAvailable, AffinityAndCgroupQuotas) {
  struct Case {
    const char* Name;
    const char* CgroupFile;                                   // the text of /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> CpuMax;  // directory, text; the root is "cg"
    unsigned Affinity;
    unsigned Want;
  };
  const Case cases[] = {
      {"quota rounded up", "0::/a/b\n", {{"cg/a/b", "150000 100000\n"}}, 8, 2},
      {"quota of less than one processor under no limit",
       "0::/a/b\n",
       {{"cg/a", "max 100000\n"}, {"cg/a/b", "50000 100000\n"}},
       8,
       1},
      {"no limit", "0::/a\n", {{"cg/a", "max 100000\n"}}, 8, 8},
      {"no cpu.max files", "0::/a/b\n", {}, 8, 8},
      {"tighter deeper",
       "0::/a/b\n",
       {{"cg/a", "400000 100000\n"}, {"cg/a/b", "200000 100000\n"}},
       8,
       2},
      {"tighter higher up",
       "0::/a/b\n",
       {{"cg/a", "100000 100000\n"}, {"cg/a/b", "300000 100000\n"}},
       8,
       1},
      {"the root counts", "0::/a\n", {{"cg", "300000 100000\n"}}, 8, 3},
      {"quota above affinity", "0::/a\n", {{"cg/a", "800000 100000\n"}}, 2, 2},
      {"another period", "0::/a\n", {{"cg/a", "25001 5000\n"}}, 8, 6},
      {"v1 lines around",
       "12:cpu,cpuacct:/x\n0::/a\n1:name=systemd:/\n",
       {{"cg/a", "100000 100000\n"}},
       8,
       1},
      {"v1 only: ignored", "4:cpu:/a\n", {{"cg/a", "100000 100000\n"}}, 8, 8},
      {"no cgroup file", "", {{"cg", "100000 100000\n"}}, 8, 8},
      {"above the namespace root", "0::/../x\n", {{"x", "100000 100000\n"}}, 8, 8},
      {"no processor in the mask", "0::/\n", {}, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempTree tree;
    tree.Dir("cg");
    for (const auto& [dir, text] : c.CpuMax) writeCpuMax(tree, dir, text);
    EXPECT_EQ(scanner::ProcessorsAvailable(c.Affinity, c.CgroupFile, tree.Path("cg")), c.Want);
  }
}

// A cpu.max that cannot be understood sets no limit, whatever else it says.
TEST(ProcessorsAvailable, MalformedQuotaSetsNoLimit) {
  for (const char* text : {"abc\n", "100000\n", "0 100000\n", "-1 100000\n", "100000 0\n",
                           "100000 100000 7\n", " 100000 100000\n", "max\n", ""}) {
    SCOPED_TRACE(text);
    testing::TempTree tree;
    tree.Dir("a");
    tree.File("a/cpu.max", text);
    EXPECT_EQ(scanner::ProcessorsAvailable(8, "0::/a\n", tree.Root()), 8U);
  }
}

TEST(ProcessorsAvailable, ThisProcessWithinItsMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  unsigned n = scanner::ProcessorsAvailable();
  EXPECT_GE(n, 1U);
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}

uint64_t threadCpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(t.tv_nsec);
}

// Spins until the calling thread has run for at least d more.
void spin(uint64_t d) {
  for (uint64_t until = threadCpu() + d; threadCpu() < until;) {
  }
}

// The lowest descriptor number an open would get now.
int nextDescriptor() {
  int fd = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(fd);
  return fd;
}

TEST(ThreadClock, ProcessorTimeGrowsAndNoDescriptorIsLeft) {
  scanner::ThreadClock clock;
  if (!clock.HasSchedstat()) GTEST_SKIP() << "no /proc/thread-self/schedstat here";
  ThreadTimes first = clock.Sample();
  ASSERT_TRUE(first.RunQueueKnown);
  int next = nextDescriptor();
  spin(5 * ms);
  ThreadTimes second = clock.Sample();
  EXPECT_TRUE(second.RunQueueKnown);
  EXPECT_GE(second.OnProcessor, first.OnProcessor + 5 * ms);
  EXPECT_GE(second.RunQueue, first.RunQueue);
  EXPECT_GT(second.Timeslices, 0U);
  for (int i = 0; i < 100; ++i) clock.Sample();
  EXPECT_EQ(nextDescriptor(), next);
}

// Each sample reads the file opened once, from its start: the file as it
// is now, even after its name is gone.
TEST(ThreadClock, ReadsTheDescriptorItKeeps) {
  testing::TempTree tree;
  tree.File("schedstat", "12 34 5\n");
  scanner::ThreadClock clock(tree.Path("schedstat").c_str());
  EXPECT_EQ(clock.Sample().RunQueue, 34U);

  int fd = ::open(tree.Path("schedstat").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "13 40 6\n", 8, 0), 8);
  ::close(fd);
  EXPECT_EQ(clock.Sample().RunQueue, 40U);

  ASSERT_EQ(::unlink(tree.Path("schedstat").c_str()), 0);
  ThreadTimes t = clock.Sample();
  EXPECT_TRUE(t.RunQueueKnown);
  EXPECT_EQ(t.RunQueue, 40U);
  EXPECT_EQ(t.Timeslices, 6U);
}

// Where the statistics are missing or say nothing, the run-queue time is
// unknown and the processor time comes from the thread's own clock.
TEST(ThreadClock, StandsInWhereSchedstatSaysNothing) {
  struct Case {
    const char* Name;
    const char* Text;  // nullptr: no file
    bool Known;
  };
  const Case cases[] = {
      {"statistics", "12 34 5\n", true},
      {"no file", nullptr, false},
      {"statistics kept by no one", "0 0 0\n", false},
      {"two fields", "12 34\n", false},
      {"not numbers", "a b c\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempTree tree;
    if (c.Text != nullptr) tree.File("schedstat", c.Text);
    scanner::ThreadClock clock(tree.Path("schedstat").c_str());
    ThreadTimes before = clock.Sample();
    spin(1 * ms);
    ThreadTimes after = clock.Sample();
    EXPECT_EQ(after.RunQueueKnown, c.Known);
    EXPECT_EQ(after.RunQueue, c.Known ? 34U : 0U);
    EXPECT_EQ(after.Timeslices, c.Known ? 5U : 0U);
    EXPECT_GE(after.OnProcessor, before.OnProcessor + 1 * ms);
  }
}

// A thread's sleeps count the waits it chose, and only those: work on a
// processor, however long and however often the thread loses its
// processor meanwhile, adds none.
TEST(ThreadClock, SleepsCountTheWaitsTheThreadChose) {
  ThreadTimes first = scanner::SleepsOfThisThread();
  ASSERT_TRUE(first.SleepsKnown);
  spin(5 * ms);
  ThreadTimes busy = scanner::SleepsOfThisThread();
  EXPECT_EQ(busy.Sleeps, first.Sleeps);
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ThreadTimes slept = scanner::SampleThisThread();
  EXPECT_TRUE(slept.SleepsKnown);
  EXPECT_GT(slept.Sleeps, busy.Sleeps);
}

TEST(RunQueueShare, OfTheWallTimeWhenKnown) {
  ThreadTimes start{.OnProcessor = 0, .RunQueue = 2 * ms, .Timeslices = 1, .RunQueueKnown = true};
  ThreadTimes end{.OnProcessor = 0, .RunQueue = 5 * ms, .Timeslices = 4, .RunQueueKnown = true};
  EXPECT_DOUBLE_EQ(scanner::RunQueueShare(start, end, 12 * ms), 0.25);
  EXPECT_DOUBLE_EQ(scanner::RunQueueShare(start, end, 1 * ms), 1.0);
  EXPECT_DOUBLE_EQ(scanner::RunQueueShare(start, end, 0), 0.0);
  end.RunQueueKnown = false;
  EXPECT_DOUBLE_EQ(scanner::RunQueueShare(start, end, 12 * ms), 0.0);
}

TEST(ReadersWanted, FromMeasurements) {
  struct Case {
    const char* Name;
    ReaderMeasurements M;
    unsigned Want;
  };
  // Processors, cached readers, running, walk's run-queue share, ready
  // share.
  const Case cases[] = {
      {"one processor: none", {1, 12, 0, 0, 0}, 0},
      {"one processor, readers running: none", {1, 12, 3, 0, 0}, 0},
      {"first reader", {4, 12, 0, 0, 0}, 1},
      {"one more while rarely ready", {4, 12, 2, 0, 0.2}, 3},
      {"no more than processors", {4, 12, 4, 0, 0}, 4},
      {"no more than configured", {8, 3, 3, 0, 0}, 3},
      {"none configured", {8, 0, 0, 0, 0}, 0},
      {"back within processors once cached", {2, 12, 12, 0, 0}, 2},
      {"walk competing: one fewer", {4, 12, 3, 0.5, 0}, 2},
      {"walk competing at the threshold", {4, 12, 3, scanner::CompetingRunQueueShare, 0}, 2},
      {"walk competing, none left", {4, 12, 0, 0.9, 0}, 0},
      {"walk competing, over the cap", {2, 12, 12, 0.5, 0}, 1},
      {"walk waits some: no more", {4, 12, 2, 0.1, 0}, 2},
      {"mostly ready: no more", {4, 12, 2, 0, 0.9}, 2},
      {"ready at the threshold: no more", {4, 12, 2, 0, scanner::RarelyReadyShare}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(scanner::ReadersWanted(c.M), c.Want);
  }
}

}  // namespace
}  // namespace vorn
