// How the walk opens a directory below its start: relative to the nearest
// ancestor whose descriptor is held, by its path from there in one call
// that follows no link, or one element at a time where the system refuses
// that call; from the start when no ancestor is held. Which ancestor is
// held, and for how long, is the descriptor cache's (fdcache.h).
#pragma once

#include <string>
#include <string_view>

#include "scanner/read/fs.h"

namespace vorn::scanner {

/// Opens the directory at path (names joined by "/", none empty) below the
/// open directory baseFd, or below the start (prefix, the root directory
/// with a final "/", then start, the start path) when baseFd is -1; an
/// empty path is the start itself. walkPath is the directory's walk path:
/// after prefix, its full name. Below the start no symbolic link is
/// followed, whichever way: a link swapped in for a directory on the way
/// makes the open fail with ENOTDIR, as does a directory on the way moved
/// out from under the one it is opened from during the call. 0 with the
/// descriptor in fd, or an error number.
int OpenFrom(FileSystem& fs, const std::string& prefix, const std::string& start, int baseFd,
             std::string_view path, std::string_view walkPath, int& fd);

}  // namespace vorn::scanner
