// What read-ahead measures, and what it decides from that: whether reads
// wait for the disk (a tree not in the cache, where every reader runs), told
// from reads slowed because their thread lost its processor (tallyRead,
// SawSlowReads, and the walk's first reads, each checked for a sleep, in
// readHere); and, on a cached tree, whether its readers shorten the walk,
// judged every few dozen directories the walk enters on how long it waited
// for a processor (judgeIfDue, judge, ReadersWanted). The queue itself, and
// who wakes whom, are in readahead.cpp.
#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>

#include "scanner/machine.h"
#include "scanner/readahead.h"

namespace vorn::scanner {

namespace {

// A read this long, beyond half a microsecond per entry, waited for
// something, the disk or a processor (tallyRead tells which): a cached
// directory of a few dozen entries reads in microseconds.
constexpr std::uint64_t slowReadNs = 250'000;
constexpr std::uint64_t perEntryNs = 500;
// Reads between two counts of slow ones.
constexpr size_t readsPerCount = 256;
// The walk's first reads, each of which is checked for a sleep: on a tree
// not in the cache, the first reads are the ones that tell.
constexpr size_t readsToProbe = 32;

// Directories the walk enters between two judgements of its readers: a
// look at its thread's scheduler statistics costs about as much as reading
// one small directory.
constexpr size_t judgeEvery = 64;

// Whether a read of a directory of so many entries took long enough to
// have waited for something: the disk, or a processor.
bool slowRead(std::uint64_t ns, size_t entries) { return ns > slowReadNs + perEntryNs * entries; }

// Whether a slow read of readNs on the calling thread lost its processor
// rather than waited for the disk. It did if, since the thread's clocks
// were last seen (since it began, at the first look), the thread never
// gave up its processor to wait (another program took it, or the host
// took it from under the whole machine), or it waited on a run queue for
// half of readNs or more, behind other programs or the walk's own
// threads. Seen becomes now. Where the kernel keeps no such statistics,
// every slow read counts as a wait for the disk, as its wall time says.
// A wait from before the read counts as well (a sleep in a write, a
// reader's wait for work): that errs towards the wall time's word.
// (Processor time would be worse: all the work since the last look,
// writes included, would count.)
// The statistics are opened for the one look and closed at once: a slow
// read is rare on a cached tree. That descriptor fits in what the read's
// open claimed from the walk's budget (held until the walk takes the
// request in), or for the walk's own read, in its reserve for opens, of
// which the read's open left one free.
bool lostProcessor(std::uint64_t readNs, ClockSeen& seen, ClockSample clock) {
  ThreadTimes now = clock();
  // Unknown sleeps count as a sleep: the read is then judged by its
  // run-queue time alone.
  bool mayHaveSlept = !now.SleepsKnown || !seen.At.SleepsKnown || now.Sleeps > seen.At.Sleeps;
  std::uint64_t from = seen.Known && seen.At.RunQueueKnown ? seen.At.RunQueue : 0;
  std::uint64_t waited = now.RunQueue > from ? now.RunQueue - from : 0;
  seen = {now, true};
  if (!mayHaveSlept) return true;
  return now.RunQueueKnown && waited * 2 >= readNs;
}

// Adds share as the latest of the last shares, and returns the least.
double leastOfLast(double (&last)[JudgedPeriods], double share) {
  std::copy(std::begin(last) + 1, std::end(last), std::begin(last));
  last[JudgedPeriods - 1] = share;
  return *std::min_element(std::begin(last), std::end(last));
}

}  // namespace

// Whether r, a reader's read, was slow because its thread lost its
// processor rather than waited for the disk (seen: the reader's clocks
// where it last looked).
bool ReadAhead::lostProcessorReading(const Request& r, ClockSeen& seen) const {
  return slowRead(r.Nanoseconds, r.Got.Entries.Size()) &&
         lostProcessor(r.Nanoseconds, seen, sample_);
}

// Begins the walk's first period of measurement.
void ReadAhead::beginPeriod() {
  periodClock_ = walkSample();
  periodWall_ = MonotonicNs();
}

// A period ends with the take that fills it, counted whole.
void ReadAhead::judgeIfDue() {
  if (periodTakes_ >= judgeEvery) judge();
}

// The walking thread's clocks: through the descriptor it keeps, or the
// sampler it was given.
ThreadTimes ReadAhead::walkSample() { return clock_ != nullptr ? clock_->Sample() : sample_(); }

// Judges the readers on the period of measurement just ended, the
// directories the walk entered since the last judgement (ReadersWanted):
// a reader fewer while the walk waits for a processor, none added again
// once one was parked for that. The walk competes only if it waited in
// three periods running: a wait of a millisecond or two (the system's own
// threads, a program that wakes now and then) fills a period or two, and
// must not cost the rest of the walk its readers. (What readers measure of
// themselves is no better guide: on an idle machine they wait to run again
// after wake-ups, and sometimes for a third of a period's wall time.)
// Readers start as many as a cached tree may have (ceiling_), so here they
// only go down: ReadersWanted asks for one more only while fewer than
// ceiling_ run, which happens only where addReader could not start one.
void ReadAhead::judge() {
  ThreadTimes now = walkSample();
  std::uint64_t wall = MonotonicNs();
  ReaderMeasurements m;
  m.Processors = processors_;
  m.CachedReaders = ceiling_;
  m.Running = active_;
  double share = RunQueueShare(periodClock_, now, wall - periodWall_);
  m.WalkRunQueueShare = leastOfLast(walkShares_, share);
  m.ReadyShare = static_cast<double>(periodReady_) / static_cast<double>(periodTakes_);
  periodClock_ = now;
  periodWall_ = wall;
  periodTakes_ = periodReady_ = 0;
  unsigned wanted = ReadersWanted(m);
  if (wanted < active_) ceiling_ = wanted;
  setActive(wanted);
}

bool ReadAhead::SawSlowReads() const {
  // Once readers run, the walk's read may also wait for a lock a reader
  // holds in the kernel: it takes one slow read in ten (tallyRead).
  if (cold_) return true;
  if (Started()) return false;
  // Before readers start, the walk's first reads are each checked for a
  // sleep, and half of them must have slept, three at least: on a fast
  // disk most reads of a tree not in the cache are quick, and a cached
  // tree may have lost a block or two to reclaim, or sleep on the journal
  // now and then. Those reads count by their sleeps alone, never as slow
  // reads. Past them, two slow reads are enough if they are an eighth of
  // the walk's reads.
  constexpr size_t leastSlow = 2;
  constexpr size_t slowShare = 8;
  constexpr size_t leastSlept = 3;
  constexpr size_t sleptShare = 2;
  return (slowReads_ >= leastSlow && slowShare * slowReads_ >= timedReads_) ||
         (sleptReads_ >= leastSlept && sleptShare * sleptReads_ >= probedReads_);
}

// Counts the reads that waited for the disk, where more readers keep more
// requests in flight.
void ReadAhead::tallyRead(const Request& r, bool byWalk, std::optional<bool> slept) {
  if (slept) {
    // One of the walk's first reads: whether it slept is all there is to
    // know. A read that gave up its processor to wait, however short,
    // waited for the disk; one that never did, however long, lost its
    // processor.
    ++probedReads_;
    if (*slept) ++sleptReads_;
  } else if (slowRead(r.Nanoseconds, r.For->Entries.Size())) {
    // A slow read, checked against how its thread spent the time since its
    // last look: one that never gave up its processor to wait lost it (to
    // another program, or the host took it away), and so did one whose
    // thread waited on a run queue for half of it, behind other programs'
    // work or the walk's own readers. Neither waited for the disk, and
    // more readers would only add to that work. On a tree known to wait
    // for the disk, nearly every read is slow and none is checked
    // (CheckSlow).
    bool waitedForDisk =
        cold_ || !(byWalk ? lostProcessor(r.Nanoseconds, clockSeen_, sample_) : r.LostProcessor);
    if (waitedForDisk) ++slowReads_;
  }
  // A reader that lost the processor midway reads slowly too, one read in
  // a hundred or so on a cached tree; on a cold one, every few reads.
  if (slowReads_ * 10 >= readsPerCount) cold_ = true;
  if (++timedReads_ == readsPerCount) timedReads_ = slowReads_ = 0;
}

// Reads d for the walk, now. It never waits for a reader: one may be
// caught in a call that never returns (a hung network mount) in a
// directory the walk may never reach.
void ReadAhead::readHere(Dir& d, std::span<char> buffer) {
  // Before readers start, the walk sleeps in nothing but its reads and
  // its writes. Its first few reads are each checked for a sleep; past
  // them, the sleeps since the last look stand in, at a slow read.
  std::optional<bool> slept;
  ThreadTimes before;
  bool probed = !Started() && walkReads_ < readsToProbe;
  if (probed) before = sleeps();
  tree_.ReadHere(d, *here_, buffer);
  if (probed) {
    ThreadTimes after = sleeps();
    if (before.SleepsKnown && after.SleepsKnown) {
      slept = after.Sleeps > before.Sleeps;
      clockSeen_.At.Sleeps = after.Sleeps;
      clockSeen_.At.SleepsKnown = true;
    }
  }
  noteWalkRead(*here_, slept);
}

// The walking thread's sleeps, at no more than one system call.
ThreadTimes ReadAhead::sleeps() {
  return sample_ == SampleThisThread ? SleepsOfThisThread() : sample_();
}

}  // namespace vorn::scanner
