// Readers working ahead of the walk. The parts, all under the tree's one
// mutex (DirTree::Mutex, checked by clang's thread-safety analysis):
//
//  - offers_: the directories whose subdirectories readers may claim,
//    deepest last, so that pick() claims in walk order (frontier);
//  - the window (aheadDirs_, aheadBytes_): what readers have read and the
//    walk has not reached; readers sleep when it is full and are woken in
//    a batch once half of it is free;
//  - the readers: work() claims (DirTree::NewChild), reads with the lock
//    let go (DirTree::Read, whose descriptor cache, fdcache.h, keeps the
//    readers within a budget), and hands the directory over (State Done)
//    or leaves it to the walk (Left: out of descriptors or memory);
//  - the walk's side: Take() gives it the subdirectory it enters next,
//    read by a reader or, if none has claimed it, read here; it waits only
//    for that one directory, never for any other reader's call;
//  - stopping_ ends the readers; failed_ keeps them behind a failure one of
//    them met, where the walk will end.
//
// A directory moves Unread -> Reading -> Done (or Left) -> taken by the
// walk (Take) -> returned (Return) -> released (DirTree::Release); only the
// walking thread frees or reuses one, and never one that a reader is
// reading.
#include "scanner/readahead.h"

#include <malloc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <new>

#include "log/log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VORN_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VORN_SANITIZED_STACKS 1
#endif
#endif

namespace vorn::scanner {

namespace {

// A reader's stack. It needs a few KiB (its buffer is on the heap), far
// less than the 8 MiB of address space a thread reserves by default,
// which is what a limit on address space would be spent on. The
// sanitizers put redzones and their own frames on it.
#ifdef VORN_SANITIZED_STACKS
constexpr size_t readerStack = size_t{2} << 20;
#else
constexpr size_t readerStack = size_t{128} << 10;
#endif

// Every thread that allocates gets a malloc arena of its own, which
// reserves 64 MiB or more of address space up front; readers allocate
// little and share.
constexpr int mallocArenas = 2;

// A read this long, beyond half a microsecond per entry, waited for the
// disk: a cached directory of a few dozen entries reads in microseconds.
constexpr auto slowRead = std::chrono::microseconds(250);
// Reads between two counts of slow ones.
constexpr size_t readsPerCount = 256;

// How often the walk, waiting for a reader, looks whether its output's
// reader has gone.
constexpr auto outputWatch = std::chrono::milliseconds(50);

}  // namespace

ReadAhead::ReadAhead(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                     size_t fdBudget, Window window, Formats formats)
    : tree_(fs, std::move(prefix), start, silent, fdBudget, std::move(formats)), window_(window) {}

void ReadAhead::Start(unsigned readers, unsigned maxReaders, std::span<Dir* const> branch) {
  maxReaders_ = std::max(readers, maxReaders);
  if (SawSlowReads()) readers = maxReaders_;
  static const bool arenasCapped = [] { return mallopt(M_ARENA_MAX, mallocArenas) == 1; }();
  (void)arenasCapped;
  {
    Lock lock(tree_.Mutex());
    for (Dir* d : branch) {
      if (d->Errno == 0 && d->Subdirs.Size() > 0 && !d->Offered) offer(*d, false);
    }
  }
  for (unsigned i = 0; i < readers; ++i) {
    if (!addReader()) break;
  }
}

// Starts one more reader; false when the system has no more threads (or
// memory) to give, and the walk goes on with those it has (or alone).
bool ReadAhead::addReader() {
  auto* self = new (std::nothrow) std::shared_ptr<ReadAhead>(shared_from_this());
  if (self == nullptr) return false;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<size_t>(readerStack, PTHREAD_STACK_MIN));
  pthread_t thread{};
  int e = pthread_create(&thread, &attr, run, self);
  pthread_attr_destroy(&attr);
  if (e != 0) {
    delete self;
    maxReaders_ = static_cast<unsigned>(threads_.size());
    return false;
  }
  try {
    threads_.push_back(thread);
  } catch (const std::bad_alloc&) {
    // It runs all the same, and ends alone when the walk stops.
    pthread_detach(thread);
    maxReaders_ = static_cast<unsigned>(threads_.size());
    return false;
  }
  return true;
}

void* ReadAhead::run(void* self) {
  std::unique_ptr<std::shared_ptr<ReadAhead>> owner(static_cast<std::shared_ptr<ReadAhead>*>(self));
  (*owner)->work();
  return nullptr;
}

// A reader that offers goes on to the offer itself; others are woken only
// for what it leaves (see readAhead), so that in a chain of single
// directories idle readers sleep on.
void ReadAhead::offer(Dir& d, bool wake) {
  try {
    offers_.push_back({&d, 0});
  } catch (const std::bad_alloc&) {
    // Not offered: the walk reads its subdirectories itself.
    return;
  }
  d.Offered = true;
  if (wake && idleReaders_ > 0) readerCv_.notify_one();
}

// Whether a subdirectory is on offer, dropping offers that are used up.
bool ReadAhead::hasWork() {
  while (!offers_.empty() && offers_.back().Next >= offers_.back().D->Subdirs.Size()) {
    offers_.back().D->Offered = false;
    offers_.pop_back();
  }
  return !offers_.empty();
}

// The next directory to read: the first unclaimed subdirectory of the
// deepest directory on offer, which is the earliest in walk order that
// readers know of.
Dir* ReadAhead::pick() {
  // Readers claim in walk order, so what is left lies after the failure;
  // the walk reads what it needs before that itself.
  if (failed_) return nullptr;
  while (hasWork()) {
    Offering& o = offers_.back();
    Dir* parent = o.D;
    size_t k = o.Next++;
    if (parent->Children[k] != nullptr || !tree_.Readable(*parent, k)) continue;
    return tree_.NewChild(*parent, k);
  }
  return nullptr;
}

// Reads d ahead of the walk, with lock held on entry and on return. False
// when the reader could not allocate: it then stops reading ahead.
bool ReadAhead::readAhead(Dir& d, std::span<char> buffer) {
  d.State = DirState::Reading;
  ++aheadDirs_;
  // More work may be waiting: pass the wake-up on.
  if (idleReaders_ > 0 && roomy() && hasWork()) readerCv_.notify_one();
  ReadOutcome outcome = timedRead(d, true, buffer);
  if (outcome == ReadOutcome::Read) {
    d.State = DirState::Done;
    aheadBytes_ += d.Bytes();
    if (d.Errno != 0) failed_ = true;
    if (d.Errno == 0 && d.Subdirs.Size() > 0) offer(d, false);
  } else {
    // Out of descriptors (the budget has shrunk to fit) or of memory: the
    // walk reads this one itself when it gets there.
    d.State = DirState::Left;
    --aheadDirs_;
  }
  wakeForDescriptors();
  if (walkWaitsFor_ == &d) walkCv_.notify_one();
  return outcome != ReadOutcome::NoMemory;
}

// Wakes the readers that wait for descriptors: some may have been given back.
void ReadAhead::wakeForDescriptors() {
  if (fdShort_ && idleReaders_ > 0) {
    fdShort_ = false;
    readerCv_.notify_all();
  }
}

// Reads d, counting the reads that waited for the disk, where more readers
// keep more requests in flight.
ReadOutcome ReadAhead::timedRead(Dir& d, bool ahead, std::span<char> buffer) {
  auto begin = std::chrono::steady_clock::now();
  ReadOutcome read = tree_.Read(d, ahead, buffer);
  if (std::chrono::steady_clock::now() - begin >
      slowRead + std::chrono::nanoseconds(500) * d.Entries.Size()) {
    ++slowReads_;
  }
  // A reader that lost the processor midway reads slowly too, one read in
  // a hundred or so on a cached tree; on a cold one, every few reads.
  if (slowReads_ * 10 >= readsPerCount) cold_ = true;
  if (++timedReads_ == readsPerCount) timedReads_ = slowReads_ = 0;
  return read;
}

// Reads d for the walk, now, with lock held on entry and on return. It
// never waits for a reader: one may be caught in a call that never
// returns (a hung network mount) in a directory the walk may never reach.
void ReadAhead::readHere(Dir& d, std::span<char> buffer) {
  timedRead(d, false, buffer);
  ++walkReads_;
  wakeForDescriptors();
  if (Started() && d.Errno == 0 && d.Subdirs.Size() > 0) offer(d, true);
}

void ReadAhead::work() {
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[ReadBufferSize]);
  if (buffer == nullptr) return;
  std::span<char> scratch(buffer.get(), ReadBufferSize);
  Lock lock(tree_.Mutex());
  while (!stopping_) {
    Dir* d = nullptr;
    bool descriptors = true;
    if (roomy()) {
      descriptors = tree_.RoomToOpen();
      try {
        if (descriptors) d = pick();
      } catch (const std::bad_alloc&) {
        // Nothing was claimed: the walk makes that directory itself.
        return;
      }
    }
    if (d == nullptr) {
      windowFull_ = !roomy();
      if (!descriptors) fdShort_ = true;
      ++idleReaders_;
      readerCv_.wait(lock);
      --idleReaders_;
      continue;
    }
    if (!readAhead(*d, scratch)) return;
  }
}

Dir& ReadAhead::ReadStart(std::span<char> buffer) {
  Lock lock(tree_.Mutex());
  Dir& d = tree_.Start();
  readHere(d, buffer);
  return d;
}

Dir* ReadAhead::Take(Dir& parent, size_t k, std::span<char> buffer) {
  Lock lock(tree_.Mutex());
  release();
  wakeForDescriptors();
  if (cold_ && threads_.size() < maxReaders_ && !stopping_) {
    unsigned wanted = maxReaders_;
    Unlocked unlocked(tree_.Mutex());
    while (threads_.size() < wanted && addReader()) {
    }
  }
  Dir* d = parent.Children[k];
  if (d == nullptr) {
    d = tree_.NewChild(parent, k);
    readHere(*d, buffer);
    return d;
  }
  // The walking thread never reads ahead itself: a directory later in walk
  // order may hang (a dead network mount) where the walk would have ended
  // at a failure first.
  // The output is watched meanwhile: a pipe whose reader has gone would
  // end the walk at its next write, which a hung directory could hold off
  // for as long as it hangs.
  while (d->State == DirState::Reading) {
    walkWaitsFor_ = d;
    if (walkCv_.wait_for(lock, outputWatch) == std::cv_status::timeout) log::EndIfOutputGone();
    walkWaitsFor_ = nullptr;
  }
  if (d->State == DirState::Left) {
    readHere(*d, buffer);
    return d;
  }
  --aheadDirs_;
  aheadBytes_ -= d->Bytes();
  // Readers that waited for room go on once half the window is free, so
  // that each is woken for a batch and not for every directory.
  if (windowFull_ && idleReaders_ > 0 && aheadDirs_ <= window_.Dirs / 2 &&
      aheadBytes_ <= window_.Bytes / 2) {
    windowFull_ = false;
    readerCv_.notify_all();
  }
  return d;
}

// Releases what the walk has returned, with the lock held.
void ReadAhead::release() {
  for (Dir* d : returned_) {
    if (d->Offered) {
      auto it = std::find_if(offers_.rbegin(), offers_.rend(),
                             [d](const Offering& o) { return o.D == d; });
      if (it != offers_.rend()) offers_.erase(std::next(it).base());
    }
    tree_.Release(d);
  }
  returned_.clear();
}

void ReadAhead::Stop(bool wait) {
  // What the walk returned is freed with the tree, by whoever lets go of
  // it last.
  returned_.clear();
  {
    Lock lock(tree_.Mutex());
    stopping_ = true;
  }
  readerCv_.notify_all();
  for (pthread_t t : threads_) {
    if (wait) {
      pthread_join(t, nullptr);
    } else {
      pthread_detach(t);
    }
  }
}

}  // namespace vorn::scanner
