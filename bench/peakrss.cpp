// peakrss: runs a command and reports the largest resident set size reached
// by it or by any process it started, in KiB.
//
//   peakrss [-o FILE] [-g CGROUP] -- PROGRAM [ARG...]
//
// The figure goes to FILE (default: standard error) as one number and a
// newline; the exit status is the command's, as a shell reports it.
//
// With -g, the child joins CGROUP (a directory of a memory cgroup, made
// fresh for this run and empty) before exec, and a second line follows: the
// cgroup's peak charge in KiB, from memory.peak (v2) or
// memory.max_usage_in_bytes (v1). Resident sets are a poor sum for a command
// of several processes, as the pages they share count in each; the charge
// counts every page once, anonymous and kernel memory alike. The child moves
// before exec, so only what the command itself allocates is charged there.
//
// A command may fork and leave part of its work to a child: the process that
// was started can exit before the child does, or wait for it. Becoming a
// child subreaper makes every orphaned descendant ours to reap, so that all
// of them are waited for and all of them count: after the last one is
// reaped, RUSAGE_CHILDREN holds the largest ru_maxrss of the whole tree
// (the kernel folds each reaped process's own largest child into it too).
// With no fork at all, this is the command's own peak.
//
// The tool's own resident set counts as well, as the child keeps it until
// exec replaces it; it is kept small (no iostreams, no allocation) so that it
// stays below any command worth measuring.

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace {

[[noreturn]] void usage() {
  std::fputs("usage: peakrss [-o FILE] [-g CGROUP] -- PROGRAM [ARG...]\n", stderr);
  _exit(2);
}

// Writes text to dir/name; false (errno set) if that fails.
bool writeFile(const char* dir, const char* name, const char* text) {
  char path[4096];
  if (std::snprintf(path, sizeof path, "%s/%s", dir, name) >= static_cast<int>(sizeof path)) {
    errno = ENAMETOOLONG;
    return false;
  }
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto length = static_cast<ssize_t>(std::strlen(text));
  const bool ok = ::write(fd, text, static_cast<size_t>(length)) == length;
  ::close(fd);
  return ok;
}

// The peak charge of the cgroup at dir in bytes, from whichever file this
// version of cgroups has; -1 if neither can be read.
long long peakCharge(const char* dir) {
  for (const char* name : {"memory.peak", "memory.max_usage_in_bytes"}) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/%s", dir, name);
    FILE* in = std::fopen(path, "r");
    if (in == nullptr) continue;
    long long bytes = -1;
    if (std::fscanf(in, "%lld", &bytes) != 1) bytes = -1;
    std::fclose(in);
    if (bytes >= 0) return bytes;
  }
  return -1;
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peakrss: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* output = nullptr;
  int first = 1;
  const char* cgroup = nullptr;
  while (first + 1 < argc && argv[first][0] == '-' && argv[first][1] != '-') {
    if (std::strcmp(argv[first], "-o") == 0) {
      output = argv[first + 1];
    } else if (std::strcmp(argv[first], "-g") == 0) {
      cgroup = argv[first + 1];
    } else {
      usage();
    }
    first += 2;
  }
  if (first >= argc || std::strcmp(argv[first], "--") != 0) usage();
  ++first;
  if (first >= argc) usage();

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("prctl(PR_SET_CHILD_SUBREAPER)");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    // "0" moves the writing process, in both versions of cgroups.
    if (cgroup != nullptr && !writeFile(cgroup, "cgroup.procs", "0\n")) {
      std::fprintf(stderr, "peakrss: joining %s: %s\n", cgroup, std::strerror(errno));
      _exit(126);
    }
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "peakrss: %s: %s\n", argv[first], std::strerror(errno));
    _exit(127);
  }

  // Reap until no descendant is left: the command first, then whatever it
  // left running, which comes to us as it is orphaned.
  int exitStatus = 255;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == ECHILD) break;
      die("waitpid");
    }
    if (done != pid) continue;
    if (WIFEXITED(status)) exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) exitStatus = 128 + WTERMSIG(status);
  }

  rusage usage{};
  if (::getrusage(RUSAGE_CHILDREN, &usage) != 0) die("getrusage");
  FILE* out = stderr;
  if (output != nullptr) {
    out = std::fopen(output, "w");
    if (out == nullptr) die(output);
  }
  std::fprintf(out, "%ld\n", usage.ru_maxrss);
  if (cgroup != nullptr) {
    const long long bytes = peakCharge(cgroup);
    std::fprintf(out, "%lld\n", bytes < 0 ? -1 : bytes / 1024);
  }
  if (out != stderr && std::fclose(out) != 0) die(output);
  return exitStatus;
}
