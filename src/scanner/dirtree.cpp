// The tree's work on a directory: making it for its slot (NewChild, from
// the storage of a released one where there is some: make), reading it
// (Read) and releasing it (Release; destroy frees what the walk never
// reached). Read holds the lock on entry and on return and lets go of it
// twice: for the open (openDir, which pins the ancestor it opens from and
// tries once more when the walk runs out of descriptors) and for the
// listing (load). Below them sits the descriptor cache with its budget
// (hold, evict, opened, Pin, InFlight, DescriptorBudget); the opens
// themselves are open_beneath.h's.
#include "scanner/dirtree.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>
#include <vector>

#include "scanner/open_beneath.h"

namespace vorn::scanner {

namespace {

// Released directories kept for reuse, each with storage for a few hundred
// entries: enough to go round a window's worth of directories in flight.
constexpr size_t maxSpare = 64;
constexpr size_t maxSpareBytes = size_t{16} * 1024;

// Entries of the largest directory whose messages are composed when it is
// read: a few hundred KiB at most.
constexpr size_t maxComposed = 4096;

}  // namespace

namespace {

// Descriptors open in this process, below limit: the standard ones and
// whatever it inherited, all told in one call, as poll marks those that
// are not open.
size_t descriptorsInUse(rlim_t limit) {
  std::vector<pollfd> probe;
  try {
    probe.resize(limit);
  } catch (const std::bad_alloc&) {
    return limit;
  }
  for (size_t fd = 0; fd < probe.size(); ++fd) probe[fd] = {static_cast<int>(fd), 0, 0};
  if (::poll(probe.data(), probe.size(), 0) < 0) return limit;
  return static_cast<size_t>(std::count_if(
      probe.begin(), probe.end(), [](const pollfd& p) { return (p.revents & POLLNVAL) == 0; }));
}

}  // namespace

size_t DescriptorBudget() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  // Beside what the budget covers: the descriptors open now (counted where
  // the limit is low enough to matter; a guess of a few beyond the standard
  // three where it is not), the walk's report to the process that started
  // it, and the walk's own open, kept out of the readers' reach so that
  // the walk never needs to wait for them: the directory it opens from and
  // the descriptors of the open itself.
  constexpr rlim_t wanted = 1024;
  constexpr rlim_t probed = 4096;
  rlim_t inUse = limit.rlim_cur <= probed ? descriptorsInUse(limit.rlim_cur) : 3 + 2;
  rlim_t reserved = inUse + 1 + 1 + OpenDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > reserved + wanted) return wanted;
  if (limit.rlim_cur <= reserved + 1) return 1;
  return static_cast<size_t>(limit.rlim_cur - reserved);
}

DirTree::DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                 size_t fdBudget, Formats formats)
    : fs_(fs),
      prefix_(std::move(prefix)),
      startPath_(start),
      silent_(silent),
      formats_(std::move(formats)),
      budget_(std::max<size_t>(fdBudget, 1)),
      startDir_(new Dir) {
  startDir_->FullLength = static_cast<std::uint32_t>(prefix_.size() + startPath_.size());
  // Below the start ".", walk paths are bare names.
  startDir_->ChildBase =
      static_cast<std::uint32_t>(startPath_ == "." ? prefix_.size() : startDir_->FullLength + 1);
}

DirTree::~DirTree() {
  destroy(startDir_);
  for (Dir* d : spare_) delete d;
}

// A directory not yet read: a released one when there is one, so that the
// walk does not free on one thread what a reader allocated on another for
// every directory.
Dir* DirTree::make() {
  if (spare_.empty()) return new Dir;
  Dir* d = spare_.back();
  spare_.pop_back();
  return d;
}

Dir* DirTree::NewChild(Dir& parent, size_t k) {
  Dir* d = make();
  d->Parent = &parent;
  d->NameIndex = parent.Subdirs.Data()[k];
  d->Ordinal = static_cast<std::uint32_t>(k);
  d->FullLength = static_cast<std::uint32_t>(parent.ChildBase + d->Name().size());
  d->ChildBase = d->FullLength + 1;
  parent.Children[k] = d;
  return d;
}

bool DirTree::Readable(const Dir& parent, size_t k) const {
  std::string_view name = parent.Entries.Name(parent.Subdirs.Data()[k]);
  return parent.ChildBase + name.size() < PathLimit && ValidName(name);
}

// The held descriptor of a directory (or none), kept open while an open
// relative to it is under way: a pinned descriptor is never given back.
// Made and ended with the tree's lock held.
class DirTree::Pin {
 public:
  Pin(DirTree& tree, Dir* d) REQUIRES(tree.mutex_) : tree_(tree), d_(d) {
    if (d_ != nullptr) ++d_->FdUsers;
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;
  // The analysis cannot tie tree_ to the tree whose lock the maker held.
  ~Pin() NO_THREAD_SAFETY_ANALYSIS {
    tree_.mutex_.AssertHeld();
    if (d_ != nullptr) tree_.unpin(d_);
  }

 private:
  DirTree& tree_;
  Dir* d_;
};

// The descriptors a reader's open may add, counted against the budget
// until the open is over, so that readers together stay within it. Made
// and ended with the tree's lock held.
class DirTree::InFlight {
 public:
  InFlight(DirTree& tree, size_t count) REQUIRES(tree.mutex_) : tree_(tree), count_(count) {
    tree_.inFlight_ += count_;
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() NO_THREAD_SAFETY_ANALYSIS {
    tree_.mutex_.AssertHeld();
    tree_.inFlight_ -= count_;
  }

 private:
  DirTree& tree_;
  size_t count_;
};

bool DirTree::RoomToOpen() {
  size_t want = inFlight_ + OpenDescriptors;
  if (held_ + want > budget_) evict(budget_ > want ? budget_ - want : 0, nullptr);
  return held_ + want <= budget_;
}

// Opens d, relative to its nearest held ancestor, with lock held on entry
// and on return. The walk's open is not counted against the budget: it
// has its own reserve, and when even that runs out, it gives back every
// held descriptor nobody uses and tries once more, never waiting for a
// reader. A reader that runs out leaves d to the walk and shrinks the
// budget to what the process could hold.
int DirTree::openDir(Dir& d, bool ahead, int& fd) {
  for (int attempt = 0;; ++attempt) {
    Dir* ancestor = d.Parent;
    while (ancestor != nullptr && ancestor->Fd < 0) ancestor = ancestor->Parent;
    int e = 0;
    {
      Pin pin(*this, ancestor);
      int ancestorFd = ancestor != nullptr ? ancestor->Fd : -1;
      Unlocked unlocked(mutex_);
      e = OpenFrom(fs_, prefix_, startPath_, ancestor, ancestorFd, d, fd);
    }
    if (!OutOfDescriptors(e) || attempt == 1) return e;
    if (ahead) {
      size_t open = held_ + inFlight_;
      budget_ = std::max<size_t>(open > OpenDescriptors ? open - OpenDescriptors : 0, 1);
      evict(budget_ > inFlight_ ? budget_ - inFlight_ : 0, nullptr);
      return e;
    }
    evict(0, nullptr);
  }
}

ReadOutcome DirTree::Read(Dir& d, bool ahead, std::span<char> buffer) {
  int fd = -1;
  int e = 0;
  // The system refuses a full name of PathLimit bytes or more; the walk
  // keeps that limit although it never hands the system a full name.
  if (d.FullLength >= PathLimit) {
    e = ENAMETOOLONG;
  } else {
    try {
      InFlight claim(*this, ahead ? OpenDescriptors : 0);
      e = openDir(d, ahead, fd);
      if (ahead && OutOfDescriptors(e)) return ReadOutcome::NoDescriptors;
      if (e == 0) {
        Unlocked unlocked(mutex_);
        load(d, fd, buffer);
      }
    } catch (const std::bad_alloc&) {
      // Whatever was read is dropped, and with it the descriptor; the lock
      // was taken back as the exception left the scopes above.
      if (fd >= 0) fs_.Close(fd);
      d.ForgetRead();
      if (ahead) return ReadOutcome::NoMemory;
      e = ENOMEM;
    }
  }
  if (d.Parent != nullptr) opened(d.Parent);
  if (e != 0) {
    d.FailedOp = DirOp::Open;
    d.Errno = e;
  } else if (d.Errno != 0 || d.Subdirs.Size() == 0) {
    fs_.Close(fd);
  } else {
    d.OpensLeft = static_cast<std::uint32_t>(d.Subdirs.Size());
    hold(d, fd);
  }
  return ReadOutcome::Read;
}

// Reads the open directory fd into d, resolves the kinds the listing did
// not tell, and sorts.
void DirTree::load(Dir& d, int fd, std::span<char> buffer) {
  if (int e = fs_.Read(fd, d.Entries, buffer)) {
    d.FailedOp = DirOp::Read;
    d.Errno = e;
    return;
  }
  // Where the listing did not tell an entry's kind, ask for its own status;
  // an entry that has vanished since is left out.
  for (size_t i = 0; i < d.Entries.Size();) {
    if (d.Entries.Kind(i) != EntryKind::Unknown) {
      ++i;
      continue;
    }
    std::string_view name = d.Entries.Name(i);
    EntryKind kind = EntryKind::Other;
    int e = d.FullLength + 1 + name.size() >= PathLimit ? ENAMETOOLONG
                                                        : fs_.Lstat(fd, CName(name).Get(), kind);
    if (e == ENOENT) {
      d.Entries.Remove(i);
      continue;
    }
    if (e != 0) {
      d.FailedOp = DirOp::Lstat;
      d.Errno = e;
      return;
    }
    d.Entries.SetKind(i, kind);
    ++i;
  }
  // While silent, only the order of the directories can show, through
  // which error comes first; files can be left unsorted.
  if (silent_) d.Entries.KeepDirectories();
  d.Entries.Sort();
  for (size_t i = 0; i < d.Entries.Size(); ++i) {
    if (d.Entries.Kind(i) != EntryKind::Directory || d.Entries.Name(i).starts_with('.')) continue;
    auto index = static_cast<std::uint32_t>(i);
    d.Subdirs.Append(&index, 1);
  }
  d.Children.assign(d.Subdirs.Size(), nullptr);
  // While silent nothing is written; a very large directory would be held
  // twice, its names and its messages, so the walk composes it as it goes.
  if (!silent_ && d.Entries.Size() <= maxComposed) ComposeAll(formats_, d, startPath_);
}

void DirTree::hold(Dir& d, int fd) {
  d.Fd = fd;
  d.LruPrev = nullptr;
  d.LruNext = lruHead_;
  if (lruHead_ != nullptr) lruHead_->LruPrev = &d;
  lruHead_ = &d;
  if (lruTail_ == nullptr) lruTail_ = &d;
  ++held_;
  evict(budget_ > inFlight_ ? budget_ - inFlight_ : 0, &d);
}

void DirTree::closeHeld(Dir& d) {
  // A pinned descriptor has an open relative to it under way.
  assert(d.FdUsers == 0);
  fs_.Close(d.Fd);
  d.Fd = -1;
  (d.LruPrev != nullptr ? d.LruPrev->LruNext : lruHead_) = d.LruNext;
  (d.LruNext != nullptr ? d.LruNext->LruPrev : lruTail_) = d.LruPrev;
  d.LruPrev = d.LruNext = nullptr;
  --held_;
}

// Gives back the least recently held descriptors that nobody is using, but
// never that of spare, until at most keep are held; they are opened again
// from an ancestor when needed.
void DirTree::evict(size_t keep, const Dir* spare) {
  for (Dir* at = lruTail_; held_ > keep && at != nullptr;) {
    Dir* prev = at->LruPrev;
    if (at != spare && at->FdUsers == 0) closeHeld(*at);
    at = prev;
  }
}

// One more subdirectory of parent has been opened (or failed to open): once
// all have, its descriptor is of no more use.
void DirTree::opened(Dir* parent) {
  if (parent->OpensLeft > 0) --parent->OpensLeft;
  if (parent->OpensLeft == 0 && parent->FdUsers == 0 && parent->Fd >= 0) closeHeld(*parent);
}

void DirTree::unpin(Dir* ancestor) {
  --ancestor->FdUsers;
  if (ancestor->OpensLeft == 0 && ancestor->FdUsers == 0 && ancestor->Fd >= 0) {
    closeHeld(*ancestor);
  }
}

void DirTree::Release(Dir* d) {
  // A directory a reader is at is never freed nor reused under it.
  assert(d->State != DirState::Reading);
  Dir* parent = d->Parent;
  if (parent != nullptr) parent->Children[d->Ordinal] = ConsumedDir();
  if (d == startDir_) startDir_ = nullptr;
  bool done = std::all_of(d->Children.begin(), d->Children.end(),
                          [](const Dir* c) { return c == nullptr || c == ConsumedDir(); });
  if (!done || spare_.size() >= maxSpare ||
      d->Entries.CapacityBytes() + d->Out.capacity() > maxSpareBytes) {
    destroy(d);
    return;
  }
  if (d->Fd >= 0) closeHeld(*d);
  d->Reset();
  spare_.push_back(d);
}

// Frees d and every directory read below it that the walk did not reach.
void DirTree::destroy(Dir* d) {
  std::vector<Dir*> pending;
  if (d != nullptr) pending.push_back(d);
  while (!pending.empty()) {
    Dir* at = pending.back();
    pending.pop_back();
    assert(at->State != DirState::Reading);
    for (Dir* child : at->Children) {
      if (child != nullptr && child != ConsumedDir()) pending.push_back(child);
    }
    if (at->Fd >= 0) closeHeld(*at);
    delete at;
  }
}

}  // namespace vorn::scanner
