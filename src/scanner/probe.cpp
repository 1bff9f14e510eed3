// The probe's thread spins on the monotonic clock and gives its processor
// up a few times, then reads its own run-queue time (schedstat): the
// share of the wall time since its first turn that it waited behind
// another thread. A host that takes a virtual processor away for a while
// leaves that out: readers there still pay. Where the kernel keeps no
// run-queue time, what the probe was not given of the wall time stands
// in. It spins rather than sleeps: a thread that wakes is given a
// processor at once and would see no wait.
// It is pinned away from the caller's processor before it first runs, so
// that the look never takes the walk's processor.
#include "scanner/probe.h"

#include <algorithm>
#include <new>

#include "base/stack.h"
#include "scanner/machine.h"

namespace vorn::scanner {

namespace {

// The probe needs a few hundred bytes of stack.
constexpr size_t probeStack = size_t{64} << 10;

// A few times during the look, the probe gives its processor up: a busy
// thread of another program there then runs out its turn (a millisecond
// or more) before the probe runs again, while an idle processor gives it
// straight back. Without that, the scheduler may give a new thread a whole
// turn of its own first, and a short look would see no wait at all.
constexpr int probeYields = 3;
constexpr uint64_t probeYieldEveryNs = 200'000;

}  // namespace

ProcessorProbe::ProcessorProbe(const cpu_set_t& where, ClockSample callerClock)
    : beganNs_(MonotonicNs()), callerClock_(callerClock) {
  if (callerClock_ != nullptr) callerBegan_ = callerClock_();
  // Where the processors cannot be set (one went offline since the mask
  // was read), the scheduler still places a new thread on an idle one.
  for (bool pin : {CPU_COUNT(&where) > 0, false}) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, SmallStack(probeStack));
    if (pin) pthread_attr_setaffinity_np(&attr, sizeof where, &where);
    started_ = pthread_create(&thread_, &attr, run, this) == 0;
    pthread_attr_destroy(&attr);
    if (started_ || !pin) break;
  }
  // Without a thread, nothing is known to be free.
  if (!started_) ended_.store(true, std::memory_order_release);
}

std::unique_ptr<ProcessorProbe> ProcessorProbe::Ended(double waitingShare,
                                                      ClockSample callerClock) {
  std::unique_ptr<ProcessorProbe> probe(new ProcessorProbe());
  probe->beganNs_ = MonotonicNs();
  probe->callerClock_ = callerClock;
  if (callerClock != nullptr) probe->callerBegan_ = callerClock();
  probe->share_ = waitingShare;
  probe->ended_.store(true, std::memory_order_release);
  return probe;
}

ProcessorProbe::~ProcessorProbe() {
  if (!started_) return;
  stop_.store(true, std::memory_order_relaxed);
  pthread_join(thread_, nullptr);
}

bool ProcessorProbe::FoundFree() const {
  double callers = 0;
  if (callerClock_ != nullptr) {
    ThreadTimes now = callerClock_();
    callers = RunQueueShare(callerBegan_, now, MonotonicNs() - beganNs_);
  }
  return share_ + callers < CompetingRunQueueShare;
}

void* ProcessorProbe::run(void* self) {
  auto& probe = *static_cast<ProcessorProbe*>(self);
  // Timed from its first turn: a new thread may wait a while for an idle
  // virtual processor to wake, which says nothing of other programs.
  ThreadTimes first = SampleThisThread();
  uint64_t began = MonotonicNs();
  uint64_t now = began;
  for (int yields = 0; yields < probeYields && !probe.stop_.load(std::memory_order_relaxed);) {
    uint64_t yieldAt = now + probeYieldEveryNs;
    while (now < yieldAt && !probe.stop_.load(std::memory_order_relaxed)) {
      now = MonotonicNs();
    }
    ::sched_yield();
    ++yields;
    now = MonotonicNs();
  }
  ThreadTimes last = SampleThisThread();
  uint64_t wall = now - began;
  uint64_t waited = 0;
  if (first.RunQueueKnown && last.RunQueueKnown) {
    waited = last.RunQueue - first.RunQueue;
  } else {
    // Without the run-queue time, all the time the probe was not given
    // counts, the host's share of a virtual processor included.
    uint64_t given = last.OnProcessor - first.OnProcessor;
    waited = wall > given ? wall - given : 0;
  }
  probe.share_ =
      std::min(1.0, static_cast<double>(waited) / static_cast<double>(std::max<uint64_t>(wall, 1)));
  probe.ended_.store(true, std::memory_order_release);
  return nullptr;
}

std::unique_ptr<ProcessorProbe> ProbeBesideThisThread(ClockSample callerClock) {
  cpu_set_t where;
  CPU_ZERO(&where);
  if (::sched_getaffinity(0, sizeof where, &where) == 0) {
    cpu_set_t others = where;
    int mine = ::sched_getcpu();
    if (mine >= 0 && mine < CPU_SETSIZE) CPU_CLR(mine, &others);
    if (CPU_COUNT(&others) > 0) where = others;
  } else {
    // A mask wider than cpu_set_t: the probe may run anywhere.
    CPU_ZERO(&where);
  }
  return std::unique_ptr<ProcessorProbe>(new (std::nothrow) ProcessorProbe(where, callerClock));
}

}  // namespace vorn::scanner
