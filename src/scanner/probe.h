// Whether a processor is free beside the walking thread, measured by the
// process itself before any reader starts. A thread of its own keeps busy
// on the other processors this process may use, gives its processor up a
// few times, and counts how long it waited to get it back: where another
// program keeps them busy, that program's turn each time; where one is
// idle, hardly at all.
//   ProcessorProbe        one look, run on a thread of its own, that the
//                         caller asks after without waiting
//   ProbeBesideThisThread a look at the processors this process may use,
//                         less the calling thread's
#pragma once

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "scanner/machine.h"

namespace vorn::scanner {

/// One look at whether a processor is free. Its thread keeps busy for
/// under a millisecond where its processor is free, a few where another
/// thread holds it, or until the look is dropped; it reads only its own
/// scheduler statistics and makes no call that could block. Another
/// program's busy thread may also move onto the caller's processor: the
/// caller's own wait over the look counts too.
class ProcessorProbe {
 public:
  /// Starts a look on the processors in where; callerClock samples the
  /// calling thread's clocks, now and again in FoundFree, whose span (from
  /// the start of the look) the caller's wait is taken over.
  ProcessorProbe(const cpu_set_t& where, ClockSample callerClock);
  /// A look that has already ended with the given share of its time spent
  /// waiting for a processor, and callerClock (if any) for the caller's:
  /// for tests.
  static std::unique_ptr<ProcessorProbe> Ended(double waitingShare,
                                               ClockSample callerClock = nullptr);
  ProcessorProbe(const ProcessorProbe&) = delete;
  ProcessorProbe& operator=(const ProcessorProbe&) = delete;
  /// Ends the look if it still runs, and waits for its thread to be gone.
  ~ProcessorProbe();

  /// Whether the look has ended; never waits.
  [[nodiscard]] bool HasEnded() const { return ended_.load(std::memory_order_acquire); }
  /// Once it has ended: the share of its time the probe waited for a
  /// processor. 1 when no thread could be started.
  [[nodiscard]] double WaitingShare() const { return share_; }
  /// Once it has ended, on the calling thread: whether a processor was
  /// free. It was where the probe and the caller together waited less than
  /// a thread that shares its processor with another busy one does.
  [[nodiscard]] bool FoundFree() const;

 private:
  ProcessorProbe() = default;
  static void* run(void* self);

  pthread_t thread_{};
  bool started_ = false;
  uint64_t beganNs_ = 0;  // on the monotonic clock, when the look began
  ClockSample callerClock_ = nullptr;
  ThreadTimes callerBegan_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  double share_ = 1;  // written by the probe's thread before ended_
};

/// A look at the processors this process may use, less the one the
/// calling thread runs on (all of them where that would leave none).
std::unique_ptr<ProcessorProbe> ProbeBesideThisThread(ClockSample callerClock);

/// How a walk starts its look: tests give one that has already ended.
using ProbeStart = std::unique_ptr<ProcessorProbe> (*)(ClockSample callerClock);

}  // namespace vorn::scanner
