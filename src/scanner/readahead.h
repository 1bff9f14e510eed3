// Readers that open, read and sort the directories the walk will enter
// next, in walk order, while the walking thread writes its messages. The
// walking thread owns the tree: it issues requests (request.h) in walk
// order to a queue that readers take from, and takes back what they hand
// in. Readers see nothing but their request; each failure is kept as a
// value for the walk to report (or not) when it gets there.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "scanner/dirtree.h"
#include "scanner/machine.h"
#include "scanner/request.h"
#include "scanner/window.h"

namespace vorn::scanner {

/// Bytes of scratch space for each thread's directory reads.
constexpr size_t ReadBufferSize = size_t{64} * 1024;

/// Periods of measurement in a row (a few dozen directories the walk
/// enters, each) that must each show the walk waiting for a processor
/// before a reader is parked.
constexpr size_t JudgedPeriods = 3;

/// The directories of one walk and the readers working ahead of it. Held
/// by shared pointer: readers keep it alive until they have stopped, so
/// that the walk, once over, never waits for a reader caught in a slow call.
class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  /// clock samples the calling thread's clocks where a slow read must be
  /// told from one that waited for a processor.
  ReadAhead(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
            size_t fdBudget, Window window, Formats formats, ClockSample clock = SampleThisThread);
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;
  /// Closes what requests never taken in still hold.
  ~ReadAhead();

  /// Reads the start directory on the walking thread.
  Dir& ReadStart(std::span<char> buffer);
  /// Starts readers, and issues them the subdirectories of the directories
  /// the walk holds now. On a cached tree there are `readers` at most. When
  /// reads are seen to wait for the disk, from the start or later, there
  /// are maxReaders, and twice the window's directories may be issued
  /// ahead. With judged set, a cached tree's readers are judged every few
  /// dozen directories the walk enters (ReadersWanted, given processors,
  /// the processors the process may use): parked while the walk waits
  /// for a processor.
  void Start(unsigned readers, unsigned maxReaders, std::span<Dir* const> branch,
             bool judged = false, unsigned processors = 1);
  /// Whether readers were started.
  [[nodiscard]] bool Started() const { return !threads_.empty(); }
  /// Directories the walking thread has read itself.
  [[nodiscard]] size_t WalkReads() const { return walkReads_; }
  /// Whether reads were seen to wait for the disk: by the sleeps of the
  /// walk's first reads, or by slow reads since (the thresholds and their
  /// reasons are with the code, in SawSlowReads and tallyRead).
  [[nodiscard]] bool SawSlowReads() const;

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
  // What a reader thread starts with: the read-ahead it keeps alive, and
  // its place among the readers.
  struct Self {
    std::shared_ptr<ReadAhead> Ahead;
    unsigned Id;
  };

  // A reader's side.
  static void* run(void* self);
  void work(unsigned id) EXCLUDES(mutex_);

  // The walking thread's side.
  bool addReader();
  void setActive(unsigned n) EXCLUDES(mutex_);
  void judge();
  ThreadTimes walkSample();
  void beginPeriod();
  void judgeIfDue();
  bool lostProcessorReading(const Request& r, ClockSeen& seen) const;
  void offer(Dir& d);
  bool hasWork();
  void issue() EXCLUDES(mutex_);
  void prepareBatch() EXCLUDES(mutex_);
  void queueBatch() EXCLUDES(mutex_);
  void collect(std::span<Request* const> handed);
  void cutAtFailure() EXCLUDES(mutex_);
  void tallyRead(const Request& r, bool byWalk, std::optional<bool> slept = std::nullopt);
  Request* request();
  void readHere(Dir& d, std::span<char> buffer);
  void noteWalkRead(const Request& r, std::optional<bool> slept = std::nullopt);
  ThreadTimes sleeps();
  // Where the request for the directory the walk needs stands, once
  // settle has taken in what was handed back.
  enum class Mine : std::uint8_t {
    NotOut,     // none is out for it, or it was handed back
    TakenBack,  // nobody had started it: the walk runs it itself
    WaitedFor,  // a reader has it, and the walk waited for that reader
    Running,    // a reader has it; what else was handed back goes first
  };
  Request* pickRequest() REQUIRES(mutex_);
  Mine settle(Request* mine) EXCLUDES(mutex_);
  bool awaitIssued(Dir& d, std::span<char> buffer);
  void waitForReader(Lock& lock, const Request* mine) REQUIRES(mutex_);
  bool reclaimUnstarted(Request* r) REQUIRES(mutex_);
  void unissue(Request* q);

  // The walking thread's; readers use only its Setup(), which never
  // changes. Where readers are let go rather than joined (Stop), the last
  // of them may destroy it, once the walk has stopped using it.
  DirTree tree_;
  // Set when it is made, never changed: readers read them too.
  const Window window_;
  const ClockSample sample_;

  // The walking thread's alone.
  std::vector<Offering> offers_;  // directories with subdirectories to issue, earliest last
  std::vector<std::unique_ptr<Request>> requests_;
  std::vector<Request*> free_;      // requests not out
  std::vector<Request*> batch_;     // issued, not yet queued
  std::vector<Request*> takingIn_;  // taken from handedBack_, being taken in
  std::unique_ptr<Request> here_;   // the walk's own reads
  // Directories issued and neither entered nor left to the walk: lowered
  // as the walk enters one read ahead (Take), runs one it took back (awaitIssued),
  // or finds one left to it (collect), and as a queued one is withdrawn
  // (unissue).
  size_t issued_ = 0;
  // Bytes of what was read ahead and entered, or handed back unread, since
  // the last look at the queue: settle takes them off aheadBytes_.
  size_t enteredBytes_ = 0;
  // The earliest failure in walk order, met by a reader or (once readers
  // run) the walk, or a name refused.
  Dir* failedAt_ = nullptr;
  bool refused_ = false;             // a name refused since the last cut
  size_t timedReads_ = 0;            // reads since the last count
  size_t slowReads_ = 0;             // of which were slow and waited for the disk
  size_t probedReads_ = 0;           // the walk's first reads, checked for a sleep
  size_t sleptReads_ = 0;            // of which slept
  bool cold_ = false;                // reads were seen to wait for the disk
  bool walkWaitsForReader_ = false;  // the walk waits for a reader's directory
  // The walking thread's clocks, last seen after a slow read; its sleeps
  // also after each read checked for one.
  ClockSeen clockSeen_;
  unsigned maxReaders_ = 0;
  // Readers allowed to run: the walk's copy of running_.
  unsigned active_ = 0;
  // The most readers a cached tree may have: lowered when one is parked
  // because the walk waited for a processor, never raised.
  unsigned ceiling_ = 0;
  bool judged_ = false;  // judge the readers by what the walk measures
  unsigned processors_ = 1;
  // The walk's period of measurement: its clock and the wall clock when
  // the period began, the directories entered in it and those a reader
  // had read before the walk needed them.
  std::unique_ptr<ThreadClock> clock_;  // where the clock to sample is this thread's
  ThreadTimes periodClock_;
  std::uint64_t periodWall_ = 0;
  // Its run-queue share in each of the last periods, latest last.
  double walkShares_[JudgedPeriods] = {};
  size_t periodTakes_ = 0;
  size_t periodReady_ = 0;
  size_t walkReads_ = 0;
  std::vector<pthread_t> threads_;

  // What the walking thread and readers share.
  Mutex mutex_;
  // Issued and not started, earliest in walk order first.
  std::deque<Request*> pending_ GUARDED_BY(mutex_);
  // Handed back by readers, for the walk to take from at its next look.
  std::vector<Request*> handedBack_ GUARDED_BY(mutex_);
  size_t aheadBytes_ GUARDED_BY(mutex_) = 0;    // of what was handed back and not entered
  size_t idle_ GUARDED_BY(mutex_) = 0;          // readers waiting for work
  size_t busy_ GUARDED_BY(mutex_) = 0;          // readers running a request
  unsigned running_ GUARDED_BY(mutex_) = 0;     // readers allowed to run: the first so many
  bool roomWanted_ GUARDED_BY(mutex_) = false;  // readers wait for room
  // What was queued while the window's bytes were full woke no reader.
  bool wakeOwed_ GUARDED_BY(mutex_) = false;
  // What the walk sleeps for, until it is woken.
  const Request* awaited_ GUARDED_BY(mutex_) = nullptr;
  // Readers leave the earliest request to the walk.
  bool leaveFrontToWalk_ GUARDED_BY(mutex_) = false;
  bool halted_ GUARDED_BY(mutex_) = false;  // a reader met a failure the walk has not cut at
  bool stopping_ GUARDED_BY(mutex_) = false;
  // The earliest request as readers last left it, and how many they have
  // started past it since.
  const Request* frontLeft_ GUARDED_BY(mutex_) = nullptr;
  unsigned startsPastFront_ GUARDED_BY(mutex_) = 0;
  std::condition_variable_any workCv_;  // readers wait here for work
  std::condition_variable_any roomCv_;  // and here for room
  std::condition_variable_any parkCv_;  // and here while parked
  std::condition_variable_any walkCv_;  // the walk waits here for awaited_
};

}  // namespace vorn::scanner
