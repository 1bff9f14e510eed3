// What the process may use. ProcessorsAvailable reads the affinity mask
// and the cgroup v2 quotas (files that may all be missing: a bare chroot
// has no /proc or /sys, and then only the mask counts).
#include "scanner/machine.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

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

// The cgroup v2 path in the text of /proc/self/cgroup, from its line
// "0::PATH"; the other lines belong to v1 hierarchies, which are ignored.
std::optional<std::string_view> unifiedPath(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("0::/")) return line.substr(3);
  }
  return std::nullopt;
}

// The tightest quota on the cgroup at path and its ancestors up to root;
// nothing when none sets a limit. A path that climbs above its root (as a
// process outside its cgroup namespace sees it) names nothing below root.
std::optional<uint64_t> cgroupProcessors(std::string_view path, const std::string& root) {
  std::string dir = root;
  std::optional<uint64_t> least = quotaProcessors(readSmallFile(dir + "/cpu.max", 64));
  while (!path.empty()) {
    path.remove_prefix(1);
    size_t slash = path.find('/');
    std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    if (element.empty()) continue;
    if (element == "." || element == "..") return std::nullopt;
    dir.append("/").append(element);
    std::optional<uint64_t> here = quotaProcessors(readSmallFile(dir + "/cpu.max", 64));
    if (here && (!least || *here < *least)) least = here;
  }
  return least;
}

}  // namespace

unsigned ProcessorsAvailable(unsigned affinity, std::string_view cgroupFile,
                             const std::string& cgroupRoot) {
  unsigned processors = std::max(affinity, 1U);
  std::optional<std::string_view> path = unifiedPath(cgroupFile);
  if (!path) return processors;
  std::optional<uint64_t> quota = cgroupProcessors(*path, cgroupRoot);
  if (quota && *quota < processors) processors = static_cast<unsigned>(*quota);
  return processors;
}

unsigned ProcessorsAvailable() {
  // The file lists one line per hierarchy; a few kilobytes hold them all.
  return ProcessorsAvailable(
      affinityProcessors(), readSmallFile("/proc/self/cgroup", size_t{64} << 10), "/sys/fs/cgroup");
}

}  // namespace vorn::scanner
