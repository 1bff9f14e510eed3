// How a walk reads: how many readers work ahead of it and within which
// bounds. Not a setting of the tool; tests, fuzzers and benchmarks choose.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "scanner/read/machine.h"
#include "scanner/read/window.h"

namespace vorn::scanner {

/// The knobs of one walk.
struct WalkOptions {
  // The three counts below hold where Planned is not set.
  unsigned Readers = 0;     // threads reading ahead; 0 reads all on the walking thread
  unsigned MaxReaders = 0;  // readers once reads are seen to wait for storage
  size_t StartAfter = 0;    // directories the walk reads itself before readers start
  size_t FdBudget = 0;      // descriptors held for later opens; 0: from the process's limit
  Window Ahead;
  bool WaitForReaders = true;  // join readers at the end, else leave them to end alone
  // Whether readers start, and how many, as PlanReaders decides from the
  // facts of the process and what the walk's reads showed, in place of the
  // fixed counts: how vorn runs.
  bool Planned = false;
  // The facts a planned walk decides from; unset, those of this process,
  // looked up once readers are first due.
  std::optional<ProcessFacts> Facts;
  // Start readers at the first directory with subdirectories, whatever the
  // tree has shown: for the test build that must exercise them every time.
  bool Forced = false;
  // Readers run in a helper process of their own (helper.h), which the
  // walk hands the rest of the walk to; else in this one, as threads.
  bool InHelper = false;
  // How long a reader's read on another directory may be out, while the
  // walk waits for a reader, before one more reader starts.
  std::chrono::nanoseconds StuckAfter = scanner::StuckAfter;
};

}  // namespace vorn::scanner
