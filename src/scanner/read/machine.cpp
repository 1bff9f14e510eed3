// The decision on readers, and the facts it is made from.
// ProcessorsAvailable and MemoryLimit read the cgroups of the process, v2
// and v1, found through /proc/self/cgroup and /proc/self/mountinfo (files
// that may all be missing: a bare chroot has no /proc or /sys, and then
// only the affinity mask counts, and no memory limit is known).
#include "scanner/read/machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vorn::scanner {

namespace {

// The processors in this process's affinity mask; 1 when it cannot be read.
unsigned affinityProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
  // EINVAL: the kernel's mask is wider than cpu_set_t (more than 1024
  // processors); ask again with masks twice as wide.
  for (int n = 2 * CPU_SETSIZE; errno == EINVAL && n <= (1 << 20); n *= 2) {
    cpu_set_t* wide = CPU_ALLOC(n);
    if (wide == nullptr) return 1;
    size_t size = CPU_ALLOC_SIZE(n);
    CPU_ZERO_S(size, wide);
    int count = ::sched_getaffinity(0, size, wide) == 0 ? CPU_COUNT_S(size, wide) : 0;
    int e = errno;
    CPU_FREE(wide);
    if (count > 0) return static_cast<unsigned>(count);
    errno = e;
  }
  return 1;
}

// Up to limit bytes of the file at path: empty when it cannot be read.
std::string readSmallFile(const std::string& path, size_t limit) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  while (text.size() < limit) {
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The text of /proc/self/cgroup: one line per hierarchy, a few kilobytes
// at most.
std::string cgroupFile() { return readSmallFile("/proc/self/cgroup", size_t{64} << 10); }

// The text of /proc/self/mountinfo: a line per mount, which a container
// host may have thousands of.
std::string mountInfo() { return readSmallFile("/proc/self/mountinfo", size_t{1} << 20); }

// A decimal number that is all of text.
std::optional<uint64_t> parseNumber(std::string_view text) {
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr == text.data() || ptr != end) return std::nullopt;
  return value;
}

// The processors a cpu.max file allows, "QUOTA PERIOD" rounded up; nothing
// for "max" (no limit) or for text that is not understood.
std::optional<uint64_t> quotaProcessors(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> quota = parseNumber(text.substr(0, space));
  std::optional<uint64_t> period = parseNumber(text.substr(space + 1));
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// The processors a v1 quota allows, cpu.cfs_quota_us over
// cpu.cfs_period_us rounded up; nothing for a quota of -1 (no limit) or for
// text that is not understood.
std::optional<uint64_t> v1QuotaProcessors(std::string_view quotaText, std::string_view periodText) {
  if (quotaText.ends_with('\n')) quotaText.remove_suffix(1);
  if (periodText.ends_with('\n')) periodText.remove_suffix(1);
  std::optional<uint64_t> quota = parseNumber(quotaText);
  std::optional<uint64_t> period = parseNumber(periodText);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  return *quota / *period + (*quota % *period != 0 ? 1 : 0);
}

// The next line of text, taken off it.
std::string_view nextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

// Field i (from 0) of a line of fields split by single spaces: empty when
// there are fewer.
std::string_view field(std::string_view line, size_t i) {
  for (; i > 0; --i) {
    size_t space = line.find(' ');
    if (space == std::string_view::npos) return {};
    line.remove_prefix(space + 1);
  }
  return line.substr(0, line.find(' '));
}

// Whether name is one of the comma-separated names of list.
bool listed(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == name) return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// A path of mountinfo, with its escapes (\040 for a space, say) undone.
std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && text.size() - i > 3) {
      std::string_view digits = text.substr(i + 1, 3);
      if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The path of this process's cgroup in the hierarchy of controller, from
// the text of /proc/self/cgroup: v2's line "0::PATH" for an empty
// controller, else the v1 line "ID:CONTROLLERS:PATH" that lists it.
std::optional<std::string_view> cgroupPath(std::string_view cgroupFile,
                                           std::string_view controller) {
  while (!cgroupFile.empty()) {
    std::string_view line = nextLine(cgroupFile);
    size_t first = line.find(':');
    size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    std::string_view controllers = line.substr(first + 1, second - first - 1);
    std::string_view path = line.substr(second + 1);
    if (!path.starts_with('/')) continue;
    bool unified = line.substr(0, first) == "0" && controllers.empty();
    if (controller.empty() ? unified : !unified && listed(controllers, controller)) return path;
  }
  return std::nullopt;
}

// The directories of this process's cgroup in the hierarchy of controller
// (v2 for an empty one) and of its ancestors as far as they are mounted,
// the mount's own first: where the hierarchy is mounted comes from the
// text of /proc/self/mountinfo, a line of which reads
// "ID PARENT DEV ROOT MOUNTPOINT OPTIONS... - TYPE SOURCE SUPEROPTIONS",
// its ROOT the cgroup that appears at MOUNTPOINT. Empty where the cgroup
// is not mounted, or lies outside the mount (as a process outside its
// cgroup namespace sees it: "/../x").
std::vector<std::string> cgroupDirs(std::string_view cgroupFile, std::string_view mountInfo,
                                    std::string_view controller) {
  std::vector<std::string> dirs;
  std::optional<std::string_view> path = cgroupPath(cgroupFile, controller);
  if (!path) return dirs;
  while (!mountInfo.empty()) {
    std::string_view line = nextLine(mountInfo);
    size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    std::string_view type = field(line.substr(dash + 3), 0);
    std::string_view options = field(line.substr(dash + 3), 2);
    bool fits =
        controller.empty() ? type == "cgroup2" : type == "cgroup" && listed(options, controller);
    if (!fits) continue;
    std::string root = unescape(field(line, 3));
    if (root.ends_with('/')) root.pop_back();
    std::string_view below = *path;
    if (!below.starts_with(root) || (below.size() > root.size() && below[root.size()] != '/')) {
      continue;
    }
    below.remove_prefix(root.size());
    std::string dir = unescape(field(line, 4));
    dirs.push_back(dir);
    while (!below.empty()) {
      below.remove_prefix(1);
      size_t slash = below.find('/');
      std::string_view element = below.substr(0, slash);
      below = slash == std::string_view::npos ? std::string_view() : below.substr(slash);
      if (element.empty()) continue;
      if (element == "." || element == "..") return {};
      dir.append("/").append(element);
      dirs.push_back(dir);
    }
    return dirs;
  }
  return dirs;
}

// The bytes a memory.max or memory.limit_in_bytes allows; nothing for
// "max", for a number too large to be a limit (v1 writes about 2^63 for
// none), or for text that is not understood. A limit of 0 is kept as 1:
// 0 says there is none.
std::optional<uint64_t> memoryBytes(std::string_view text) {
  constexpr uint64_t noLimitFrom = uint64_t{1} << 60;
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::optional<uint64_t> bytes = parseNumber(text);
  if (!bytes || *bytes >= noLimitFrom) return std::nullopt;
  return std::max<uint64_t>(*bytes, 1);
}

// Keeps in least the lower of it and here.
void keepLeast(std::optional<uint64_t>& least, std::optional<uint64_t> here) {
  if (here && (!least || *here < *least)) least = here;
}

}  // namespace

unsigned ProcessorsAvailable(unsigned affinity, std::string_view cgroupFile,
                             std::string_view mountInfo) {
  unsigned processors = std::max(affinity, 1U);
  std::optional<uint64_t> least;
  for (const std::string& dir : cgroupDirs(cgroupFile, mountInfo, "")) {
    keepLeast(least, quotaProcessors(readSmallFile(dir + "/cpu.max", 64)));
  }
  for (const std::string& dir : cgroupDirs(cgroupFile, mountInfo, "cpu")) {
    keepLeast(least, v1QuotaProcessors(readSmallFile(dir + "/cpu.cfs_quota_us", 32),
                                       readSmallFile(dir + "/cpu.cfs_period_us", 32)));
  }
  if (least && *least < processors) processors = static_cast<unsigned>(*least);
  return processors;
}

unsigned ProcessorsAvailable() {
  return ProcessorsAvailable(affinityProcessors(), cgroupFile(), mountInfo());
}

uint64_t MemoryLimit(std::string_view cgroupFile, std::string_view mountInfo) {
  std::optional<uint64_t> least;
  for (const std::string& dir : cgroupDirs(cgroupFile, mountInfo, "")) {
    keepLeast(least, memoryBytes(readSmallFile(dir + "/memory.max", 32)));
  }
  for (const std::string& dir : cgroupDirs(cgroupFile, mountInfo, "memory")) {
    keepLeast(least, memoryBytes(readSmallFile(dir + "/memory.limit_in_bytes", 32)));
  }
  return least.value_or(0);
}

uint64_t MemoryLimit() { return MemoryLimit(cgroupFile(), mountInfo()); }

uint64_t AddressSpaceLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return std::max<uint64_t>(limit.rlim_cur, 1);
}

OutputKind OutputKindOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return OutputKind::Other;
  // Linux gives /dev/null the number 1:3 (Documentation/admin-guide/
  // devices.txt), whatever its name, even in a chroot without /dev.
  if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3)) return OutputKind::DevNull;
  if (S_ISCHR(st.st_mode) && ::isatty(fd) == 1) return OutputKind::Terminal;
  if (S_ISREG(st.st_mode)) return OutputKind::File;
  if (S_ISFIFO(st.st_mode)) return OutputKind::Pipe;
  if (S_ISSOCK(st.st_mode)) {
    int type = 0;
    socklen_t size = sizeof type;
    bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) == 0 && type == SOCK_STREAM;
    return stream ? OutputKind::StreamSocket : OutputKind::OtherSocket;
  }
  return OutputKind::Other;
}

ProcessFacts FactsOfThisProcess() {
  // Both cgroup limits from one reading of the files that locate them.
  std::string cgroups = cgroupFile();
  std::string mounts = mountInfo();
  return {.Processors = ProcessorsAvailable(affinityProcessors(), cgroups, mounts),
          .MemoryLimit = MemoryLimit(cgroups, mounts),
          .AddressSpaceLimit = AddressSpaceLimit(),
          .Output = OutputKindOf(STDOUT_FILENO)};
}

ReaderPlan PlanReaders(const ReaderInputs& in) {
  if (in.MemoryLimit != 0 && in.MemoryLimit < LeastMemoryForHelper) return {};
  if (in.AddressSpaceLimit != 0 && in.AddressSpaceLimit < LeastAddressSpaceForHelper) return {};
  unsigned processors = std::max(in.Processors, 1U);
  if (processors == 1 && !in.ReadsWaited) return {};
  // Into /dev/null on two processors, with another program busy on one of
  // them, the walk and its helper share the other, and the relay's own
  // work shows: 1.11 to 1.13 times the walk alone on media trees, where
  // writes cost the least. Elsewhere the helper pays for it.
  if (processors == 2 && in.Output == OutputKind::DevNull && !in.Silent && !in.ReadsWaited)
    return {};
  // The writes, and the helper's walking thread, have a processor each.
  unsigned taken = in.Silent ? 1 : 2;
  unsigned most = in.Silent ? MostCachedReaders : MostReadersBesideWrites;
  unsigned cached = std::min(processors > taken ? processors - taken : 0, most);
  unsigned added = std::min(in.StuckReaders, MostAddedForStuck);
  unsigned readers = in.ReadsWaited ? ColdReaders : cached;
  return {.Helper = true, .Readers = readers + added, .MaxReaders = ColdReaders + added};
}

}  // namespace vorn::scanner
