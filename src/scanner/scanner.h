// The walk over an input tree and the report of what it finds.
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

}  // namespace vorn::scanner
