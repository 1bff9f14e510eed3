// What the process measures of itself, and how many readers that asks for.
// Three parts, each usable alone:
//   ProcessorsAvailable   the processors this process may use: its affinity
//                         mask and its cgroup v2 CPU quota, not the host's.
//   ThreadClock           one thread's time on a processor and time waiting
//                         on a run queue, read through a descriptor it keeps;
//                         SampleThisThread and SleepsOfThisThread look once
//                         (the second, at the times it slept, in one call);
//                         ClockSeen keeps the last look.
//   ReadersWanted         once readers run, the pure decision:
//                         ReaderMeasurements in (the walk's RunQueueShare
//                         and ReadyShare), a reader count out.
// Nothing here starts or stops a thread; the walk samples, then asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::scanner {

/// The processors this process may use: the fewer of its affinity mask and
/// the tightest cgroup v2 CPU quota over its cgroup and their ancestors,
/// rounded up; at least 1.
unsigned ProcessorsAvailable();

/// The same from given facts: affinity processors in the mask, cgroupFile
/// the text of /proc/self/cgroup, cgroupRoot where the cgroup v2 tree is
/// mounted. What cannot be read or understood sets no limit.
unsigned ProcessorsAvailable(unsigned affinity, std::string_view cgroupFile,
                             const std::string& cgroupRoot);

/// One sample of a thread's clocks, in nanoseconds since the thread began.
struct ThreadTimes {
  uint64_t OnProcessor = 0;    // time running on a processor
  uint64_t RunQueue = 0;       // time ready to run, waiting for a processor
  uint64_t Timeslices = 0;     // times it was given a processor
  bool RunQueueKnown = false;  // whether RunQueue and Timeslices were read
  // Times it gave up its processor to wait (for the disk, a lock, a pipe):
  // a thread that lost its processor to another, or whose processor the
  // host took away, did not give it up.
  uint64_t Sleeps = 0;
  bool SleepsKnown = false;  // whether Sleeps was read
};

/// The clocks of the thread that makes it, to be sampled on that thread.
/// It keeps one descriptor on the thread's scheduler statistics, so that a
/// sample costs one pread and one clock read. Where those statistics are
/// absent (no /proc, a kernel without them) or read as zeros, the run-queue
/// time is unknown and the processor time still comes from the thread's
/// own CPU-time clock. The file is bound to its thread when opened: a clock
/// made before a fork goes on reading the parent's thread in the child.
class ThreadClock {
 public:
  /// The default path names the calling thread's statistics; tests give
  /// another file.
  explicit ThreadClock(const char* schedstatPath = "/proc/thread-self/schedstat");
  ThreadClock(const ThreadClock&) = delete;
  ThreadClock& operator=(const ThreadClock&) = delete;
  ~ThreadClock();

  /// The thread's clocks now.
  ThreadTimes Sample();
  /// Whether the statistics file is held open: the run-queue time may be known.
  [[nodiscard]] bool HasSchedstat() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// A sample of the calling thread's clocks.
using ClockSample = ThreadTimes (*)();
/// The calling thread's clocks, through a ThreadClock opened for the one
/// sample, and its sleeps: for looks too rare to keep a descriptor for.
ThreadTimes SampleThisThread();
/// The calling thread's sleeps alone, in one system call and no
/// descriptor: 0 and unknown where the kernel does not count them.
ThreadTimes SleepsOfThisThread();

/// A thread's clocks where they were last looked at in full, if they were
/// (Known); its sleeps may have been looked at since, alone (the walk's
/// first reads, each checked for a sleep), and At then holds those too.
struct ClockSeen {
  ThreadTimes At;
  bool Known = false;
};

/// The monotonic clock (the wall clock that never steps), in nanoseconds.
uint64_t MonotonicNs();

/// The share of wallNs, the wall time between two samples of one thread's
/// clock, that the thread spent waiting on a run queue: 0 when unknown.
double RunQueueShare(const ThreadTimes& start, const ThreadTimes& end, uint64_t wallNs);

/// What ReadersWanted decides from.
struct ReaderMeasurements {
  unsigned Processors = 1;     // ProcessorsAvailable()
  unsigned CachedReaders = 0;  // the most readers a cached tree may have now
  unsigned Running = 0;        // readers running now
  /// The walking thread's RunQueueShare over its last period of
  /// measurement: 0 when unknown, so that readers are then bounded by
  /// processors alone.
  double WalkRunQueueShare = 0;
  /// Of the directories the walk entered in that period, the share a
  /// reader had read before the walk needed them.
  double ReadyShare = 0;
};

/// A walking thread that waits on a run queue this share of its time or
/// more competes for processors with another program (or with its own
/// readers): a reader fewer. A thread alone on an idle processor waits a
/// few percent at most, at wake-ups; sharing a processor with one busy
/// thread, about half.
inline constexpr double CompetingRunQueueShare = 0.25;
/// Below this share of run-queue time the walk runs whenever it is ready,
/// so a reader more will not take its processor away.
inline constexpr double IdleRunQueueShare = 0.05;
/// A walk that found fewer than this share of its directories read ahead
/// spent its time reading them itself: a reader more would help.
inline constexpr double RarelyReadyShare = 0.5;

/// The number of readers to run now on a cached tree (where reads wait for
/// storage, readers mostly sleep, and their count is not judged): at most
/// one per processor available and none with one processor; a reader fewer
/// when the walk competes for a processor (CompetingRunQueueShare), a
/// reader more when the walk rarely finds its directories ready and hardly
/// waits for a processor at all (IdleRunQueueShare).
unsigned ReadersWanted(const ReaderMeasurements& m);

}  // namespace vorn::scanner
