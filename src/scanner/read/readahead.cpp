// Readers working ahead of the walk: the walking thread's half. It owns
// every directory record, the descriptor cache and what it keeps to decide
// what to issue next:
//
//  - offers_: directories whose subdirectories are still to be issued,
//    earliest in walk order last, so that issue() always issues the
//    earliest it knows of;
//  - issuedNotEntered_: directories issued and not yet entered, the
//    window's bound on directories (the queue bounds its bytes); a
//    directory leaves the window in leaveWindow alone;
//  - failedAt_: the earliest failure in walk order that readers or the
//    walk met (or a name the walk refuses); the walk ends there, so
//    nothing after it is issued, and what is queued after it is dropped
//    unstarted (cutAtFailure).
//
// Readers share with it only the queue (queue.h), where it queues what it
// issues, takes in what they hand back, and takes back unstarted what it
// needs next; besides, they read what is fixed when it is made (the tree's
// Setup).
//
// How many readers run is decided on the walking thread (reading.cpp,
// then Start, addReaders): those it was asked for, and more once reads are
// seen to wait for storage; none is ever withdrawn. How reads are told to
// wait for storage is in reads_waited.h.
//
// A request moves: free -> prepared and issued (queued) -> run by a
// reader -> handed back -> taken in (DirTree::Absorb) -> free. One the
// walk takes back unstarted it runs itself, as it was issued
// (DirTree::RunHere), and takes in at once. One withdrawn goes back to
// free at once (DirTree::Withdraw): queued after a failure (cutAtFailure),
// not queued for lack of memory (issue), or handed back by a reader out of
// descriptors or memory (DirTree::Absorb). A directory moves Unread ->
// Issued -> Done, or Left for the walk to read itself; the walk enters it
// (Take), returns it (Return), and it is released.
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
      queue_(window.Bytes),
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
    size_t room =
        std::max<size_t>(readerRoom_, std::max(maxReaders_, ColdReaders) + MostAddedForStuck);
    queue_.Reserve(coldWindowDirs * window_.Dirs, room);
    readerRoom_ = room;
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
  queue_.CountReaders(n - static_cast<unsigned>(threads_.size()));
  while (threads_.size() < n && addReader()) {
  }
  if (threads_.size() < n) queue_.UncountReaders(n - static_cast<unsigned>(threads_.size()));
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

// A reader: works the queue with a buffer of its own.
void ReadAhead::work() {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[ReadBufferSize]);
  if (buffer == nullptr) {
    queue_.UncountReaders(1);
    return;
  }
  queue_.Work(tree_.Setup(), std::span<char>(buffer.get(), ReadBufferSize));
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
  // The lists grow by doubling, free_ keeping room for as many requests as
  // requests_ has room for: growing by one would copy both for every
  // request made.
  if (requests_.size() == requests_.capacity()) {
    requests_.reserve(std::max<size_t>(8, 2 * requests_.size()));
  }
  free_.reserve(requests_.capacity());
  requests_.push_back(std::make_unique<Request>());
  return requests_.back().get();
}

// Issues the earliest subdirectories on offer, up to the window and the
// descriptor budget, and never past a failure, then queues them at once.
void ReadAhead::issue() {
  prepareBatch();
  if (batch_.empty()) return;
  size_t queued = queue_.Queue(batch_, cold(), walkWaitsForReader_);
  // Not queued for lack of memory: taken back, left to the walk.
  for (size_t i = queued; i < batch_.size(); ++i) unissue(batch_[i]);
}

// Prepares requests for the earliest subdirectories on offer into batch_,
// in walk order: only the walking thread sees them yet.
void ReadAhead::prepareBatch() {
  batch_.clear();
  Request* taken = nullptr;
  try {
    while (issuedNotEntered_ < (cold() ? coldWindowDirs : 1) * window_.Dirs && hasWork()) {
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
      ++issuedNotEntered_;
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
      leaveWindow(bytes);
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
// ends there, and a directory after it may hang. The queue puts what it
// drops in free_, which has room for every request; each is then left to
// the walk.
void ReadAhead::cutAtFailure() {
  size_t kept = free_.size();
  queue_.CutAfter(*failedAt_, free_);
  for (size_t i = kept; i < free_.size(); ++i) {
    tree_.Withdraw(*free_[i]);
    leaveWindow(0);
  }
}

// Takes back a request issued and not queued: its directory is left to the
// walk, which reads it itself. free_ has room for every request, so nothing
// here allocates or throws.
void ReadAhead::unissue(Request* q) {
  tree_.Withdraw(*q);
  free_.push_back(q);
  leaveWindow(0);
}

// A directory issued leaves the window: the walk entered it, or it was
// left to the walk, taken back or withdrawn. bytes is what a reader handed
// back for it (0 where none did): the queue counts that ahead until the
// walk next settles with it (awaitIssued).
void ReadAhead::leaveWindow(size_t bytes) {
  --issuedNotEntered_;
  bytesToRelease_ += bytes;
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
    ReadQueue::Settled settled = queue_.Settle(mine, bytesToRelease_, takingIn_, stuckAfter_);
    bytesToRelease_ = 0;
    if (settled.Where == ReadQueue::Mine::WaitedFor) walkWaitsForReader_ = true;
    if (replan_ && settled.Stuck > stuckSeen_) {
      stuckSeen_ = settled.Stuck;
      replanDue_ = true;
    }
    if (settled.Where == ReadQueue::Mine::TakenBack) {
      // Nobody started it: the walk runs it as it was issued, walk path
      // and all, rather than prepare it again.
      leaveWindow(0);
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
// gives for them, within the room the queue keeps for them (readerRoom_).
// Where reads wait for storage, every reader there may be reads, the added
// ones too: the plan's count of readers may be a cached tree's, no more
// than run already, and the walk, waiting, comes to no Take that would
// start the rest until the reader it waits for is back.
void ReadAhead::addForStuck() {
  replanDue_ = false;
  ReaderPlan plan = replan_(stuckSeen_);
  maxReaders_ = std::min<unsigned>(std::max(maxReaders_, plan.MaxReaders), readerRoom_);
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
  if (d->Ahead) leaveWindow(d->AheadBytes);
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
  queue_.Stop();
  for (pthread_t t : threads_) {
    if (wait) {
      pthread_join(t, nullptr);
    } else {
      pthread_detach(t);
    }
  }
}

}  // namespace vorn::scanner
