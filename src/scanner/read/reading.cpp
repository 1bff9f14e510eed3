// When readers start, how many and where (reading.h). Readers are due once
// the tree has shown some size (sooner, after a few reads, when reads wait
// for storage), only with descriptors to spare (readersDue); how many
// start, if any, PlanReaders decides (machine.h), or the options' counts;
// where readers run in a helper, the rest of the walk is handed to a
// helper process that they run in, and the process that made it writes
// what the helper hands back (helper.h). Readers are asked for once; a
// plan that gave none for now is asked again once reads wait
// (askForReaders).
#include "scanner/read/reading.h"

#include <algorithm>
#include <new>
#include <utility>

#include "log/log.h"
#include "scanner/read/fdcache.h"
#include "scanner/read/helper.h"
#include "scanner/read/readahead.h"

namespace vorn::scanner {

namespace {

constexpr size_t minBudgetForReaders = 8;
// Directories the walk reads itself before readers are due (where
// PlanReaders decides): a tree of a dozen directories is read sooner alone
// than with readers started for it.
constexpr size_t readersDueAfter = 16;
// The same on a tree whose reads wait for storage: a tree of three or four
// directories is done sooner alone.
constexpr size_t coldStartAfter = 4;

// How many read once readers are stuck, for a walk given its counts: one
// more for each.
Replan addedForStuck(const WalkOptions& options) {
  unsigned readers = options.Readers;
  unsigned most = std::max(options.Readers, options.MaxReaders);
  return [readers, most](unsigned stuck) {
    unsigned added = std::min(stuck, MostAddedForStuck);
    return ReaderPlan{.Helper = true, .Readers = readers + added, .MaxReaders = most + added};
  };
}

}  // namespace

Reading::Reading(FileSystem& fs, std::string prefix, std::string_view start, Formats formats,
                 const WalkOptions& options)
    : options_(options), budget_(options.FdBudget != 0 ? options.FdBudget : DescriptorBudget()) {
  ahead_ = std::make_shared<ReadAhead>(fs, std::move(prefix), start, log::IsSilent, budget_,
                                       options_.Ahead, std::move(formats));
  buffer_.reset(new char[ReadBufferSize]);
}

std::span<char> Reading::buffer() { return {buffer_.get(), ReadBufferSize}; }

Dir* Reading::ReadStart() { return entered(ahead_->ReadStart(buffer())); }

Dir* Reading::Take(Dir& parent, size_t k) { return entered(*ahead_->Take(parent, k, buffer())); }

void Reading::Return(Dir& d) {
  held_.pop_back();
  ahead_->Return(&d);
}

// Readers may still be reading ahead; the walk is over all the same.
void Reading::Stop() {
  if (readersStopped_) return;
  readersStopped_ = true;
  ahead_->Stop(options_.WaitForReaders);
}

void Reading::End(const Result& result) {
  if (runs_ == Runs::InHelper) EndHelper(result);
  Stop();
}

// Makes d, read, the deepest directory the walk holds, unless reading it
// failed, and asks for readers from there: null where the rest of the walk
// went to a helper that saw it to its end.
Dir* Reading::entered(Dir& d) {
  if (d.Errno != 0) return &d;
  held_.push_back(&d);
  subdirsSeen_ += d.Subdirs.Size();
  if (d.Subdirs.Size() > 0) askForReaders();
  return runs_ == Runs::HelperFinished ? nullptr : &d;
}

// Asks for readers, from the directory just entered, which has
// subdirectories for them: the first time where they are due, or threads
// a second time after a start with none, once reads wait.
void Reading::askForReaders() {
  switch (asked_) {
    case Asked::Not:
      if (options_.Planned || options_.Readers > 0) startReaders();
      return;
    case Asked::NoReaders: {
      // The plan left readers out while reads came from the cache; now
      // that they wait, it gives some.
      if (!ahead_->ReadsWaited()) return;
      asked_ = Asked::Done;
      ReaderPlan plan = planReaders();
      startPool(plan.Readers, plan.MaxReaders);
      return;
    }
    case Asked::Done: return;
  }
}

// Whether readers are due from here on: at once where forced, else once
// the tree has shown some size, or as soon as reads waited for storage
// (cold), and only with descriptors to spare: near the limit the walk
// reads alone. A tree that hardly branches (a chain of single
// directories) gives them nothing to read beside the walk: it must have
// shown two subdirectories for every directory read so far.
bool Reading::readersDue(bool cold) {
  size_t reads = ahead_->WalkReads();
  if (budget_ < minBudgetForReaders) return false;
  if (options_.Forced) return true;
  if (subdirsSeen_ < 2 * reads) return false;
  return cold || reads >= (options_.Planned ? readersDueAfter : options_.StartAfter);
}

// Starts readers where they are due and, for a planned walk, where
// PlanReaders gives any, from the directory just entered on; else they
// are asked for again at the next directory.
void Reading::startReaders() {
  bool cold = ahead_->ReadsWaited() && ahead_->WalkReads() >= coldStartAfter;
  if (!readersDue(cold)) return;
  unsigned readers = options_.Readers;
  unsigned maxReaders = options_.MaxReaders;
  if (options_.Planned) {
    // None now may still be some later, once reads are seen to wait:
    // asked again at the next directory (the facts are looked up once).
    ReaderPlan plan = planReaders();
    if (!plan.Helper) return;
    readers = plan.Readers;
    maxReaders = plan.MaxReaders;
  }
  // Once readers run, one may get stuck in a call that cannot be
  // interrupted: the process the shell waits for stays out of that, and
  // hands the rest of the walk to a helper process that the readers run
  // in. The helper is asked for once: where none could be made, the
  // system has none to give, and where one ended the walk, there is
  // nothing left to ask for. The walk reads alone rather than ask again
  // at every directory, or write again what a helper wrote.
  if (options_.InHelper && handOff() != Handoff::Where::InHelper) {
    asked_ = Asked::Done;
    return;
  }
  // The threads are asked for once too: where the system refuses them, it
  // has none to give. Only a plan that gives none for now is asked again,
  // once reads wait.
  asked_ = readers == 0 ? Asked::NoReaders : Asked::Done;
  startPool(readers, maxReaders);
  // Where the system refuses the readers planned, as where it refuses
  // the helper, the walk reads on alone.
  if (runs_ == Runs::InHelper && readers > 0 && !ahead_->Started()) GiveUpHelper();
}

// Starts the readers of the pool on the directories the walk holds now.
// How many read once readers are stuck is as PlanReaders has it, or for a
// walk given its counts, one more for each.
void Reading::startPool(unsigned readers, unsigned most) {
  Replan replan = options_.Planned ? Replan([this](unsigned stuck) { return planReaders(stuck); })
                                   : addedForStuck(options_);
  ahead_->Start(readers, most, held_, std::move(replan), options_.StuckAfter);
}

// Hands the rest of the walk to a helper process, and says where the walk
// is then: in the helper, which starts the readers; or here, where the
// helper has walked on to the end (outcome_), or where none could, and
// the walk goes on alone from this point, past what was written meanwhile.
Handoff::Where Reading::handOff() {
  std::vector<int> held;
  for (const Dir* d : held_) {
    if (d->Fd >= 0) held.push_back(d->Fd);
  }
  Handoff h = HandOff(held);
  switch (h.At) {
    case Handoff::Where::InHelper: runs_ = Runs::InHelper; break;
    case Handoff::Where::Finished:
      runs_ = Runs::HelperFinished;
      outcome_ = std::move(h.Outcome);
      break;
    case Handoff::Where::Alone: log::SkipMessages(h.Written); break;
  }
  return h.At;
}

// What PlanReaders gives now. Facts that cannot be looked up for want
// of memory give no readers: the walk reads on alone.
ReaderPlan Reading::planReaders(unsigned stuck) {
  if (!facts_) {
    try {
      facts_ = options_.Facts ? *options_.Facts : FactsOfThisProcess();
    } catch (const std::bad_alloc&) {
      return {};
    }
  }
  return PlanReaders({.Processors = facts_->Processors,
                      .ReadsWaited = ahead_->ReadsWaited(),
                      .StuckReaders = stuck,
                      .MemoryLimit = facts_->MemoryLimit,
                      .AddressSpaceLimit = facts_->AddressSpaceLimit,
                      .Output = facts_->Output,
                      .Silent = log::IsSilent});
}

}  // namespace vorn::scanner
