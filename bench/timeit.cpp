// timeit: times several commands interleaved (A B C A B C ...) so that drift
// in machine load hits all of them alike, and reports the median wall time of
// each plus the ratio of every command to a baseline, paired round by round.
//
//   timeit [options] -- NAME PROGRAM [ARG...] [::: NAME PROGRAM [ARG...]]...
//
// Commands are executed directly (no shell), so nothing but the command itself
// is timed. Their standard output goes to the chosen sink:
//   null       /dev/null
//   pipe       a pipe read by `cat >/dev/null`, timed until both have exited,
//              as a shell pipeline would be
//   grep       the same with `grep -c mkv` reading the pipe: a reader that
//              does some work on every line. Its count goes to a scratch
//              file, not /dev/null, as grep stops at the first match when
//              its output is /dev/null; a count of 0 (status 1) is no failure
//   file=PATH  a regular file, truncated before each run's clock starts
//
// With --drop-caches, the page, dentry and inode caches are dropped before
// every run (warm-ups included), outside the timed region: each run then
// starts as cold as the machine allows, and the rounds stay interleaved.
//
// With --raw FILE, every timed run is also written to FILE as a line of its
// own (round, name, wall seconds, CPU seconds, the sink reader's CPU seconds,
// tab-separated; the last is 0 without a reader), so that a script can
// combine several commands' times of the same round. The reader's time is
// kept apart because a pipe's cost is shared by both ends: where the two
// must share processors, the work of the pair is what counts.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Command {
  std::string name;
  std::vector<char*> argv;  // null-terminated
  std::vector<double> wall;
  std::vector<double> cpu;
  std::vector<double> reader_cpu;  // cat's or grep's, for the pipe sinks
  int failures = 0;
  int last_status = 0;
};

enum class SinkKind { kNull, kPipe, kGrep, kFile };

struct Options {
  int rounds = 7;
  int warmups = 1;
  SinkKind sink = SinkKind::kNull;
  std::string sink_name = "null";
  std::string file;
  std::string label;
  std::string tsv;
  std::string stderr_path;
  std::string raw;
  std::vector<std::string> baselines;
  bool drop_caches = false;
};

[[noreturn]] void Usage() {
  std::fputs(
      "usage: timeit [options] -- NAME PROGRAM [ARG...] [::: NAME PROGRAM [ARG...]]...\n"
      "  -r N              timed rounds (default 7)\n"
      "  -w N              untimed warm-up rounds before them (default 1)\n"
      "  --sink SINK       null, pipe, grep or file=PATH: where standard output goes\n"
      "  --label TEXT      tag for the lines written with --tsv\n"
      "  --tsv FILE        append machine-readable results to FILE\n"
      "  --raw FILE        write every timed run to FILE: round, name, wall s, cpu s,\n"
      "                    the sink reader's cpu s\n"
      "  --stderr FILE     append the commands' standard error to FILE (default: discard)\n"
      "  --baseline NAME   command the ratios refer to (default: the last one); may be\n"
      "                    given again for ratios to several commands\n"
      "  --drop-caches     sync and drop the page, dentry and inode caches before every\n"
      "                    run (needs root and a writable /proc/sys/vm/drop_caches)\n",
      stderr);
  std::exit(2);
}

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "timeit: %s: %s\n", what, std::strerror(errno));
  std::exit(1);
}

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int ParseCount(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < 0 || value > 100000) Usage();
  return static_cast<int>(value);
}

// Starts argv with stdin from in_fd (or /dev/null), stdout to out_fd and
// stderr to err_fd; closes every other descriptor the child would inherit.
pid_t Spawn(char* const* argv, int in_fd, int out_fd, int err_fd,
            const std::vector<int>& close_fds) {
  const pid_t pid = fork();
  if (pid < 0) Die("fork");
  if (pid == 0) {
    if (in_fd >= 0) dup2(in_fd, STDIN_FILENO);
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    for (const int fd : close_fds) close(fd);
    execvp(argv[0], argv);
    _exit(127);
  }
  return pid;
}

// Waits for pid; returns its exit status as a shell reports it.
int Reap(pid_t pid, rusage* usage) {
  int status = 0;
  while (wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) Die("wait4");
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

// Writes back dirty pages, then has the kernel drop its clean page cache
// and its dentries and inodes, so that the next run reads from the device.
void DropCaches() {
  sync();
  const int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
  if (fd < 0) Die("/proc/sys/vm/drop_caches");
  ssize_t n = 0;
  do {
    n = write(fd, "3", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) Die("writing /proc/sys/vm/drop_caches");
  close(fd);
}

double Seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// A scratch file for grep's count: unlinked at once, so nothing is left behind.
int ScratchFile() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/timeit.XXXXXX";
  const int fd = mkstemp(path.data());
  if (fd < 0) Die(path.c_str());
  unlink(path.c_str());
  return fd;
}

// One run of cmd into the sink; appends its times unless warming up.
void RunOnce(const Options& opt, Command& cmd, int null_fd, int err_fd, bool record) {
  static char cat_name[] = "cat";
  static char* cat_argv[] = {cat_name, nullptr};
  static char grep_name[] = "grep";
  static char grep_count[] = "-c";
  static char grep_pattern[] = "mkv";
  static char* grep_argv[] = {grep_name, grep_count, grep_pattern, nullptr};
  static const int grep_out = opt.sink == SinkKind::kGrep ? ScratchFile() : -1;
  rusage usage{};
  rusage reader_usage{};
  int status = 0;
  double elapsed = 0;

  if (opt.sink == SinkKind::kPipe || opt.sink == SinkKind::kGrep) {
    const bool grep = opt.sink == SinkKind::kGrep;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) Die("pipe");
    const double start = Now();
    const pid_t reader = Spawn(grep ? grep_argv : cat_argv, fds[0], grep ? grep_out : null_fd,
                               err_fd, {fds[0], fds[1]});
    const pid_t pid = Spawn(cmd.argv.data(), null_fd, fds[1], err_fd, {fds[0], fds[1]});
    close(fds[0]);
    close(fds[1]);
    status = Reap(pid, &usage);
    int reader_status = Reap(reader, &reader_usage);
    elapsed = Now() - start;
    if (grep && reader_status == 1) reader_status = 0;  // no line matched
    if (status == 0 && reader_status != 0) status = reader_status;
  } else {
    int out_fd = null_fd;
    if (opt.sink == SinkKind::kFile) {
      out_fd = open(opt.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_fd < 0) Die(opt.file.c_str());
    }
    const double start = Now();
    const pid_t pid = Spawn(cmd.argv.data(), null_fd, out_fd, err_fd, {});
    status = Reap(pid, &usage);
    elapsed = Now() - start;
    if (out_fd != null_fd) close(out_fd);
  }

  if (status != 0) {
    ++cmd.failures;
    cmd.last_status = status;
  }
  if (record) {
    cmd.wall.push_back(elapsed);
    cmd.cpu.push_back(Seconds(usage.ru_utime) + Seconds(usage.ru_stime));
    cmd.reader_cpu.push_back(Seconds(reader_usage.ru_utime) + Seconds(reader_usage.ru_stime));
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n == 0) return 0;
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Min(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double Max(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--") {
      ++i;
      break;
    } else if (arg == "-r" && has_value) {
      opt.rounds = ParseCount(argv[++i]);
    } else if (arg == "-w" && has_value) {
      opt.warmups = ParseCount(argv[++i]);
    } else if (arg == "--sink" && has_value) {
      const std::string_view sink = argv[++i];
      if (sink == "null") {
        opt.sink = SinkKind::kNull;
      } else if (sink == "pipe") {
        opt.sink = SinkKind::kPipe;
      } else if (sink == "grep") {
        opt.sink = SinkKind::kGrep;
      } else if (sink.substr(0, 5) == "file=" && sink.size() > 5) {
        opt.sink = SinkKind::kFile;
        opt.file = std::string(sink.substr(5));
      } else {
        Usage();
      }
      opt.sink_name = std::string(sink.substr(0, sink.find('=')));
    } else if (arg == "--label" && has_value) {
      opt.label = argv[++i];
    } else if (arg == "--tsv" && has_value) {
      opt.tsv = argv[++i];
    } else if (arg == "--raw" && has_value) {
      opt.raw = argv[++i];
    } else if (arg == "--stderr" && has_value) {
      opt.stderr_path = argv[++i];
    } else if (arg == "--baseline" && has_value) {
      opt.baselines.emplace_back(argv[++i]);
    } else if (arg == "--drop-caches") {
      opt.drop_caches = true;
    } else {
      Usage();
    }
  }
  if (opt.rounds < 1) Usage();

  std::vector<Command> cmds;
  while (i < argc) {
    Command cmd;
    cmd.name = argv[i++];
    while (i < argc && std::strcmp(argv[i], ":::") != 0) cmd.argv.push_back(argv[i++]);
    if (i < argc) ++i;  // the separator
    if (cmd.argv.empty()) Usage();
    cmd.argv.push_back(nullptr);
    cmds.push_back(std::move(cmd));
  }
  if (cmds.empty()) Usage();

  std::vector<std::size_t> bases;
  for (const auto& name : opt.baselines) {
    const auto it =
        std::find_if(cmds.begin(), cmds.end(), [&](const Command& c) { return c.name == name; });
    if (it == cmds.end()) {
      std::fprintf(stderr, "timeit: no command named '%s'\n", name.c_str());
      return 2;
    }
    const auto index = static_cast<std::size_t>(it - cmds.begin());
    if (std::find(bases.begin(), bases.end(), index) == bases.end()) bases.push_back(index);
  }
  if (bases.empty()) bases.push_back(cmds.size() - 1);

  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) Die("/dev/null");
  int err_fd = null_fd;
  if (!opt.stderr_path.empty()) {
    err_fd = open(opt.stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err_fd < 0) Die(opt.stderr_path.c_str());
  }

  for (int round = 0; round < opt.warmups + opt.rounds; ++round) {
    for (auto& cmd : cmds) {
      if (opt.drop_caches) DropCaches();
      RunOnce(opt, cmd, null_fd, err_fd, round >= opt.warmups);
    }
  }
  if (opt.sink == SinkKind::kFile) unlink(opt.file.c_str());

  const std::string tag = opt.label.empty() ? "" : "[" + opt.label + "] ";
  std::printf("%ssink=%s, %d rounds after %d warm-up%s\n", tag.c_str(), opt.sink_name.c_str(),
              opt.rounds, opt.warmups, opt.drop_caches ? ", caches dropped before every run" : "");
  std::printf("  %-24s %10s %10s %10s %10s\n", "command", "median s", "min s", "max s", "cpu s");
  for (const auto& cmd : cmds) {
    std::printf("  %-24s %10.4f %10.4f %10.4f %10.4f\n", cmd.name.c_str(), Median(cmd.wall),
                Min(cmd.wall), Max(cmd.wall), Median(cmd.cpu));
  }

  if (!opt.raw.empty()) {
    FILE* raw = std::fopen(opt.raw.c_str(), "w");
    if (raw == nullptr) Die(opt.raw.c_str());
    for (int r = 0; r < opt.rounds; ++r) {
      for (const auto& cmd : cmds) {
        const auto at = static_cast<std::size_t>(r);
        std::fprintf(raw, "%d\t%s\t%.6f\t%.6f\t%.6f\n", r + 1, cmd.name.c_str(), cmd.wall[at],
                     cmd.cpu[at], cmd.reader_cpu[at]);
      }
    }
    if (std::fclose(raw) != 0) Die(opt.raw.c_str());
  }

  FILE* tsv = nullptr;
  if (!opt.tsv.empty()) {
    tsv = std::fopen(opt.tsv.c_str(), "a");
    if (tsv == nullptr) Die(opt.tsv.c_str());
    for (const auto& cmd : cmds) {
      std::fprintf(tsv, "time\t%s\t%s\t%s\t%.6f\t%.6f\t%.6f\t%.6f\n", opt.label.c_str(),
                   opt.sink_name.c_str(), cmd.name.c_str(), Median(cmd.wall), Min(cmd.wall),
                   Max(cmd.wall), Median(cmd.cpu));
    }
  }

  std::printf("  %-24s %10s %10s %10s   (per round, paired)\n", "ratio", "median", "min", "max");
  for (const std::size_t base : bases) {
    for (std::size_t c = 0; c < cmds.size(); ++c) {
      if (c == base) continue;
      std::vector<double> ratios;
      for (int r = 0; r < opt.rounds; ++r) {
        const double denom = cmds[base].wall[static_cast<std::size_t>(r)];
        ratios.push_back(denom > 0 ? cmds[c].wall[static_cast<std::size_t>(r)] / denom : 0);
      }
      const std::string name = cmds[c].name + "/" + cmds[base].name;
      std::printf("  %-24s %10.3f %10.3f %10.3f\n", name.c_str(), Median(ratios), Min(ratios),
                  Max(ratios));
      if (tsv != nullptr) {
        std::fprintf(tsv, "ratio\t%s\t%s\t%s\t%.4f\t%.4f\t%.4f\n", opt.label.c_str(),
                     opt.sink_name.c_str(), name.c_str(), Median(ratios), Min(ratios), Max(ratios));
      }
    }
  }

  int rc = 0;
  for (const auto& cmd : cmds) {
    if (cmd.failures > 0) {
      std::printf("  WARNING: %s failed in %d of %d runs (last exit status %d)\n", cmd.name.c_str(),
                  cmd.failures, opt.warmups + opt.rounds, cmd.last_status);
      if (tsv != nullptr) {
        std::fprintf(tsv, "fail\t%s\t%s\t%s\t%d\t%d\n", opt.label.c_str(), opt.sink_name.c_str(),
                     cmd.name.c_str(), cmd.failures, cmd.last_status);
      }
      rc = 3;
    }
  }
  if (tsv != nullptr) std::fclose(tsv);
  return rc;
}
