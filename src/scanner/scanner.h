// The walk over an input tree and the report of what it finds.
#pragma once

#include <string_view>

#include "base/base.h"
#include "scanner/fs.h"
#include "scanner/model.h"

namespace vorn::scanner {

/// Checks that start exists below root, then walks it depth first in byte
/// order of names, reporting hidden entries, symbolic links and media files.
/// Stops at the first file-system error and returns it.
Result Scan(const Context& ctx, std::string_view root, std::string_view start);

/// Scan over the given file system instead of the real one.
Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start);

/// Lets walks of the real file system move into a child process of their
/// own before their readers start, so that a reader stuck in a call the
/// kernel will not interrupt cannot hold this process's exit. For the
/// program's entry point only: this process then ends from within the walk,
/// with its outcome, and the child ends in Finish.
void SuperviseWalks();

/// Where the walk moved into this process, writes nothing more: closes
/// standard output and error, hands status to the waiting parent and ends
/// the process. Elsewhere returns status.
int Finish(int status);

/// The text of a file-system error: the operation, the walk path and the
/// system's message for errnum with a lower-case first letter.
Error FileError(std::string_view op, std::string_view walkPath, int errnum);

}  // namespace vorn::scanner
