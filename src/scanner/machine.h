// What the process may use: ProcessorsAvailable, the processors of its
// affinity mask and its cgroups' CPU quotas, not the host's.
#pragma once

#include <string_view>

namespace vorn::scanner {

/// The processors this process may use: the fewer of its affinity mask and
/// the tightest CPU quota over its cgroup and their ancestors, v2 (cpu.max)
/// and v1 (cpu.cfs_quota_us over cpu.cfs_period_us) alike, rounded up; at
/// least 1.
unsigned ProcessorsAvailable();

/// The same from given facts: affinity processors in the mask, cgroupFile
/// the text of /proc/self/cgroup, mountInfo that of /proc/self/mountinfo,
/// which says where each hierarchy is mounted (the quota files are read
/// there). What cannot be read or understood sets no limit.
unsigned ProcessorsAvailable(unsigned affinity, std::string_view cgroupFile,
                             std::string_view mountInfo);

}  // namespace vorn::scanner
