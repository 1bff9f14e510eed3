#include "scanner/dir.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "base/utf8.h"
#include "scanner/compose.h"

namespace vorn::scanner {

namespace {

// A name from a listing with the terminating NUL that system calls need,
// kept on the stack for every name a real file system can hold.
class CName {
 public:
  explicit CName(std::string_view name) {
    if (name.size() < sizeof small_) {
      std::memcpy(small_, name.data(), name.size());
      small_[name.size()] = '\0';
      ptr_ = small_;
    } else {
      large_.assign(name);
      ptr_ = large_.c_str();
    }
  }
  [[nodiscard]] const char* Get() const { return ptr_; }

 private:
  char small_[256];
  std::string large_;
  const char* ptr_;
};

bool outOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

Dir ConsumedSlot;

// Finished directories kept for reuse, each with storage for a few hundred
// entries: enough to go round a window's worth of directories in flight.
constexpr size_t maxSpare = 64;
constexpr size_t maxSpareBytes = size_t{16} * 1024;

// Entries of the largest directory whose messages are composed when it is
// read: a few hundred KiB at most.
constexpr size_t maxComposed = 4096;

}  // namespace

Dir* ConsumedDir() { return &ConsumedSlot; }

bool ValidName(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    if (name[i] == '\0') return false;
    char32_t c = 0;
    size_t n = DecodeUtf8(name, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

size_t DescriptorBudget(unsigned readers) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1;
  // Standard input, output and error; per reading thread the directory it
  // opens, one on the way down from an ancestor and one held beyond the
  // budget while in use; and two to spare for whatever the process
  // inherited.
  rlim_t reserved = 3 + rlim_t{3} * readers + 2;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > reserved + 1024) return 1024;
  if (limit.rlim_cur <= reserved + 1) return 1;
  return static_cast<size_t>(limit.rlim_cur - reserved);
}

DirTree::DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                 size_t fdBudget)
    : fs_(fs),
      prefix_(std::move(prefix)),
      startPath_(start),
      silent_(silent),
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

void Dir::Reset() {
  Parent = nullptr;
  NameIndex = Ordinal = FullLength = ChildBase = 0;
  Entries.Clear();
  FailedOp = DirOp::Open;
  Errno = 0;
  Subdirs.Clear();
  Children.clear();
  Out.clear();
  Pieces.Clear();
  Fd = -1;
  FdUsers = OpensLeft = 0;
  LruPrev = LruNext = nullptr;
  State = 0;
  Offered = false;
  Next = NextSub = NameStart = 0;
}

// A directory not yet read: a finished one when there is one, so that the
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

std::string DirTree::fullName(const Dir& d) const {
  std::vector<const Dir*> chain;
  for (const Dir* at = &d; at->Parent != nullptr; at = at->Parent) chain.push_back(at);
  std::string name = prefix_;
  if (startPath_ != ".") name.append(startPath_);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (name.size() != prefix_.size()) name.push_back('/');
    name.append((*it)->Name());
  }
  return name;
}

// Opens d relative to ancestor, one element at a time so that no link on
// the way is followed; by its full name when no ancestor is held.
int DirTree::openFrom(Dir* ancestor, Dir& d, int& fd) {
  if (ancestor == nullptr) return fs_.Open(AT_FDCWD, fullName(d).c_str(), false, fd);
  std::vector<Dir*> chain;
  for (Dir* at = &d; at != ancestor; at = at->Parent) chain.push_back(at);
  int at = ancestor->Fd;
  int e = 0;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    int next = -1;
    e = fs_.Open(at, CName((*it)->Name()).Get(), false, next);
    if (at != ancestor->Fd) fs_.Close(at);
    if (e != 0) return e;
    at = next;
  }
  fd = at;
  return 0;
}

bool DirTree::Read(Dir& d, bool ahead, std::span<char> buffer, TreeLock& lock) {
  int fd = -1;
  int e = 0;
  Dir* ancestor = nullptr;
  // The system refuses a full name of PathLimit bytes or more; the walk
  // keeps that limit although it never hands the system a full name.
  if (d.FullLength >= PathLimit) {
    e = ENAMETOOLONG;
  } else {
    if (d.Parent != nullptr) {
      ancestor = d.Parent;
      while (ancestor != nullptr && ancestor->Fd < 0) ancestor = ancestor->Parent;
      if (ancestor != nullptr) ++ancestor->FdUsers;
    }
    lock.unlock();
    // Only the start may be reached through a symbolic link.
    e = d.Parent == nullptr ? fs_.Open(AT_FDCWD, (prefix_ + startPath_).c_str(), true, fd)
                            : openFrom(ancestor, d, fd);
    if (outOfDescriptors(e)) {
      lock.lock();
      if (ancestor != nullptr) release(ancestor);
      ancestor = nullptr;
      if (ahead) return false;
      // The walk's own open must not fail for the descriptors held for
      // later: give back every one not in use and open by the full name,
      // as a walk holding nothing would.
      evict(0, nullptr);
      lock.unlock();
      e = d.Parent == nullptr ? fs_.Open(AT_FDCWD, (prefix_ + startPath_).c_str(), true, fd)
                              : openFrom(nullptr, d, fd);
    }
    if (e == 0) load(d, fd, buffer);
    lock.lock();
  }
  if (ancestor != nullptr) release(ancestor);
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
  return true;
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
  if (!silent_ && d.Entries.Size() <= maxComposed) ComposeAll(d, startPath_);
}

void DirTree::hold(Dir& d, int fd) {
  d.Fd = fd;
  d.LruPrev = nullptr;
  d.LruNext = lruHead_;
  if (lruHead_ != nullptr) lruHead_->LruPrev = &d;
  lruHead_ = &d;
  if (lruTail_ == nullptr) lruTail_ = &d;
  ++held_;
  evict(budget_, &d);
}

void DirTree::closeHeld(Dir& d) {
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

void DirTree::release(Dir* ancestor) {
  --ancestor->FdUsers;
  if (ancestor->OpensLeft == 0 && ancestor->FdUsers == 0 && ancestor->Fd >= 0) {
    closeHeld(*ancestor);
  }
}

void DirTree::Finish(Dir* d) {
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
    for (Dir* child : at->Children) {
      if (child != nullptr && child != ConsumedDir()) pending.push_back(child);
    }
    if (at->Fd >= 0) closeHeld(*at);
    delete at;
  }
}

}  // namespace vorn::scanner
