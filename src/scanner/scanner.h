// The walk over an input tree and the report of what it finds: what the
// rest of the program uses of the scanner.
#pragma once

#include <string_view>

#include "base/base.h"
#include "scanner/read/fs.h"

namespace vorn::scanner {

/// Checks that start exists below root, then walks it depth first in byte
/// order of names, reporting hidden entries, symbolic links and media files.
/// Stops at the first file-system error and returns it.
Result Scan(const Context& ctx, std::string_view root, std::string_view start);

/// Scan over the given file system instead of the real one.
Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start);

/// The text of a file-system error: the operation, the walk path and the
/// system's message for errnum with a lower-case first letter.
Error FileError(std::string_view op, std::string_view walkPath, int errnum);

/// For the entry point, once it has written its last line: closes standard
/// output, so that a pipeline sees its end, then waits briefly for a helper
/// process that a walk handed itself to (read/helper.h) to end, so that
/// whoever waits for this process counts the helper's processor time (a
/// reader stuck in a call may keep it much longer). Nothing where no
/// helper was made.
void LetHelperEnd();

}  // namespace vorn::scanner
