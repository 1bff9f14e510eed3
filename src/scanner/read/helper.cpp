// The helper's life:
//
//  - made: the walk, with one thread, maps the channel's ring (channel.h),
//    makes its two eventfds and a death pipe, sets SIGCHLD to its default
//    (so that the helper can be waited for) and forks. Nothing else about
//    signals changes: the walk keeps the dispositions and mask it inherited,
//    and so does the helper;
//  - set up: the helper dies with the walk's thread (PR_SET_PDEATHSIG, then
//    a look that its parent is still the walk), is the first process the
//    kernel ends for lack of memory (oom_score_adj), dumps no core (a dump
//    waits for every thread, a stuck reader too), holds /dev/null on 0-2,
//    never the walk's output, and closes every other descriptor it
//    inherited but its channel and the directories the walk holds;
//  - watched: before its first reader, the helper's main thread forks a
//    sentinel, a process killed when that thread ends, that holds the only
//    write end of the death pipe: the walk sees end of file there when the
//    helper ends, even while a reader of the helper's is stuck in a call;
//  - relayed: the helper's messages reach the walk as records, which it
//    checks and writes, one write each, as they come;
//  - replaced: where the helper dies, or only its sentinel does, or a record
//    is malformed, the walk kills what is left of it and forks one
//    replacement from the state it kept, which walks again from where the
//    first began, its first messages (those already written) dropped. Where
//    that one dies too, or gives up (out of memory), or no process can be
//    made, the walk carries on alone from the same point;
//  - let end: once the entry point has written its last line, it closes
//    standard output and waits briefly for the helper (LetHelperEnd).
#include "scanner/read/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <ctime>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"
#include "scanner/read/channel.h"
#include "scanner/scanner.h"  // LetHelperEnd, which the entry point calls

namespace vorn::scanner {

namespace {

// How long the entry point waits for the helper to end once the walk is
// over, so that a parent's wait4 and time count its processor time.
constexpr int reapMilliseconds = 250;

// Helpers forked for one walk: the first, and one replacement.
constexpr int helpersPerWalk = 2;

// The helper this process made last, while it may still run.
pid_t Helper = -1;
// Helpers killed before their walk was through, not yet collected: one
// whose reader is stuck in a call ends only when the call returns.
pid_t Killed[helpersPerWalk] = {};
int KilledCount = 0;

// The helper's side of the channel.
RingWriter* Writer = nullptr;
Ring* Shared = nullptr;

// Moves fd above the standard descriptors, closing the original: 0-2 may
// have been closed by whoever started vorn.
int aboveStandard(int fd) {
  if (fd < 0 || fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The descriptors of one helper's channel, in the walk's process.
struct Channel {
  Ring* Memory = nullptr;
  int ToWalk = -1;    // eventfd: wakes the walk
  int ToHelper = -1;  // eventfd: wakes the helper
  int Death[2] = {-1, -1};

  bool Open() {
    void* at =
        ::mmap(nullptr, sizeof(Ring), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED) return false;
    Memory = new (at) Ring();
    ToWalk = aboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ToHelper = aboveStandard(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (::pipe2(Death, O_CLOEXEC) == 0) {
      Death[0] = aboveStandard(Death[0]);
      Death[1] = aboveStandard(Death[1]);
    }
    return ToWalk >= 0 && ToHelper >= 0 && Death[0] >= 0 && Death[1] >= 0;
  }

  void Close() {
    closeIfOpen(ToWalk);
    closeIfOpen(ToHelper);
    closeIfOpen(Death[0]);
    closeIfOpen(Death[1]);
    if (Memory != nullptr) ::munmap(Memory, sizeof(Ring));
    Memory = nullptr;
  }
};

// Ends a helper that cannot go on: the walk takes up its work alone.
[[noreturn]] void giveUp() {
  if (Shared != nullptr) Shared->GaveUp.store(1);
  ::_exit(3);
}

// Where the helper's messages go: into the ring, for the walk to write.
class ToWalk final : public log::Sink {
 public:
  void Put(std::string_view message) override {
    // Only a message longer than half the ring fails: the walk alone
    // writes it as it is.
    if (!Writer->Put(RecordKind::Message, message)) giveUp();
  }
};
ToWalk Messages;

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Closes every descriptor but those in keep, which is sorted.
void closeAllBut(const std::vector<int>& keep) {
  unsigned from = 0;
  auto closeRange = [](unsigned first, unsigned last) {
    if (first > last) return;
    if (::close_range(first, last, 0) == 0) return;
    long max = ::sysconf(_SC_OPEN_MAX);
    unsigned end = std::min(last, static_cast<unsigned>(max > 0 ? max - 1 : 1023));
    for (unsigned fd = first; fd <= end; ++fd) ::close(static_cast<int>(fd));
  };
  for (int fd : keep) {
    if (fd < 0 || static_cast<unsigned>(fd) < from) continue;
    if (static_cast<unsigned>(fd) > from) closeRange(from, static_cast<unsigned>(fd) - 1);
    from = static_cast<unsigned>(fd) + 1;
  }
  closeRange(from, ~0U);
}

// The sentinel: holds the death pipe's write end and nothing else, ignores
// every signal it can, and is killed by the kernel when the helper's main
// thread ends.
[[noreturn]] void sentinel(pid_t helper, int deathFd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != helper) ::_exit(0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &ignore, nullptr);
  closeAllBut({deathFd});
  for (;;) ::pause();
}

// Forks the sentinel and waits until it is set to die with this thread:
// were this thread to end before, the sentinel would pass to another
// thread of the helper's, perhaps a stuck reader. False where none could
// be made.
bool startSentinel(int deathFd) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return false;
  pid_t self = ::getpid();
  pid_t made = ::fork();
  // The sentinel's copy of ready[1] goes with every other descriptor it
  // closes once set to die.
  if (made == 0) sentinel(self, deathFd);
  ::close(ready[1]);
  char byte = 0;
  while (made > 0 && ::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  return made > 0;
}

// Makes this freshly forked process the helper, or ends it.
void becomeHelper(pid_t walk, Channel& channel, std::vector<int>& keep, std::uint64_t skip) {
  // Nobody would read the messages of a helper whose walk is gone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != walk) ::_exit(0);
  Shared = channel.Memory;
  // Before it allocates: under a memory limit the kernel ends this process
  // first, and the walk carries on alone. A process that is not dumpable
  // can no longer write its own /proc files, so this comes first.
  int adj = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
  bool raised = adj >= 0 && writeAll(adj, "1000");
  if (adj >= 0) ::close(adj);
  if (!raised || ::prctl(PR_SET_DUMPABLE, 0) != 0) giveUp();
  // The directories it reads from stay where they are, and 0-2 become
  // /dev/null: a directory held there (0-2 closed when the walk began)
  // would be lost, so the walk reads on alone instead.
  if (std::any_of(keep.begin(), keep.end(), [](int fd) { return fd <= STDERR_FILENO; })) giveUp();
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) giveUp();
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) giveUp();
  }
  keep.insert(keep.end(), {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, channel.ToWalk,
                           channel.ToHelper, channel.Death[1]});
  std::sort(keep.begin(), keep.end());
  closeAllBut(keep);
  if (!startSentinel(channel.Death[1])) giveUp();
  ::close(channel.Death[1]);
  std::set_new_handler(giveUp);
  static RingWriter writer(*channel.Memory, channel.ToWalk, channel.ToHelper);
  Writer = &writer;
  log::SkipMessages(skip);
  log::SetSink(&Messages);
}

// Why the walk stopped waiting for a helper.
enum class Ended : std::uint8_t { Finished, Died, GaveUp };

// Writes the helper's messages as they come, until its outcome or its end.
Ended relay(Channel& channel, Result& outcome, std::uint64_t& written) {
  RingReader reader(*channel.Memory, channel.ToWalk, channel.ToHelper, channel.Death[0]);
  bool watch = log::OutputCanBreak();
  for (;;) {
    Record r{};
    switch (reader.Next(r, watch)) {
      case RingReader::Got::Record: break;
      case RingReader::Got::WriterEnded:
        return channel.Memory->GaveUp.load() != 0 ? Ended::GaveUp : Ended::Died;
      case RingReader::Got::Malformed: return Ended::Died;
    }
    switch (r.Kind) {
      case RecordKind::Message:
        log::Write(r.Payload);
        ++written;
        break;
      case RecordKind::Done: outcome.reset(); return Ended::Finished;
      case RecordKind::Failed: outcome = Error{std::string(r.Payload)}; return Ended::Finished;
      case RecordKind::Pad: return Ended::Died;
    }
  }
}

// Waits up to ms for pid to end and collects it.
void reap(pid_t pid, int ms) {
  int status = 0;
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, ms) < 0 && errno == EINTR) {
    }
    ::close(fd);
    ::waitpid(pid, &status, WNOHANG);
    return;
  }
  // A kernel without pidfd_open: look every few milliseconds.
  constexpr int step = 2;
  for (int waited = 0; waited <= ms; waited += step) {
    if (::waitpid(pid, &status, WNOHANG) != 0) return;
    timespec pause{0, long{step} * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
}

// The test build tells, on standard error, of every helper that did not
// see its walk through, so that a test fails on it rather than pass on the
// walk carried on alone; the shipped build says nothing, as the bytes are
// the same.
void tell([[maybe_unused]] std::string_view what) {
#ifdef VORN_FORCE_READERS
  std::string line = "vorn: helper: ";
  line.append(what).append("\n");
  (void)writeAll(STDERR_FILENO, line);
#endif
}

}  // namespace

Handoff HandOff(std::span<const int> keep) {
  Handoff h;
  std::vector<int> kept(keep.begin(), keep.end());
  kept.reserve(kept.size() + 6);
  // The helper is waited for, whatever whoever started vorn had set.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  for (int made = 0; made < helpersPerWalk; ++made) {
    Channel channel;
    if (!channel.Open()) {
      tell("no channel");
      channel.Close();
      break;
    }
    pid_t walk = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      becomeHelper(walk, channel, kept, h.Written);
      h.At = Handoff::Where::InHelper;
      return h;
    }
    closeIfOpen(channel.Death[1]);
    if (pid < 0) {
      tell("not made");
      channel.Close();
      break;
    }
    Helper = pid;
    Ended ended = relay(channel, h.Outcome, h.Written);
    if (ended == Ended::Finished) {
      channel.Close();
      h.At = Handoff::Where::Finished;
      return h;
    }
    // What is left of it goes: a stuck reader may keep it for as long as
    // its call hangs, and nothing it does counts any more.
    tell(ended == Ended::GaveUp ? "gave up" : "ended before the walk");
    ::kill(pid, SIGKILL);
    Killed[KilledCount++] = pid;
    Helper = -1;
    channel.Close();
    if (ended == Ended::GaveUp) break;
  }
  h.At = Handoff::Where::Alone;
  return h;
}

void GiveUpHelper() { giveUp(); }

void EndHelper(const Result& outcome) {
  bool sent =
      outcome ? Writer->Put(RecordKind::Failed, outcome->Text) : Writer->Put(RecordKind::Done, {});
  if (!sent) giveUp();
  ::_exit(0);
}

void LetHelperEnd() {
  if (Helper < 0 && KilledCount == 0) return;
  ::close(STDOUT_FILENO);
  // One wait for them all, the helpers killed on the way included.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(reapMilliseconds);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(ms.count(), 0));
  };
  if (Helper >= 0) reap(Helper, left());
  Helper = -1;
  for (int i = 0; i < KilledCount; ++i) reap(Killed[i], left());
  KilledCount = 0;
}

}  // namespace vorn::scanner
