// Readers that open, read and sort the directories the walk will enter
// next, in walk order, while the walking thread writes its messages. The
// walking thread owns the tree: it issues requests (request.h) in walk
// order to a queue that readers take from, and takes back what they hand
// in. Readers see nothing but their request; each failure is kept as a
// value for the walk to report (or not) when it gets there.
#pragma once

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "scanner/read/dirtree.h"
#include "scanner/read/machine.h"
#include "scanner/read/queue.h"
#include "scanner/read/reads_waited.h"
#include "scanner/read/request.h"
#include "scanner/read/window.h"

namespace vorn::scanner {

/// How many readers may read, and the most there may be, once so many
/// readers are stuck in a read.
using Replan = std::function<ReaderPlan(unsigned stuck)>;

/// Bytes of scratch space for each thread's directory reads: a thousand
/// names or so a call. Every reader has its own, and a large directory
/// touches all of it; twice this read no faster.
constexpr size_t ReadBufferSize = size_t{32} * 1024;

/// The directories of one walk and the readers working ahead of it. Held
/// by shared pointer: readers keep it alive until they have stopped, so
/// that the walk, once over, never waits for a reader caught in a slow call.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  ReadAhead(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
            size_t fdBudget, Window window, Formats formats);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  /// Closes what requests never taken in still hold.
  ~ReadAhead();

  /// Reads the start directory on the walking thread.
  Dir& ReadStart(std::span<char> buffer);
  /// Starts readers, and issues them the subdirectories of the directories
  /// the walk holds now. On a cached tree there are `readers`. When reads
  /// are seen to wait for storage, from the start or later, there are
  /// maxReaders, and twice the window's directories may be issued ahead.
  /// While the walk waits for a reader, a reader whose read has been out
  /// for stuckAfter or longer, on another directory, counts as stuck:
  /// replan, given how many are, says how many may read then.
  void Start(unsigned readers, unsigned maxReaders, std::span<Dir* const> branch,
             Replan replan = nullptr, std::chrono::nanoseconds stuckAfter = StuckAfter);
  /// Whether readers were started.
  [[nodiscard]] bool Started() const { return !threads_.empty(); }
  /// Directories the walking thread has read itself.
  [[nodiscard]] size_t WalkReads() const { return walkReads_; }
  /// Whether reads were seen to wait for storage, by how many of them
  /// slept (reads_waited.h).
  [[nodiscard]] bool ReadsWaited() const { return cold(); }

  /// Subdirectory ordinal k of parent, read and sorted, for the walk to
  /// enter: read by a reader ahead of the walk, or now, on the walking
  /// thread, with buffer.
  Dir* Take(Dir& parent, size_t k, std::span<char> buffer);
  /// The walk is done with d, which Take gave it.
  void Return(Dir* d);

  /// Stops the readers: joins them when wait is set, else lets each end
  /// when its current call returns.
  void Stop(bool wait);

 private:
  // A directory whose subdirectories are being issued: those before
  // ordinal Next are issued, or the walk has been there.
  struct Offering {
    Dir* D;
    size_t Next;
  };
  // What a reader thread starts with: the read-ahead it keeps alive.
  struct Self {
    std::shared_ptr<ReadAhead> Ahead;
  };

  // A reader's side.
  static void* run(void* self);
  void work();

  // The walking thread's side.
  bool addReader();
  void addReaders(unsigned n);
  void addForStuck();
  void offer(Dir& d);
  bool hasWork();
  void issue();
  void prepareBatch();
  void collect(std::span<Request* const> handed);
  void cutAtFailure();
  void leaveWindow(size_t bytes);
  void unissue(Request* q);
  [[nodiscard]] bool cold() const { return sleeps_.Waited(); }
  Request* request();
  void readHere(Dir& d, std::span<char> buffer);
  void noteWalkRead(const Request& r);
  void awaitIssued(Dir& d, std::span<char> buffer);

  // The walking thread's; readers use only its Setup(), which never
  // changes. Where readers are let go rather than joined (Stop), the last
  // of them may destroy it, once the walk has stopped using it.
  DirTree tree_;
  // Set when it is made, never changed.
  const Window window_;
  // What readers and the walking thread share, under its own lock.
  ReadQueue queue_;

  // The walking thread's alone.
  std::vector<Offering> offers_;  // directories with subdirectories to issue, earliest last
  // Every request made; free_ has room for all of them, so that a request
  // goes back there without allocating.
  std::vector<std::unique_ptr<Request>> requests_;
  std::vector<Request*> free_;      // requests not out
  std::vector<Request*> batch_;     // issued, not yet queued
  std::vector<Request*> takingIn_;  // handed back, being taken in
  std::unique_ptr<Request> here_;   // the walk's own reads
  // Directories issued and neither entered nor left to the walk, the
  // window's bound on directories; lowered by leaveWindow alone.
  size_t issuedNotEntered_ = 0;
  // Bytes of what readers handed back that the walk has since entered, or
  // taken in unread: the queue counts them ahead until the next Settle.
  size_t bytesToRelease_ = 0;
  // The earliest failure in walk order, met by a reader or (once readers
  // run) the walk, or a name refused.
  Dir* failedAt_ = nullptr;
  bool refused_ = false;  // a name refused since the last cut
  // Whether reads wait for storage (cold()), told from the walk's reads
  // and the readers'.
  SleepSampler sleeps_;
  bool walkWaitsForReader_ = false;  // the walk waits for a reader's directory
  unsigned maxReaders_ = 0;
  size_t walkReads_ = 0;
  Replan replan_;  // how many may read, given the stuck
  std::chrono::nanoseconds stuckAfter_{};
  unsigned stuckSeen_ = 0;  // the most readers seen stuck at once
  bool replanDue_ = false;  // more were seen stuck than before
  size_t readerRoom_ = 0;   // readers the queue has room for
  std::vector<pthread_t> threads_;
};

}  // namespace vorn::scanner
