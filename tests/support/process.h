// Running a program as a child process, for the end-to-end and the fault
// tests alike: a Child is a run that the test can watch while it runs
// (limits set before exec, a small stdout pipe that the test may leave
// unread, the times at which the program's exit and the end of its output
// were seen); RunProgram runs one to its end and collects what it wrote;
// proc:: tells what /proc knows of the processes it made.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vorn::testing {

using Clock = std::chrono::steady_clock;

/// The user and group that a privilege drop switches to: "nobody" on most systems.
inline constexpr uid_t NobodyId = 65534;

/// Switches the calling process to NobodyId as user and group, with no
/// supplementary groups; false when a step fails. Safe between fork and exec.
inline bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(NobodyId) == 0 && ::setuid(NobodyId) == 0;
}

/// What the program's standard output is; the test reads the other end of
/// a pipe or socket.
enum class StdoutTo : std::uint8_t {
  Pipe,
  StreamSocket,
  SeqpacketSocket,
  Closed,   // descriptor 1 closed before exec
  DevFull,  // /dev/full: every write fails with ENOSPC
};

/// How to start the program.
struct Launch {
  std::string Program;
  /// The words after argv[0], which is Argv0.
  std::vector<std::string> Args;
  std::string Cwd;
  /// RLIMIT_AS, soft and hard, in bytes; 0 keeps the test's own.
  rlim_t AddressSpace = 0;
  /// RLIMIT_NOFILE, soft and hard; 0 keeps the test's own.
  rlim_t MaxFiles = 0;
  /// The capacity of the stdout pipe in bytes; 0 keeps the system's.
  int PipeSize = 0;
  /// What standard output is.
  StdoutTo Stdout = StdoutTo::Pipe;
  /// Standard descriptors (0, 1, 2) closed when the program starts.
  std::vector<int> Closed{};
  /// Starts the program in a process group of its own, which the kernel
  /// never takes for orphaned: stop signals then stop it whoever runs the
  /// tests.
  bool OwnGroup = false;
  /// Lets the program dump a core (in its working directory, where the
  /// system's pattern is a plain name); by default it dumps none.
  bool Cores = false;
  /// The processors the program may run on; empty keeps the test's own.
  std::vector<int> Cpus{};
  /// A cgroup's process list (cgroup.procs) that the program joins before
  /// exec, so that the cgroup's limits hold from its first instruction.
  std::string JoinCgroup{};
  /// argv[0] as the program sees it; unset means no arguments at all (an
  /// empty vector).
  std::optional<std::string> Argv0 = "vorn";
  /// Switch to NobodyId (user, group, no supplementary groups) before exec.
  bool DropPrivileges = false;
  /// Start the program with SIGPIPE ignored, as a parent that ignores it
  /// would; otherwise SIGPIPE is at its default, whatever the test's.
  bool IgnoreSigpipe = false;
  /// Descriptors the program inherits beside the standard three, as from a
  /// careless parent; each counts against MaxFiles.
  int Inherited = 0;
};

namespace detail {

// Only async-signal-safe calls between fork and exec: report and leave.
[[noreturn]] inline void childFail(const char* what) {
  const char* text = ::strerror(errno);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(126);
}

}  // namespace detail

/// The program started with stdin from /dev/null, stdout as Launch says
/// and stderr on a pipe; killed and reaped on destruction if it is still
/// running. A failed step before exec ends it with status 126 and a line on
/// stderr; a failed exec with status 127 and nothing else, as a limit on
/// memory too low to load the program does.
class Child {
 public:
  explicit Child(const Launch& l) {
    std::vector<std::string> words;
    if (l.Argv0) words.push_back(*l.Argv0);
    words.insert(words.end(), l.Args.begin(), l.Args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = environment(l);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2] = {-1, -1};
    int err[2];
    int made = 0;
    switch (l.Stdout) {
      case StdoutTo::Pipe: made = ::pipe2(out, O_CLOEXEC); break;
      case StdoutTo::StreamSocket:
        made = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out);
        break;
      case StdoutTo::SeqpacketSocket:
        made = ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out);
        break;
      case StdoutTo::Closed: break;
      case StdoutTo::DevFull: out[1] = ::open("/dev/full", O_WRONLY | O_CLOEXEC); break;
    }
    if (made != 0 || (l.Stdout == StdoutTo::DevFull && out[1] < 0)) {
      SetupError = std::string("stdout: ") + std::strerror(errno);
      return;
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
      SetupError = std::string("pipe: ") + std::strerror(errno);
      for (int fd : out) {
        if (fd >= 0) ::close(fd);
      }
      return;
    }
    if (l.Stdout == StdoutTo::Pipe && l.PipeSize > 0 &&
        ::fcntl(out[1], F_SETPIPE_SZ, l.PipeSize) < 0) {
      SetupError = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
    }
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int cgroup = -1;
    if (!l.JoinCgroup.empty()) {
      cgroup = ::open(l.JoinCgroup.c_str(), O_WRONLY | O_CLOEXEC);
      if (cgroup < 0) SetupError = l.JoinCgroup + ": " + std::strerror(errno);
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : l.Cpus) CPU_SET(cpu, &cpus);
    Started = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec.
      if (devNull < 0 || ::dup2(devNull, 0) < 0) detail::childFail("stdin");
      if (::dup2(err[1], 2) < 0) detail::childFail("stderr");
      if (out[1] < 0) {
        ::close(1);
      } else if (::dup2(out[1], 1) < 0) {
        detail::childFail("stdout");
      }
      // "0" is the writer itself, in either version of cgroups.
      if (cgroup >= 0 && ::write(cgroup, "0", 1) != 1) detail::childFail(l.JoinCgroup.c_str());
      // Whatever the test process left open without close-on-exec (a test
      // runner's own pipes) would count against MaxFiles too, and the
      // descriptors still open here until exec would push the inherited ones
      // above it: the child gets the three and the inherited alone, from 3 up.
      if (::close_range(3, ~0U, 0) != 0) detail::childFail("close_range");
      struct sigaction pipeSignal {};
      pipeSignal.sa_handler = l.IgnoreSigpipe ? SIG_IGN : SIG_DFL;
      if (::sigaction(SIGPIPE, &pipeSignal, nullptr) != 0) detail::childFail("sigaction");
      for (int i = 0; i < l.Inherited; ++i) {
        if (::dup(0) < 0) detail::childFail("dup");
      }
      rlimit core{0, 0};
      if (l.Cores) core = {RLIM_INFINITY, RLIM_INFINITY};
      ::setrlimit(RLIMIT_CORE, &core);
      if (l.AddressSpace != 0) {
        rlimit as{l.AddressSpace, l.AddressSpace};
        if (::setrlimit(RLIMIT_AS, &as) != 0) detail::childFail("RLIMIT_AS");
      }
      if (l.MaxFiles != 0) {
        rlimit files{l.MaxFiles, l.MaxFiles};
        if (::setrlimit(RLIMIT_NOFILE, &files) != 0) detail::childFail("RLIMIT_NOFILE");
      }
      if (!l.Cwd.empty() && ::chdir(l.Cwd.c_str()) != 0) detail::childFail("chdir");
      if (l.OwnGroup && ::setpgid(0, 0) != 0) detail::childFail("setpgid");
      if (!l.Cpus.empty() && ::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
        detail::childFail("sched_setaffinity");
      }
      for (int fd : l.Closed) ::close(fd);
      if (l.DropPrivileges && !DropToNobody()) detail::childFail("drop privileges");
      ::execve(l.Program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    for (int fd : {out[1], err[1], devNull, cgroup}) {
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

  /// Reads, into Out, what stdout holds now, without waiting for more; the
  /// bytes read.
  size_t Drain() {
    size_t before = Out.size();
    while (out_ >= 0) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || (p.revents & POLLIN) == 0) break;
      char buf[65536];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) break;
      Out.append(buf, static_cast<size_t>(n));
    }
    return Out.size() - before;
  }

  /// Whether stdout stays without anything to read for all of span.
  bool QuietFor(std::chrono::milliseconds span) {
    pollfd p{out_, POLLIN, 0};
    auto deadline = Clock::now() + span;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return true;
      int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      return ready == 0;
    }
  }

  /// Reads stdout into Out until done() holds (asked again at least every
  /// few milliseconds, whether or not bytes come), leaving the rest
  /// unread; false at the limit or at the end of stdout.
  template <typename Done>
  bool ReadUntil(Done done, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
      if (out_ < 0 || Clock::now() >= deadline) return false;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n == 0) return false;
      if (n > 0) Out.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  /// Waits up to limit until the program is held in a write to stdout
  /// that the pipe does not take, as its main thread's system call shows;
  /// false when that does not happen.
  bool HeldWriting(std::chrono::milliseconds limit) const;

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
    CloseOut();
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

  /// Closes the test's end of stdout, as a reader that has had enough.
  void CloseOut() {
    if (out_ < 0) return;
    ::close(out_);
    out_ = -1;
    OutClosed = Clock::now();
  }

  /// Kills the program, if it still runs, and waits up to limit for it.
  void Kill(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || Exited) return;
    ::kill(pid_, SIGKILL);
    WaitForExit(limit);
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

  /// The program's process id: the walk's, which writes the output.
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

  // The test's environment; in a sanitized build, leak checking is off in
  // a cgroup that limits tasks: it stops every thread from a thread of its
  // own, which the limit refuses.
  static std::vector<std::string> environment(const Launch& l) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
#ifdef VORN_SANITIZED
    if (!l.JoinCgroup.empty()) {
      const std::string prefix = "ASAN_OPTIONS=";
      auto it = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
      if (it == env.end()) it = env.insert(env.end(), prefix);
      *it += (it->size() > prefix.size() ? ":" : "") + std::string("detect_leaks=0");
    }
#else
    (void)l;
#endif
    return env;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

/// What /proc tells of a process (its main thread, for the state).
namespace proc {

/// The processes that pid's main thread made and that have not been
/// waited for.
inline std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c = 0; in >> c;) out.push_back(c);
  return out;
}

/// Waits up to limit for a process that pid made, other than those in
/// except; -1 if none came.
inline pid_t WaitForChild(pid_t pid, std::chrono::milliseconds limit,
                          const std::vector<pid_t>& except = {}) {
  auto deadline = Clock::now() + limit;
  do {
    for (pid_t c : ChildrenOf(pid)) {
      if (std::find(except.begin(), except.end(), c) == except.end()) return c;
    }
    ::usleep(1000);
  } while (Clock::now() < deadline);
  return -1;
}

/// The fields of /proc/PID/stat after the command: [0] is the state.
inline std::vector<std::string> StatOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  size_t close = text.rfind(')');
  if (close == std::string::npos) return fields;
  std::istringstream rest(text.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

/// The state letter of a process's main thread ('R', 'S', 'T', 'Z'...),
/// or 0 when it is gone.
inline char StateOf(pid_t pid) {
  std::vector<std::string> f = StatOf(pid);
  return f.empty() ? 0 : f[0][0];
}

/// Whether a state is that of a main thread that has ended.
inline bool Ended(char state) { return state == 0 || state == 'Z' || state == 'X'; }

/// Waits up to limit for pred(state of pid).
template <typename Pred>
bool WaitForState(pid_t pid, Pred pred, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  do {
    if (pred(StateOf(pid))) return true;
    ::usleep(1000);
  } while (Clock::now() < deadline);
  return false;
}

/// Whether pid's main thread is in a write to descriptor fd, waiting (or
/// stopped in it): the system call and first argument of /proc/PID/syscall.
inline bool Writing(pid_t pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long nr = -1;
  std::string arg;
  if (!(in >> nr >> arg)) return false;
  return nr == SYS_write && std::strtol(arg.c_str(), nullptr, 16) == fd;
}

/// The threads of pid, as its task list holds them now.
inline size_t ThreadsOf(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

/// The processes of process group pgid, as /proc lists them now, those
/// that have ended but not been waited for among them.
inline std::vector<pid_t> GroupOf(pid_t pgid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    std::vector<std::string> f = StatOf(pid);
    // state, ppid, pgrp
    if (f.size() > 2 && std::stol(f[2]) == pgid) out.push_back(pid);
  }
  return out;
}

/// What descriptor fd of a process is, seen through any of its threads
/// that still has it: a main thread that has ended has let go of them.
inline std::string FdTarget(pid_t pid, int fd) {
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    char buf[4096];
    std::string link = task.path().string() + "/fd/" + std::to_string(fd);
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    if (n >= 0) return {buf, static_cast<size_t>(n)};
  }
  return "";
}

}  // namespace proc

inline bool Child::HeldWriting(std::chrono::milliseconds limit) const {
  auto deadline = Clock::now() + limit;
  do {
    if (proc::Writing(pid_, STDOUT_FILENO) && proc::StateOf(pid_) == 'S') return true;
    ::usleep(1000);
  } while (Clock::now() < deadline);
  return false;
}

/// How RunProgram starts the program.
struct RunOptions {
  /// The file that is executed.
  std::string Program = {};
  /// argv[0] as the child sees it; unset means no arguments at all (an empty vector).
  std::optional<std::string> Argv0 = "vorn";
  /// The words after argv[0].
  std::vector<std::string> Args = {};
  /// Working directory of the child; empty keeps the caller's.
  std::string Cwd = {};
  /// Switch to NobodyId (user, group, no supplementary groups) before exec.
  bool DropPrivileges = false;
  /// A child still running after this long is killed and the run marked TimedOut.
  std::chrono::milliseconds Timeout = std::chrono::seconds(20);
  /// Where standard output goes (a pipe, socket: read into RunResult::Out);
  /// standard error is always read.
  StdoutTo Stdout = StdoutTo::Pipe;
  /// With a pipe, the caller closes its end once this many bytes have
  /// arrived, as a reader that goes away early would.
  size_t StdoutLimit = SIZE_MAX;
  /// The capacity of the stdout pipe in bytes; 0 keeps the system's.
  int PipeSize = 0;
  /// With a pipe, once more than this many bytes have arrived, the caller
  /// stops reading and counts the threads of the process that reads ahead
  /// (RunResult::WalkThreads) before it reads on. A program with more than
  /// a pipe's worth left to write is held at a full pipe meanwhile.
  size_t CountThreadsAfter = SIZE_MAX;
  /// Start the child with SIGPIPE ignored, as a parent that ignores it would;
  /// otherwise SIGPIPE is at its default, whatever the caller's disposition.
  bool IgnoreSigpipe = false;
  /// A soft and hard limit on the child's open descriptors; 0 keeps the caller's.
  rlim_t MaxFiles = 0;
  /// Descriptors the child inherits beside the standard three, as from a
  /// careless parent; each counts against MaxFiles.
  int Inherited = 0;
};

/// What the child wrote and how it ended.
struct RunResult {
  std::string Out;
  std::string Err;
  /// The exit status, or -1 when the child was ended by a signal.
  int Status = -1;
  /// The signal that ended the child, or 0.
  int Signal = 0;
  bool TimedOut = false;
  /// Set when the child could not be started as asked; says why.
  std::string SetupError;
  /// The threads of the process that reads ahead, counted as
  /// RunOptions::CountThreadsAfter asks: the child's helper, where it has
  /// made one, or else the child; 0 if not counted.
  size_t WalkThreads = 0;
};

namespace detail {

// The threads of the helper of pid, or of pid where it has none; 0 when
// that process has ended, so that it cannot be told.
inline size_t readerThreads(pid_t pid, std::string& why) {
  std::vector<pid_t> children = proc::ChildrenOf(pid);
  pid_t reading = children.empty() ? pid : children.front();
  if (proc::Ended(proc::StateOf(reading))) {
    why = "the program ended before its threads were counted: give it more to write";
    return 0;
  }
  return proc::ThreadsOf(reading);
}

}  // namespace detail

/// Starts the child with stdin from /dev/null and waits for it, reading its
/// stdout (unless sent elsewhere) and stderr.
inline RunResult RunProgram(const RunOptions& o) {
  RunResult r;
  Child c({.Program = o.Program,
           .Args = o.Args,
           .Cwd = o.Cwd,
           .MaxFiles = o.MaxFiles,
           .PipeSize = o.PipeSize,
           .Stdout = o.Stdout,
           .Argv0 = o.Argv0,
           .DropPrivileges = o.DropPrivileges,
           .IgnoreSigpipe = o.IgnoreSigpipe,
           .Inherited = o.Inherited});
  r.SetupError = c.SetupError;
  if (c.Pid() <= 0) return r;
  auto deadline = Clock::now() + o.Timeout;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  if (o.CountThreadsAfter != SIZE_MAX &&
      c.ReadUntil([&] { return c.Out.size() > o.CountThreadsAfter; }, left())) {
    r.WalkThreads = detail::readerThreads(c.Pid(), r.SetupError);
  }
  if (o.StdoutLimit != SIZE_MAX &&
      c.ReadUntil([&] { return c.Out.size() >= o.StdoutLimit; }, left())) {
    c.CloseOut();
  }
  c.Finish(left());
  if (c.TimedOut) {
    r.TimedOut = true;
    c.Kill(std::chrono::seconds(10));
  }
  r.Out = std::move(c.Out);
  r.Err = std::move(c.Err);
  r.Status = c.Status;
  r.Signal = c.Signal;
  return r;
}

}  // namespace vorn::testing
