// The walk through the kernel's file-system interface: listings that do not
// report entry kinds, and every call slowed down, give the same bytes as a
// plain, fast tree, in both builds.
#include <gtest/gtest.h>

#include <string>

#include "fuse/builds.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/process.h"

namespace vorn::testing {
namespace {

constexpr int tops = 20;
constexpr int subs = 10;

std::string top(int i) { return "t/d" + std::to_string(10 + i); }

// 221 directories, each top one with a hidden directory, a link and a file
// beside its subdirectories; names sort as ".hidden", "link", "s0".., "z.txt".
std::string tree() {
  std::string layout;
  for (int i = 0; i < tops; ++i) {
    std::string d = top(i);
    layout += "dir " + d + "/.hidden\nfile " + d + "/.hidden/x.mkv\nlink " + d + "/link s0\n";
    for (int k = 0; k < subs; ++k) layout += "file " + d + "/s" + std::to_string(k) + "/a.mkv\n";
    layout += "file " + d + "/z.txt\n";
  }
  return layout;
}

std::string report() {
  std::string out = Plain.Trace("t") + Plain.NewContext();
  for (int i = 0; i < tops; ++i) {
    std::string d = top(i);
    out += Plain.Trace(d) + Plain.Hidden(d + "/.hidden") + Plain.Trace(d + "/link") +
           Plain.Symlink(d + "/link");
    for (int k = 0; k < subs; ++k) {
      std::string s = d + "/s" + std::to_string(k);
      out += Plain.Trace(s) + Plain.Trace(s + "/a.mkv") + Plain.Found("a.mkv");
    }
    out += Plain.Trace(d + "/z.txt") + Plain.Found("z.txt");
  }
  return out;
}

TEST(ThroughTheKernel, SameBytesWithUnknownKindsAndSlowCalls) {
  const struct {
    const char* What;
    std::string Extra;
  } cases[] = {
      {"kinds in listings", ""},
      {"no kinds in listings", "unknown-kinds\n"},
      {"every call delayed 1 ms", "on any * delay 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    TestFs fs(tree() + c.Extra);
    if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();
    for (const Build& b : {ReadAheadBuild, SerialBuild}) {
      SCOPED_TRACE(b.Name);
      Child run({.Program = b.Program, .Args = {"-v", "--disable-styling", "t"}, .Cwd = fs.Root()});
      ASSERT_EQ(run.SetupError, "");
      run.Finish(std::chrono::seconds(60));
      EXPECT_FALSE(run.TimedOut);
      EXPECT_EQ(run.Signal, 0);
      EXPECT_EQ(run.Err, "");
      EXPECT_EQ(run.Status, 0);
      EXPECT_EQ(run.Out, report());
    }
  }
}

}  // namespace
}  // namespace vorn::testing
