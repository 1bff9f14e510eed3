// A lock for state that threads share, and its two scoped forms: Lock holds
// it for a scope, Unlocked lets go of it for a scope. All three carry the
// annotations of thread_safety.h, so that clang checks every use.
#pragma once

#include <pthread.h>

#include <cassert>

#include "base/thread_safety.h"

namespace vorn {

/// A mutex that spins a little before it sleeps: the walk's critical
/// sections are a few dozen instructions, far shorter than a sleep and a
/// wake-up. It carries the annotations that clang's thread-safety analysis
/// checks; the standard library's locks carry none.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  ~Mutex() { pthread_mutex_destroy(&mutex_); }
  // The names the condition variables call.
  // NOLINTBEGIN(readability-identifier-naming)
  void lock() ACQUIRE() {
    pthread_mutex_lock(&mutex_);
#ifndef NDEBUG
    owner_ = pthread_self();
    owned_ = true;
#endif
  }
  void unlock() RELEASE() {
#ifndef NDEBUG
    owned_ = false;
#endif
    pthread_mutex_unlock(&mutex_);
  }
  // NOLINTEND(readability-identifier-naming)

  /// Checks, in builds with assertions, that the calling thread holds it.
  void AssertHeld() ASSERT_CAPABILITY(this) {
#ifndef NDEBUG
    assert(owned_ && pthread_equal(owner_, pthread_self()));
#endif
  }

 private:
  pthread_mutex_t mutex_;
#ifndef NDEBUG
  pthread_t owner_{};
  bool owned_ = false;
#endif
};

/// A mutex held by a thread for a scope; a condition variable may let go
/// of it while it waits.
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  ~Lock() RELEASE() { mutex_.unlock(); }
  // NOLINTBEGIN(readability-identifier-naming)
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  // NOLINTEND(readability-identifier-naming)

 private:
  Mutex& mutex_;
};

/// A mutex let go of for a scope, while the system is asked, and taken
/// again when the scope ends, by an exception too.
class SCOPED_CAPABILITY Unlocked {
 public:
  explicit Unlocked(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex_.unlock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;
  // Annotated as a release: for a scope that unlocks, that is taking the
  // mutex back.
  ~Unlocked() RELEASE() { mutex_.lock(); }

 private:
  Mutex& mutex_;
};

}  // namespace vorn
