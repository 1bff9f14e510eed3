// The queue readers take from and hand back to (queue.h). What it holds:
//
//  - pending_: requests issued and not started, in walk order; on a cached
//    tree readers leave the first to the walk while others wait, starting
//    no more requests past it than there are readers (pickRequest); the
//    walk takes back the one it needs next if nobody has started it, and
//    reads it itself rather than wait;
//  - handedBack_: requests handed back, which the walk takes at its next
//    Settle, learning of their subdirectories;
//  - aheadBytes_: the bytes of what was handed back and not yet entered,
//    the window's bound on bytes (the walk bounds the directories);
//  - halted_: a reader handed back a failure; none starts anything more
//    until the walk has cut at it (CutAfter), the walk ending there.
//
// Who waits, on what, and who wakes them. Every wait, and every change it
// waits on, is under mutex_.
//
//  workCv_  Readers (Work) wait while nothing is pending or halted_ is set;
//           idle_ counts them. Woken one each by
//            - Queue: one for every wakeBatch pending, or for every request
//              pending where reads wait for storage or the walk waits for
//              a reader; one where none is at work and there is room, or,
//              the window's bytes full, one owed (wakeOwed_);
//            - Settle: the one owed, once half the window's bytes are free;
//              and, before the walk waits for a reader, one for every
//              request pending;
//            - CutAfter: one for every request left pending, unless another
//              failure was handed back;
//            - Stop: all of them.
//  roomCv_  Readers (Work) wait while aheadBytes_ holds the window's bytes
//           (roomWanted_). Woken all together by Settle, once half of them
//           are free, so that each is woken for a batch and not for every
//           directory; and by Stop.
//  walkCv_  The walk (Settle) waits for awaited_, a request a reader runs,
//           for outputWatch at most. Woken by Work, as a reader hands back
//           awaited_, a failure, or leaves no more pending than there are
//           readers, for the walk to issue more; not for every directory
//           handed back meanwhile.
#include "scanner/read/queue.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "log/log.h"
#include "scanner/read/dirtree.h"

namespace vorn::scanner {

namespace {

// Requests queued for each reader woken.
constexpr size_t wakeBatch = 8;

// How often the walk, waiting for a reader, looks whether its output's
// reader has gone.
constexpr auto outputWatch = std::chrono::milliseconds(50);

}  // namespace

// A reader: takes the earliest pending request, runs it with the lock let
// go, and hands it back, until the walk stops. It waits while nothing is
// pending, while a failure waits to be cut at (halted_), and while the
// window's bytes are full.
void ReadQueue::Work(const ReadSetup& setup, std::span<char> scratch) {
  Lock lock(mutex_);
  while (!stopping_) {
    if (aheadBytes_ >= windowBytes_) {
      roomWanted_ = true;
      roomCv_.wait(lock);
      continue;
    }
    if (pending_.empty() || halted_) {
      ++idle_;
      workCv_.wait(lock);
      --idle_;
      continue;
    }
    Request* r = pickRequest();
    r->Began = std::chrono::steady_clock::now();
    runningRequests_.push_back(r);
    {
      Unlocked unlocked(mutex_);
      Run(setup, *r, true, scratch);
    }
    *std::find(runningRequests_.begin(), runningRequests_.end(), r) = runningRequests_.back();
    runningRequests_.pop_back();
    // Room for it was reserved: handing back never waits nor fails.
    handedBack_.push_back(r);
    aheadBytes_ += r->Got.Bytes();
    // A failure ends the walk there: nothing more is started until the walk
    // has dropped what is queued after it.
    if (r->Outcome == ReadOutcome::Read && r->Got.Errno != 0) halted_ = true;
    if (awaited_ != nullptr && (r == awaited_ || halted_ || pending_.size() <= readers_)) {
      awaited_ = nullptr;
      walkCv_.notify_one();
    }
    // Out of memory: the walk reads the rest itself.
    if (r->Outcome == ReadOutcome::NoMemory) break;
  }
  // Gone: those left skip the front and wake the walk by their own count.
  --readers_;
}

// Takes the request a reader runs next off the queue. The earliest is left
// to the walk while others wait (on a cached tree, leaveFrontToWalk_): the
// walk needs it next, and would wait for the reader that took it; left, it
// takes it back and reads it itself when it gets there, while readers work
// further ahead. But only so far: a failure there would end the walk, and
// what lies after it the walk alone would never open. Readers start no
// more requests past one front (frontLeft_) than there are readers
// (startsPastFront_); then one takes it, as when nothing else waits. A walk
// that writes slowly finds it read all the same.
Request* ReadQueue::pickRequest() {
  auto at = pending_.begin();
  if (leaveFrontToWalk_ && pending_.size() > 1) {
    if (pending_.front() != frontLeft_) {
      frontLeft_ = pending_.front();
      startsPastFront_ = 0;
    }
    if (startsPastFront_ < readers_) {
      ++startsPastFront_;
      ++at;
    }
  }
  Request* r = *at;
  pending_.erase(at);
  return r;
}

void ReadQueue::wakeForWork(size_t readers) {
  size_t wake = std::min(readers, idle_);
  for (size_t i = 0; i < wake; ++i) workCv_.notify_one();
}

void ReadQueue::Reserve(size_t handed, size_t readers) {
  Lock lock(mutex_);
  handedBack_.reserve(handed);
  runningRequests_.reserve(readers);
}

void ReadQueue::CountReaders(unsigned n) {
  Lock lock(mutex_);
  readers_ += n;
}

void ReadQueue::UncountReaders(unsigned n) {
  Lock lock(mutex_);
  readers_ -= n;
}

size_t ReadQueue::Queue(std::span<Request* const> batch, bool cold, bool walkWaits) {
  Lock lock(mutex_);
  // Where reads wait for the disk, every request is worth a reader: the
  // walk's own read would wait as long.
  leaveFrontToWalk_ = !cold;
  // The batch is in walk order; so is the queue.
  auto at = pending_.begin();
  size_t queued = 0;
  try {
    for (Request* r : batch) {
      // Readers count their starts past the front by the request there: a
      // request issued again is a new front, whatever its address.
      if (r == frontLeft_) frontLeft_ = nullptr;
      at = std::partition_point(at, pending_.end(),
                                [&](const Request* q) { return Precedes(*q->For, *r->For); });
      at = std::next(pending_.insert(at, r));
      ++queued;
    }
  } catch (const std::bad_alloc&) {
    // The rest is not queued: the walk takes it back.
  }
  // A reader is woken for a batch, not for every directory: what is queued
  // meanwhile, the walk reads itself if it gets there first. One reader is
  // at work while any request waits and there is room, so that what is
  // queued gets read while the walk writes. Where reads wait for the disk, every
  // request is worth a reader of its own: the waits overlap.
  // The same while the walk waits for a reader: it cannot read them itself.
  size_t wanted = (cold || walkWaits) ? pending_.size() : pending_.size() / wakeBatch;
  if (wanted == 0 && runningRequests_.empty()) {
    // With the window's bytes full, the reader is woken once there is room
    // (Settle).
    if (aheadBytes_ < windowBytes_) {
      wanted = 1;
    } else {
      wakeOwed_ = !pending_.empty();
    }
  }
  wakeForWork(wanted);
  return queued;
}

// The walk ends at failedAt, and a directory after it may hang.
void ReadQueue::CutAfter(const Dir& failedAt, std::vector<Request*>& dropped) {
  Lock lock(mutex_);
  auto after = std::stable_partition(pending_.begin(), pending_.end(),
                                     [&](const Request* q) { return Precedes(*q->For, failedAt); });
  dropped.insert(dropped.end(), after, pending_.end());
  pending_.erase(after, pending_.end());
  halted_ = std::any_of(handedBack_.begin(), handedBack_.end(), [](const Request* r) {
    return r->Outcome == ReadOutcome::Read && r->Got.Errno != 0;
  });
  if (!halted_) wakeForWork(pending_.size());
}

ReadQueue::Settled ReadQueue::Settle(Request* mine, size_t released, std::vector<Request*>& handed,
                                     std::chrono::nanoseconds stuckAfter) {
  Lock lock(mutex_);
  aheadBytes_ -= released;
  handed.swap(handedBack_);
  // Readers that waited for room go on once half the window is free, so
  // that each is woken for a batch and not for every directory.
  if (roomWanted_ && aheadBytes_ <= windowBytes_ / 2) {
    roomWanted_ = false;
    roomCv_.notify_all();
  }
  // What was queued while the window was full woke nobody: a reader goes
  // once there is room, as those that waited for it do.
  if (wakeOwed_ && aheadBytes_ <= windowBytes_ / 2) {
    wakeOwed_ = false;
    if (runningRequests_.empty() && !halted_ && !pending_.empty()) wakeForWork(1);
  }
  if (mine == nullptr || std::find(handed.begin(), handed.end(), mine) != handed.end()) {
    return {Mine::NotOut};
  }
  if (reclaimUnstarted(mine)) return {Mine::TakenBack};
  if (!handed.empty()) return {Mine::Running};
  return {Mine::WaitedFor, waitForReader(lock, mine, handed, stuckAfter)};
}

// Waits, with lock held on mutex_, for the reader that runs mine, and
// takes what was handed back meanwhile into handed. The walk wakes when
// mine is handed back, when a reader hands back a failure, or when readers
// run short of work, to issue more (Work). The output is watched too: a
// pipe whose reader has gone would end the walk at its next write, which a
// hung directory could hold off for as long as it hangs. Returns how many
// readers were seen stuck in reads of other directories, out for
// stuckAfter or longer, where the wait ran out.
unsigned ReadQueue::waitForReader(Lock& lock, const Request* mine, std::vector<Request*>& handed,
                                  std::chrono::nanoseconds stuckAfter) {
  // Whatever is queued is read meanwhile by every idle reader: the walk
  // cannot read it itself, and the reader it waits for may be caught in a
  // slow call.
  if (!halted_) wakeForWork(pending_.size());
  awaited_ = mine;
  unsigned stuck = 0;
  if (walkCv_.wait_for(lock, outputWatch) == std::cv_status::timeout) {
    log::EndIfOutputGone();
    // Readers caught in reads of other directories for long may hang: the
    // rest of what is queued is read meanwhile by readers added for them.
    auto now = std::chrono::steady_clock::now();
    stuck = static_cast<unsigned>(
        std::count_if(runningRequests_.begin(), runningRequests_.end(),
                      [&](const Request* r) { return r != mine && now - r->Began >= stuckAfter; }));
  }
  awaited_ = nullptr;
  handed.swap(handedBack_);
  return stuck;
}

// Takes r back from the queue, unstarted; false when a reader has it.
bool ReadQueue::reclaimUnstarted(Request* r) {
  auto it = std::find(pending_.begin(), pending_.end(), r);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

void ReadQueue::Stop() {
  {
    Lock lock(mutex_);
    stopping_ = true;
  }
  workCv_.notify_all();
  roomCv_.notify_all();
}

}  // namespace vorn::scanner
