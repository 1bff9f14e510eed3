// The builds of the program that the fault tests run and compare.
#pragma once

namespace vorn::testing {

/// A build of the program under test.
struct Build {
  const char* Name;
  const char* Program;
};
/// The program as shipped, with readers working ahead of the walk.
inline constexpr Build ReadAheadBuild{"read-ahead build", VORN_BINARY};
/// The same sources with no readers: the walk reads every directory itself.
inline constexpr Build SerialBuild{"one-thread build", VORN_SERIAL_BINARY};
/// The same sources with readers started, in a helper process, at the
/// first directory that has subdirectories, a ring of one page between the
/// helper and the walk, and a line on stderr for every helper that did not
/// see its walk through.
inline constexpr Build ForcedBuild{"forced read-ahead build", VORN_FORCED_BINARY};

}  // namespace vorn::testing
