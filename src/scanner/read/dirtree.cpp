// The tree's work on a directory: making it for its slot (NewChild, from
// the storage of a released one where there is some: make), preparing a
// request for it (Prepare: the nearest held ancestor pinned), taking in
// what the request gave (Absorb), or taking the request back unrun
// (Withdraw, by giveBack), reading it on the walking thread (ReadHere, or
// RunHere for a request issued and taken back) and releasing it (Release;
// destroy frees what the walk never reached). Every call is the walking
// thread's, which debug builds check (CheckOwner).
#include "scanner/read/dirtree.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <new>

namespace vorn::scanner {

namespace {

// Released directories kept for reuse, each with storage for a few hundred
// entries. Those made again from them and still waiting to be read count
// too (reusedUnread_): a hundred or more may be issued and unread at once,
// and storage handed to each would be held for nothing until a reader gets
// there.
constexpr size_t maxSpare = 64;
constexpr size_t maxSpareBytes = size_t{16} * 1024;

}  // namespace

DirTree::DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent,
                 size_t fdBudget, Formats formats)
    : setup_{fs, std::move(prefix), std::string(start), silent, std::move(formats)},
      cache_(fs, fdBudget),
      startDir_(new Dir),
      owner_(pthread_self()) {
  startDir_->FullLength = static_cast<std::uint32_t>(setup_.Prefix.size() + setup_.Start.size());
  // Below the start ".", walk paths are bare names.
  startDir_->ChildBase = static_cast<std::uint32_t>(
      setup_.Start == "." ? setup_.Prefix.size() : startDir_->FullLength + 1);
  // Keeping a released directory for reuse never allocates.
  spare_.reserve(maxSpare);
}

DirTree::~DirTree() {
  destroy(startDir_);
  for (Dir* d : spare_) delete d;
}

// Records are written by the walking thread alone; nothing else checks it.
void DirTree::CheckOwner() const { assert(pthread_equal(owner_, pthread_self()) != 0); }

// A directory not yet read: a released one when there is one, so that the
// walk does not allocate anew for every directory.
Dir* DirTree::make() {
  if (spare_.empty()) return new Dir;
  Dir* d = spare_.back();
  spare_.pop_back();
  d->Reused = true;
  ++reusedUnread_;
  return d;
}

Dir* DirTree::NewChild(Dir& parent, size_t k) {
  CheckOwner();
  assert(parent.Children[k] == nullptr);
  Dir* d = make();
  d->Parent = &parent;
  d->NameIndex = parent.Subdirs.Data()[k];
  d->Ordinal = static_cast<std::uint32_t>(k);
  d->Depth = parent.Depth + 1;
  d->FullLength = static_cast<std::uint32_t>(parent.ChildBase + d->Name().size());
  d->ChildBase = d->FullLength + 1;
  parent.Children[k] = d;
  return d;
}

bool DirTree::Readable(const Dir& parent, size_t k) const {
  std::string_view name = parent.Entries.Name(parent.Subdirs.Data()[k]);
  return parent.ChildBase + name.size() < PathLimit && ValidName(name);
}

void DirTree::Prepare(Dir& d, Request& r, bool ahead) {
  CheckOwner();
  Dir* ancestor = d.Parent;
  while (ancestor != nullptr && ancestor->Fd < 0) ancestor = ancestor->Parent;
  const Dir& base = ancestor != nullptr ? *ancestor : *startDir_;
  walkPath(d, r.Walk);
  r.PathAt = base.ChildBase - setup_.Prefix.size();
  r.IsStart = d.Parent == nullptr;
  r.FullLength = d.FullLength;
  r.ChildBase = d.ChildBase;
  r.BaseFd = ancestor != nullptr ? ancestor->Fd : -1;
  r.For = &d;
  r.Base = ancestor;
  if (ancestor != nullptr) cache_.Pin(*ancestor);
  r.Claimed = ahead ? OpenDescriptors : 0;
  cache_.Claim(r.Claimed);
  d.State = DirState::Issued;
  d.Asked = &r;
  // The reader fills the directory's own storage, kept from the directory
  // it was last, and hands it back with the listing: storage stays with
  // the directories, none is held in requests besides.
  r.Got.Swap(d);
}

// The walk path of d into out: from its parent's, where that is one of the
// last two paths formed (as for siblings, or a chain of directories), else
// by climbing to the start, which takes as long as d is deep.
void DirTree::walkPath(const Dir& d, std::string& out) {
  const Recent* from = nullptr;
  for (const Recent& r : recent_) {
    if (r.D != nullptr && r.D == d.Parent) from = &r;
  }
  if (from == nullptr) {
    AssignWalkPath(out, d, setup_.Start);
  } else {
    // Below the start ".", walk paths are bare names.
    bool bare = from->D->Parent == nullptr && setup_.Start == ".";
    out.clear();
    if (!bare) out.append(from->Path).push_back('/');
    out.append(d.Name());
  }
  // d takes the slot that does not hold its parent: the parent stays
  // remembered for d's siblings, d for its children. The slot names no
  // directory while the path is copied, lest a lack of memory there leave
  // it naming d with another's path.
  Recent& slot = recent_[0].D == d.Parent ? recent_[1] : recent_[0];
  slot.D = nullptr;
  slot.Path.assign(out);
  slot.D = &d;
}

// Gives back the pin on the descriptor r opens from, once: r names no
// base after, so that a second call unpins nothing.
void DirTree::unpinBase(Request& r) {
  if (r.Base != nullptr) cache_.Unpin(*r.Base);
  r.Base = nullptr;
}

// Gives back what r holds of the tree, its pin and its claim; its
// directory no longer names it.
void DirTree::unpin(Request& r) {
  unpinBase(r);
  cache_.Unclaim(r.Claimed);
  r.Claimed = 0;
  r.For->Asked = nullptr;
}

// Undoes Prepare, r's read untaken: r's pin and claim are given back, and
// the directory's storage, emptied, goes back to it from r.Got.
void DirTree::giveBack(Request& r) {
  unpin(r);
  r.Got.ForgetRead();
  r.Got.Swap(*r.For);
}

void DirTree::Withdraw(Request& r) {
  CheckOwner();
  giveBack(r);
  r.For->State = DirState::Left;
}

void DirTree::Absorb(Request& r) {
  CheckOwner();
  Dir& d = *r.For;
  if (r.Outcome != ReadOutcome::Read) {
    // Out of descriptors (the budget shrinks to fit) or of memory: the
    // walk reads this one itself when it gets there. Unpinned first, so
    // that shrinking may close the descriptor it was to open from. Shrink
    // counts the failed open among those in flight (inFlight_), so its
    // claim is given back only after, by Withdraw, which finds the pin
    // given back already.
    unpinBase(r);
    if (r.Outcome == ReadOutcome::NoDescriptors) cache_.Shrink();
    Withdraw(r);
    return;
  }
  unpin(r);
  if (d.Parent != nullptr) cache_.Opened(*d.Parent);
  d.Swap(r.Got);
  if (d.Reused) {
    d.Reused = false;
    --reusedUnread_;
  }
  d.State = DirState::Done;
  int fd = r.Fd;
  r.Fd = -1;
  try {
    d.Children.assign(d.Subdirs.Size(), nullptr);
  } catch (const std::bad_alloc&) {
    // The walk cannot keep track of its subdirectories: it ends there, as
    // at a directory it cannot open.
    if (fd >= 0) setup_.Fs.Close(fd);
    d.ForgetRead();
    d.Errno = ENOMEM;
    return;
  }
  if (fd >= 0) cache_.Hold(d, fd, d.Subdirs.Size());
}

// Two attempts at most: the second only where the first open found no
// descriptor left, once those nobody uses are given back.
void DirTree::ReadHere(Dir& d, Request& r, std::span<char> buffer) {
  for (int attempt = 0;; ++attempt) {
    Prepare(d, r, false);
    Run(setup_, r, false, buffer);
    // The walk's open is not counted against the budget: it has its own
    // reserve, and when even that runs out, it gives back every held
    // descriptor nobody uses and tries once more, never waiting for a
    // reader.
    if (attempt == 1 || r.Got.FailedOp != DirOp::Open || !OutOfDescriptors(r.Got.Errno)) break;
    // Undone as Withdraw would, but for the state: Prepare issues d again.
    giveBack(r);
    cache_.GiveBackUnused();
  }
  Absorb(r);
}

void DirTree::RunHere(Request& r, std::span<char> buffer) {
  CheckOwner();
  Run(setup_, r, false, buffer);
  if (r.Got.FailedOp == DirOp::Open && OutOfDescriptors(r.Got.Errno)) {
    Dir& d = *r.For;
    Withdraw(r);
    ReadHere(d, r, buffer);
    return;
  }
  Absorb(r);
}

void DirTree::Release(Dir* d) {
  CheckOwner();
  // Its storage may be reused for another directory.
  for (Recent& r : recent_) {
    if (r.D == d) r.D = nullptr;
  }
  // A directory a request is out for is never freed nor reused under it.
  assert(d->State != DirState::Issued);
  Dir* parent = d->Parent;
  if (parent != nullptr) parent->Children[d->Ordinal] = ConsumedDir();
  if (d == startDir_) startDir_ = nullptr;
  bool done = std::all_of(d->Children.begin(), d->Children.end(),
                          [](const Dir* c) { return c == nullptr || c == ConsumedDir(); });
  if (!done || spare_.size() + reusedUnread_ >= maxSpare || d->CapacityBytes() > maxSpareBytes) {
    destroy(d);
    return;
  }
  cache_.Drop(*d);
  d->Reset();
  spare_.push_back(d);
}

// Frees d and every directory read below it that the walk did not reach,
// deepest first, by the records' own links: it runs from the tree's
// destructor too, where running out of memory could not be reported. Each
// directory's children are looked through once: back from a child, the
// search goes on after it.
// Requests still out for any of them no longer look at them (~ReadAhead
// closes what they hold).
void DirTree::destroy(Dir* d) {
  auto held = [](const Dir* c) { return c != nullptr && c != ConsumedDir(); };
  Dir* at = d;
  size_t from = 0;
  while (at != nullptr) {
    auto child = std::find_if(at->Children.begin() + static_cast<std::ptrdiff_t>(from),
                              at->Children.end(), held);
    if (child != at->Children.end()) {
      at = *child;
      from = 0;
      continue;
    }
    Dir* parent = at == d ? nullptr : at->Parent;
    if (parent != nullptr) {
      parent->Children[at->Ordinal] = nullptr;
      from = at->Ordinal + 1;
    }
    // Its address may come back for another directory: no path formed for
    // it may be taken for that one's.
    for (Recent& r : recent_) {
      if (r.D == at) r.D = nullptr;
    }
    cache_.Drop(*at);
    if (at->Reused) --reusedUnread_;
    delete at;
    at = parent;
  }
}

bool Precedes(const Dir& a, const Dir& b) {
  const Dir* x = &a;
  const Dir* y = &b;
  while (x->Depth > y->Depth) x = x->Parent;
  while (y->Depth > x->Depth) y = y->Parent;
  // One lies below the other, or they are the same.
  if (x == y) return a.Depth < b.Depth;
  while (x->Parent != y->Parent) {
    x = x->Parent;
    y = y->Parent;
  }
  return x->Ordinal < y->Ordinal;
}

bool ChildPrecedes(Dir& parent, size_t k, const Dir& b) {
  // A record of where it would sit is all that Precedes looks at.
  Dir place;
  place.Parent = &parent;
  place.Ordinal = static_cast<std::uint32_t>(k);
  place.Depth = parent.Depth + 1;
  return Precedes(place, b);
}

}  // namespace vorn::scanner
