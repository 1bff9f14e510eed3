// Whether readers start and how many, from what the process may use: the
// decision itself, then each of the facts it is given.
#include "scanner/read/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_tree.h"

namespace vorn {
namespace {

using scanner::OutputKind;

// Both units are 64-bit from the start, so that a product such as 8 * GiB in the tables below is
// not worked out in a narrower type and cut.
constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t GiB = uint64_t{1} << 30;

// The table holds the whole decision, as the inputs are passed in and nothing is asked of the
// machine. Without waited reads, a silent run gets a reader for each processor but one (two give
// 1, eight give 7), and one that writes leaves out two (four give 2), each up to its bound. Reads
// that waited give the cold count even on one processor. A limit under its floor outweighs all of
// this: fifteen processors with waited reads still get no helper.
TEST(PlanReaders, FromEveryInput) {
  struct Case {
    const char* Name;
    // A limit of 0 in here means that none is set, not that nothing is left: the rows with 0 for
    // both limits still expect a helper, while one byte below the floor expects none.
    scanner::ReaderInputs In;
    scanner::ReaderPlan Want;
  };
  // The bounds come from the scanner's constants, so most rows follow a change to them. Rows with
  // plain numbers do not: eight silent processors expect 7 and nine expect the bound, so a bound
  // raised past eight would need other processor counts here.
  constexpr unsigned most = scanner::MostCachedReaders;
  constexpr unsigned writing = scanner::MostReadersBesideWrites;
  constexpr unsigned cold = scanner::ColdReaders;
  constexpr unsigned stuckMost = scanner::MostAddedForStuck;
  // One byte below each floor, paired with rows exactly at the floor, pins down that the floor
  // itself is still enough for a helper.
  const uint64_t underMemory = scanner::LeastMemoryForHelper - 1;
  const uint64_t underSpace = scanner::LeastAddressSpaceForHelper - 1;
  // Processors, reads waited, stuck readers, memory limit, address-space
  // limit, output, silent; then helper, readers, most readers.
  const Case cases[] = {
      {"one processor: none", {1, false, 0, 0, 0, OutputKind::DevNull, false}, {false, 0, 0}},
      {"one processor, silent: none",
       {1, false, 0, 0, 0, OutputKind::DevNull, true},
       {false, 0, 0}},
      {"no processor counted: as one", {0, false, 0, 0, 0, OutputKind::File, false}, {false, 0, 0}},
      {"one processor, reads waited",
       {1, true, 0, 0, 0, OutputKind::File, false},
       {true, cold, cold}},
      {"two processors: a helper, no reader of its own",
       {2, false, 0, 0, 0, OutputKind::File, false},
       {true, 0, cold}},
      {"two processors into /dev/null: none",
       {2, false, 0, 0, 0, OutputKind::DevNull, false},
       {false, 0, 0}},
      {"two processors into /dev/null, reads waited",
       {2, true, 0, 0, 0, OutputKind::DevNull, false},
       {true, cold, cold}},
      {"two processors into a pipe", {2, false, 0, 0, 0, OutputKind::Pipe, false}, {true, 0, cold}},
      {"two processors, silent", {2, false, 0, 0, 0, OutputKind::DevNull, true}, {true, 1, cold}},
      {"four processors", {4, false, 0, 0, 0, OutputKind::Terminal, false}, {true, 2, cold}},
      {"five processors: the most beside the writes",
       {5, false, 0, 0, 0, OutputKind::File, false},
       {true, writing, cold}},
      {"fifteen processors",
       {15, false, 0, 0, 0, OutputKind::DevNull, false},
       {true, writing, cold}},
      {"eight processors, silent", {8, false, 0, 0, 0, OutputKind::DevNull, true}, {true, 7, cold}},
      {"nine processors, silent: the most",
       {9, false, 0, 0, 0, OutputKind::DevNull, true},
       {true, most, cold}},
      {"fifteen processors into a stream socket",
       {15, false, 0, 0, 0, OutputKind::StreamSocket, false},
       {true, writing, cold}},
      {"fifteen processors, silent",
       {15, false, 0, 0, 0, OutputKind::File, true},
       {true, most, cold}},
      {"reads waited", {4, true, 0, 0, 0, OutputKind::OtherSocket, false}, {true, cold, cold}},
      {"one stuck reader",
       {4, true, 1, 0, 0, OutputKind::Other, false},
       {true, cold + 1, cold + 1}},
      {"one stuck reader on a cached tree",
       {4, false, 1, 0, 0, OutputKind::File, false},
       {true, 3, cold + 1}},
      {"stuck readers past the bound",
       {4, true, 100, 0, 0, OutputKind::File, false},
       {true, cold + stuckMost, cold + stuckMost}},
      {"memory limit below the floor",
       {15, true, 0, underMemory, 0, OutputKind::File, false},
       {false, 0, 0}},
      {"memory limit at the floor",
       {15, false, 0, scanner::LeastMemoryForHelper, 0, OutputKind::File, false},
       {true, writing, cold}},
      {"a memory limit of 4 MiB",
       {15, false, 0, 4 * MiB, 0, OutputKind::File, false},
       {false, 0, 0}},
      {"address space below the floor",
       {15, true, 0, 0, underSpace, OutputKind::File, false},
       {false, 0, 0}},
      {"address space at the floor",
       {15, false, 0, 8 * GiB, scanner::LeastAddressSpaceForHelper, OutputKind::File, false},
       {true, writing, cold}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    scanner::ReaderPlan got = scanner::PlanReaders(c.In);
    // The three fields are checked apart, so that a failing row shows which of them differs.
    // Readers may be 0 with a helper present, as with two processors writing to a file, so neither
    // field can stand in for the other.
    EXPECT_EQ(got.Helper, c.Want.Helper);
    EXPECT_EQ(got.Readers, c.Want.Readers);
    EXPECT_EQ(got.MaxReaders, c.Want.MaxReaders);
  }
}

// Writes text as the file at path below tree, making its directories.
void writeFile(testing::TempTree& tree, const std::string& path, const char* text) {
  // Each slash ends the name of one directory to make, from the top down, since a directory needs
  // its parent first: "cg/a/cpu.max" gives "cg" and then "cg/a". The text after the last slash is
  // the file and is not made here.
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    // Rows often put several files under the same directories, such as a quota beside its period,
    // so a directory made for an earlier file is left as it is.
    if (::access(tree.Path(path.substr(0, slash)).c_str(), F_OK) != 0) {
      tree.Dir(path.substr(0, slash));
    }
  }
  tree.File(path, text);
}

// The text of a mountinfo whose lines are given with "@" for the tree's
// root: v2 mounted at @/cg, and the v1 hierarchies of cpu,cpuacct and of
// memory below @/v1, as a host with both mounts them.
const char* const bothMounted =
    "22 1 0:20 / @/cg rw,nosuid,nodev - cgroup2 cgroup2 rw\n"
    "23 1 0:21 / @/v1/cpu,cpuacct rw,nosuid - cgroup cgroup rw,cpu,cpuacct\n"
    "24 1 0:22 / @/v1/memory rw,nosuid - cgroup cgroup rw,memory\n"
    "25 1 8:1 / @/other rw - ext4 /dev/vda1 rw\n";

// Every "@" is replaced, wherever it stands, so a line can't hold one for any other purpose. Other
// characters pass through unchanged, including the octal escape \040 with which mountinfo writes a
// space: the row that uses it has its file under "c g". Empty lines give an empty mountinfo, which
// is how rows say there is none.
std::string mountInfoIn(const testing::TempTree& tree, const char* lines) {
  std::string out;
  for (const char* c = lines; *c != '\0'; ++c) {
    if (*c == '@') {
      out.append(tree.Root());
    } else {
      out.push_back(*c);
    }
  }
  return out;
}

// The mounts say where a hierarchy is found, the cgroup file which group in it is meant, and the
// quota files what that group and those above it allow. The tightest of these and the affinity
// wins, and a share of a processor counts as a whole one: 150000 over 100000 gives 2, 25001 over
// 5000 gives 6. The result is at least 1, even for an affinity of 0.
TEST(ProcessorsAvailable, AffinityAndCgroupQuotas) {
  struct Case {
    const char* Name;
    // Passed as text, so the test needs no cgroups of its own. The group's path is joined to the
    // mount point: "0::/a/b" with the v2 mount at @/cg leads to cg/a/b/cpu.max, and then to the
    // same file in the directories above.
    const char* CgroupFile;                                  // the text of /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> Files;  // path below the tree, text
    unsigned Affinity;
    unsigned Want;
    // Rows that leave this out get both hierarchies mounted. It has to stay the last member, as
    // the rows are filled in by position and could not skip it otherwise.
    const char* Mounts = bothMounted;  // mountinfo, "@" for the tree
  };
  // The directory named "cpu,cpuacct" is the v1 mount point of bothMounted, and "a" is the group,
  // so these two files are reached by the line "3:cpu,cpuacct:/a". Both are needed for a limit:
  // the row with a quota and no period expects the full affinity.
  const char* const v1Quota = "v1/cpu,cpuacct/a/cpu.cfs_quota_us";
  const char* const v1Period = "v1/cpu,cpuacct/a/cpu.cfs_period_us";
  const Case cases[] = {
      {"quota rounded up", "0::/a/b\n", {{"cg/a/b/cpu.max", "150000 100000\n"}}, 8, 2},
      {"quota of less than one processor under no limit",
       "0::/a/b\n",
       {{"cg/a/cpu.max", "max 100000\n"}, {"cg/a/b/cpu.max", "50000 100000\n"}},
       8,
       1},
      {"no limit", "0::/a\n", {{"cg/a/cpu.max", "max 100000\n"}}, 8, 8},
      {"no cpu.max files", "0::/a/b\n", {}, 8, 8},
      {"tighter deeper",
       "0::/a/b\n",
       {{"cg/a/cpu.max", "400000 100000\n"}, {"cg/a/b/cpu.max", "200000 100000\n"}},
       8,
       2},
      {"tighter higher up",
       "0::/a/b\n",
       {{"cg/a/cpu.max", "100000 100000\n"}, {"cg/a/b/cpu.max", "300000 100000\n"}},
       8,
       1},
      {"the root counts", "0::/a\n", {{"cg/cpu.max", "300000 100000\n"}}, 8, 3},
      {"quota above affinity", "0::/a\n", {{"cg/a/cpu.max", "800000 100000\n"}}, 2, 2},
      {"another period", "0::/a\n", {{"cg/a/cpu.max", "25001 5000\n"}}, 8, 6},
      {"v1 lines around",
       "12:cpuset:/x\n0::/a\n1:name=systemd:/\n",
       {{"cg/a/cpu.max", "100000 100000\n"}},
       8,
       1},
      {"v2 files, no v2 line", "4:memory:/a\n", {{"cg/a/cpu.max", "100000 100000\n"}}, 8, 8},
      {"no cgroup file", "", {{"cg/cpu.max", "100000 100000\n"}}, 8, 8},
      {"above the namespace root", "0::/../x\n", {{"x/cpu.max", "100000 100000\n"}}, 8, 8},
      {"v2 not mounted",
       "0::/a\n",
       {{"cg/a/cpu.max", "100000 100000\n"}},
       8,
       8,
       "23 1 0:21 / @/v1/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"},
      {"no mountinfo", "0::/a\n", {{"cg/a/cpu.max", "100000 100000\n"}}, 8, 8, ""},
      {"no processor in the mask", "0::/\n", {}, 0, 1},
      // cgroup v1: cpu.cfs_quota_us over cpu.cfs_period_us.
      {"v1 quota rounded up",
       "3:cpu,cpuacct:/a\n",
       {{v1Quota, "150000\n"}, {v1Period, "100000\n"}},
       8,
       2},
      {"v1 no limit", "3:cpu,cpuacct:/a\n", {{v1Quota, "-1\n"}, {v1Period, "100000\n"}}, 8, 8},
      {"v1 quota without its period", "3:cpu,cpuacct:/a\n", {{v1Quota, "100000\n"}}, 8, 8},
      {"v1 tighter higher up",
       "3:cpu,cpuacct:/a\n",
       {{v1Quota, "300000\n"},
        {v1Period, "100000\n"},
        {"v1/cpu,cpuacct/cpu.cfs_quota_us", "50000\n"},
        {"v1/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8,
       1},
      {"v1 and v2: v1 tighter",
       "0::/a\n3:cpu,cpuacct:/a\n",
       {{"cg/a/cpu.max", "300000 100000\n"}, {v1Quota, "200000\n"}, {v1Period, "100000\n"}},
       8,
       2},
      {"v1 and v2: v2 tighter",
       "0::/a\n3:cpu,cpuacct:/a\n",
       {{"cg/a/cpu.max", "100000 100000\n"}, {v1Quota, "200000\n"}, {v1Period, "100000\n"}},
       8,
       1},
      {"v1 cpu mounted alone",
       "2:cpuacct:/\n1:cpu:/a\n",
       {{"v1/cpu/a/cpu.cfs_quota_us", "200000\n"}, {"v1/cpu/a/cpu.cfs_period_us", "100000\n"}},
       8,
       2,
       "32 31 0:29 / @/v1/cpu rw,relatime - cgroup cgroup rw,cpu\n"
       "33 31 0:30 / @/v1/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"},
      {"v1 line of another controller",
       "3:cpuacct:/a\n",
       {{v1Quota, "100000\n"}, {v1Period, "100000\n"}},
       8,
       8},
      // A container sees its own cgroup mounted as the root of the
      // hierarchy: the mount's root is that cgroup.
      {"v1 mount of the cgroup itself",
       "3:cpu,cpuacct:/docker/c1\n",
       {{"v1/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"v1/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8,
       1,
       "23 1 0:21 /docker/c1 @/v1/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
      {"v1 cgroup outside the mount",
       "3:cpu,cpuacct:/docker/c10\n",
       {{"v1/cpu,cpuacct/cpu.cfs_quota_us", "100000\n"},
        {"v1/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
       8,
       8,
       "23 1 0:21 /docker/c1 @/v1/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
      {"a mount point with a space in it",
       "0::/a\n",
       {{"c g/a/cpu.max", "100000 100000\n"}},
       8,
       1,
       "22 1 0:20 / @/c\\040g rw - cgroup2 cgroup2 rw\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // A tree for each row, so that no quota file of an earlier row is found by a later one. The
    // mountinfo must be built from this same tree, since its root goes into the mount points.
    testing::TempTree tree;
    for (const auto& [path, text] : c.Files) writeFile(tree, path, text);
    EXPECT_EQ(scanner::ProcessorsAvailable(c.Affinity, c.CgroupFile, mountInfoIn(tree, c.Mounts)),
              c.Want);
  }
}

// A quota that cannot be understood sets no limit, whatever else it says.
TEST(ProcessorsAvailable, MalformedQuotaSetsNoLimit) {
  // Several of these would give 1 if they were read leniently, such as "100000 100000 7" or the
  // one with a leading space. Expecting the whole affinity of 8 therefore shows that the text was
  // refused, not read in part.
  for (const char* text : {"abc\n", "100000\n", "0 100000\n", "-1 100000\n", "100000 0\n",
                           "100000 100000 7\n", " 100000 100000\n", "max\n", ""}) {
    SCOPED_TRACE(text);
    testing::TempTree tree;
    writeFile(tree, "cg/a/cpu.max", text);
    EXPECT_EQ(scanner::ProcessorsAvailable(8, "0::/a\n", mountInfoIn(tree, bothMounted)), 8U);
  }
  // The v1 file holds one number, so the pair that v2 accepts is malformed here. Of the negative
  // numbers -1 is the usual way to say "no limit" and has its row above; -2 has no such meaning
  // and ends in the same result.
  for (const char* text : {"abc\n", "0\n", "-2\n", " 100000\n", "100000 100000\n", ""}) {
    SCOPED_TRACE(text);
    testing::TempTree tree;
    writeFile(tree, "v1/cpu,cpuacct/a/cpu.cfs_quota_us", text);
    // The period is a good one, so that the quota alone decides: had " 100000" been accepted, the
    // result would be 1 and not 8.
    writeFile(tree, "v1/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(scanner::ProcessorsAvailable(8, "3:cpu,cpuacct:/a\n", mountInfoIn(tree, bothMounted)),
              8U);
  }
}

// Works like the processor table, with the same mounts and the same search upwards, but the limits
// are bytes and the smallest one found is returned as it is. Text with a unit, such as "64M",
// counts as no limit.
TEST(MemoryLimit, TightestOfTheCgroups) {
  struct Case {
    const char* Name;
    const char* CgroupFile;
    std::vector<std::pair<const char*, const char*>> Files;  // path below the tree, text
    // In bytes, with 0 for no limit. A limit that is really zero must not look like that, so it
    // comes back as 1, the least there is.
    uint64_t Want;
    const char* Mounts = bothMounted;
  };
  // Below the v1 memory mount of bothMounted, for the group of the line "4:memory:/a". Version 1
  // has no word for "no limit" and shows a huge number instead, so the row with
  // 9223372036854771712 expects 0.
  const char* const v1Limit = "v1/memory/a/memory.limit_in_bytes";
  const Case cases[] = {
      {"v2 limit", "0::/a\n", {{"cg/a/memory.max", "67108864\n"}}, 64 * MiB},
      {"v2 max", "0::/a\n", {{"cg/a/memory.max", "max\n"}}, 0},
      {"v2 tighter higher up",
       "0::/a/b\n",
       {{"cg/a/memory.max", "4194304\n"}, {"cg/a/b/memory.max", "max\n"}},
       4 * MiB},
      {"v2 tighter deeper",
       "0::/a/b\n",
       {{"cg/a/memory.max", "1073741824\n"}, {"cg/a/b/memory.max", "8388608\n"}},
       8 * MiB},
      {"v2 zero: the least there is", "0::/a\n", {{"cg/a/memory.max", "0\n"}}, 1},
      {"no files", "0::/a\n4:memory:/a\n", {}, 0},
      {"v1 limit", "4:memory:/a\n", {{v1Limit, "134217728\n"}}, 128 * MiB},
      {"v1 none", "4:memory:/a\n", {{v1Limit, "9223372036854771712\n"}}, 0},
      {"v1 tighter higher up",
       "4:memory:/a\n",
       {{v1Limit, "9223372036854771712\n"}, {"v1/memory/memory.limit_in_bytes", "16777216\n"}},
       16 * MiB},
      {"v1 and v2: the tighter",
       "0::/a\n4:memory:/a\n",
       {{"cg/a/memory.max", "33554432\n"}, {v1Limit, "16777216\n"}},
       16 * MiB},
      {"v1 files, no v1 line", "0::/a\n", {{v1Limit, "16777216\n"}}, 0},
      {"not understood", "0::/a\n", {{"cg/a/memory.max", "64M\n"}}, 0},
      {"no mountinfo", "0::/a\n", {{"cg/a/memory.max", "4194304\n"}}, 0, ""},
      {"v1 mount of the cgroup itself",
       "4:memory:/docker/c1\n",
       {{"v1/memory/memory.limit_in_bytes", "4194304\n"}},
       4 * MiB,
       "24 1 0:22 /docker/c1 @/v1/memory ro - cgroup cgroup rw,memory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::TempTree tree;
    for (const auto& [path, text] : c.Files) writeFile(tree, path, text);
    EXPECT_EQ(scanner::MemoryLimit(c.CgroupFile, mountInfoIn(tree, c.Mounts)), c.Want);
  }
}

// The soft limit, in a child of its own: a limit on the address space
// would also bind this process's other threads.
TEST(AddressSpaceLimit, TheSoftLimit) {
  // The child reports through its exit status, as a failed expectation in it would not reach this
  // process. It leaves by _exit, which skips the exit handlers and does not write out a second
  // time what stdio had buffered before the fork.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    rlimit limit{};
    if (::getrlimit(RLIMIT_AS, &limit) != 0) ::_exit(1);
    // An unprivileged process can raise its soft limit no further than the hard one, so "no limit"
    // is tried just where the hard limit allows it. Elsewhere this step is passed over and the
    // check of a set limit below still runs.
    if (limit.rlim_max == RLIM_INFINITY && ::setrlimit(RLIMIT_AS, &none) == 0 &&
        scanner::AddressSpaceLimit() != 0) {
      ::_exit(2);
    }
    // The soft limit becomes 3 GiB, or the hard limit where that is lower, since setrlimit refuses
    // a soft limit above the hard one. RLIM_INFINITY is the largest rlim_t, so an unlimited hard
    // limit yields 3 GiB. The shift is done in rlim_t because 3 << 30 does not fit an int.
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, rlim_t{3} << 30);
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(1);
    ::_exit(scanner::AddressSpaceLimit() == limit.rlim_cur ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit status means something only for a child that exited; one ended by a signal fails here
  // instead of being read as a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no limit could be set; 2: none read as one; 3: "
                                       "the soft limit read wrong";
}

TEST(OutputKindOf, EachKindOfDescriptor) {
  testing::TempTree tree;
  tree.File("out.txt");
  int pipeFds[2] = {-1, -1};
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  int streams[2] = {-1, -1};
  int packets[2] = {-1, -1};
  int datagrams[2] = {-1, -1};
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, streams), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, datagrams), 0);
  // A number far above those open, so that no open below takes it.
  int closed = ::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 900);
  // F_DUPFD_CLOEXEC takes the lowest free number from 900 up, and fails where the process may not
  // have descriptors that high.
  ASSERT_GE(closed, 0);
  ::close(closed);
  struct Case {
    const char* Name;
    int Fd;
    OutputKind Want;
  };
  // A vector, because the terminal's row can be added only once a terminal has been opened. The
  // descriptors opened in the rows belong to the table and are closed from it after the checks.
  std::vector<Case> cases = {
      {"/dev/null", ::open("/dev/null", O_WRONLY | O_CLOEXEC), OutputKind::DevNull},
      {"/dev/zero", ::open("/dev/zero", O_WRONLY | O_CLOEXEC), OutputKind::Other},
      {"a regular file", ::open(tree.Path("out.txt").c_str(), O_WRONLY | O_CLOEXEC),
       OutputKind::File},
      {"a directory", ::open(tree.Root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC),
       OutputKind::Other},
      {"a pipe", pipeFds[1], OutputKind::Pipe},
      {"a stream socket", streams[0], OutputKind::StreamSocket},
      {"a seqpacket socket", packets[0], OutputKind::OtherSocket},
      {"a datagram socket", datagrams[0], OutputKind::OtherSocket},
      {"a closed descriptor", closed, OutputKind::Other},
      {"no descriptor", -1, OutputKind::Other},
  };
  // A terminal where this system can make one.
  int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  int follower = -1;
  // The order matters: the other side of a pseudo-terminal can be opened only after grantpt and
  // unlockpt have succeeded on this one. If any step fails, follower stays -1 and the test goes on
  // without the row.
  if (terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0) {
    const char* name = ::ptsname(terminal);
    // The name lies in a buffer that a later ptsname may overwrite, so it is used at once.
    // O_NOCTTY keeps the terminal from becoming the controlling one of the test process.
    if (name != nullptr) follower = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  if (follower >= 0) cases.push_back({"a terminal", follower, OutputKind::Terminal});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(scanner::OutputKindOf(c.Fd), c.Want);
  }
  for (const Case& c : cases) {
    // The number in closed was given up before the table was made, and something else in the
    // process may hold it by now, so it is not closed again.
    if (c.Fd >= 0 && c.Fd != closed) ::close(c.Fd);
  }
  // These are the ends that no row holds: the other side of the pipe and of each socket pair, and
  // the first side of the terminal, which is -1 where none could be made.
  for (int fd : {pipeFds[0], streams[1], packets[1], datagrams[1], terminal}) {
    if (fd >= 0) ::close(fd);
  }
  // Comes last, so that the other rows are checked and the descriptors closed either way. A row
  // that failed above still fails the test, as a skip does not undo it.
  if (follower < 0) GTEST_SKIP() << "no pseudo-terminal here: the terminal row was left out";
}

// The form without arguments asks the running system, so no exact number can be expected: under a
// mask of eight processors, a cgroup quota worth two makes 2 the right answer. What holds on every
// machine is the range from 1 to the size of the mask.
TEST(ProcessorsAvailable, ThisProcessWithinItsMask) {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process 0 means the calling thread, whose mask is the upper bound below.
  ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
  unsigned n = scanner::ProcessorsAvailable();
  EXPECT_GE(n, 1U);
  EXPECT_LE(n, static_cast<unsigned>(CPU_COUNT(&set)));
}

}  // namespace
}  // namespace vorn
