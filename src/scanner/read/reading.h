// The walk's one way down: the directories of one walk, handed to it read,
// sorted and with the bytes of every entry composed, and what works ahead
// of it. The walk enters what it is handed (ReadStart, Take), gives each
// back once done with it (Return) and ends (End). Whether readers start,
// when, how many and in which process is decided here, from the options
// and what the walk's reads have shown, never by the walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base.h"
#include "scanner/read/compose.h"
#include "scanner/read/dir.h"
#include "scanner/read/fs.h"
#include "scanner/read/helper.h"
#include "scanner/read/machine.h"
#include "scanner/read/options.h"

namespace vorn::scanner {

class ReadAhead;

/// The reading of one walk, from the walking thread.
class Reading {
 public:
  /// Reads the tree whose directories' full names begin with prefix, from
  /// the walk path start, through fs, composing entries in formats.
  Reading(FileSystem& fs, std::string prefix, std::string_view start, Formats formats,
          const WalkOptions& options);
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  // ReadStart and Take give the directory the walk enters, then the
  // deepest it holds; or one that could not be read (Errno set), which it
  // does not enter, as the walk ends there; or null, where the rest of the
  // walk went to a helper process that saw it to its end and wrote it, and
  // Outcome() is the walk's.

  /// The start directory, read on the walking thread.
  Dir* ReadStart();
  /// Subdirectory ordinal k of parent, read and sorted: read ahead, or now
  /// on the walking thread.
  Dir* Take(Dir& parent, size_t k);
  /// The walk is done with d, the deepest directory it holds.
  void Return(Dir& d);
  /// The deepest directory the walk holds, or null.
  [[nodiscard]] Dir* Deepest() const { return held_.empty() ? nullptr : held_.back(); }
  /// The outcome of a walk that a helper process saw to its end.
  Result Outcome() { return std::move(outcome_); }

  /// Stops the readers: the walk is over, or out of memory.
  void Stop();
  /// The walk is over with result: a helper process hands it over and
  /// ends; elsewhere, the readers stop.
  void End(const Result& result);

 private:
  // What the walk has asked for readers. Each is asked for once: the
  // helper process, and the threads. Only after a start with no readers
  // (a plan that gave a helper none while reads came from the cache: two
  // processors, where the helper walks with no reader and the walk's
  // writes overlap its reads) are threads asked for a second time, once
  // reads wait for storage.
  enum class Asked : std::uint8_t {
    Not,        // nothing yet: asked at each directory with subdirectories until due
    NoReaders,  // a start with no readers: threads are asked for once reads wait
    Done,       // all there is to ask: never asked again
  };
  // Where the rest of the walk runs.
  enum class Runs : std::uint8_t {
    Here,            // in this process: never handed off, or no helper could go on
    InHelper,        // this is the helper process, which hands its outcome over
    HelperFinished,  // a helper walked on to the end: outcome_ is the walk's
  };

  std::span<char> buffer();
  Dir* entered(Dir& d);
  void askForReaders();
  bool readersDue(bool cold);
  void startReaders();
  void startPool(unsigned readers, unsigned most);
  Handoff::Where handOff();
  ReaderPlan planReaders(unsigned stuck = 0);

  const WalkOptions options_;
  const size_t budget_;  // descriptors held for later opens
  std::shared_ptr<ReadAhead> ahead_;
  std::unique_ptr<char[]> buffer_;     // the walking thread's for its own reads
  std::vector<Dir*> held_;             // the directories entered and not yet returned
  size_t subdirsSeen_ = 0;             // subdirectories in the listings read so far
  std::optional<ProcessFacts> facts_;  // those PlanReaders is given, once looked up
  bool readersStopped_ = false;        // Stop has run: the readers are stopped once
  Asked asked_ = Asked::Not;
  Runs runs_ = Runs::Here;
  Result outcome_;  // the walk's, set only where runs_ is HelperFinished
};

}  // namespace vorn::scanner
