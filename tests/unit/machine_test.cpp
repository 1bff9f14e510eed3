// What the process may use: the processors its affinity and cgroup quotas
// leave it.
#include "scanner/machine.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "support/temp_tree.h"

namespace vorn {
namespace {

// Writes text as the file at path below tree, making its directories.
void writeFile(testing::TempTree& tree, const std::string& path, const char* text) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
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

TEST(ProcessorsAvailable, AffinityAndCgroupQuotas) {
  struct Case {
    const char* Name;
    const char* CgroupFile;                                  // the text of /proc/self/cgroup
    std::vector<std::pair<const char*, const char*>> Files;  // path below the tree, text
    unsigned Affinity;
    unsigned Want;
    const char* Mounts = bothMounted;  // mountinfo, "@" for the tree
  };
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
    testing::TempTree tree;
    for (const auto& [path, text] : c.Files) writeFile(tree, path, text);
    EXPECT_EQ(scanner::ProcessorsAvailable(c.Affinity, c.CgroupFile, mountInfoIn(tree, c.Mounts)),
              c.Want);
  }
}

// A quota that cannot be understood sets no limit, whatever else it says.
TEST(ProcessorsAvailable, MalformedQuotaSetsNoLimit) {
  for (const char* text : {"abc\n", "100000\n", "0 100000\n", "-1 100000\n", "100000 0\n",
                           "100000 100000 7\n", " 100000 100000\n", "max\n", ""}) {
    SCOPED_TRACE(text);
    testing::TempTree tree;
    writeFile(tree, "cg/a/cpu.max", text);
    EXPECT_EQ(scanner::ProcessorsAvailable(8, "0::/a\n", mountInfoIn(tree, bothMounted)), 8U);
  }
  for (const char* text : {"abc\n", "0\n", "-2\n", " 100000\n", "100000 100000\n", ""}) {
    SCOPED_TRACE(text);
    testing::TempTree tree;
    writeFile(tree, "v1/cpu,cpuacct/a/cpu.cfs_quota_us", text);
    writeFile(tree, "v1/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n");
    EXPECT_EQ(scanner::ProcessorsAvailable(8, "3:cpu,cpuacct:/a\n", mountInfoIn(tree, bothMounted)),
              8U);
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

}  // namespace
}  // namespace vorn
