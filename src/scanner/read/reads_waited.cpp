// How many reads are counted for sleeps, and how many sleeping tell that
// reads wait for storage (reads_waited.h).
#include "scanner/read/reads_waited.h"

#include <cstddef>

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

bool SleepSampler::CountsNext(bool alone, size_t walkReads) {
  if (waited_) return false;
  if (alone && walkReads < firstReads) return true;
  return ++sinceSample_ % sampleEvery == 0;
}

void SleepSampler::Tally(const Request& r, bool alone, size_t walkReads) {
  if (!r.CountSleeps || waited_) return;
  if (alone && walkReads < firstReads) {
    // Every one of these counted: this is read walkReads + 1 of them.
    if (r.Slept) ++firstSlept_;
    if (firstSlept_ >= leastFirstSlept && firstSleptShare * firstSlept_ >= walkReads + 1) {
      waited_ = true;
    }
    return;
  }
  if (r.Slept) ++sampledSlept_;
  if (sleptShareOfCount * sampledSlept_ >= samplesPerCount) waited_ = true;
  if (++sampled_ == samplesPerCount) sampled_ = sampledSlept_ = 0;
}

}  // namespace vorn::scanner
