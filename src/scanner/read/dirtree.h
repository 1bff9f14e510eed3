// The directories of one walk, the walking thread's alone. Each directory
// (dir.h) is made for its slot in its parent (NewChild) and read through a
// request (request.h): Prepare fills one in, a reader or the walk runs it,
// and Absorb takes in what it gave; ReadHere does all three on the walking
// thread. A directory is released once the walk is done with it
// (Release), its storage kept for the next. Descriptors of directories
// whose subdirectories are still to be opened are held in a cache with a
// budget (fdcache.h), so that each opens relative to its nearest held
// ancestor and no ancestor is looked up again.
#pragma once

#include <pthread.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/read/compose.h"
#include "scanner/read/dir.h"
#include "scanner/read/fdcache.h"
#include "scanner/read/fs.h"
#include "scanner/read/request.h"

namespace vorn::scanner {

/// The directories of one walk.
class DirTree {
 public:
  /// prefix is the root directory with a final "/"; start the start path;
  /// formats those the walk's messages are composed with.
  DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent, size_t fdBudget,
          Formats formats);
  DirTree(const DirTree&) = delete;
  DirTree& operator=(const DirTree&) = delete;
  /// Frees every directory still held and closes its descriptor.
  ~DirTree();

  /// What every request of this walk is run with; readers share it.
  [[nodiscard]] const ReadSetup& Setup() const { return setup_; }

  /// The start directory, not read yet.
  Dir& Start() { return *startDir_; }
  /// Makes the directory for subdirectory ordinal k of parent.
  Dir* NewChild(Dir& parent, size_t k);
  /// Whether a reader ahead of the walk may read subdirectory ordinal k of
  /// parent: a name the walk refuses, or a full name past the limit, is
  /// left to the walk, which reports it.
  [[nodiscard]] bool Readable(const Dir& parent, size_t k) const;

  /// Fills in r to read d: pins the descriptor it opens from and, for a
  /// reader (ahead), counts what it may open against the budget. d is then
  /// Issued to r until Absorb or Withdraw.
  void Prepare(Dir& d, Request& r, bool ahead);
  /// Takes in what r gave for its directory: what it read, its descriptor,
  /// its pin and claim back. A reader that could not read leaves it to the
  /// walk (Left); one out of descriptors shrinks the budget.
  void Absorb(Request& r);
  /// Gives back the pin, claim and storage of r, whose directory the walk
  /// will read itself (Left): dropped from the queue (after a failure, or
  /// not queued for lack of memory), run by a reader that could not read
  /// it, or taken back and run here out of descriptors, before the walk's
  /// own retry.
  void Withdraw(Request& r);
  /// Reads d on the walking thread with r, now: when descriptors run out,
  /// gives back every held one nobody uses and tries once more.
  void ReadHere(Dir& d, Request& r, std::span<char> buffer);
  /// Runs r, prepared for a reader and taken back unstarted, on the walking
  /// thread, and takes in what it gave; out of descriptors, reads its
  /// directory as ReadHere does.
  void RunHere(Request& r, std::span<char> buffer);
  /// Whether the budget leaves room for one more reader's open, giving back
  /// held descriptors nobody uses to make it.
  bool RoomToOpen() { return cache_.RoomToOpen(); }

  /// The walk is done with d: frees it, or keeps its storage for another
  /// directory, and marks its slot.
  void Release(Dir* d);

  /// Checks, in builds with assertions, that the caller is the walking
  /// thread: records are written by no other.
  void CheckOwner() const;

 private:
  struct Recent {
    const Dir* D = nullptr;
    std::string Path;  // its walk path
  };
  void walkPath(const Dir& d, std::string& out);
  void destroy(Dir* d);
  Dir* make();
  void unpinBase(Request& r);
  void unpin(Request& r);
  void giveBack(Request& r);

  ReadSetup setup_;
  FdCache cache_;
  Dir* startDir_ = nullptr;
  std::vector<Dir*> spare_;           // released directories whose storage is reused
  size_t reusedUnread_ = 0;           // directories made from spares, not yet read
  Recent recent_[2];                  // the last walk paths formed
  [[maybe_unused]] pthread_t owner_;  // the walking thread, checked with assertions
};

/// Whether a comes before b in walk order (depth first, each directory's
/// subdirectories in order): a directory comes before what lies below it.
bool Precedes(const Dir& a, const Dir& b);
/// The same for subdirectory ordinal k of parent, whether its record is
/// made or not.
bool ChildPrecedes(Dir& parent, size_t k, const Dir& b);

}  // namespace vorn::scanner
