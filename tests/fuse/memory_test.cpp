// Under a limit on address space (`ulimit -v`), on a tree whose reads are
// slow enough that vorn starts many readers: vorn either writes everything
// or stops with one error line for the allocation that failed, never an
// abort; and it completes wherever the one-thread build does, give or take
// a few megabytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "fuse/builds.h"
#include "fuse/testfs.h"
#include "support/messages.h"
#include "support/process.h"

namespace vorn::testing {
namespace {

constexpr rlim_t megabyte = rlim_t{1} << 20;
constexpr rlim_t kilobyte = 1024;

// Fine steps near the least that any build needs, where the walk itself
// runs short, and then steps of 2 MB, a fraction of a thread's stack.
std::vector<rlim_t> limits() {
  std::vector<rlim_t> all;
  for (rlim_t l = 2560 * kilobyte; l < 4 * megabyte; l += 128 * kilobyte) all.push_back(l);
  for (rlim_t l = 4 * megabyte; l <= 120 * megabyte; l += 2 * megabyte) all.push_back(l);
  return all;
}
// How much more address space than the one-thread build the readers may
// need before the read-ahead build must complete.
constexpr rlim_t margin = 4 * megabyte;

struct Tree {
  std::string Layout = "on readdir * delay 2\n";
  std::string Report;
  std::set<std::string> Dirs = {"t"};
};

// 40 x 3 x 2 directories below t, each with a file named after it.
Tree tree() {
  Tree t;
  auto dir = [&](const std::string& path, const std::string& tag) {
    t.Dirs.insert(path);
    t.Layout += "file " + path + "/a-" + tag + ".mkv\n";
    t.Report += Plain.Found("a-" + tag + ".mkv");
  };
  for (int i = 0; i < 40; ++i) {
    char d[8];
    std::snprintf(d, sizeof d, "d%02d", i);
    dir("t/" + std::string(d), d);
    for (int m = 0; m < 3; ++m) {
      std::string s = std::string(d) + "/s" + std::to_string(m);
      dir("t/" + s, std::string(d) + "-s" + std::to_string(m));
      for (int k = 0; k < 2; ++k) {
        std::string x = s + "/x" + std::to_string(k);
        dir("t/" + x, std::string(d) + "-s" + std::to_string(m) + "-x" + std::to_string(k));
      }
    }
  }
  return t;
}

// What a run under a limit did: completed, stopped for lack of memory
// with the one line that says so, or anything else, which is a fault.
// NotStarted is a limit too low for the program to be loaded at all.
enum class Outcome { Completed, OutOfMemory, NotStarted, Fault };

Outcome judge(const Child& run, const Tree& t, std::string& fault) {
  if (run.TimedOut) fault = "did not finish";
  if (run.Signal != 0) fault = "ended by signal " + std::to_string(run.Signal);
  // Just above that limit the dynamic loader may still fail, before the
  // program's first instruction, for its own thread's storage.
  bool loaderFailed = run.Err.find("error while loading shared libraries") != std::string::npos ||
                      run.Err.find("cannot allocate TLS data structures") != std::string::npos;
  if (fault.empty() && run.Status != 0 && run.Status != 1 && run.Out.empty() &&
      ((run.Status == 127 && run.Err.empty()) || loaderFailed))
    return Outcome::NotStarted;
  if (!run.Err.empty()) fault += "; wrote on stderr: " + run.Err.substr(0, run.Err.find('\n'));
  if (!fault.empty()) return Outcome::Fault;
  if (run.Status == 0 && run.Out == t.Report) return Outcome::Completed;
  // A prefix of the report, whole lines, then "OP PATH: cannot allocate memory".
  const std::string tail = ": cannot allocate memory\n";
  size_t lineStart = run.Out.rfind('\n', run.Out.size() >= 2 ? run.Out.size() - 2 : 0);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  std::string last = run.Out.substr(lineStart);
  std::string head = run.Out.substr(0, lineStart);
  if (run.Status == 1 && t.Report.starts_with(head) && last.ends_with(tail)) {
    std::string what = last.substr(0, last.size() - tail.size());
    size_t space = what.find(' ');
    static const std::set<std::string> ops = {"stat", "open", "readdirent", "lstat", "readdir"};
    if (space != std::string::npos && ops.contains(what.substr(0, space)) &&
        t.Dirs.contains(what.substr(space + 1)))
      return Outcome::OutOfMemory;
  }
  fault = "status " + std::to_string(run.Status) + ", output ends with: " +
          run.Out.substr(run.Out.size() - std::min<size_t>(run.Out.size(), 120));
  return Outcome::Fault;
}

TEST(AddressSpaceLimitSlow, NeverAbortsAndCompletesWhereTheOneThreadBuildDoes) {
#ifdef VORN_SANITIZED
  GTEST_SKIP() << "the sanitizers need address space of their own";
#endif
  Tree t = tree();
  TestFs fs(t.Layout);
  if (!fs.Unavailable().empty()) GTEST_SKIP() << fs.Unavailable();

  auto run = [&](const Build& b, rlim_t limit, std::string& fault) {
    Child c({.Program = b.Program,
             .Args = {"--disable-styling", "t"},
             .Cwd = fs.Root(),
             .AddressSpace = limit});
    if (!c.SetupError.empty()) {
      fault = c.SetupError;
      return Outcome::Fault;
    }
    c.Finish(std::chrono::seconds(30));
    return judge(c, t, fault);
  };

  // The one-thread build's memory does not depend on the limit: the
  // lowest limit at which it completes holds for every higher one.
  rlim_t serialNeeds = 0;
  for (rlim_t limit : limits()) {
    std::string fault;
    if (run(SerialBuild, limit, fault) == Outcome::Completed) {
      serialNeeds = limit;
      break;
    }
  }
  ASSERT_NE(serialNeeds, 0u) << "the one-thread build did not complete under any limit";

  std::string failures;
  rlim_t readAheadNeeds = 0;
  for (rlim_t limit : limits()) {
    std::string fault;
    Outcome o = run(ReadAheadBuild, limit, fault);
    if (o == Outcome::Completed && readAheadNeeds == 0) readAheadNeeds = limit;
    if (o != Outcome::Completed) readAheadNeeds = 0;
    std::string at = "ulimit -v " + std::to_string(limit / 1024) + ": ";
    if (o == Outcome::Fault) failures += at + fault + "\n";
    if (o == Outcome::OutOfMemory && limit >= serialNeeds + margin)
      failures += at + "ran out of memory; the one-thread build completes from " +
                  std::to_string(serialNeeds / 1024) + "\n";
  }
  EXPECT_EQ(failures, "");
  // The margin actually needed, for whoever tunes the readers' memory.
  std::printf("completes from ulimit -v %llu KiB alone, %llu KiB with readers\n",
              static_cast<unsigned long long>(serialNeeds / 1024),
              static_cast<unsigned long long>(readAheadNeeds / 1024));
}

}  // namespace
}  // namespace vorn::testing
