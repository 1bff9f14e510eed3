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

}  // namespace
}  // namespace vorn
