// A reader caught in a call that the kernel will not interrupt (a hung
// network or user-space mount) keeps its whole process alive, and with it
// the process's standard output: a shell or a pipeline would wait for it.
// So, just before the first reader starts, the walk moves into a child
// process. The process the shell started only waits, on a pipe, for the
// walk's outcome and ends with it at once: an exit status, or the signal
// that ended the walk. The child closes standard output and error, sends
// the outcome and exits; a stuck reader may keep the child for a while,
// but nobody waits for it.
//
// SIGPIPE: a child killed by it would keep its end of the outcome pipe open
// as long as a reader is stuck. The walking thread blocks it instead, meets
// EPIPE on its next write and sends SIGPIPE as the outcome; the parent then
// raises it on itself, so the caller sees what the default action shows.
// A SIGPIPE ignored or blocked by whoever started vorn is left as it is:
// failed writes are dropped and the walk goes on, as without a child.
// Other signals need nothing: an interrupt from the terminal reaches both
// processes, and a signal sent to the parent alone takes the child with it
// (PR_SET_PDEATHSIG). No signal handler is installed.
#include "scanner/apart.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "log/log.h"
#include "scanner/scanner.h"

namespace vorn::scanner {

namespace {

bool Allowed = false;
bool SplitTried = false;
int OutcomeFd = -1;  // in the walking child: where its outcome goes

// The outcome: a kind and a value, sent in one write.
constexpr char exitedWith = 'x';
constexpr char killedBy = 's';

[[noreturn]] void dieBy(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

[[noreturn]] void endWithWalk(pid_t child, int fd) {
  char outcome[2];
  size_t got = 0;
  while (got < sizeof outcome) {
    ssize_t n = ::read(fd, outcome + got, sizeof outcome - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == sizeof outcome) {
    if (outcome[0] == killedBy) dieBy(static_cast<unsigned char>(outcome[1]));
    ::_exit(static_cast<unsigned char>(outcome[1]));
  }
  // The child ended without a word: it was killed or crashed, and no reader
  // held it, since the pipe is closed. Its status is the walk's.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) dieBy(WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Sends the outcome, having first let go of the output, so that whoever
// reads it sees its end no later than the status.
[[noreturn]] void send(char kind, int value) {
  ::close(STDOUT_FILENO);
  ::close(STDERR_FILENO);
  const char outcome[2] = {kind, static_cast<char>(value)};
  while (::write(OutcomeFd, outcome, sizeof outcome) < 0 && errno == EINTR) {
  }
  // Nothing else may run: a reader may still be in a call, and the
  // process's destructors are not for a walk cut short.
  ::_exit(kind == exitedWith ? value : 128 + value);
}

[[noreturn]] void brokenPipe() { send(killedBy, SIGPIPE); }

// Whether SIGPIPE would end this process at a write to a closed pipe.
bool sigpipeEnds() {
  struct sigaction current {};
  sigset_t blocked;
  if (::sigaction(SIGPIPE, nullptr, &current) != 0 ||
      ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) {
    return false;
  }
  return current.sa_handler == SIG_DFL && sigismember(&blocked, SIGPIPE) == 0;
}

}  // namespace

void SuperviseWalks() { Allowed = true; }

int Finish(int status) {
  if (OutcomeFd < 0) return status;
  send(exitedWith, status);
}

void SplitOff() {
  if (!Allowed || SplitTried) return;
  SplitTried = true;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t parent = ::getpid();
  bool blockSigpipe = sigpipeEnds();
  pid_t child = ::fork();
  if (child < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (child > 0) {
    // Output is the child's now: a pipeline must see its end when the
    // child lets go of it, whatever this process still does.
    ::close(STDOUT_FILENO);
    ::close(STDERR_FILENO);
    ::close(fds[1]);
    endWithWalk(child, fds[0]);
  }
  ::close(fds[0]);
  OutcomeFd = fds[1];
  // Nobody would wait for a child whose parent is gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  if (blockSigpipe) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    log::OnBrokenPipe(brokenPipe);
  }
}

}  // namespace vorn::scanner
