// peakrss: runs a command and reports the largest resident set size reached
// by it or by any process it started, in KiB.
//
//   peakrss [-o FILE] -- PROGRAM [ARG...]
//
// The figure goes to FILE (default: standard error) as one number and a
// newline; the exit status is the command's, as a shell reports it.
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

namespace {

[[noreturn]] void usage() {
  std::fputs("usage: peakrss [-o FILE] -- PROGRAM [ARG...]\n", stderr);
  _exit(2);
}

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "peakrss: %s: %s\n", what, std::strerror(errno));
  _exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const char* output = nullptr;
  int first = 1;
  if (first + 1 < argc && std::strcmp(argv[first], "-o") == 0) {
    output = argv[first + 1];
    first += 2;
  }
  if (first >= argc || std::strcmp(argv[first], "--") != 0) usage();
  ++first;
  if (first >= argc) usage();

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) die("prctl(PR_SET_CHILD_SUBREAPER)");
  const pid_t pid = ::fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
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
  if (out != stderr && std::fclose(out) != 0) die(output);
  return exitStatus;
}
