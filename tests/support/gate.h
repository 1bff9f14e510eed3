// Gates: points where a call waits until the test lets it through, so that
// a test decides the order of events itself instead of racing the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorn::testing {

/// Waits on cv, with lock held, until done() is true. A wait that lasts
/// says once on standard error what it waits for: a test stopped by its
/// time limit then shows where it hung. The time only decides when to say
/// so; the wait itself has no end but done().
template <typename Done>
void AwaitSaying(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done,
                 const std::function<std::string()>& what) {
  if (cv.wait_for(lock, std::chrono::seconds(10), done)) return;
  std::fprintf(stderr, "still waiting: %s\n", what().c_str());
  cv.wait(lock, done);
}

/// A gate, closed until the test opens it: a call that passes a closed
/// gate waits there. The test can wait until a number of calls are held at
/// once, and so know what has happened and what runs side by side, without
/// timing anything.
class Gate {
 public:
  explicit Gate(std::string name = "a gate") : name_(std::move(name)) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  /// Lets every call through: those held now and those to come.
  void Open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

  /// Called by the calling thread where the gate stands: returns at once
  /// when the gate is open, else when it opens.
  void Pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    if (open_) return;
    const std::thread::id self = std::this_thread::get_id();
    held_.push_back(self);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    held_.erase(std::find(held_.begin(), held_.end(), self));
  }

  /// Blocks until at least n calls are held at the gate at once, leaving
  /// out those of thread besides (the walking thread, say).
  void WaitUntilHeld(size_t n, std::thread::id besides = {}) {
    std::unique_lock lock(mutex_);
    AwaitSaying(
        changed_, lock, [&] { return heldBeside(besides) >= n; },
        [&] {
          return std::to_string(n) + " calls held at " + name_ + ", " +
                 std::to_string(heldBeside(besides)) + " are";
        });
  }

  /// Calls held now, leaving out those of thread besides.
  [[nodiscard]] size_t Held(std::thread::id besides = {}) const {
    std::lock_guard lock(mutex_);
    return heldBeside(besides);
  }

  /// Calls that have come to the gate, held or not.
  [[nodiscard]] size_t Arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

  [[nodiscard]] const std::string& Name() const { return name_; }

 private:
  [[nodiscard]] size_t heldBeside(std::thread::id besides) const {
    return static_cast<size_t>(
        std::count_if(held_.begin(), held_.end(), [&](std::thread::id t) { return t != besides; }));
  }

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  size_t arrived_ = 0;
  std::vector<std::thread::id> held_;
};

}  // namespace vorn::testing
