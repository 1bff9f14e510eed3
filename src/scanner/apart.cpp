// A reader caught in a call that the kernel will not interrupt (a hung
// network or user-space mount) keeps its whole process alive, and with it
// the process's descriptors: a shell or a pipeline would wait for it. So,
// just before the first reader starts, the walk moves into a child process,
// and the process the shell started waits for it, behaving to its caller as
// the walk would:
//
//  - the outcome: the walk lets go of its output, then sends an exit status
//    or the signal it ends by on the outcome pipe, and exits; the waiting
//    process ends the same way at once, after waiting up to 250 ms for the
//    child so that its processor time is counted (a stuck reader may keep
//    the child for much longer);
//  - a walk killed while a reader is stuck: a child's exit status appears
//    only when its last thread has ended, so a thread of the walk's that
//    only waits starts a sentinel process, the only holder of the death
//    pipe's write end, that the kernel kills (PR_SET_PDEATHSIG) as soon as
//    that thread ends, which it does first thing when the process is
//    killed. The end of the death pipe with no outcome means the walk was
//    killed; its signal is read from the exit code of its main thread,
//    which /proc shows while the rest of the child lingers;
//  - a walk that dumps a core holds every one of its threads until the dump
//    is written, and the dump waits for a stuck reader's call to return.
//    Where the waiting process passed the signal on (SIGQUIT), it ends by
//    it once it sees the dump under way; a crash of the walk's own ends it
//    when the dump is written;
//  - signals: the waiting process blocks those it passes on and reads them
//    from a signalfd (no handler anywhere). Ending signals go to the walk,
//    whose end then ends this process with the same signal; a stop signal
//    goes to the walk, then stops this process by its default action;
//    SIGCONT goes to the walk. A signal from the terminal reaches both and
//    may be passed on twice, which does no harm;
//  - a crash: the walk dumps its core; the waiting process drops its own
//    core limit to 0 and ends by the same signal;
//  - SIGPIPE: a child killed by it would keep its output open as long as a
//    reader is stuck. The walk blocks it instead, meets EPIPE at its next
//    write (or sees the pipe's reader gone while it waits, see log.h) and
//    sends SIGPIPE as its outcome. A SIGPIPE ignored or blocked by whoever
//    started vorn is left as it is.
#include "scanner/apart.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "base/stack.h"
#include "log/log.h"

namespace vorn::scanner {

namespace {

bool Allowed = false;
bool SplitTried = false;
int OutcomeFd = -1;    // in the walking child: where its outcome goes
int Placeholder = -1;  // "/" opened as a path: reads and writes nothing

// The outcome: a kind and a value, sent in one write.
constexpr char exitedWith = 'x';
constexpr char killedBy = 's';

// Signals whose default action ends the process, that a caller may send to
// the process it started and expects to end the walk; and the stops.
constexpr int endingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
constexpr int stopSignals[] = {SIGTSTP, SIGTTIN, SIGTTOU};

// How long the waiting process waits, after the outcome, for the child to
// end, so that a parent's wait4 and time count the walk's processor time.
constexpr int reapMilliseconds = 250;

// How often the waiting process, once it has passed on an ending signal,
// looks whether the walk is held writing a core dump.
constexpr int dumpCheckMilliseconds = 100;

// The stack of the thread that makes the sentinel: it forks and waits.
constexpr size_t watchStack = size_t{64} << 10;

bool isStop(int sig) {
  for (int s : stopSignals) {
    if (s == sig) return true;
  }
  return false;
}

void sleepFor(long milliseconds) {
  timespec pause{0, milliseconds * 1000 * 1000};
  while (::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

// Moves fd above the standard descriptors, closing the original.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

// A descriptor that reads and writes nothing (both fail with EBADF, as on
// a closed one), or -1.
int openPlaceholder() { return ::open("/", O_PATH | O_CLOEXEC); }

// Lets go of standard output and error, leaving in their place what reads
// and writes nothing, so that the slots stay taken.
void releaseOutput() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (Placeholder < 0 || ::dup2(Placeholder, fd) < 0) ::close(fd);
  }
}

// Ends this process by sig, as its default action would, without dumping
// a core of its own: the walk dumped the one that matters.
[[noreturn]] void dieBy(int sig) {
  rlimit none{};
  if (::getrlimit(RLIMIT_CORE, &none) == 0) {
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_CORE, &none);
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::_exit(128 + sig);
}

// Ends this process as one whose wait status is status ended.
[[noreturn]] void endAs(int status) {
  if (WIFSIGNALED(status)) dieBy(WTERMSIG(status));
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// Waits a little for the child to end and collects it; a reader stuck in a
// call may keep it much longer, and then it is left.
void reapBriefly(pid_t child) {
  int status = 0;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, reapMilliseconds) < 0 && errno == EINTR) {
    }
    ::close(fd);
    ::waitpid(child, &status, WNOHANG);
    return;
  }
  // A kernel without pidfd_open: look every few milliseconds.
  constexpr int step = 2;
  for (int waited = 0; waited < reapMilliseconds; waited += step) {
    if (::waitpid(child, &status, WNOHANG) != 0) return;
    sleepFor(step);
  }
}

// Reads /proc/CHILD/NAME into text, NUL-terminated: its length, or -1.
template <size_t N>
ssize_t readProc(pid_t child, const char* name, char (&text)[N]) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/%s", static_cast<int>(child), name);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = ::read(fd, text, N - 1);
  ::close(fd);
  text[n > 0 ? n : 0] = '\0';
  return n;
}

// The state and exit code of the child's main thread, from /proc: once it
// has ended, the exit code is its wait status, though another thread of
// the child may still be caught in a call. False when /proc cannot tell.
bool mainThreadEnd(pid_t child, char& state, int& exitCode) {
  char text[1024];
  ssize_t n = readProc(child, "stat", text);
  if (n <= 0) return false;
  // "PID (COMMAND) STATE ... EXIT_CODE\n": the command may hold anything,
  // so the fields are counted from its last ')'.
  const char* paren = std::strrchr(text, ')');
  if (paren == nullptr || paren[1] != ' ' || paren[2] == '\0') return false;
  state = paren[2];
  const char* end = text + n;
  while (end > paren && (end[-1] == '\n' || end[-1] == ' ')) --end;
  const char* last = end;
  while (last > paren && last[-1] != ' ') --last;
  if (last == end) return false;
  long code = 0;
  for (const char* c = last; c < end; ++c) {
    if (*c < '0' || *c > '9' || code > INT_MAX / 10) return false;
    code = code * 10 + (*c - '0');
  }
  exitCode = static_cast<int>(code);
  return true;
}

// The signals the waiting process passes on: those whose default action
// the walk would take, left out where whoever started vorn ignores or
// blocks them (the walk inherits that, and so keeps the same behaviour).
sigset_t signalsToPassOn() {
  sigset_t set;
  sigemptyset(&set);
  // The first process of a PID namespace is spared every signal it has no
  // handler for: so would the walk be, alone.
  if (::getpid() == 1) return set;
  sigset_t blocked;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  auto add = [&](int sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL ||
        sigismember(&blocked, sig) == 1) {
      return;
    }
    sigaddset(&set, sig);
  };
  for (int sig : endingSignals) add(sig);
  for (int sig : stopSignals) add(sig);
  add(SIGCONT);
  return set;
}

// Passes sig on to the walk; after a stop, stops this process too, by the
// default action of the same signal, so that its caller sees what it sent.
void passOn(pid_t child, int sig, int& forwarded) {
  if (isStop(sig) || sig == SIGCONT) {
    ::kill(child, sig);
  } else {
    // To the walk's main thread: a signal sent to the process may be given
    // to a reader stuck in a call, which takes it only when the call
    // returns, and one that dumps a core would wait for it there.
    if (::syscall(SYS_tgkill, child, child, sig) != 0) ::kill(child, sig);
    forwarded = sig;
    return;
  }
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::raise(sig);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  // Continued: the stop is blocked again, to be read like the others.
  ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

// Reads the outcome from fd: true once its two bytes are in.
bool readOutcome(int fd, char (&outcome)[2], size_t& got, bool& ended) {
  while (got < sizeof outcome) {
    ssize_t n = ::read(fd, outcome + got, sizeof outcome - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      ended = n == 0 || errno != EAGAIN;
      return false;
    }
  }
  return true;
}

[[noreturn]] void endWithOutcome(pid_t child, const char (&outcome)[2]) {
  reapBriefly(child);
  if (outcome[0] == killedBy) dieBy(static_cast<unsigned char>(outcome[1]));
  ::_exit(static_cast<unsigned char>(outcome[1]));
}

// Whether the child is writing a core dump, which waits for every one of
// its threads, a stuck reader too.
bool dumpingCore(pid_t child) {
  char text[4096];
  if (readProc(child, "status", text) <= 0) return false;
  return std::strstr(text, "\nCoreDumping:\t1") != nullptr;
}

// The sentinel is gone: the walk was killed or crashed, or it ended
// without a word, or only the sentinel was killed. Ends this process as
// the walk ended, once its main thread has; returns false when the walk
// goes on. Without /proc the two cannot be told apart: this process then
// ends by SIGKILL, and the walk, set to die with it, ends too.
bool endIfWalkKilled(pid_t child) {
  // The main thread of a killed walk ends within microseconds of the
  // thread that made the sentinel.
  constexpr int settle = 500;
  constexpr int step = 5;
  for (int waited = 0; waited < settle; waited += step) {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) endAs(status);
    char state = 0;
    int exitCode = 0;
    // No /proc to learn the signal from: killed, by what cannot be told.
    if (!mainThreadEnd(child, state, exitCode)) dieBy(SIGKILL);
    if (state == 'Z' || state == 'X') endAs(exitCode);
    sleepFor(step);
  }
  return false;
}

// The waiting side: passes signals on until the walk's outcome comes or the
// walk is seen to have been killed, then ends the same way.
[[noreturn]] void waitForWalk(pid_t child, int outcomeFd, int deathFd, const sigset_t& passed) {
  // The output is the walk's now: a pipeline must see its end when the walk
  // lets go of it, whatever this process still does.
  releaseOutput();
  int signals = aboveStandard(::signalfd(-1, &passed, SFD_CLOEXEC));
  ::fcntl(outcomeFd, F_SETFL, O_NONBLOCK);
  char outcome[2];
  size_t got = 0;
  int forwarded = 0;
  for (;;) {
    pollfd fds[3] = {{outcomeFd, POLLIN, 0}, {deathFd, POLLIN, 0}, {signals, POLLIN, 0}};
    int ready = ::poll(fds, 3, forwarded != 0 ? dumpCheckMilliseconds : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A walk that dumps a core, as SIGQUIT has it do, holds every thread
    // until a stuck reader's call returns: the signal is known, so this
    // process ends by it now.
    if (ready == 0) {
      if (dumpingCore(child)) dieBy(forwarded);
      continue;
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        passOn(child, static_cast<int>(info.ssi_signo), forwarded);
      }
    }
    if (fds[0].revents != 0 || fds[1].revents != 0) {
      bool ended = false;
      if (readOutcome(outcomeFd, outcome, got, ended)) endWithOutcome(child, outcome);
      // The outcome pipe closes only with the whole child: nothing is
      // left to wait for.
      if (ended) break;
      if (fds[1].revents != 0 && !endIfWalkKilled(child)) {
        ::close(deathFd);
        deathFd = -1;
      }
    }
  }
  // Nothing left to watch: the child's status is the walk's.
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  endAs(status);
}

// The sentinel: a process that only holds deathFd and ignores every signal
// it can, killed by the kernel when the thread that made it ends.
[[noreturn]] void sentinel(pid_t walk, int deathFd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != walk) ::_exit(0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &ignore, nullptr);
  // Nothing but the death pipe: above all, not the walk's output.
  if (::close_range(0, static_cast<unsigned>(deathFd) - 1, 0) != 0 ||
      ::close_range(static_cast<unsigned>(deathFd) + 1, ~0U, 0) != 0) {
    long max = ::sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < (max > 0 ? max : 1024); ++fd) {
      if (fd != deathFd) ::close(static_cast<int>(fd));
    }
  }
  for (;;) ::pause();
}

// The thread that makes the sentinel and then only waits, with every
// signal blocked. It ends as soon as the walk's process begins to end,
// killed or not, even where the thread that took a fatal signal waits
// for a stuck reader to write a core dump: so its sentinel goes too.
struct Watch {
  int DeathFd;
  pid_t Walk;
  pid_t Sentinel = -1;
  sem_t Made;
};

// Makes the sentinel from the calling thread and waits until it is set to
// die with that thread: were the thread to end before, the sentinel would
// pass to another thread of the walk's, perhaps a stuck reader. Returns
// once the sentinel has set its death signal and closed every descriptor
// but deathFd, ready's write end with them, or has died.
pid_t makeSentinel(pid_t walk, int deathFd) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  pid_t made = ::fork();
  // The sentinel's own copy of ready[1] goes with every other descriptor
  // it closes once set to die (sentinel).
  if (made == 0) sentinel(walk, deathFd);
  ::close(ready[1]);
  // The sentinel closes its end once set, or dies: either way, the end.
  char byte = 0;
  while (made > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return made;
}

void* watch(void* arg) {
  auto* w = static_cast<Watch*>(arg);
  w->Sentinel = makeSentinel(w->Walk, w->DeathFd);
  ::sem_post(&w->Made);
  for (;;) ::pause();
}

// Starts the sentinel, from a thread of its own where one can be made,
// else from this thread. False when no sentinel could be made.
bool startSentinel(int deathFd) {
  static Watch w{deathFd, ::getpid(), -1, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, SmallStack(watchStack));
  sigset_t all;
  sigset_t before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_t thread{};
  bool started = ::sem_init(&w.Made, 0, 0) == 0 && ::pthread_create(&thread, &attr, watch, &w) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attr);
  if (!started) return makeSentinel(w.Walk, deathFd) > 0;
  pthread_detach(thread);
  while (::sem_wait(&w.Made) != 0 && errno == EINTR) {
  }
  return w.Sentinel > 0;
}

// Sends the outcome, having first let go of the output, so that whoever
// reads it sees its end no later than the status.
[[noreturn]] void send(char kind, int value) {
  releaseOutput();
  const char outcome[2] = {kind, static_cast<char>(value)};
  while (::write(OutcomeFd, outcome, sizeof outcome) < 0 && errno == EINTR) {
  }
  // Nothing else may run: a reader may still be in a call, and the
  // process's destructors are not for a walk cut short.
  ::_exit(kind == exitedWith ? value : 128 + value);
}

[[noreturn]] void brokenPipe() { send(killedBy, SIGPIPE); }

void closeAll(std::initializer_list<int> fds) {
  for (int fd : fds) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

void SuperviseWalks() {
  // A descriptor closed by whoever started vorn would be the next one
  // opened: a directory, or a pipe, would then stand where a message or an
  // error goes. Writes to the placeholder fail as they would on nothing.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/", O_PATH);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
  Allowed = true;
}

int Conclude(int status) {
  if (OutcomeFd < 0) return status;
  send(exitedWith, status);
}

void SplitOff() {
  if (!Allowed || SplitTried) return;
  SplitTried = true;
  int outcome[2] = {-1, -1};
  int death[2] = {-1, -1};
  Placeholder = aboveStandard(openPlaceholder());
  if (::pipe2(outcome, O_CLOEXEC) != 0 || ::pipe2(death, O_CLOEXEC) != 0) {
    closeAll({outcome[0], outcome[1], death[0], death[1]});
    return;
  }
  for (int* fd : {&outcome[0], &outcome[1], &death[0], &death[1]}) *fd = aboveStandard(*fd);
  if (outcome[0] < 0 || outcome[1] < 0 || death[0] < 0 || death[1] < 0) {
    closeAll({outcome[0], outcome[1], death[0], death[1]});
    return;
  }
  // Blocked before the fork, so that none is lost before the waiting
  // process reads them; the walk goes back to the mask it had.
  sigset_t passed = signalsToPassOn();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &passed, &before);
  pid_t parent = ::getpid();
  bool blockSigpipe = log::SigpipeEnds();
  pid_t child = ::fork();
  if (child < 0) {
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    closeAll({outcome[0], outcome[1], death[0], death[1]});
    return;
  }
  if (child > 0) {
    closeAll({outcome[1], death[1]});
    waitForWalk(child, outcome[0], death[0], passed);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  closeAll({outcome[0], death[0]});
  OutcomeFd = outcome[1];
  // Nobody would wait for a child whose parent is gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(1);
  // Without a sentinel the walk keeps the death pipe itself: the waiting
  // process then learns of a killed walk only when the whole child ends.
  if (startSentinel(death[1])) ::close(death[1]);
  if (blockSigpipe) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    log::OnBrokenPipe(brokenPipe);
  }
}

}  // namespace vorn::scanner
