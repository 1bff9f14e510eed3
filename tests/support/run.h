// Runs a program as a child process and collects what it writes and how it ends.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vorn::testing {

/// The user and group that a privilege drop switches to: "nobody" on most systems.
inline constexpr uid_t NobodyId = 65534;

/// Switches the calling process to NobodyId as user and group, with no
/// supplementary groups; false when a step fails. Safe between fork and exec.
inline bool DropToNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(NobodyId) == 0 && ::setuid(NobodyId) == 0;
}

/// Where the child's standard output goes.
enum class StdoutTo : std::uint8_t {
  Pipe,     // read by the caller into RunResult::Out
  Closed,   // descriptor 1 closed before exec
  DevFull,  // /dev/full: every write fails with ENOSPC
};

/// How to start the child.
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
  /// Where standard output goes; standard error is always read.
  StdoutTo Stdout = StdoutTo::Pipe;
  /// With a pipe, the caller closes its end once this many bytes have
  /// arrived, as a reader that goes away early would.
  size_t StdoutLimit = SIZE_MAX;
  /// The capacity of the stdout pipe in bytes; 0 keeps the system's.
  int PipeSize = 0;
  /// With a pipe, once more than this many bytes have arrived, the caller
  /// stops reading and counts the threads of the process that walks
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
  /// The threads of the process that walks, counted as
  /// RunOptions::CountThreadsAfter asks: the child's child, into which the
  /// walk moves when its readers start, or else the child; 0 if not counted.
  size_t WalkThreads = 0;
};

namespace detail {

// Only async-signal-safe calls between fork and exec: report and leave.
[[noreturn]] inline void childFail(const char* what) {
  const char* text = ::strerror(errno);
  (void)!::write(STDERR_FILENO, what, std::strlen(what));
  (void)!::write(STDERR_FILENO, ": ", 2);
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
  (void)!::write(STDERR_FILENO, "\n", 1);
  ::_exit(127);
}

// The state letter and parent of process pid from /proc, or false.
inline bool procStat(const std::string& pid, char& state, pid_t& parent) {
  int fd = ::open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[512];
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "PID (COMMAND) STATE PPID ...": the command may hold any bytes.
  const char* end = std::strrchr(text, ')');
  return end != nullptr && std::sscanf(end + 1, " %c %d", &state, &parent) == 2;
}

// The threads of the walking process of pid, as RunResult::WalkThreads
// says; 0 when that process has ended, so that it cannot be told.
inline size_t walkThreads(pid_t pid, std::string& why) {
  std::string walking = std::to_string(pid);
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      char state = 0;
      pid_t parent = 0;
      if (e->d_name[0] >= '1' && e->d_name[0] <= '9' && procStat(e->d_name, state, parent) &&
          parent == pid) {
        walking = e->d_name;
        break;
      }
    }
    ::closedir(proc);
  }
  char state = 0;
  pid_t parent = 0;
  if (!procStat(walking, state, parent) || state == 'Z') {
    why = "the program ended before its threads were counted: give it more to write";
    return 0;
  }
  size_t threads = 0;
  if (DIR* tasks = ::opendir(("/proc/" + walking + "/task").c_str())) {
    while (dirent* e = ::readdir(tasks)) threads += e->d_name[0] != '.';
    ::closedir(tasks);
  }
  return threads;
}

}  // namespace detail

/// Starts the child with stdin from /dev/null and waits for it, reading its
/// stdout (unless sent elsewhere) and stderr on separate pipes.
inline RunResult RunProgram(const RunOptions& options) {
  RunResult result;
  // Everything the child needs is prepared before fork.
  std::vector<std::string> words;
  if (options.Argv0) words.push_back(*options.Argv0);
  words.insert(words.end(), options.Args.begin(), options.Args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  const bool piped = options.Stdout == StdoutTo::Pipe;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if ((piped && ::pipe2(out, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0) {
    result.SetupError = std::string("pipe: ") + std::strerror(errno);
    for (int fd : {out[0], out[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }
  if (piped && options.PipeSize > 0 && ::fcntl(out[1], F_SETPIPE_SZ, options.PipeSize) < 0) {
    result.SetupError = std::string("F_SETPIPE_SZ: ") + std::strerror(errno);
  }
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int devFull = -1;
  if (options.Stdout == StdoutTo::DevFull) devFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);

  pid_t pid = ::fork();
  if (pid == 0) {
    if (devNull < 0 || ::dup2(devNull, STDIN_FILENO) < 0) detail::childFail("stdin");
    if (::dup2(err[1], STDERR_FILENO) < 0) detail::childFail("stderr");
    switch (options.Stdout) {
      case StdoutTo::Pipe:
        if (::dup2(out[1], STDOUT_FILENO) < 0) detail::childFail("stdout");
        break;
      case StdoutTo::Closed: ::close(STDOUT_FILENO); break;
      case StdoutTo::DevFull:
        if (devFull < 0 || ::dup2(devFull, STDOUT_FILENO) < 0) detail::childFail("/dev/full");
        break;
    }
    struct sigaction sa {};
    sa.sa_handler = options.IgnoreSigpipe ? SIG_IGN : SIG_DFL;
    if (::sigaction(SIGPIPE, &sa, nullptr) != 0) detail::childFail("sigaction");
    // Whatever the test process left open without close-on-exec (a test
    // runner's own pipes) would count against MaxFiles too, and the
    // descriptors still open here until exec would push the inherited ones
    // above it: the child gets the three and the inherited alone, from 3 up.
    if (::close_range(3, ~0U, 0) != 0) detail::childFail("close_range");
    for (int i = 0; i < options.Inherited; ++i) {
      if (::dup(STDIN_FILENO) < 0) detail::childFail("dup");
    }
    if (options.MaxFiles != 0) {
      rlimit limit{options.MaxFiles, options.MaxFiles};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) detail::childFail("setrlimit");
    }
    if (!options.Cwd.empty() && ::chdir(options.Cwd.c_str()) != 0) detail::childFail("chdir");
    if (options.DropPrivileges && !DropToNobody()) detail::childFail("drop privileges");
    ::execv(options.Program.c_str(), argv.data());
    detail::childFail("exec");
  }
  for (int fd : {out[1], err[1], devNull, devFull}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid < 0) {
    result.SetupError = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], err[0]}) {
      if (fd >= 0) ::close(fd);
    }
    return result;
  }

  auto deadline = std::chrono::steady_clock::now() + options.Timeout;
  // poll skips an entry whose descriptor is negative: a stdout that is not piped.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = piped ? 2 : 1;
  bool counted = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.TimedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) sinks[i]->append(buf, static_cast<size_t>(n));
      if (i == 0 && !counted && result.Out.size() > options.CountThreadsAfter) {
        counted = true;
        result.WalkThreads = detail::walkThreads(pid, result.SetupError);
      }
      const bool enough = i == 0 && result.Out.size() >= options.StdoutLimit;
      if (enough || n == 0 || (n < 0 && errno != EINTR)) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.Status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.Signal = WTERMSIG(status);
  }
  return result;
}

}  // namespace vorn::testing
