// The queue between the walking thread and the readers working ahead of
// it (readahead.h), and all they share, under one mutex: clang's
// thread-safety analysis checks every use. The walking thread queues
// requests in walk order, takes in what readers hand back, and takes back,
// unstarted, the request it needs next; readers take requests, run them
// with the lock let go, and hand them back. Who waits for what, and who
// wakes them when, is in the table at the top of queue.cpp.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "scanner/read/dir.h"
#include "scanner/read/request.h"

namespace vorn::scanner {

/// Requests issued to readers and handed back by them.
class ReadQueue {
 public:
  /// Readers wait while what was handed back and not yet entered holds
  /// windowBytes (Window::Bytes).
  explicit ReadQueue(size_t windowBytes) : windowBytes_(windowBytes) {}
  ReadQueue(const ReadQueue&) = delete;
  ReadQueue& operator=(const ReadQueue&) = delete;

  // A reader's side.

  /// Takes the earliest pending request, runs it with setup and scratch,
  /// the lock let go, and hands it back; until Stop, or until a request
  /// runs out of memory. The reader then no longer counts among those
  /// running.
  void Work(const ReadSetup& setup, std::span<char> scratch) EXCLUDES(mutex_);

  // The walking thread's side.

  /// Makes room for `handed` requests handed back at once and for
  /// `readers` readers running, so that readers hand back without
  /// allocating. Throws std::bad_alloc.
  void Reserve(size_t handed, size_t readers) EXCLUDES(mutex_);
  /// Counts n more readers running, before they start, so that the first
  /// to take a request leaves the earliest to the walk as the later ones do.
  void CountReaders(unsigned n) EXCLUDES(mutex_);
  /// Takes back the count of n readers that never came to Work: not
  /// started, or without a buffer.
  void UncountReaders(unsigned n) EXCLUDES(mutex_);
  /// Queues batch, in walk order, among what is pending, and wakes readers
  /// for it: cold where reads wait for storage, walkWaits where the walk
  /// waits for a reader. Returns how many were queued: short of memory,
  /// the rest were not, and are the walk's again.
  size_t Queue(std::span<Request* const> batch, bool cold, bool walkWaits) EXCLUDES(mutex_);
  /// Drops, unstarted, what is pending after failedAt, appending it to
  /// dropped, which has room for it. Readers go on with what is left,
  /// unless another failure was handed back meanwhile.
  void CutAfter(const Dir& failedAt, std::vector<Request*>& dropped) EXCLUDES(mutex_);

  /// Where the request for the directory the walk needs stands, once
  /// Settle has taken in what was handed back.
  enum class Mine : std::uint8_t {
    NotOut,     // none is out for it, or it was handed back
    TakenBack,  // nobody had started it: the walk runs it itself
    WaitedFor,  // a reader has it, and the walk waited for that reader
    Running,    // a reader has it; what else was handed back goes first
  };
  struct Settled {
    Mine Where;
    // Readers found, while the walk waited, in a read of another directory
    // out for stuckAfter or longer.
    unsigned Stuck = 0;
  };
  /// Takes released off the bytes counted ahead (what the walk entered, or
  /// was handed back unread, since it last settled), and moves what was
  /// handed back into handed, which is empty; then says where mine stands,
  /// the request out for the directory the walk needs, if one is. Nobody
  /// started it: it is taken back. A reader has it, and nothing else was
  /// handed back: the walk waits for that reader, and for what is handed
  /// back meanwhile.
  Settled Settle(Request* mine, size_t released, std::vector<Request*>& handed,
                 std::chrono::nanoseconds stuckAfter) EXCLUDES(mutex_);

  /// The walk is over: readers end once their current call returns.
  void Stop() EXCLUDES(mutex_);

 private:
  Request* pickRequest() REQUIRES(mutex_);
  void wakeForWork(size_t readers) REQUIRES(mutex_);
  unsigned waitForReader(Lock& lock, const Request* mine, std::vector<Request*>& handed,
                         std::chrono::nanoseconds stuckAfter) REQUIRES(mutex_);
  bool reclaimUnstarted(Request* r) REQUIRES(mutex_);

  const size_t windowBytes_;

  Mutex mutex_;
  // Issued and not started, earliest in walk order first.
  std::deque<Request*> pending_ GUARDED_BY(mutex_);
  // Handed back by readers, for the walk to take at its next Settle.
  std::vector<Request*> handedBack_ GUARDED_BY(mutex_);
  // Bytes of what was handed back and not yet entered: readers wait while
  // it holds windowBytes_.
  size_t aheadBytes_ GUARDED_BY(mutex_) = 0;
  // The requests readers are running, with room for every reader there
  // may be.
  std::vector<const Request*> runningRequests_ GUARDED_BY(mutex_);
  unsigned readers_ GUARDED_BY(mutex_) = 0;     // readers counted, not yet gone
  size_t idle_ GUARDED_BY(mutex_) = 0;          // readers waiting for work
  bool roomWanted_ GUARDED_BY(mutex_) = false;  // readers wait for room
  // What was queued while the window's bytes were full woke no reader.
  bool wakeOwed_ GUARDED_BY(mutex_) = false;
  // What the walk waits for, until it is woken.
  const Request* awaited_ GUARDED_BY(mutex_) = nullptr;
  // Readers leave the earliest request to the walk (on a cached tree); the
  // earliest as they last left it, and how many they started past it.
  bool leaveFrontToWalk_ GUARDED_BY(mutex_) = false;
  const Request* frontLeft_ GUARDED_BY(mutex_) = nullptr;
  unsigned startsPastFront_ GUARDED_BY(mutex_) = 0;
  bool halted_ GUARDED_BY(mutex_) = false;  // a reader met a failure the walk has not cut at
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::condition_variable_any workCv_;  // readers wait here for work
  std::condition_variable_any roomCv_;  // and here for room
  std::condition_variable_any walkCv_;  // the walk waits here for awaited_
};

}  // namespace vorn::scanner
