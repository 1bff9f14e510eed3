// Readers that open, read and sort the directories the walk will enter
// next, in walk order, while the walking thread writes its messages. The
// walking thread owns the order and the output; readers hand back plain
// results, each failure kept as a value for the walk to report (or not)
// when it gets there.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "scanner/dirtree.h"

namespace vorn::scanner {

/// Bytes of scratch space for each thread's directory reads.
constexpr size_t ReadBufferSize = size_t{64} * 1024;

/// How far readers may run ahead of the walk.
struct Window {
  // Enough to keep readers busy while the walk writes; small enough
  // that memory stays near that of the walk alone (4.5 MiB on a media
  // library of a million entries, against 2 MiB).
  size_t Dirs = 256;                 // directories read or being read, not yet reached
  size_t Bytes = size_t{256} << 10;  // bytes of their listings
};

/// The directories of one walk and the readers working ahead of it. Held
/// by shared pointer: readers keep it alive until they have stopped, so the
/// walk never waits for a reader caught in a slow call.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  ReadAhead(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
            size_t fdBudget, Window window, Formats formats);

  /// Reads the start directory on the walking thread.
  Dir& ReadStart(std::span<char> buffer);
  /// Starts readers; their work is offered from the directories that the
  /// walk holds now, deepest first. When reads are seen to wait for the
  /// disk, from the start or later, there are maxReaders.
  void Start(unsigned readers, unsigned maxReaders, std::span<Dir* const> branch);
  /// Whether readers were started.
  [[nodiscard]] bool Started() const { return !threads_.empty(); }
  /// Directories the walking thread has read itself.
  [[nodiscard]] size_t WalkReads() const { return walkReads_; }
  /// Whether the walk's own reads were seen to wait for the disk: two of
  /// the first few are enough. Walking thread only, before readers start.
  [[nodiscard]] bool SawSlowReads() EXCLUDES(tree_.Mutex()) {
    Lock lock(tree_.Mutex());
    return cold_ || slowReads_ >= 2;
  }

  /// Subdirectory ordinal k of parent, read and sorted, for the walk to
  /// enter: read by a reader ahead of the walk, or now, on the walking
  /// thread, with buffer.
  Dir* Take(Dir& parent, size_t k, std::span<char> buffer);
  /// The walk is done with d, which Take gave it; it is released at the
  /// next call that takes the lock anyway.
  void Return(Dir* d) { returned_.push_back(d); }

  /// Stops the readers: joins them when wait is set, else lets each end
  /// when its current call returns.
  void Stop(bool wait);

 private:
  struct Offering {
    Dir* D;
    size_t Next;
  };

  static void* run(void* self);
  void work() EXCLUDES(tree_.Mutex());
  Dir* pick() REQUIRES(tree_.Mutex());
  bool hasWork() REQUIRES(tree_.Mutex());
  bool addReader() EXCLUDES(tree_.Mutex());
  void offer(Dir& d, bool wake) REQUIRES(tree_.Mutex());
  bool readAhead(Dir& d, std::span<char> buffer) REQUIRES(tree_.Mutex());
  void readHere(Dir& d, std::span<char> buffer) REQUIRES(tree_.Mutex());
  ReadOutcome timedRead(Dir& d, bool ahead, std::span<char> buffer) REQUIRES(tree_.Mutex());
  void wakeForDescriptors() REQUIRES(tree_.Mutex());
  void release() REQUIRES(tree_.Mutex());
  [[nodiscard]] bool roomy() REQUIRES(tree_.Mutex()) {
    return aheadDirs_ < window_.Dirs && aheadBytes_ < window_.Bytes;
  }

  DirTree tree_;
  const Window window_;
  // directories with subdirectories to read, deepest last
  std::vector<Offering> offers_ GUARDED_BY(tree_.Mutex());
  size_t aheadDirs_ GUARDED_BY(tree_.Mutex()) = 0;
  size_t aheadBytes_ GUARDED_BY(tree_.Mutex()) = 0;
  size_t idleReaders_ GUARDED_BY(tree_.Mutex()) = 0;
  size_t timedReads_ GUARDED_BY(tree_.Mutex()) = 0;        // reads since the last count
  size_t slowReads_ GUARDED_BY(tree_.Mutex()) = 0;         // of which waited for the disk
  bool cold_ GUARDED_BY(tree_.Mutex()) = false;            // reads were seen to wait for the disk
  unsigned maxReaders_ = 0;                                // walking thread only
  bool fdShort_ GUARDED_BY(tree_.Mutex()) = false;         // readers wait for descriptors
  size_t walkReads_ = 0;                                   // walking thread only
  bool windowFull_ GUARDED_BY(tree_.Mutex()) = false;      // readers wait for the walk
  Dir* walkWaitsFor_ GUARDED_BY(tree_.Mutex()) = nullptr;  // the directory the walk waits for
  bool stopping_ GUARDED_BY(tree_.Mutex()) = false;
  // A reader met a failure: the walk ends there, so no reader enters
  // anything after it, which might hang where the walk never goes.
  bool failed_ GUARDED_BY(tree_.Mutex()) = false;
  std::condition_variable_any readerCv_;
  std::condition_variable_any walkCv_;
  std::vector<pthread_t> threads_;
  std::vector<Dir*> returned_;  // by the walk, not yet released; walking thread only
};

}  // namespace vorn::scanner
