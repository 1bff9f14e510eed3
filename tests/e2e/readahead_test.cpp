// The built binary on trees large enough for its readers to work ahead of
// the walk: the same bytes as the walk alone, under any descriptor limit, a
// failure reported in walk order, and the path limit where the system has it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/vorn.h"
#include "support/messages.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr int titles = 60;

std::string title(int i) { return "t" + std::to_string(10 + i); }

// A library of titles, each with a movie, extras and hidden thumbnails, and
// a link to one of them: 121 directories to read.
void library(TempTree& t) {
  t.Dir("lib");
  for (int i = 0; i < titles; ++i) {
    std::string dir = "lib/" + title(i);
    t.Dir(dir);
    t.File(dir + "/movie.mkv");
    t.Dir(dir + "/extras");
    t.File(dir + "/extras/clip.mkv");
    t.Dir(dir + "/.thumbs");
    t.File(dir + "/.thumbs/x.jpg");
  }
  t.Symlink("lib/latest", "t10");
}

// The verbose, plain report of the library, up to and including the trace
// of stopAt when it is given.
std::string report(const std::string& stopAt = {}) {
  std::string out = Plain.Trace("lib") + Plain.NewContext() + Plain.Trace("lib/latest") +
                    Plain.Symlink("lib/latest");
  for (int i = 0; i < titles; ++i) {
    std::string dir = "lib/" + title(i);
    out += Plain.Trace(dir) + Plain.Hidden(dir + "/.thumbs") + Plain.Trace(dir + "/extras");
    if (dir + "/extras" == stopAt) return out;
    out += Plain.Trace(dir + "/extras/clip.mkv") + Plain.Found("clip.mkv");
    out += Plain.Trace(dir + "/movie.mkv") + Plain.Found("movie.mkv");
  }
  return out;
}

TEST(ReadAhead, SameBytesUnderAnyDescriptorLimit) {
  TempTree t;
  library(t);
  // 0 keeps the test's own limit; 5 leaves two descriptors to the walk.
  for (rlim_t limit : {0, 5, 6, 12, 32, 64}) {
    SCOPED_TRACE(::testing::Message() << "ulimit -n " << limit);
#ifdef VORN_SANITIZED
    // The sanitizers' own checks need a pipe of their own at times.
    if (limit == 5) continue;
#endif
    RunOptions options;
    options.Args = {"-v", "--disable-styling", "lib"};
    options.Cwd = t.Root();
    options.MaxFiles = limit;
    ExpectRun(RunVornWith(options), report(), "", 0);
  }
  // Descriptors inherited from the parent leave fewer to the walk; readers
  // must never take what the walk's own opens need.
  for (rlim_t limit : {12, 16, 24}) {
    for (int inherited : {2, 6}) {
      SCOPED_TRACE(::testing::Message()
                   << "ulimit -n " << limit << ", " << inherited << " inherited");
      RunOptions options;
      options.Args = {"-v", "--disable-styling", "lib"};
      options.Cwd = t.Root();
      options.MaxFiles = limit;
      options.Inherited = inherited;
      ExpectRun(RunVornWith(options), report(), "", 0);
    }
  }
}

// A directory the walk cannot open, far into the tree: readers get there
// long before the walk does, and it is reported after everything before
// it, with nothing after.
TEST(ReadAhead, UnreadableDirectoryReportedInWalkOrder) {
  TempTree t;
  library(t);
  std::string locked = "lib/" + title(titles - 5) + "/extras";
  t.Chmod(locked, 0);
  t.Copy("vorn", VORN_BINARY, 0755);
  const bool drop = ::geteuid() == 0;
  std::string why = WhyPermissionsUntestable(t.Path("vorn"), t.Path("lib"), t.Path(locked), drop);
  if (!why.empty()) GTEST_SKIP() << why;

  RunOptions options;
  options.Program = t.Path("vorn");
  options.Args = {"-v", "--disable-styling", "lib"};
  options.Cwd = t.Root();
  options.DropPrivileges = drop;
  ExpectRun(RunProgram(options),
            report(locked) + Plain.Error("open " + locked + ": permission denied"), "", 1);
}

// A reader that goes away ends vorn by SIGPIPE, readers or not: the
// report (over 200 KiB) outgrows the pipe's buffer.
TEST(ReadAhead, EarlyReaderEndsTheRun) {
  TempTree t;
  library(t);
  for (int i = 0; i < titles; ++i) {
    for (int k = 0; k < 40; ++k)
      t.File("lib/" + title(i) + "/extras/part" + std::to_string(k) + ".mkv");
  }
  RunOptions options;
  options.Args = {"-v", "lib"};
  options.Cwd = t.Root();
  options.StdoutLimit = 64;
  RunResult r = RunVornWith(options);
  EXPECT_EQ(r.Signal, SIGPIPE);
  EXPECT_FALSE(r.TimedOut);
}

// Makes dir/name as a directory and returns it open; names may lead past
// PATH_MAX, which no full name reaches.
int makeDir(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0) return -1;
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The full file name of a directory is the root, "/" and its walk path: the
// walk opens one of 4,095 bytes and refuses one of 4,096, and the root's
// own length counts, so "./x/..." and "../x/..." differ by one byte.
TEST(ReadAhead, PathLimitCountsTheRoot) {
  TempTree t;
  t.Dir("x");
  t.Dir("sub");
  std::string walkPath = "x";
  int fd = ::open(t.Path("x").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // "./" + "x" + 20 levels of "/" and 200 bytes + "/" + the last name = 4,095.
  for (int i = 0; i < 21; ++i) {
    std::string name = i < 20 ? std::string(200, static_cast<char>('a' + i)) : std::string(71, 'z');
    int next = makeDir(fd, name);
    ::close(fd);
    ASSERT_GE(next, 0) << "level " << i;
    fd = next;
    walkPath += "/" + name;
  }
  int file = ::openat(fd, "f.mkv", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(file, 0);
  ::close(file);
  ::close(fd);
  ASSERT_EQ(walkPath.size() + 2, 4095u);

  RunOptions here;
  here.Args = {"--disable-styling", "x"};
  here.Cwd = t.Root();
  ExpectRun(RunVornWith(here), Plain.Found("f.mkv"), "", 0);

  RunOptions below = here;
  below.Args = {"--disable-styling", "../x"};
  below.Cwd = t.Path("sub");
  ExpectRun(RunVornWith(below), Plain.Error("open " + walkPath + ": file name too long"), "", 1);
}

}  // namespace
}  // namespace vorn::testing
