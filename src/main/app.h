// The vorn command: its declaration, its action and the process entry.
#pragma once

#include <string>
#include <string_view>

#include "base/base.h"
#include "cmdline/cmdline.h"

namespace vorn::app {

/// The declared command: name, usage, arguments, options and action.
cmdline::Command DeclareCommand();

/// Where a scan of input starts: the directory its walk paths are relative
/// to, and the one path element (or ".") that is walked.
struct Location {
  std::string RootDir;
  std::string StartPath;
};

/// Splits the input text into root directory and start path.
Location SplitInput(std::string_view input);

/// Runs vorn with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace vorn::app
