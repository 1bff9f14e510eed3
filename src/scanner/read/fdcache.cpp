// The budget, from the process's limit and the descriptors it has open
// (descriptorsInUse), and the cache's bookkeeping: the held descriptors
// in a list threaded through the directories themselves (Dir::LruPrev,
// LruNext), so that holding and giving back allocate nothing; evict gives
// back from its least recent end.
#include "scanner/read/fdcache.h"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cassert>
#include <new>
#include <vector>

namespace vorn::scanner {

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
  // three where it is not), those that the walk keeps once it has moved
  // into a process of its own, and the walk's own open, kept out of the
  // readers' reach so that the walk never needs to wait for them.
  constexpr rlim_t report = 1;    // the walk's outcome, to the process that started it
  constexpr rlim_t standIn = 1;   // what takes the place of the output once the walk ends
  constexpr rlim_t openFrom = 1;  // the directory the walk's own open starts from
  constexpr rlim_t wanted = 1024;
  constexpr rlim_t probed = 4096;
  constexpr rlim_t guessedInUse = 3 + 2;  // the standard three, a couple inherited
  rlim_t inUse = limit.rlim_cur <= probed ? descriptorsInUse(limit.rlim_cur) : guessedInUse;
  rlim_t reserved = inUse + report + standIn + openFrom + OpenDescriptors;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > reserved + wanted) return wanted;
  if (limit.rlim_cur <= reserved + 1) return 1;
  return static_cast<size_t>(limit.rlim_cur - reserved);
}

FdCache::FdCache(FileSystem& fs, size_t budget)
    : fs_(fs), budget_(std::max<size_t>(budget, 1)), given_(budget_) {}

bool FdCache::RoomToOpen() {
  size_t want = inFlight_ + OpenDescriptors;
  if (held_ + want > budget_) evict(budget_ > want ? budget_ - want : 0, nullptr);
  return held_ + want <= budget_;
}

// The budget becomes what the process could hold, bounded below by room
// for one more open and above by the budget given; held descriptors past
// what that leaves beside the claims are closed.
void FdCache::Shrink() {
  // The process holds no more than may be open now: held, and claimed by
  // issued opens (the failed one's included), less what one open needs.
  size_t open = held_ + inFlight_;
  size_t couldHold = open > OpenDescriptors ? open - OpenDescriptors : 0;
  // Never below room for one more open beside those claimed (the claims,
  // one open's claim, and the descriptor it opens from, held): a request
  // claims from its issue until the walk takes it in, so a reader caught
  // in a slow read keeps its claim, and with no room left the others would
  // wait for it. A reader that runs out again leaves its directory to the
  // walk, which has a reserve of its own.
  size_t roomForOneMore = inFlight_ + OpenDescriptors + 1;
  // And never above the budget given, past which readers would take from
  // the walk's reserve.
  budget_ = std::min(given_, std::max({couldHold, roomForOneMore, size_t{1}}));
  // Held descriptors take what the claims leave of it.
  size_t heldAllowed = budget_ > inFlight_ ? budget_ - inFlight_ : 0;
  evict(heldAllowed, nullptr);
}

void FdCache::GiveBackUnused() { evict(0, nullptr); }

void FdCache::Hold(Dir& d, int fd, size_t subdirs) {
  d.OpensLeft = static_cast<std::uint32_t>(subdirs);
  d.Fd = fd;
  d.LruPrev = nullptr;
  d.LruNext = lruHead_;
  if (lruHead_ != nullptr) lruHead_->LruPrev = &d;
  lruHead_ = &d;
  if (lruTail_ == nullptr) lruTail_ = &d;
  ++held_;
  evict(budget_ > inFlight_ ? budget_ - inFlight_ : 0, &d);
}

void FdCache::closeHeld(Dir& d) {
  // A pinned descriptor has an open relative to it under way.
  assert(d.FdUsers == 0);
  fs_.Close(d.Fd);
  d.Fd = -1;
  (d.LruPrev != nullptr ? d.LruPrev->LruNext : lruHead_) = d.LruNext;
  (d.LruNext != nullptr ? d.LruNext->LruPrev : lruTail_) = d.LruPrev;
  d.LruPrev = d.LruNext = nullptr;
  --held_;
}

void FdCache::Drop(Dir& d) {
  // Going away: at the end of a walk, requests still out are never taken
  // in, and their pins go with them. During the walk a directory is
  // released only once every request below it was taken in.
  d.FdUsers = 0;
  if (d.Fd >= 0) closeHeld(d);
}

// Gives back the least recently held descriptors that nobody is using, but
// never that of exempt, until at most keep are held; they are opened again
// from an ancestor when needed.
void FdCache::evict(size_t keep, const Dir* exempt) {
  for (Dir* at = lruTail_; held_ > keep && at != nullptr;) {
    Dir* prev = at->LruPrev;
    if (at != exempt && at->FdUsers == 0) closeHeld(*at);
    at = prev;
  }
}

void FdCache::Opened(Dir& parent) {
  if (parent.OpensLeft > 0) --parent.OpensLeft;
  if (parent.OpensLeft == 0 && parent.FdUsers == 0 && parent.Fd >= 0) closeHeld(parent);
}

void FdCache::Unpin(Dir& d) {
  --d.FdUsers;
  if (d.OpensLeft == 0 && d.FdUsers == 0 && d.Fd >= 0) closeHeld(d);
}

}  // namespace vorn::scanner
