// Whether reads wait for storage (ReadAhead::ReadsWaited): a tree not in
// the cache, where more readers keep more requests in flight. A read
// waited where its thread gave up its processor to wait inside one of its
// calls that may wait for storage (Request::Slept, counted as fs.h says),
// for the walk's own reads and the readers' alike; never by the wall time
// a read took, which rises with other programs' load.
#pragma once

#include <cstddef>

#include "scanner/read/request.h"

namespace vorn::scanner {

/// Picks the reads whose sleeps are counted and tells from them whether
/// reads wait for storage. The walking thread's alone. A read is made
/// alone when the walk makes it while no reader has started; walkReads is
/// how many reads the walk made before it.
class SleepSampler {
 public:
  /// Whether the next read counts its sleeps (Request::CountSleeps).
  bool CountsNext(bool alone, size_t walkReads);
  /// Takes in whether r slept, where it counted them, alone and walkReads
  /// being as they were when CountsNext was asked for it. Once reads are
  /// seen to wait, the tree stays one whose reads wait, and nothing more
  /// is counted.
  void Tally(const Request& r, bool alone, size_t walkReads);
  /// Whether reads were seen to wait for storage.
  [[nodiscard]] bool Waited() const { return waited_; }

 private:
  size_t firstSlept_ = 0;    // of the walk's first reads made alone, those that slept
  size_t sinceSample_ = 0;   // reads made or issued past those, counted or not
  size_t sampled_ = 0;       // of which counted, in the run of counts under way
  size_t sampledSlept_ = 0;  // of which slept
  bool waited_ = false;
};

}  // namespace vorn::scanner
