// The descriptors of directories whose subdirectories are still to be
// opened, held so that each opens relative to its parent and no ancestor is
// looked up again. The parts:
//
//  - the budget (DescriptorBudget, from the process's limit): descriptors
//    held, plus those that readers' opens have in flight (InFlight);
//  - the held descriptors, most recently held first: when the budget runs
//    short the least recent go, to be opened again from an ancestor;
//  - pins (Pin): a descriptor with an open relative to it under way is
//    never closed;
//  - a directory's descriptor is closed once all its subdirectories have
//    been opened (Opened).
//
// The walk's own opens are kept out of the budget, so that the walk never
// waits for a reader: when it runs out, it takes back what nobody uses
// (GiveBackUnused). The cache has no lock of its own: its owner keeps it
// under one (DirTree's, GUARDED_BY), which Pin and InFlight are handed.
#pragma once

#include <cstddef>

#include "base/mutex.h"
#include "scanner/dir.h"
#include "scanner/fs.h"

namespace vorn::scanner {

/// Descriptors one open of a directory may need at once beside the one it
/// opens from: the directory opened, and on a walk one element at a time,
/// the element before it.
constexpr size_t OpenDescriptors = 2;

/// The number of descriptors a walk may hold and readers may have in
/// flight, from the process's limit: at least one. The walk's own opens
/// are kept out of it.
size_t DescriptorBudget();

/// The held descriptors of one walk's directories, within a budget.
class FdCache {
 public:
  class Pin;
  class InFlight;

  /// Closes through fs; budget is at least one.
  FdCache(FileSystem& fs, size_t budget);
  FdCache(const FdCache&) = delete;
  FdCache& operator=(const FdCache&) = delete;

  /// Holds fd, the open descriptor of d, until its subdirs subdirectories
  /// have been opened, giving back others to stay within the budget.
  void Hold(Dir& d, int fd, size_t subdirs);
  /// One more subdirectory of parent has been opened (or failed to open):
  /// once all have, its descriptor is of no more use.
  void Opened(Dir& parent);
  /// Closes the descriptor of d, if held: d is going away.
  void Drop(Dir& d);

  /// Whether the budget leaves a reader room for one more open, giving back
  /// held descriptors nobody uses to make it.
  bool RoomToOpen();
  /// A reader's open ran out of descriptors: the budget shrinks to what the
  /// process could hold, and what no longer fits is given back.
  void Shrink();
  /// Gives back every held descriptor nobody uses.
  void GiveBackUnused();

 private:
  void closeHeld(Dir& d);
  void evict(size_t keep, const Dir* spare);
  void unpin(Dir& d);

  FileSystem& fs_;
  size_t budget_;  // descriptors held, and in flight in readers' opens
  size_t held_ = 0;
  size_t inFlight_ = 0;     // claimed by readers' opens
  Dir* lruHead_ = nullptr;  // most recently held
  Dir* lruTail_ = nullptr;
};

/// The held descriptor of a directory (or none), kept open while an open
/// relative to it is under way: a pinned descriptor is never given back.
/// Made and ended with mutex, the lock that guards the cache, held.
class FdCache::Pin {
 public:
  Pin(FdCache& cache, Mutex& mutex, Dir* d) REQUIRES(mutex) : cache_(cache), mutex_(mutex), d_(d) {
    if (d_ != nullptr) ++d_->FdUsers;
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  // The analysis cannot tie mutex_ to the lock the maker held.
  ~Pin() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.AssertHeld();
    if (d_ != nullptr) cache_.unpin(*d_);
  }

 private:
  FdCache& cache_;
  Mutex& mutex_;
  Dir* d_;
};

/// The descriptors a reader's open may add, counted against the budget
/// until the open is over, so that readers together stay within it. Made
/// and ended with mutex, the lock that guards the cache, held.
class FdCache::InFlight {
 public:
  InFlight(FdCache& cache, Mutex& mutex, size_t count) REQUIRES(mutex)
      : cache_(cache), mutex_(mutex), count_(count) {
    cache_.inFlight_ += count_;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.AssertHeld();
    cache_.inFlight_ -= count_;
  }

 private:
  FdCache& cache_;
  Mutex& mutex_;
  size_t count_;
};

}  // namespace vorn::scanner
