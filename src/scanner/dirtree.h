// The directories of one walk, shared by the walking thread and the readers
// working ahead of it, under one lock. Each directory (dir.h) is made for
// its slot in its parent (NewChild), read whole (Read: opened relative to
// the nearest open ancestor, see open_beneath.h, so that no ancestor is
// looked up again and no link swapped in is followed; its unknown kinds
// resolved, its entries sorted and their bytes composed, compose.h) and
// released once the walk is done with it (Release), its storage kept for
// the next. Descriptors of directories whose subdirectories are still to
// be opened are held in a cache with a budget (fdcache.h).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_safety.h"
#include "scanner/compose.h"
#include "scanner/dir.h"
#include "scanner/fdcache.h"
#include "scanner/fs.h"

namespace vorn::scanner {

/// What became of a read.
enum class ReadOutcome : std::uint8_t {
  Read,           // read, or failed with the failure kept in the directory
  NoDescriptors,  // a reader ran out of descriptors: untouched, left to the walk
  NoMemory,       // a reader could not allocate: untouched, left to the walk
};

/// The directories of one walk, shared by the walking thread and the
/// readers working ahead of it.
class DirTree {
 public:
  /// prefix is the root directory with a final "/"; start the start path;
  /// formats those the walk's messages are composed with.
  DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent, size_t fdBudget,
          Formats formats = BuildFormats());
  DirTree(const DirTree&) = delete;
  DirTree& operator=(const DirTree&) = delete;
  /// Frees every directory still held and closes its descriptor.
  ~DirTree();

  /// The start directory, not read yet.
  Dir& Start() REQUIRES(mutex_) { return *startDir_; }
  /// Makes the directory for subdirectory ordinal k of parent, claiming
  /// its slot.
  Dir* NewChild(Dir& parent, size_t k) REQUIRES(mutex_);
  /// Whether a reader ahead of the walk may read subdirectory ordinal k of
  /// parent: a name the walk refuses, or a full name past the limit, is
  /// left to the walk, which reports it.
  [[nodiscard]] bool Readable(const Dir& parent, size_t k) const;

  /// Opens, reads, resolves and sorts d; the mutex is let go while the
  /// system is asked. Only a reader ahead of the walk (ahead set) may be
  /// given anything but ReadOutcome::Read; for the walk, a lack of memory
  /// is kept in d as ENOMEM.
  ReadOutcome Read(Dir& d, bool ahead, std::span<char> buffer) REQUIRES(mutex_);
  /// Whether the budget leaves a reader room for one more open, giving back
  /// held descriptors nobody uses to make it.
  bool RoomToOpen() REQUIRES(mutex_) { return cache_.RoomToOpen(); }

  /// The walk is done with d: frees it, or keeps its storage for another
  /// directory, and marks its slot.
  void Release(Dir* d) REQUIRES(mutex_);

  /// Guards descriptors, slots and the read-ahead state.
  vorn::Mutex& Mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  void load(Dir& d, int fd, std::span<char> buffer) EXCLUDES(mutex_);
  int openDir(Dir& d, bool ahead, int& fd) REQUIRES(mutex_);
  void destroy(Dir* d) REQUIRES(mutex_);
  Dir* make() REQUIRES(mutex_);

  FileSystem& fs_;
  std::string prefix_;
  std::string startPath_;
  bool silent_;
  const Formats formats_;
  vorn::Mutex mutex_;
  FdCache cache_ GUARDED_BY(mutex_);
  Dir* startDir_ GUARDED_BY(mutex_) = nullptr;
  std::vector<Dir*> spare_ GUARDED_BY(mutex_);  // released directories whose storage is reused
};

}  // namespace vorn::scanner
