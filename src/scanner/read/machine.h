// Whether readers start, and how many, decided by a pure function of what
// the process is given and what its own reads showed, never of other
// programs' load, so that the same tree on the same machine gives the same
// decision in every run:
//   PlanReaders          the decision: ReaderInputs in, ReaderPlan out;
//   ProcessorsAvailable  the processors of its affinity mask and its
//                        cgroups' CPU quotas, not the host's;
//   MemoryLimit          its cgroups' memory limit;
//   AddressSpaceLimit    its RLIMIT_AS;
//   OutputKindOf         what its output is;
//   FactsOfThisProcess   the four of them.
// Each fact reader that reads files has an overload that takes their texts,
// for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace vorn::scanner {

// The bounds of PlanReaders, measured on 2 and on 15 processors, warm and
// cold, for the readers of the helper process.
/// The most readers on a tree whose reads do not wait for storage: on 15
/// processors `vorn -s` on a million entries takes 0.49 s with 2 readers,
/// 0.30 s with 4, 0.22 s with 8 and 0.60 s with 14, which contend for the
/// queue and for the processors beside the walk.
inline constexpr unsigned MostCachedReaders = 8;
/// The most readers on such a tree where the walk writes its messages:
/// then the writes set the pace (a microsecond or more each), and on 15
/// processors a million entries take the same time with 3, 4, 6 or 8
/// readers, into /dev/null, a file or a pipe, while each reader past
/// three adds memory (its buffer and stacks: 0.6 MiB more with 8) and
/// processor time (0.3 s more with 8).
inline constexpr unsigned MostReadersBesideWrites = 3;
/// The readers once reads wait for storage: they mostly sleep, and each
/// keeps one more request in flight, which pays on cold and remote trees.
inline constexpr unsigned ColdReaders = 16;
/// The most readers added for readers stuck in a read (one each), so that
/// a few hung directories do not stop the reading of the rest.
inline constexpr unsigned MostAddedForStuck = 8;
/// How long a reader's read may be out, while the walk waits for another
/// directory, before the reader counts as stuck: far longer than a read
/// from the cache or a local disk takes, about as long as a user waits
/// before wondering.
inline constexpr std::chrono::seconds StuckAfter{1};
/// Below this memory limit of the process's cgroups no helper starts: its
/// window, stacks and allocator arenas would crowd out the walk, which
/// completes alone within a few MiB.
inline constexpr uint64_t LeastMemoryForHelper = uint64_t{64} << 20;
/// Below this limit on the address space no helper starts: each thread's
/// allocator arena reserves 64 MiB of it up front, and a window mapped
/// before the fork counts in both processes.
inline constexpr uint64_t LeastAddressSpaceForHelper = uint64_t{1} << 30;

/// What the process's standard output is, as a rule on readers may care.
enum class OutputKind : uint8_t {
  Terminal,
  DevNull,
  File,
  Pipe,
  StreamSocket,  // a write to one whose reader has gone raises SIGPIPE
  OtherSocket,   // seqpacket, datagram: no SIGPIPE
  Other,         // another device, a directory, a closed descriptor
};

/// Everything PlanReaders decides from.
struct ReaderInputs {
  unsigned Processors = 1;         // ProcessorsAvailable()
  bool ReadsWaited = false;        // reads were seen to wait for storage (their sleeps)
  unsigned StuckReaders = 0;       // readers stuck in a read while the walk waits for another
  uint64_t MemoryLimit = 0;        // MemoryLimit(); 0: none
  uint64_t AddressSpaceLimit = 0;  // AddressSpaceLimit(); 0: none
  OutputKind Output = OutputKind::Other;  // OutputKindOf(standard output)
  bool Silent = false;                    // the walk writes nothing but errors
};

/// The inputs of PlanReaders that are the process's, not its reads'.
struct ProcessFacts {
  unsigned Processors = 1;
  uint64_t MemoryLimit = 0;
  uint64_t AddressSpaceLimit = 0;
  OutputKind Output = OutputKind::Other;
};

/// Those of this process, its output being standard output.
ProcessFacts FactsOfThisProcess();

/// What PlanReaders decides.
struct ReaderPlan {
  bool Helper = false;      // whether readers start at all
  unsigned Readers = 0;     // how many read now
  unsigned MaxReaders = 0;  // the most there may be, once reads wait for storage
};

/// Whether readers start, and how many. None under a memory limit below
/// LeastMemoryForHelper or an address-space limit below
/// LeastAddressSpaceForHelper, and none on one processor unless reads
/// waited: the helper could only take turns with the walk. Where reads do
/// not wait, the process the shell started takes a processor to write and
/// the helper's walking thread another, and readers the rest, at most
/// MostCachedReaders: with two processors the helper walks with none of
/// its own, the walk's reads and its writes overlapping, which takes media
/// 100k from 0.21 s alone to 0.14 s into /dev/null (0.16 s with one reader).
/// A silent walk writes nothing and leaves its processor to them. Where
/// reads waited, ColdReaders. Each stuck reader adds one to both, up to
/// MostAddedForStuck. The output is listed for rules that measurement may
/// call for; none does: a pipe's reader on two processors still leaves the
/// helper ahead (0.22 s against 0.27 s alone through `| cat`).
ReaderPlan PlanReaders(const ReaderInputs& in);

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

/// The bytes of memory this process's cgroups let it use: the tightest of
/// v2 memory.max and v1 memory.limit_in_bytes over its cgroups and their
/// ancestors; 0 where none sets a limit ("max", or a number too large to
/// be one, as v1 writes for none).
uint64_t MemoryLimit();

/// The same from the texts of /proc/self/cgroup and /proc/self/mountinfo,
/// as for ProcessorsAvailable.
uint64_t MemoryLimit(std::string_view cgroupFile, std::string_view mountInfo);

/// The soft limit on this process's address space (RLIMIT_AS) in bytes;
/// 0 where there is none.
uint64_t AddressSpaceLimit();

/// What the open descriptor fd is: /dev/null (the character device of that
/// number, wherever it lies), a terminal, a regular file, a pipe, a stream
/// socket, another socket, or anything else; Other where it is not open.
OutputKind OutputKindOf(int fd);

}  // namespace vorn::scanner
