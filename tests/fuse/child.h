// A run of a program that the test can watch while it runs: limits set
// before exec, a small stdout pipe that the test may leave unread, and the
// times at which the program's exit and the end of its output were seen.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

using Clock = std::chrono::steady_clock;

/// A build of the program under test.
struct Build {
  const char* Name;
  const char* Program;
};
/// The program as shipped, with readers working ahead of the walk.
inline constexpr Build ReadAheadBuild{"read-ahead build", VORN_BINARY};
/// The same sources with no readers: the walk reads every directory itself.
inline constexpr Build SerialBuild{"one-thread build", VORN_SERIAL_BINARY};
/// The same sources with readers started at once on every tree, and the
/// walk in a process of its own from then on.
inline constexpr Build ForcedBuild{"forced read-ahead build", VORN_FORCED_BINARY};

/// How to start the program.
struct Launch {
  std::string Program;
  /// The words after argv[0], which is "vorn".
  std::vector<std::string> Args;
  std::string Cwd;
  /// RLIMIT_AS, soft and hard, in bytes; 0 keeps the test's own.
  rlim_t AddressSpace = 0;
  /// RLIMIT_NOFILE, soft and hard; 0 keeps the test's own.
  rlim_t MaxFiles = 0;
  /// The capacity of the stdout pipe in bytes; 0 keeps the system's.
  int PipeSize = 0;
  /// Standard descriptors (0, 1, 2) closed when the program starts.
  std::vector<int> Closed{};
  /// Starts the program in a process group of its own, which the kernel
  /// never takes for orphaned: stop signals then stop it whoever runs the
  /// tests.
  bool OwnGroup = false;
  /// Lets the program dump a core (in its working directory, where the
  /// system's pattern is a plain name); by default it dumps none.
  bool Cores = false;
};

/// The program started with stdin from /dev/null and stdout and stderr on
/// pipes; killed and reaped on destruction if it is still running.
class Child {
 public:
  explicit Child(const Launch& l) {
    std::vector<std::string> words = {"vorn"};
    words.insert(words.end(), l.Args.begin(), l.Args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      SetupError = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      SetupError = std::string("pipe: ") + std::strerror(errno);
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    if (l.PipeSize > 0 && ::fcntl(out[1], F_SETPIPE_SZ, l.PipeSize) < 0) {
      SetupError = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    Started = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (::dup2(devNull, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
      ::signal(SIGPIPE, SIG_DFL);
      rlimit core{0, 0};
      if (l.Cores) core = {RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &core);
      if (l.AddressSpace != 0) {
        rlimit as{l.AddressSpace, l.AddressSpace};
        if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(126);
      }
      if (l.MaxFiles != 0) {
        rlimit files{l.MaxFiles, l.MaxFiles};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(126);
      }
      if (!l.Cwd.empty() && ::chdir(l.Cwd.c_str()) != 0) ::_exit(126);
      if (l.OwnGroup && ::setpgid(0, 0) != 0) ::_exit(126);
      for (int fd : l.Closed) ::close(fd);
      ::execv(l.Program.c_str(), argv.data());
      ::_exit(127);
    }
    for (int fd : {out[1], err[1], devNull}) {
      if (fd >= 0) ::close(fd);
    }
    out_ = out[0];
    err_ = err[0];
    if (pid_ < 0) SetupError = std::string("fork: ") + std::strerror(errno);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (pid_ > 0 && !Exited) {
      ::kill(pid_, SIGKILL);
      // A thread in a call the kernel does not interrupt keeps even a
      // killed process until the call ends: the test file system caps
      // every hang, and aborts its connection when it goes.
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    for (int fd : {out_, err_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  /// Bytes written to stdout and not yet read.
  [[nodiscard]] int Unread() const {
    int n = 0;
    if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) != 0) return -1;
    return n;
  }

  /// Waits up to limit until stdout holds at least bytes unread bytes and
  /// has held that many, unchanged, for settle: the program is blocked
  /// writing. False when that does not happen.
  bool WaitUntilBlocked(int bytes, std::chrono::milliseconds settle,
                        std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    int last = -1;
    auto since = Clock::now();
    while (Clock::now() < deadline) {
      int n = Unread();
      if (n != last) {
        last = n;
        since = Clock::now();
      } else if (n >= bytes && Clock::now() - since >= settle) {
        return true;
      }
      ::usleep(1000);
    }
    return false;
  }

  /// Reads stdout until count lines have come, then closes it as a reader
  /// that has had enough would (`| head -n count`). False when the lines
  /// do not come within limit.
  bool ReadLinesAndClose(size_t count, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (out_ >= 0 && std::count(Out.begin(), Out.end(), '\n') < static_cast<long>(count)) {
      if (!readSome(out_, Out, deadline)) return false;
    }
    // Only the lines count: what came with them is dropped, as head does.
    size_t end = 0;
    for (size_t i = 0; i < count; ++i) end = Out.find('\n', end) + 1;
    Out.resize(end);
    ::close(out_);
    out_ = -1;
    OutClosed = Clock::now();
    return true;
  }

  /// Reads what is left on stdout and stderr and waits for the exit, until
  /// all three have happened or limit has passed (then TimedOut is set and
  /// the program is left to the destructor).
  void Finish(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      if (!Exited) reap();
      if (Exited && out_ < 0 && err_ < 0) return;
      auto now = Clock::now();
      if (now >= deadline) {
        TimedOut = true;
        return;
      }
      // Short polls: the exit is not an event on a descriptor.
      pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
      int ready = ::poll(fds, 2, Exited ? 50 : 1);
      if (ready <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        int& fd = i == 0 ? out_ : err_;
        std::string& sink = i == 0 ? Out : Err;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          sink.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
          (i == 0 ? OutEnded : ErrEnded) = Clock::now();
        }
      }
    }
  }

  /// Waits up to limit for the program to end, leaving its output unread:
  /// a process it left behind may hold that open. False at the limit.
  bool WaitForExit(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!Exited && Clock::now() < deadline) {
      reap();
      if (!Exited) ::usleep(1000);
    }
    return Exited;
  }

  /// Waits up to limit for the program to stop; the signal that stopped
  /// it, or 0.
  int WaitForStop(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) {
        return WSTOPSIG(status);
      }
      ::usleep(1000);
    }
    return 0;
  }

  /// The program's process id.
  [[nodiscard]] pid_t Pid() const { return pid_; }

  /// Seconds from the start to when, or a negative number if it never came.
  [[nodiscard]] double SecondsTo(const std::optional<Clock::time_point>& when) const {
    if (!when) return -1;
    return std::chrono::duration<double>(*when - Started).count();
  }

  std::string SetupError;
  std::string Out;
  std::string Err;
  /// The exit status, or -1 when the program was ended by a signal.
  int Status = -1;
  /// The signal that ended the program, or 0.
  int Signal = 0;
  /// Whether the program dumped a core as it ended.
  bool CoreDumped = false;
  /// The processor time of the program and of the processes it waited for.
  rusage Usage{};
  bool Exited = false;
  bool TimedOut = false;
  Clock::time_point Started;
  std::optional<Clock::time_point> ExitSeen;
  std::optional<Clock::time_point> OutEnded;
  std::optional<Clock::time_point> ErrEnded;
  std::optional<Clock::time_point> OutClosed;

 private:
  bool readSome(int fd, std::string& sink, Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR;
    sink.append(buf, static_cast<size_t>(n));
    return n > 0;
  }

  void reap() {
    int status = 0;
    pid_t got = ::wait4(pid_, &status, WNOHANG, &Usage);
    if (got != pid_) return;
    Exited = true;
    ExitSeen = Clock::now();
    if (WIFEXITED(status)) Status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      Signal = WTERMSIG(status);
      CoreDumped = WCOREDUMP(status);
    }
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

}  // namespace vorn::testing
