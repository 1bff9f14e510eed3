// The tree's work on a directory: making it for its slot (NewChild, from
// the storage of a released one where there is some: make), reading it
// (Read) and releasing it (Release; destroy frees what the walk never
// reached). Read holds the lock on entry and on return and lets go of it
// twice: for the open (openDir, which pins the ancestor it opens from and
// tries once more when the walk runs out of descriptors) and for the
// listing (load).
#include "scanner/dirtree.h"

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

DirTree::DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                 size_t fdBudget, Formats formats)
    : fs_(fs),
      prefix_(std::move(prefix)),
      startPath_(start),
      silent_(silent),
      formats_(std::move(formats)),
      cache_(fs, fdBudget),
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
      FdCache::Pin pin(cache_, mutex_, ancestor);
      int ancestorFd = ancestor != nullptr ? ancestor->Fd : -1;
      Unlocked unlocked(mutex_);
      e = OpenFrom(fs_, prefix_, startPath_, ancestor, ancestorFd, d, fd);
    }
    if (!OutOfDescriptors(e) || attempt == 1) return e;
    if (ahead) {
      cache_.Shrink();
      return e;
    }
    cache_.GiveBackUnused();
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
      FdCache::InFlight claim(cache_, mutex_, ahead ? OpenDescriptors : 0);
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
  if (d.Parent != nullptr) cache_.Opened(*d.Parent);
  if (e != 0) {
    d.FailedOp = DirOp::Open;
    d.Errno = e;
  } else if (d.Errno != 0 || d.Subdirs.Size() == 0) {
    fs_.Close(fd);
  } else {
    cache_.Hold(d, fd, d.Subdirs.Size());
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
  cache_.Drop(*d);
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
    cache_.Drop(*at);
    delete at;
  }
}

}  // namespace vorn::scanner
