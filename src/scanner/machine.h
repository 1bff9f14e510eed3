// What the process measures of itself:
//   ProcessorsAvailable   the processors this process may use: its affinity
//                         mask and its cgroup v2 CPU quota, not the host's.
//   ThreadClock           one thread's time on a processor and time waiting
//                         on a run queue, read through a descriptor it keeps.
// Nothing here starts or stops a thread.
#pragma once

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

}  // namespace vorn::scanner
