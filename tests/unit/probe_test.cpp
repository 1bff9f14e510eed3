// The look at whether a processor is free: what it decides from what it
// measured, and a real look at a processor that a busy thread holds.
#include "scanner/probe.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vorn {
namespace {

using scanner::ProcessorProbe;
using scanner::ThreadTimes;

// A caller's clock by which it never waits for a processor.
ThreadTimes callerAlone() {
  ThreadTimes t;
  t.RunQueueKnown = true;
  return t;
}

// A caller's clock by which it waits a second for a processor between any
// two looks: another program's thread moved onto its processor.
ThreadTimes callerCrowded() {
  static std::atomic<uint64_t> seconds{0};
  ThreadTimes t;
  t.RunQueue = (seconds += 1) * 1'000'000'000U;
  t.RunQueueKnown = true;
  return t;
}

TEST(ProcessorProbe, FreeOnlyWhereNeitherTheProbeNorTheCallerWaited) {
  const struct {
    const char* Name;
    double ProbeWaited;
    scanner::ClockSample Caller;
    bool Free;
  } cases[] = {
      {"the probe ran at once, the caller too", 0.05, callerAlone, true},
      {"the caller's clock is not known", 0.05, nullptr, true},
      {"the probe shared its processor", 0.5, callerAlone, false},
      {"no thread for the probe", 1, callerAlone, false},
      {"a busy thread moved onto the caller's processor", 0.05, callerCrowded, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(ProcessorProbe::Ended(c.ProbeWaited, c.Caller)->FoundFree(), c.Free);
  }
}

// A thread that keeps one processor busy until it is stopped.
class Busy {
 public:
  explicit Busy(int cpu) {
    thread_ = std::thread([this] {
      for (uint64_t n = 0; !stop_.load(std::memory_order_relaxed); ++n) {
        if (n == 1'000'000) running_.store(true);
      }
    });
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = pthread_setaffinity_np(thread_.native_handle(), sizeof one, &one) == 0;
  }
  ~Busy() {
    stop_ = true;
    thread_.join();
  }
  [[nodiscard]] bool Pinned() const { return pinned_; }
  void WaitUntilRunning() const {
    while (!running_.load()) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};
  bool pinned_ = false;
  std::thread thread_;
};

TEST(ProcessorProbe, WaitsOnAProcessorThatABusyThreadHolds) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) ++cpu;
  ASSERT_LT(cpu, CPU_SETSIZE);
  Busy busy(cpu);
  if (!busy.Pinned()) GTEST_SKIP() << "cannot pin a thread to processor " << cpu;
  busy.WaitUntilRunning();
  cpu_set_t where;
  CPU_ZERO(&where);
  CPU_SET(cpu, &where);
  ProcessorProbe probe(where, nullptr);
  while (!probe.HasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Sharing a processor with one busy thread, the probe gets half of it
  // at most; the more other work there is on it, the less.
  EXPECT_GE(probe.WaitingShare(), scanner::CompetingRunQueueShare);
  EXPECT_FALSE(probe.FoundFree());
}

}  // namespace
}  // namespace vorn
