// The built binary on trees large enough for its readers to work ahead of
// the walk: the same bytes as the walk alone, under any descriptor limit, a
// failure reported in walk order, and the path limit where the system has
// it. What readers do is run on the test build vorn_forced, whose readers
// start on every tree: such a run counts the threads of the process the
// walk has moved into, while the walk is held at its output, and fails
// where the readers are not there. The shipped vorn is run where its bytes
// are the point.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "e2e/vorn.h"
#include "support/layout.h"
#include "support/messages.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

constexpr int titles = 90;
// The readers of the test build.
constexpr size_t forcedReaders = 3;

// A library of titles, each with a movie, extras and hidden thumbnails, and
// a link to one of them: 181 directories to read, and a report (over
// 16 KiB) that outgrows the test build's ring and a pipe of one page.
void library(TempTree& t) {
  t.Add(Under("lib", Titles(titles, {"movie.mkv", "extras/clip.mkv", ".thumbs/x.jpg"})) +
        Layout{"lib/latest -> t10"});
}

// What vorn -v writes before its readers start, whatever the look: the
// start's trace and context.
const size_t beforeReaders = (Plain.Trace("lib") + Plain.NewContext()).size();

// The verbose, plain report of the library, up to and including the trace
// of stopAt when it is given.
std::string report(const std::string& stopAt = {}) {
  std::string out = Plain.Trace("lib") + Plain.NewContext() + Plain.Trace("lib/latest") +
                    Plain.Symlink("lib/latest");
  for (int i = 0; i < titles; ++i) {
    std::string dir = "lib/" + Title(i);
    out += Plain.Trace(dir) + Plain.Hidden(dir + "/.thumbs") + Plain.Trace(dir + "/extras");
    if (dir + "/extras" == stopAt) return out;
    out += Plain.Trace(dir + "/extras/clip.mkv") + Plain.Found("clip.mkv");
    out += Plain.Trace(dir + "/movie.mkv") + Plain.Found("movie.mkv");
  }
  return out;
}

// Runs the test build (or the copy of it that options name) as options
// say, its output held once the walk has written past the start, in a pipe
// of one page, while the threads of the walk are counted.
RunResult runForced(RunOptions options) {
  if (options.Program.empty()) options.Program = VORN_FORCED_BINARY;
  options.PipeSize = 4096;
  options.CountThreadsAfter = beforeReaders;
  return RunProgram(options);
}

void expectReaders(const RunResult& r) {
  EXPECT_GE(r.WalkThreads, 1 + forcedReaders)
      << "the readers did not run: the walk's process had " << r.WalkThreads << " threads";
}

TEST(ReadAhead, SameBytesUnderAnyDescriptorLimit) {
  TempTree t;
  library(t);
  t.Dir("sub");
  // 0 keeps the test's own limit; 5 leaves two descriptors to the walk, 4
  // one.
  // Descriptors inherited from the parent leave fewer to the walk; readers
  // must never take what the walk's own opens need. Near the limit the
  // walk reads alone; elsewhere the test build's readers must run. With
  // one descriptor left the walk opens by the full name, which may be
  // absolute or begin with "../".
  enum Input { here, below, absolute };
  const struct {
    rlim_t limit;
    int inherited;
    bool readers;
    Input input;
  } rows[] = {
      {0, 0, true, here},   {5, 0, false, here},     {6, 0, false, here},  {12, 0, false, here},
      {32, 0, true, here},  {64, 0, true, here},     {12, 2, false, here}, {16, 2, false, here},
      {24, 2, true, here},  {12, 6, false, here},    {16, 6, false, here}, {26, 6, true, here},
      {4, 0, false, below}, {4, 0, false, absolute},
  };
  for (const auto& row : rows) {
    const std::string input = row.input == below      ? "../lib"
                              : row.input == absolute ? t.Path("lib")
                                                      : "lib";
    SCOPED_TRACE(::testing::Message()
                 << "ulimit -n " << row.limit << ", " << row.inherited << " inherited, " << input);
#ifdef VORN_SANITIZED
    // The sanitizers' own checks need a pipe of their own at times.
    if (row.limit == 4 || row.limit == 5) continue;
#endif
    RunOptions options;
    options.Args = {"-v", "--disable-styling", input};
    options.Cwd = row.input == below ? t.Path("sub") : t.Root();
    options.MaxFiles = row.limit;
    options.Inherited = row.inherited;
    ExpectRun(RunVornWith(options), report(), "", 0);
    SCOPED_TRACE("test build");
    options.Program = VORN_FORCED_BINARY;
    RunResult r = row.readers ? runForced(options) : RunProgram(options);
    ExpectRun(r, report(), "", 0);
    if (row.readers) expectReaders(r);
  }
}

// A directory the walk cannot open, far into the tree: readers get there
// long before the walk does, and it is reported after everything before
// it, with nothing after.
TEST(ReadAhead, UnreadableDirectoryReportedInWalkOrder) {
  TempTree t;
  library(t);
  std::string locked = "lib/" + Title(titles - 5) + "/extras";
  t.Chmod(locked, 0);
  t.Copy("vorn", VORN_FORCED_BINARY, 0755);
  const bool drop = ::geteuid() == 0;
  std::string why = WhyPermissionsUntestable(t.Path("vorn"), t.Path("lib"), t.Path(locked), drop);
  if (!why.empty()) GTEST_SKIP() << why;

  RunOptions options;
  options.Program = t.Path("vorn");
  options.Args = {"-v", "--disable-styling", "lib"};
  options.Cwd = t.Root();
  options.DropPrivileges = drop;
  RunResult r = runForced(options);
  ExpectRun(r, report(locked) + Plain.Error("open " + locked + ": permission denied"), "", 1);
  expectReaders(r);
}

// A reader that goes away ends vorn by SIGPIPE, readers or not: the
// report (over 200 KiB) outgrows the pipe's buffer.
TEST(ReadAhead, EarlyReaderEndsTheRun) {
  TempTree t;
  library(t);
  for (int i = 0; i < titles; ++i) {
    for (int k = 0; k < 40; ++k)
      t.File("lib/" + Title(i) + "/extras/part" + std::to_string(k) + ".mkv");
  }
  RunOptions options;
  options.Args = {"-v", "lib"};
  options.Cwd = t.Root();
  options.StdoutLimit = 64;
  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "test build" : "shipped build");
    RunResult r = forced ? runForced(options) : RunVornWith(options);
    EXPECT_EQ(r.Signal, SIGPIPE);
    EXPECT_FALSE(r.TimedOut);
    EXPECT_EQ(r.SetupError, "");
    if (forced) expectReaders(r);
  }
}

// Makes dir/name as a directory and returns it open; names may lead past
// PATH_MAX, which no full name reaches.
int makeDir(int dir, const std::string& name) {
  if (::mkdirat(dir, name.c_str(), 0755) != 0) return -1;
  return ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// The full file name of a directory is the root, "/" and its walk path: the
// walk opens one of 4,095 bytes and refuses one of 4,096, and the root's
// own length counts, so "./x/..." and "../x/..." differ by one byte. The
// system's limit and the bytes are the point: the shipped vorn is run
// (what readers do at the limit is tested in process).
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
