// Whether reads wait for storage (ReadAhead::ReadsWaited): a tree not in
// the cache, where more readers keep more requests in flight. A read
// waited where its thread gave up its processor to wait inside one of its
// calls that may wait for storage (Request::Slept, counted as fs.h says),
// for the walk's own reads (readHere) and the readers' alike (tallyRead);
// never by the wall time a read took, which rises with other programs'
// load. The queue itself, and who wakes whom, are in readahead.cpp.
#include <cstddef>

#include "scanner/read/readahead.h"

namespace vorn::scanner {

namespace {

// The walk's first reads, before readers start, are each counted: on a
// tree not in the cache, the first reads are the ones that tell, and
// readers start sooner for them (reading.cpp).
constexpr size_t firstReads = 32;
// Of those, this many at least, and half of those counted so far, must
// have slept. On a fast disk some reads of a tree not in the cache find
// their blocks read along with others', while a cached tree may have lost
// a block or two to reclaim, or sleep on the journal now and then: one or
// two sleeps tell nothing.
constexpr size_t leastFirstSlept = 3;
constexpr size_t firstSleptShare = 2;
// Past them, one read in so many is counted, the walk's and the readers'
// alike, in the order they are made or issued: a count costs two system
// calls for each call of the read, about as much again as the read itself.
constexpr size_t sampleEvery = 32;
// Those are counted in runs of this many, and an eighth of a run sleeping
// tells that reads wait: a part of the tree that is not in the cache, met
// late. Inside its calls, a read of a cached directory sleeps only where
// the kernel makes it wait for something else (reclaim, the journal), far
// less often than that, however loaded the machine: a cached tree gives
// the same decision in every run.
constexpr size_t samplesPerCount = 32;
constexpr size_t sleptShareOfCount = 8;

}  // namespace

bool ReadAhead::countsSleeps() {
  if (cold_) return false;
  if (!Started() && walkReads_ < firstReads) return true;
  return ++sinceSample_ % sampleEvery == 0;
}

// Counts whether r slept, where it was counted: once reads are seen to
// wait, the tree stays one whose reads wait, and nothing more is counted.
void ReadAhead::tallyRead(const Request& r, bool byWalk) {
  if (!r.CountSleeps || cold_) return;
  if (byWalk && !Started() && firstCounted_ < firstReads) {
    ++firstCounted_;
    if (r.Slept) ++firstSlept_;
    if (firstSlept_ >= leastFirstSlept && firstSleptShare * firstSlept_ >= firstCounted_) {
      cold_ = true;
    }
    return;
  }
  if (r.Slept) ++sampledSlept_;
  if (sleptShareOfCount * sampledSlept_ >= samplesPerCount) cold_ = true;
  if (++sampled_ == samplesPerCount) sampled_ = sampledSlept_ = 0;
}

// Reads d for the walk, now. It never waits for a reader: one may be
// caught in a call that never returns (a hung network mount) in a
// directory the walk may never reach.
void ReadAhead::readHere(Dir& d, std::span<char> buffer) {
  here_->CountSleeps = countsSleeps();
  tree_.ReadHere(d, *here_, buffer);
  noteWalkRead(*here_);
}

}  // namespace vorn::scanner
