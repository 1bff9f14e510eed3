// What the process may use: ProcessorsAvailable, the processors of its
// affinity mask and its cgroup v2 CPU quota, not the host's.
#pragma once

#include <string>
#include <string_view>

namespace vorn::scanner {

/// The processors this process may use: the fewer of its affinity mask and
/// the tightest cgroup v2 CPU quota over its cgroup and their ancestors,
/// rounded up; at least 1.
unsigned ProcessorsAvailable();

/// The same from given facts: affinity processors in the mask, cgroupFile
/// the text of /proc/self/cgroup, cgroupRoot where the cgroup v2 tree is
/// mounted. What cannot be read or understood sets no limit.
unsigned ProcessorsAvailable(unsigned affinity, std::string_view cgroupFile,
                             const std::string& cgroupRoot);

}  // namespace vorn::scanner
