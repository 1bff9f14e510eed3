// The descriptors of directories whose subdirectories are still to be
// opened, held so that each opens relative to its nearest ancestor still
// held and no ancestor is looked up again. The parts:
//
//  - the budget (DescriptorBudget, from the process's limit): descriptors
//    held, plus those that requests issued to readers may open (Claim);
//  - the held descriptors, most recently held first: when the budget runs
//    short the least recent go, to be opened again from an ancestor;
//  - pins (Pin): a descriptor that an issued request opens relative to is
//    never closed;
//  - a directory's descriptor is closed once all its subdirectories have
//    been opened (Opened).
//
// The walk's own opens are kept out of the budget, so that the walk never
// waits for a reader: when it runs out, it takes back what nobody uses
// (GiveBackUnused). The cache is the walking thread's alone, as are the
// directory records it threads its list through.
#pragma once

#include <cstddef>

#include "scanner/read/dir.h"
#include "scanner/read/fs.h"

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

  /// Keeps the held descriptor of d (if any) open until Unpin: an open
  /// relative to it is under way or issued.
  void Pin(Dir& d) { ++d.FdUsers; }
  void Unpin(Dir& d);
  /// Counts count descriptors that an issued open may add against the
  /// budget, until Unclaim.
  void Claim(size_t count) { inFlight_ += count; }
  void Unclaim(size_t count) { inFlight_ -= count; }

 private:
  void closeHeld(Dir& d);
  void evict(size_t keep, const Dir* exempt);

  FileSystem& fs_;
  size_t budget_;  // descriptors held, and claimed by issued opens
  // The budget given: shrinking never raises the budget above it, as the
  // walk's own reserve lies beyond it.
  const size_t given_;
  size_t held_ = 0;
  size_t inFlight_ = 0;     // claimed by issued opens
  Dir* lruHead_ = nullptr;  // most recently held
  Dir* lruTail_ = nullptr;
};

}  // namespace vorn::scanner
