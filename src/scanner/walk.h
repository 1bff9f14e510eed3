// A walk run with chosen knobs (read/options.h): how many readers work
// ahead of it and within which bounds. Not a setting of the tool; tests,
// fuzzers and benchmarks choose.
#pragma once

#include <string_view>

#include "base/base.h"
#include "scanner/read/fs.h"
#include "scanner/read/options.h"

namespace vorn::scanner {

/// The knobs vorn runs with.
WalkOptions DefaultWalkOptions();

/// Scan with the given knobs.
Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start,
            const WalkOptions& options);

}  // namespace vorn::scanner
