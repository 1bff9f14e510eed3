// The built binary under hostile conditions: standard output closed, full
// or abandoned by its reader, inputs that are not directories, extreme
// names, a directory that changes while it is walked, a chain deeper than
// the path limit, and a directory of a million entries. Every run must end
// on its own with a status that the scan dictates, never by a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/vorn.h"
#include "support/messages.h"
#include "support/temp_tree.h"

namespace vorn::testing {
namespace {

using namespace std::chrono_literals;

// The run ended by itself with the given status and wrote nothing on stderr.
void expectExit(const RunResult& r, int status) {
  EXPECT_EQ(r.SetupError, "");
  EXPECT_FALSE(r.TimedOut) << "the run did not finish and was killed";
  EXPECT_EQ(r.Signal, 0) << "ended by signal " << r.Signal;
  EXPECT_EQ(r.Status, status);
  EXPECT_EQ(r.Err, "");
}

// A small tree whose scan succeeds, one whose scan ends in an error, and an
// input that does not exist.
struct Inputs {
  TempTree T;
  Inputs() {
    T.Dir("good");
    T.File("good/a.mkv");
    T.Dir("good/b");
    T.File("good/b/c.mkv");
    T.Dir("bad");
    T.File("bad/a.mkv");
    T.Dir("bad/\xff");
  }
  struct Case {
    std::string Input;
    int Status;
  };
  std::vector<Case> Cases() const {
    return {{T.Path("good"), 0}, {T.Path("bad"), 1}, {T.Path("missing"), 1}};
  }
};

// Writes that fail are dropped: the status is still the scan's own.
TEST(Hostile, UnwritableStdout) {
  Inputs in;
  for (StdoutTo mode : {StdoutTo::Closed, StdoutTo::DevFull}) {
    for (const Inputs::Case& c : in.Cases()) {
      for (const char* verbose : {"-v", "--verbose=false"}) {
        SCOPED_TRACE(c.Input + (mode == StdoutTo::Closed ? " >&-" : " >/dev/full") + " " + verbose);
        expectExit(RunVornWith({.Args = {verbose, c.Input}, .Timeout = 60s, .Stdout = mode}),
                   c.Status);
      }
    }
  }
}

// A reader that goes away early: with SIGPIPE at its default the process
// ends by it; with SIGPIPE ignored the failed writes are dropped and the
// scan runs to its end.
TEST(Hostile, ReaderExitsEarly) {
  TempTree t;
  t.Dir("many");
  int dir = ::open(t.Path("many").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // About 1.5 MB of output, many times what a pipe holds.
  for (int i = 0; i < 20000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "file-%05d-with-a-name-long-enough-to-fill-a-pipe.mkv", i);
    ASSERT_EQ(::mknodat(dir, name, S_IFREG | 0644, 0), 0) << std::strerror(errno);
  }
  ::close(dir);

  // The reader stops after a few bytes: far less than the tree writes.
  RunResult o = RunVornWith({.Args = {"-v", t.Path("many")}, .Timeout = 30s, .StdoutLimit = 100});
  EXPECT_EQ(o.SetupError, "");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_EQ(o.Signal, SIGPIPE);
  EXPECT_EQ(o.Err, "");

  expectExit(RunVornWith({.Args = {"-v", t.Path("many")},
                          .Timeout = 30s,
                          .StdoutLimit = 100,
                          .IgnoreSigpipe = true}),
             0);
}

// A character device given as the input is a media file; it is never opened.
TEST(Hostile, DeviceAsInput) {
  ExpectRun(RunVorn({"-v", "--disable-styling", "/dev/null"}),
            Plain.Trace("null") + Plain.NewContext() + Plain.Found("null"), "", 0);
}

// Names at the limit of what a file system takes: every byte but "/" and
// NUL in one name, and 255-byte names for a directory and a file; they are
// written exactly as they are.
TEST(Hostile, ExtremeNames) {
  std::string everyByte;
  for (int b = 1; b < 256; ++b) {
    if (b != '/') everyByte += static_cast<char>(b);
  }
  const std::string longDir(255, 'd');
  // 85 three-byte characters: valid UTF-8, so the directory can be listed.
  std::string longFile;
  for (int i = 0; i < 85; ++i) longFile += "\xe2\x82\xac";

  TempTree t;
  t.Dir("x");
  t.File("x/" + everyByte);
  t.Dir("x/" + longDir);
  t.File("x/" + longDir + "/" + longFile);
  ASSERT_EQ(everyByte.size(), 254u);
  ASSERT_EQ(longFile.size(), 255u);

  ExpectRun(RunVorn({"-v", "--disable-styling", t.Path("x")}),
            Plain.Trace("x") + Plain.NewContext() +                       //
                Plain.Trace("x/" + everyByte) + Plain.Found(everyByte) +  //
                Plain.Trace("x/" + longDir) +                             //
                Plain.Trace("x/" + longDir + "/" + longFile) + Plain.Found(longFile),
            "", 0);
}

// One scan's output, line by line: only the forms a walk of this tree can
// write, and an error line only as the last line of a run that failed.
void expectWellFormed(const RunResult& o) {
  static const std::regex name("[a-z0-9.]+");
  static const std::regex linkPath("live/[a-z0-9]+(/[a-z0-9.]+)?");
  static const std::regex error(
      "(open|readdirent|lstat) live(/[a-z0-9]+)?: "
      "(no such file or directory|not a directory|too many levels of symbolic links)");
  expectExit(o, o.Status == 1 ? 1 : 0);  // 0 or 1: the walk ended or met a change
  ASSERT_TRUE(o.Out.empty() || o.Out.back() == '\n') << o.Out;
  std::vector<std::string> lines;
  for (size_t at = 0; at < o.Out.size();) {
    size_t end = o.Out.find('\n', at);
    lines.push_back(o.Out.substr(at, end - at));
    at = end + 1;
  }
  if (o.Status == 1) {
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(std::regex_match(lines.back(), error)) << lines.back();
    lines.pop_back();
  }
  for (const std::string& l : lines) {
    // What a line shows comes last, and no name in this tree holds a space.
    const std::string shown = l.substr(l.rfind(' ') + 1);
    const bool found = std::regex_match(shown, name) && l + "\n" == Plain.Found(shown);
    const bool link = std::regex_match(shown, linkPath) && l + "\n" == Plain.Symlink(shown);
    EXPECT_TRUE(found || link) << l;
  }
}

// Entries appear, vanish and change kind while vorn walks their directory:
// a subdirectory may be gone, a file or a link by the time it is opened.
TEST(Hostile, DirectoryChangesDuringWalk) {
  TempTree t;
  t.Dir("live");
  const std::string live = t.Path("live");
  std::atomic<bool> stop = false;
  std::thread churn([&] {
    for (unsigned i = 0; !stop; ++i) {
      std::string p = live + "/n" + std::to_string(i % 16);
      switch (i / 16 % 4) {
        case 0:
          ::mkdir(p.c_str(), 0755);
          ::close(::open((p + "/f.mkv").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
          ::symlink("f.mkv", (p + "/l").c_str());
          break;
        case 1:
          ::unlink((p + "/f.mkv").c_str());
          ::unlink((p + "/l").c_str());
          ::rmdir(p.c_str());
          break;
        case 2: ::close(::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644)); break;
        default:
          ::unlink(p.c_str());
          ::symlink(".", p.c_str());
          ::unlink(p.c_str());
      }
    }
  });

  int runs = 0;
  int failures = 0;
  for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end;) {
    RunResult o = RunVornWith({.Args = {"--disable-styling", live}, .Timeout = 20s});
    SCOPED_TRACE("run " + std::to_string(runs) + ":\n" + o.Out);
    expectWellFormed(o);
    ++runs;
    failures += o.Status == 1 ? 1 : 0;
    if (::testing::Test::HasFailure()) break;
  }
  stop = true;
  churn.join();
  EXPECT_GT(runs, 0);
  RecordProperty("runs", runs);
  RecordProperty("failed_runs", failures);
}

// A chain of directories far deeper than the path limit allows. The walk
// keeps one directory open at a time, so a low descriptor limit changes
// nothing; it ends at the first directory whose full name is too long.
TEST(Hostile, ChainDeeperThanPathLimit) {
  TempTree t;
  t.Dir("chain");
  int fd = ::open(t.Path("chain").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 10000; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << "level " << i << ": " << std::strerror(errno);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << std::strerror(errno);
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  // The kernel takes at most PATH_MAX bytes, the terminating NUL included.
  std::string walkPath = "chain";
  while (t.Root().size() + 1 + walkPath.size() < PATH_MAX) walkPath += "/d";
  const std::string want = Plain.Error("open " + walkPath + ": file name too long");

  for (rlim_t maxFiles : {rlim_t{0}, rlim_t{32}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(maxFiles));
    ExpectRun(
        RunVornWith(
            {.Args = {"--disable-styling", t.Path("chain")}, .Timeout = 60s, .MaxFiles = maxFiles}),
        want, "", 1);
  }
}

// A million empty files in one directory, listed and reported in order.
// Slow (tens of seconds): a suite name ending in "Slow" gives its tests the
// ctest label "slow", which `ctest -LE slow` leaves out.
TEST(HostileSlow, MillionEntryDirectory) {
  constexpr int count = 1000000;
  TempTree t;
  t.Dir("big");
  int dir = ::open(t.Path("big").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  for (int i = 0; i < count; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%07d", i);
    if (::mknodat(dir, name, S_IFREG | 0644, 0) != 0) {
      int e = errno;
      ::close(dir);
      if (e == ENOSPC || e == EDQUOT) GTEST_SKIP() << "no room for a million files";
      FAIL() << name << ": " << std::strerror(e);
    }
  }
  ::close(dir);

  RunResult o = RunVornWith({.Args = {"--disable-styling", t.Path("big")}, .Timeout = 300s});
  expectExit(o, 0);
  // Every line is the next name in order; compared line by line, without
  // building a copy of the whole output.
  size_t at = 0;
  int lines = 0;
  for (; at < o.Out.size() && lines < count; ++lines) {
    char name[16];
    std::snprintf(name, sizeof name, "f%07d", lines);
    const std::string want = Plain.Found(name);
    if (o.Out.compare(at, want.size(), want) != 0) {
      ADD_FAILURE() << "line " << lines << ": " << o.Out.substr(at, 40);
      break;
    }
    at += want.size();
  }
  EXPECT_EQ(lines, count);
  EXPECT_EQ(at, o.Out.size());
}

}  // namespace
}  // namespace vorn::testing
