// The built binary under hostile conditions: standard output closed, full
// or abandoned by its reader, inputs that are not directories, extreme
// names, a directory that changes while it is walked, a chain deeper than
// the path limit, and a directory of a million entries. Every run must end
// on its own with a status that the scan dictates, never by a crash.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

enum class Stdout {
  Pipe,        // read to the end
  Closed,      // descriptor 1 closed before exec
  Full,        // /dev/full: every write fails with ENOSPC
  EarlyClose,  // the reader takes a few bytes, then closes its end
};

struct Launch {
  std::vector<std::string> Args;
  Stdout Out = Stdout::Pipe;
  /// Start the child with SIGPIPE ignored, as a parent that ignores it would.
  bool IgnoreSigpipe = false;
  /// A soft and hard limit on open descriptors; 0 keeps the caller's.
  rlim_t MaxFiles = 0;
  std::chrono::milliseconds Timeout = 60s;
};

struct Outcome {
  std::string Out;
  std::string Err;
  int Status = -1;  // -1 when ended by a signal
  int Signal = 0;
  bool TimedOut = false;
};

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void childFail() { ::_exit(127); }

// Starts the binary with standard output set up as asked and standard
// error in a memory file; kills it when it outlives the timeout.
Outcome launch(const Launch& l) {
  Outcome o;
  std::vector<std::string> words = {"vorn"};
  words.insert(words.end(), l.Args.begin(), l.Args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  int out[2] = {-1, -1};
  bool piped = l.Out == Stdout::Pipe || l.Out == Stdout::EarlyClose;
  if (piped && ::pipe2(out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return o;
  }
  int err = ::memfd_create("vorn-stderr", MFD_CLOEXEC);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (err < 0 || devNull < 0 || devFull < 0) {
    ADD_FAILURE() << "set-up: " << std::strerror(errno);
    return o;
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(devNull, STDIN_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) childFail();
    switch (l.Out) {
      case Stdout::Closed: ::close(STDOUT_FILENO); break;
      case Stdout::Full:
        if (::dup2(devFull, STDOUT_FILENO) < 0) childFail();
        break;
      default:
        if (::dup2(out[1], STDOUT_FILENO) < 0) childFail();
    }
    struct sigaction sa {};
    sa.sa_handler = l.IgnoreSigpipe ? SIG_IGN : SIG_DFL;
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) childFail();
    if (l.MaxFiles != 0) {
      rlimit limit{l.MaxFiles, l.MaxFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) childFail();
    }
    ::execv(VORN_BINARY, argv.data());
    childFail();
  }
  ::close(devNull);
  ::close(devFull);
  if (piped) ::close(out[1]);
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (piped) ::close(out[0]);
    ::close(err);
    return o;
  }

  auto deadline = std::chrono::steady_clock::now() + l.Timeout;
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(0, ms.count()));
  };
  if (piped) {
    // The early reader stops after a few bytes: far less than the tree writes.
    size_t wanted = l.Out == Stdout::EarlyClose ? 100 : SIZE_MAX;
    pollfd p{out[0], POLLIN, 0};
    while (o.Out.size() < wanted) {
      int ready = ::poll(&p, 1, left());
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char buf[65536];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      o.Out.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
  }

  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      ADD_FAILURE() << "waitpid: " << std::strerror(errno);
      break;
    }
    if (left() == 0) {
      o.TimedOut = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (WIFEXITED(status)) o.Status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.Signal = WTERMSIG(status);

  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(err, buf, sizeof buf, at)) > 0; at += n) {
    o.Err.append(buf, static_cast<size_t>(n));
  }
  ::close(err);
  return o;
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
  for (Stdout mode : {Stdout::Closed, Stdout::Full}) {
    for (const Inputs::Case& c : in.Cases()) {
      for (const char* verbose : {"-v", "--verbose=false"}) {
        SCOPED_TRACE(c.Input + (mode == Stdout::Closed ? " >&-" : " >/dev/full") + " " + verbose);
        Outcome o = launch({.Args = {verbose, c.Input}, .Out = mode});
        EXPECT_FALSE(o.TimedOut);
        EXPECT_EQ(o.Signal, 0);
        EXPECT_EQ(o.Status, c.Status);
        EXPECT_EQ(o.Err, "");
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

  Outcome o = launch({.Args = {"-v", t.Path("many")}, .Out = Stdout::EarlyClose, .Timeout = 30s});
  EXPECT_FALSE(o.TimedOut);
  EXPECT_EQ(o.Signal, SIGPIPE);
  EXPECT_EQ(o.Err, "");

  o = launch({.Args = {"-v", t.Path("many")},
              .Out = Stdout::EarlyClose,
              .IgnoreSigpipe = true,
              .Timeout = 30s});
  EXPECT_FALSE(o.TimedOut);
  EXPECT_EQ(o.Signal, 0);
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Err, "");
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
void expectWellFormed(const Outcome& o) {
  static const std::regex name("[a-z0-9.]+");
  static const std::regex linkPath("live/[a-z0-9]+(/[a-z0-9.]+)?");
  static const std::regex error(
      "(open|readdirent|lstat) live(/[a-z0-9]+)?: "
      "(no such file or directory|not a directory|too many levels of symbolic links)");
  EXPECT_FALSE(o.TimedOut);
  EXPECT_EQ(o.Signal, 0);
  EXPECT_TRUE(o.Status == 0 || o.Status == 1) << o.Status;
  EXPECT_EQ(o.Err, "");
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
    Outcome o = launch({.Args = {"--disable-styling", live}, .Timeout = 20s});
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
  const std::string want = "open " + walkPath + ": file name too long\n";

  for (rlim_t maxFiles : {rlim_t{0}, rlim_t{32}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(maxFiles));
    Outcome o = launch({.Args = {"--disable-styling", t.Path("chain")}, .MaxFiles = maxFiles});
    EXPECT_FALSE(o.TimedOut);
    EXPECT_EQ(o.Signal, 0);
    EXPECT_EQ(o.Out, want);
    EXPECT_EQ(o.Err, "");
    EXPECT_EQ(o.Status, 1);
  }
}

// A million empty files in one directory, listed and reported in order.
// Slow to set up (seconds to tens of seconds): filter out HostileSlow.* to
// leave it out.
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

  Outcome o = launch({.Args = {"--disable-styling", t.Path("big")}, .Timeout = 300s});
  EXPECT_FALSE(o.TimedOut);
  EXPECT_EQ(o.Signal, 0);
  EXPECT_EQ(o.Status, 0);
  EXPECT_EQ(o.Err, "");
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
