// Readers working ahead of the walk. The walking thread owns every
// directory record, the descriptor cache and what it keeps to decide what
// to issue next:
//
//  - offers_: directories whose subdirectories are still to be issued,
//    earliest in walk order last, so that issue() always issues the
//    earliest it knows of;
//  - issued_: directories issued and not yet entered, one bound of the
//    window;
//  - failedAt_: the earliest failure in walk order that readers or the
//    walk met (or a name the walk refuses); the walk ends there, so
//    nothing after it is issued, and what is queued after it is dropped
//    unstarted (cutAtFailure).
//
// Readers share with it only the queue and what goes with it, everything
// declared after mutex_ in the header, under that one mutex (checked by
// clang's thread-safety analysis); besides, they read what is fixed when
// it is made (window_, the tree's Setup). Chiefly:
//
//  - pending_: requests issued and not started, in walk order; on a cached
//    tree readers leave the first to the walk while others wait, starting
//    no more requests past it than there are readers running
//    (leaveFrontToWalk_, and frontLeft_ with startsPastFront_, the front
//    they counted their starts past); the walk takes back the one it needs
//    next if nobody has started it, and reads it itself rather than wait;
//  - handedBack_: requests handed back, which the walk takes in (collect)
//    at its next Take, learning of their subdirectories;
//  - aheadBytes_: the bytes of what was handed back and not yet entered,
//    the other bound of the window; readers wait when it is full and are
//    woken together once half of it is free (roomWanted_), and so is one
//    owed a wake-up for what was queued meanwhile (wakeOwed_);
//  - halted_: a reader handed back a failure; none starts anything more
//    until the walk has cut at it;
//  - awaited_: the request the walk sleeps for, whose hand-back wakes it;
//  - running_, idle_, busy_, roomWanted_, stopping_: how many readers were
//    started, wait for work or run a request, whether any waits for room,
//    and whether the walk is over.
//
// Readers waiting for work are woken for a batch, not for every request
// (queueBatch: one per few queued, or one where none is at work); one for
// every request queued while the walk waits for a reader (waitForReader)
// or once reads wait for the disk, and after a cut (cutAtFailure), as many
// as are idle. The walk, waiting for a reader, is woken by a reader's
// hand-back only where that matters (work): its own request, a failure,
// or readers running short of work.
//
// How many readers run is decided on the walking thread (reading.cpp,
// then Start, addReaders): those it was asked for, and more once reads are
// seen to wait for storage; none is ever withdrawn. How reads are told to
// wait for storage is in reads_waited.h.
//
// A request moves: free -> prepared and issued (pending_) -> run by a
// reader -> handed back (handedBack_) -> taken in (DirTree::Absorb) ->
// free. One the walk takes back unstarted (reclaimUnstarted) it runs
// itself, as it was issued (DirTree::RunHere), and takes in at once. One
// withdrawn goes back to free at once (DirTree::Withdraw): queued after a
// failure (cutAtFailure), not queued for lack of memory (queueBatch), or
// handed back by a reader out of descriptors or memory (DirTree::Absorb).
// A directory moves Unread -> Issued -> Done, or Left for the walk to read
// itself; the walk enters it (Take), returns it (Return), and it is
// released.
#include "scanner/read/readahead.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>

#include "base/stack.h"
#include "log/log.h"

namespace vorn::scanner {

namespace {

// A reader's stack: it needs a few KiB (its buffer is on the heap).
constexpr size_t readerStack = size_t{128} << 10;

// Where reads wait for the disk, the window holds this many times the
// directories: a dozen readers or more keep requests in flight, and each that
// finds the window full waits for the walk while the disk could work.
// Cold media 100k read 3% faster with twice the directories.
constexpr size_t coldWindowDirs = 2;

// Requests queued for each reader woken.
constexpr size_t wakeBatch = 8;

// How often the walk, waiting for a reader, looks whether its output's
// reader has gone.
constexpr auto outputWatch = std::chrono::milliseconds(50);

// Whether the subdirectories of x, not yet issued, all come before those
// of y still to issue: x lies below y (below one of y's subdirectories
// issued already), or comes before y and does not lie above it.
bool remainingSubdirsPrecede(const Dir& x, const Dir& y) {
  const Dir* at = &x;
  while (at->Depth > y.Depth) at = at->Parent;
  if (at == &y) return true;
  at = &y;
  while (at->Depth > x.Depth) at = at->Parent;
  return at != &x && Precedes(x, y);
}

}  // namespace

ReadAhead::ReadAhead(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                     size_t fdBudget, Window window, Formats formats)
    : tree_(fs, std::move(prefix), start, silent, fdBudget, std::move(formats)),
      window_(window),
      here_(std::make_unique<Request>()) {}

ReadAhead::~ReadAhead() {
  // Requests handed back and never taken in (the walk ended first) may
  // hold the descriptor of what they read.
  for (const std::unique_ptr<Request>& r : requests_) {
    if (r->Fd >= 0) tree_.Setup().Fs.Close(r->Fd);
  }
}

void ReadAhead::Start(unsigned readers, unsigned maxReaders, std::span<Dir* const> branch,
                      Replan replan, std::chrono::nanoseconds stuckAfter) {
  maxReaders_ = std::max(readers, maxReaders);
  replan_ = std::move(replan);
  stuckAfter_ = stuckAfter;
  // Reads seen to wait for storage before readers start make the tree one
  // whose reads wait: every reader runs, and each is woken for a request.
  if (cold()) readers = maxReaders_;
  try {
    // Readers hand back without allocating: there is room for every
    // request that can be out at once.
    takingIn_.reserve(coldWindowDirs * window_.Dirs);
    {
      Lock lock(mutex_);
      handedBack_.reserve(coldWindowDirs * window_.Dirs);
      readingRoom_ =
          std::max<size_t>(readingRoom_, std::max(maxReaders_, ColdReaders) + MostAddedForStuck);
      reading_.reserve(readingRoom_);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  for (Dir* d : branch) {
    if (d->Errno == 0 && d->Subdirs.Size() > 0 && !d->Offered) offer(*d);
  }
  addReaders(readers);
  if (Started()) issue();
}

// Starts readers until n run (maxReaders_ at most), or until the system
// has no more to give.
void ReadAhead::addReaders(unsigned n) {
  n = std::min(n, maxReaders_);
  if (threads_.size() >= n) return;
  // Counted before they start, so that the first to take a request leaves
  // the earliest to the walk as the later ones do (pickRequest).
  {
    Lock lock(mutex_);
    running_ = n;
  }
  while (threads_.size() < n && addReader()) {
  }
  if (threads_.size() == n) return;
  Lock lock(mutex_);
  running_ = static_cast<unsigned>(threads_.size());
}

// Takes back a request issued and never started: its directory is left
// to the walk, which reads it itself. free_ has room for every request,
// so nothing here allocates or throws.
void ReadAhead::unissue(Request* q) {
  tree_.Withdraw(*q);
  free_.push_back(q);
  --issued_;
}

// Starts one more reader; false when the system has no more threads (or
// memory) to give, and the walk goes on with those it has (or alone).
bool ReadAhead::addReader() {
  // Room for it first: a thread started and not kept could not be joined.
  try {
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    maxReaders_ = static_cast<unsigned>(threads_.size());
    return false;
  }
  auto* self = new (std::nothrow) Self{shared_from_this()};
  if (self == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, SmallStack(readerStack));
  pthread_t thread{};
  int e = pthread_create(&thread, &attr, run, self);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete self;
    maxReaders_ = static_cast<unsigned>(threads_.size());
    return false;
  }
  threads_.push_back(thread);
  return true;
}

void* ReadAhead::run(void* self) {
  std::unique_ptr<Self> owner(static_cast<Self*>(self));
  owner->Ahead->work();
  return nullptr;
}

// A reader: takes the earliest pending request, runs it with the lock let
// go, and hands it back, until the walk stops. It waits while nothing is
// pending, while a failure waits to be cut at (halted_), and while the
// window's bytes are full.
void ReadAhead::work() {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[ReadBufferSize]);
  if (buffer == nullptr) return;
  std::span<char> scratch(buffer.get(), ReadBufferSize);
  const ReadSetup& setup = tree_.Setup();
  Lock lock(mutex_);
  while (!stopping_) {
    if (aheadBytes_ >= window_.Bytes) {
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
    ++busy_;
    r->Began = std::chrono::steady_clock::now();
    reading_.push_back(r);
    {
      Unlocked unlocked(mutex_);
      Run(setup, *r, true, scratch);
    }
    --busy_;
    *std::find(reading_.begin(), reading_.end(), r) = reading_.back();
    reading_.pop_back();
    // Room for it was reserved: handing back never waits nor fails.
    handedBack_.push_back(r);
    aheadBytes_ += r->Got.Bytes();
    // A failure ends the walk there: nothing more is started until the walk
    // has dropped what is queued after it.
    if (r->Outcome == ReadOutcome::Read && r->Got.Errno != 0) halted_ = true;
    // The walk waits for one request: it is woken for that one, for a
    // failure, and when readers are about to run out of work, to issue
    // more; not for every directory handed back meanwhile.
    if (awaited_ != nullptr && (r == awaited_ || halted_ || pending_.size() <= running_)) {
      awaited_ = nullptr;
      walkCv_.notify_one();
    }
    // Out of memory: the walk reads the rest itself.
    if (r->Outcome == ReadOutcome::NoMemory) return;
  }
}

// Takes the request a reader runs next off the queue. The earliest is left
// to the walk while others wait (on a cached tree, leaveFrontToWalk_): the
// walk needs it next, and would wait for the reader that took it; left, it
// takes it back and reads it itself when it gets there, while readers work
// further ahead. But only so far: a failure there would end the walk, and
// what lies after it the walk alone would never open. Readers start no
// more requests past one front (frontLeft_) than there are readers running
// (startsPastFront_); then one takes it, as when nothing else waits. A walk
// that writes slowly finds it read all the same.
Request* ReadAhead::pickRequest() {
  auto at = pending_.begin();
  if (leaveFrontToWalk_ && pending_.size() > 1) {
    if (pending_.front() != frontLeft_) {
      frontLeft_ = pending_.front();
      startsPastFront_ = 0;
    }
    if (startsPastFront_ < running_) {
      ++startsPastFront_;
      ++at;
    }
  }
  Request* r = *at;
  pending_.erase(at);
  return r;
}

// Puts d's subdirectories on offer, in walk order among the others.
void ReadAhead::offer(Dir& d) {
  tree_.CheckOwner();
  auto at = std::partition_point(offers_.begin(), offers_.end(), [&](const Offering& o) {
    return remainingSubdirsPrecede(d, *o.D);
  });
  try {
    offers_.insert(at, {&d, 0});
  } catch (const std::bad_alloc&) {
    // Not offered: the walk reads its subdirectories itself.
    return;
  }
  d.Offered = true;
}

// Whether a subdirectory is on offer, dropping offers that are used up.
bool ReadAhead::hasWork() {
  while (!offers_.empty() && offers_.back().Next >= offers_.back().D->Subdirs.Size()) {
    offers_.back().D->Offered = false;
    offers_.pop_back();
  }
  return !offers_.empty();
}

// A request to fill in, from those handed back or new.
Request* ReadAhead::request() {
  if (!free_.empty()) {
    Request* r = free_.back();
    free_.pop_back();
    return r;
  }
  requests_.reserve(requests_.size() + 1);
  free_.reserve(requests_.size() + 1);
  requests_.push_back(std::make_unique<Request>());
  return requests_.back().get();
}

// Issues the earliest subdirectories on offer, up to the window and the
// descriptor budget, and never past a failure, then queues them at once.
void ReadAhead::issue() {
  prepareBatch();
  if (!batch_.empty()) queueBatch();
}

// Prepares requests for the earliest subdirectories on offer into batch_,
// in walk order, without the lock: only the walking thread sees them yet.
void ReadAhead::prepareBatch() {
  batch_.clear();
  Request* taken = nullptr;
  try {
    while (issued_ < (cold() ? coldWindowDirs : 1) * window_.Dirs && hasWork()) {
      Offering& o = offers_.back();
      Dir& parent = *o.D;
      size_t k = o.Next;
      if (parent.Children[k] != nullptr) {  // the walk has been there
        ++o.Next;
        continue;
      }
      if (failedAt_ != nullptr && !ChildPrecedes(parent, k, *failedAt_)) break;
      if (!tree_.Readable(parent, k)) {
        // The walk ends there: nothing after it is read. Past it only once
        // it is known, lest running out of memory here leave it behind.
        Dir* refused = tree_.NewChild(parent, k);
        ++o.Next;
        if (failedAt_ == nullptr || Precedes(*refused, *failedAt_)) failedAt_ = refused;
        refused_ = true;
        continue;
      }
      if (!tree_.RoomToOpen()) break;
      batch_.reserve(batch_.size() + 1);
      Dir* d = tree_.NewChild(parent, k);
      ++o.Next;
      taken = request();
      tree_.Prepare(*d, *taken, true);
      taken->CountSleeps = sleeps_.CountsNext(!Started(), walkReads_);
      ++issued_;
      batch_.push_back(taken);
      taken = nullptr;
    }
  } catch (const std::bad_alloc&) {
    // What was issued goes out; the rest the walk reads itself. free_ has
    // room for the request it took back.
    if (taken != nullptr) free_.push_back(taken);
  }
  if (refused_) {
    refused_ = false;
    cutAtFailure();
  }
}

// Queues batch_ in walk order and wakes readers for it.
void ReadAhead::queueBatch() {
  Lock lock(mutex_);
  // Where reads wait for the disk, every request is worth a reader: the
  // walk's own read would wait as long.
  leaveFrontToWalk_ = !cold();
  // The batch is in walk order; so is the queue.
  auto at = pending_.begin();
  size_t queued = 0;
  try {
    for (Request* r : batch_) {
      // Readers count their starts past the front by the request there: a
      // request issued again is a new front, whatever its address.
      if (r == frontLeft_) frontLeft_ = nullptr;
      at = std::partition_point(at, pending_.end(),
                                [&](const Request* q) { return Precedes(*q->For, *r->For); });
      at = std::next(pending_.insert(at, r));
      ++queued;
    }
  } catch (const std::bad_alloc&) {
    // Not queued: taken back, left to the walk.
    for (size_t i = queued; i < batch_.size(); ++i) unissue(batch_[i]);
  }
  // A reader is woken for a batch, not for every directory: what is queued
  // meanwhile, the walk reads itself if it gets there first. One reader is
  // at work while any request waits and there is room, so that what is
  // queued gets read while the walk writes. Where reads wait for the disk, every
  // request is worth a reader of its own: the waits overlap.
  // The same while the walk waits for a reader: it cannot read them itself.
  size_t wanted = (cold() || walkWaitsForReader_) ? pending_.size() : pending_.size() / wakeBatch;
  if (wanted == 0 && busy_ == 0) {
    // With the window's bytes full, the reader is woken once there is room
    // (settle).
    if (aheadBytes_ < window_.Bytes) {
      wanted = 1;
    } else {
      wakeOwed_ = !pending_.empty();
    }
  }
  size_t wake = std::min(wanted, idle_);
  for (size_t i = 0; i < wake; ++i) workCv_.notify_one();
}

// Takes in what readers handed back: each directory read becomes Done and
// its subdirectories go on offer; a failure cuts what is issued after it.
void ReadAhead::collect(std::span<Request* const> handed) {
  tree_.CheckOwner();
  bool failed = false;
  for (Request* r : handed) {
    Dir& d = *r->For;
    size_t bytes = r->Got.Bytes();
    bool read = r->Outcome == ReadOutcome::Read;
    tree_.Absorb(*r);
    sleeps_.Tally(*r, false, walkReads_);
    free_.push_back(r);
    if (!read) {
      // Left to the walk: it no longer counts ahead.
      --issued_;
      enteredBytes_ += bytes;
      continue;
    }
    d.Ahead = true;
    d.AheadBytes = bytes;
    if (d.Errno != 0) {
      if (failedAt_ == nullptr || Precedes(d, *failedAt_)) failedAt_ = &d;
      failed = true;
    } else if (d.Subdirs.Size() > 0) {
      offer(d);
    }
  }
  if (failed) cutAtFailure();
}

// Drops what is queued after the failure at failedAt_, unstarted: the walk
// ends there, and a directory after it may hang. Readers go on with what is
// left, unless another failure was handed back meanwhile: the walk cuts at
// that one too before they do.
void ReadAhead::cutAtFailure() {
  Lock lock(mutex_);
  auto after = std::stable_partition(pending_.begin(), pending_.end(), [&](const Request* q) {
    return Precedes(*q->For, *failedAt_);
  });
  for (auto it = after; it != pending_.end(); ++it) unissue(*it);
  pending_.erase(after, pending_.end());
  halted_ = std::any_of(handedBack_.begin(), handedBack_.end(), [](const Request* r) {
    return r->Outcome == ReadOutcome::Read && r->Got.Errno != 0;
  });
  if (halted_) return;
  size_t wake = std::min(pending_.size(), idle_);
  for (size_t i = 0; i < wake; ++i) workCv_.notify_one();
}

// Settles the window's accounting and takes what readers handed back
// into takingIn_, under the lock; then says where mine is, the request out
// for the directory the walk needs, if one is. Nobody started it: it is
// taken back, for the walk to run. A reader has it, and nothing else was
// handed back to take in meanwhile: the walk waits for that reader.
ReadAhead::Mine ReadAhead::settle(Request* mine) {
  Lock lock(mutex_);
  aheadBytes_ -= enteredBytes_;
  enteredBytes_ = 0;
  takingIn_.swap(handedBack_);
  // Readers that waited for room go on once half the window is free, so
  // that each is woken for a batch and not for every directory.
  if (roomWanted_ && aheadBytes_ <= window_.Bytes / 2) {
    roomWanted_ = false;
    roomCv_.notify_all();
  }
  // What was queued while the window was full woke nobody: a reader goes
  // once there is room, as those that waited for it do.
  if (wakeOwed_ && aheadBytes_ <= window_.Bytes / 2) {
    wakeOwed_ = false;
    if (busy_ == 0 && idle_ > 0 && !halted_ && !pending_.empty()) workCv_.notify_one();
  }
  if (mine == nullptr || std::find(takingIn_.begin(), takingIn_.end(), mine) != takingIn_.end()) {
    return Mine::NotOut;
  }
  if (reclaimUnstarted(mine)) return Mine::TakenBack;
  if (!takingIn_.empty()) return Mine::Running;
  waitForReader(lock, mine);
  return Mine::WaitedFor;
}

// Waits, with lock held on mutex_, for the reader that runs mine, and
// takes what was handed back meanwhile. The walk wakes when mine is handed
// back, when a reader hands back a failure, or when readers run short of
// work, to issue more (work()). The output is watched too: a pipe whose
// reader has gone would end the walk at its next write, which a hung
// directory could hold off for as long as it hangs.
void ReadAhead::waitForReader(Lock& lock, const Request* mine) {
  // Whatever is queued is read meanwhile by every idle reader: the walk
  // cannot read it itself, and the reader it waits for may be caught in a
  // slow call.
  if (!halted_) {
    size_t wake = std::min(pending_.size(), idle_);
    for (size_t i = 0; i < wake; ++i) workCv_.notify_one();
  }
  walkWaitsForReader_ = true;
  awaited_ = mine;
  if (walkCv_.wait_for(lock, outputWatch) == std::cv_status::timeout) {
    log::EndIfOutputGone();
    // Readers caught in reads of other directories for long may hang: the
    // rest of what is queued is read meanwhile by readers added for them.
    auto now = std::chrono::steady_clock::now();
    auto stuck = static_cast<unsigned>(std::count_if(
        reading_.begin(), reading_.end(),
        [&](const Request* r) { return r != mine && now - r->Began >= stuckAfter_; }));
    if (replan_ && stuck > stuckSeen_) {
      stuckSeen_ = stuck;
      replanDue_ = true;
    }
  }
  awaited_ = nullptr;
  takingIn_.swap(handedBack_);
}

// Takes r back from the queue, unstarted; false when a reader has it.
bool ReadAhead::reclaimUnstarted(Request* r) {
  auto it = std::find(pending_.begin(), pending_.end(), r);
  if (it == pending_.end()) return false;
  pending_.erase(it);
  return true;
}

// Counts a read the walk made with r, and offers what it found to readers.
// A failure ends the walk there: what is queued after it is dropped, and
// nothing more is issued.
void ReadAhead::noteWalkRead(const Request& r) {
  sleeps_.Tally(r, !Started(), walkReads_);
  ++walkReads_;
  Dir& d = *r.For;
  if (d.Errno != 0) {
    if (Started() && (failedAt_ == nullptr || Precedes(d, *failedAt_))) {
      failedAt_ = &d;
      cutAtFailure();
    }
    return;
  }
  if (Started() && d.Subdirs.Size() > 0) offer(d);
}

// Reads d for the walk, now. It never waits for a reader: one may be
// caught in a call that never returns (a hung network mount) in a
// directory the walk may never reach.
void ReadAhead::readHere(Dir& d, std::span<char> buffer) {
  here_->CountSleeps = sleeps_.CountsNext(!Started(), walkReads_);
  tree_.ReadHere(d, *here_, buffer);
  noteWalkRead(*here_);
}

Dir& ReadAhead::ReadStart(std::span<char> buffer) {
  Dir& d = tree_.Start();
  readHere(d, buffer);
  return d;
}

// Takes in what readers hand back, and issues more, until d is no longer
// issued: a reader read it, or the walk ran it here once it took it back
// unstarted, or it was left to the walk.
void ReadAhead::awaitIssued(Dir& d, std::span<char> buffer) {
  for (;;) {
    Request* mine = d.State == DirState::Issued ? d.Asked : nullptr;
    if (settle(mine) == Mine::TakenBack) {
      // Nobody started it: the walk runs it as it was issued, walk path
      // and all, rather than prepare it again.
      --issued_;
      tree_.RunHere(*mine, buffer);
      noteWalkRead(*mine);
      free_.push_back(mine);
    }
    collect(takingIn_);
    takingIn_.clear();
    if (replanDue_) addForStuck();
    // Readers get more to do before the walk reads or writes.
    issue();
    if (d.State != DirState::Issued) break;
  }
  walkWaitsForReader_ = false;
}

// More readers were seen stuck than before: as many read as the plan
// gives for them, within room kept for them (reading_). Where reads wait
// for storage, every reader there may be reads, the added ones too: the
// plan's count of readers may be a cached tree's, no more than run
// already, and the walk, waiting, comes to no Take that would start the
// rest until the reader it waits for is back.
void ReadAhead::addForStuck() {
  replanDue_ = false;
  ReaderPlan plan = replan_(stuckSeen_);
  maxReaders_ = std::min<unsigned>(std::max(maxReaders_, plan.MaxReaders), readingRoom_);
  addReaders(cold() ? maxReaders_ : plan.Readers);
}

Dir* ReadAhead::Take(Dir& parent, size_t k, std::span<char> buffer) {
  Dir* d = parent.Children[k];
  // Made before readers get more to do, so that none is issued the
  // directory the walk reads itself.
  if (d == nullptr) d = tree_.NewChild(parent, k);
  if (!Started()) {
    readHere(*d, buffer);
    return d;
  }
  if (cold() && threads_.size() < maxReaders_) addReaders(maxReaders_);
  awaitIssued(*d, buffer);
  if (d->State != DirState::Done) {
    readHere(*d, buffer);
    // Its subdirectories go to readers before the walk writes its entries.
    issue();
    return d;
  }
  if (d->Ahead) {
    --issued_;
    enteredBytes_ += d->AheadBytes;
  }
  return d;
}

void ReadAhead::Return(Dir* d) {
  if (d->Offered) {
    auto it =
        std::find_if(offers_.rbegin(), offers_.rend(), [d](const Offering& o) { return o.D == d; });
    if (it != offers_.rend()) offers_.erase(std::next(it).base());
  }
  tree_.Release(d);
}

void ReadAhead::Stop(bool wait) {
  {
    Lock lock(mutex_);
    stopping_ = true;
  }
  workCv_.notify_all();
  roomCv_.notify_all();
  for (pthread_t t : threads_) {
    if (wait) {
      pthread_join(t, nullptr);
    } else {
      pthread_detach(t);
    }
  }
}

}  // namespace vorn::scanner
