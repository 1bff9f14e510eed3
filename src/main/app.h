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

/// Writes to fd, in one write, the error line of an allocation that failed
/// outside the walk, as the walk's first step would meet it: "stat START:
/// cannot allocate memory", with the start path and the styling that the
/// run gives the words (those after the program path). Reads the words with
/// the run's own parser and allocates nothing, so that it can be called when
/// memory has run out.
void WriteOutOfMemory(int fd, cmdline::WordList words);

/// Runs vorn with the process arguments and returns the exit status.
int Main(int argc, char** argv);

}  // namespace vorn::app
