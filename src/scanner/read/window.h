// How far readers may run ahead of the walk: the one bound that both the
// walk's options (options.h) and the read-ahead itself (readahead.h) name.
#pragma once

#include <cstddef>

namespace vorn::scanner {

/// How far readers may run ahead of the walk.
struct Window {
  // Enough to keep readers busy while the walk writes; small enough
  // that memory stays near that of the walk alone (4.1 MiB at its peak on
  // a media library of a million entries, against 2.2 MiB). Twice as many
  // directories read a cached tree no faster and hold 0.4 MiB more; where
  // reads wait for the disk, the walk allows twice as many.
  size_t Dirs = 128;  // directories issued and not yet entered
  // Bytes of what reading them gave (names and composed messages). Readers
  // look before they start a read, so each may pass it by one directory
  // started just under the limit.
  size_t Bytes = size_t{256} << 10;
};

}  // namespace vorn::scanner
