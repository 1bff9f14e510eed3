// The helper process that the walk's readers live in. A reader caught in a
// call the kernel will not interrupt (a read on a dead network mount) keeps
// its whole process alive: so the readers run in a process that nobody
// waits for, and the process the shell started stays the one that writes
// the walk's output, with one thread, reached by every signal, stop and tool
// as the walk itself.
#pragma once

#include <cstdint>
#include <span>

#include "base/base.h"

namespace vorn::scanner {

/// Where a walk stands once HandOff returns.
struct Handoff {
  enum class Where : std::uint8_t {
    InHelper,  // this is the helper: it carries on the walk with readers
    Finished,  // the helper walked on to the end: Outcome is the walk's
    Alone,     // no helper could go on: the walk carries on here, alone
  };
  Where At = Where::Alone;
  Result Outcome;
  // Alone: messages written since the handoff, which the walk, taken up
  // again from there, must not write a second time.
  std::uint64_t Written = 0;
};

/// Hands the rest of the walk to a helper forked from this process, which
/// must have one thread; keep lists the descriptors the walk holds (the
/// helper closes every other one it inherited). In the helper, returns
/// InHelper, with every message of its from then on handed to this process.
/// Here, writes those messages as they come and returns Finished with the
/// outcome, or Alone where the helper, and one replacement, died or gave up
/// or no helper could be made.
Handoff HandOff(std::span<const int> keep);

/// In the helper: ends a helper that cannot go on (no reader thread could
/// be made, or no memory is left); the walk reads on alone.
[[noreturn]] void GiveUpHelper();

/// In the helper: hands the walk's outcome over and ends the process.
[[noreturn]] void EndHelper(const Result& outcome);

}  // namespace vorn::scanner
