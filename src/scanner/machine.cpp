// What the process measures of itself, and the reader count it asks for.
// ProcessorsAvailable reads the affinity mask and the cgroup v2 quotas
// (files that may all be missing: a bare chroot has no /proc or /sys, and
// then only the mask counts). ThreadClock holds one descriptor on its
// thread's scheduler statistics and pairs it with the thread's CPU-time
// clock. RunQueueShare and ReadersWanted are pure functions of what was
// measured.
#include "scanner/machine.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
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

uint64_t nanoseconds(const timespec& t) {
  return static_cast<uint64_t>(t.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(t.tv_nsec);
}

// "ON-PROCESSOR RUN-QUEUE TIMESLICES\n", the three fields of schedstat.
bool parseSchedstat(std::string_view text, uint64_t (&fields)[3]) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  for (size_t i = 0; i < 3; ++i) {
    size_t space = text.find(' ');
    if ((space == std::string_view::npos) != (i == 2)) return false;
    std::optional<uint64_t> value = parseNumber(text.substr(0, space));
    if (!value) return false;
    fields[i] = *value;
    if (space != std::string_view::npos) text.remove_prefix(space + 1);
  }
  return true;
}

uint64_t since(uint64_t start, uint64_t end) { return end > start ? end - start : 0; }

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

ThreadClock::ThreadClock(const char* schedstatPath)
    : fd_(::open(schedstatPath, O_RDONLY | O_CLOEXEC)) {}

ThreadClock::~ThreadClock() {
  if (fd_ >= 0) ::close(fd_);
}

ThreadTimes ThreadClock::Sample() {
  ThreadTimes t;
  // The processor time comes from the thread's clock even where schedstat
  // is read: schedstat's own figure leaves out the current timeslice, up
  // to a scheduler tick (milliseconds), as much as a whole window of
  // cached reads takes.
  timespec now{};
  bool clocked = ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) == 0;
  if (clocked) t.OnProcessor = nanoseconds(now);
  if (fd_ < 0) return t;
  char text[96];
  ssize_t n = 0;
  do {
    n = ::pread(fd_, text, sizeof text, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // A file that failed once is not read again: the rest of the thread's
    // samples go without it, at no cost.
    ::close(fd_);
    fd_ = -1;
    return t;
  }
  uint64_t fields[3] = {};
  // A thread reading the file is on a processor, so it has had at least one
  // timeslice; a kernel that keeps no statistics writes zeros.
  if (!parseSchedstat(std::string_view(text, static_cast<size_t>(n)), fields) || fields[2] == 0) {
    return t;
  }
  if (!clocked) t.OnProcessor = fields[0];
  t.RunQueue = fields[1];
  t.Timeslices = fields[2];
  t.RunQueueKnown = true;
  return t;
}

ThreadTimes SampleThisThread() {
  ThreadClock clock;
  ThreadTimes t = clock.Sample();
  ThreadTimes slept = SleepsOfThisThread();
  t.Sleeps = slept.Sleeps;
  t.SleepsKnown = slept.SleepsKnown;
  return t;
}

ThreadTimes SleepsOfThisThread() {
  ThreadTimes t;
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) == 0) {
    t.Sleeps = static_cast<uint64_t>(usage.ru_nvcsw);
    t.SleepsKnown = true;
  }
  return t;
}

uint64_t MonotonicNs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return nanoseconds(t);
}

double RunQueueShare(const ThreadTimes& start, const ThreadTimes& end, uint64_t wallNs) {
  if (!start.RunQueueKnown || !end.RunQueueKnown || wallNs == 0) return 0;
  double share =
      static_cast<double>(since(start.RunQueue, end.RunQueue)) / static_cast<double>(wallNs);
  return std::min(share, 1.0);
}

unsigned ReadersWanted(const ReaderMeasurements& m) {
  // With one processor a reader can only take turns with the walk.
  unsigned cap = m.Processors <= 1 ? 0 : std::min(m.CachedReaders, m.Processors);
  unsigned n = std::min(m.Running, cap);
  if (m.WalkRunQueueShare >= CompetingRunQueueShare) return n > 0 ? n - 1 : 0;
  if (m.ReadyShare < RarelyReadyShare && m.WalkRunQueueShare < IdleRunQueueShare && n < cap) {
    return n + 1;
  }
  return n;
}

}  // namespace vorn::scanner
