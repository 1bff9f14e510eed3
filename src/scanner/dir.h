// Reading the directories of one walk: each is opened relative to the
// nearest open ancestor (so that no ancestor is looked up again and no link
// swapped in is followed), read whole, its unknown kinds resolved and its
// entries sorted. Descriptors of directories whose subdirectories are still
// to be opened are held in a cache with a budget.
#pragma once

#include <pthread.h>

#include <climits>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/fs.h"
#include "scanner/listing.h"

namespace vorn::scanner {

/// A mutex that spins a little before it sleeps: the walk's critical
/// sections are a few dozen instructions, far shorter than a sleep and a
/// wake-up.
class TreeMutex {
 public:
  TreeMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  TreeMutex(const TreeMutex&) = delete;
  TreeMutex& operator=(const TreeMutex&) = delete;
  ~TreeMutex() { pthread_mutex_destroy(&mutex_); }
  // The names std::unique_lock and the condition variables call.
  // NOLINTBEGIN(readability-identifier-naming)
  void lock() { pthread_mutex_lock(&mutex_); }
  void unlock() { pthread_mutex_unlock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  // NOLINTEND(readability-identifier-naming)

 private:
  pthread_mutex_t mutex_;
};

/// The tree's lock as held by a thread.
using TreeLock = std::unique_lock<TreeMutex>;

/// The longest full file name the system takes is one byte shorter.
constexpr size_t PathLimit = PATH_MAX;

/// Which step of reading a directory failed.
enum class DirOp : std::uint8_t { Open, Read, Lstat };

/// Where the bytes of one entry end in its directory's Out, and how many of
/// them, at the start, are its trace line.
struct Piece {
  std::uint32_t Trace;
  std::uint32_t End;
};

/// One directory of the walk and what reading it gave.
struct Dir {
  Dir* Parent = nullptr;         // null for the start
  std::uint32_t NameIndex = 0;   // its entry in the parent's listing
  std::uint32_t Ordinal = 0;     // its place in the parent's Subdirs
  std::uint32_t FullLength = 0;  // bytes of its full file name
  std::uint32_t ChildBase = 0;   // bytes of a child's full name before its own name

  // The outcome of reading it: Errno 0 on success.
  Listing Entries;
  DirOp FailedOp = DirOp::Open;
  int Errno = 0;
  // The entries the walk enters (directories that are not hidden), in
  // order, and for each who reads it: null while nobody has claimed it.
  PodBuffer<std::uint32_t> Subdirs;
  std::vector<Dir*> Children;
  // What the walk writes for each entry, composed by whoever read it; left
  // empty for a directory too large to hold twice, whose entries the walk
  // composes one at a time.
  std::string Out;
  PodBuffer<Piece> Pieces;

  // The held descriptor, or -1; guarded by the tree's mutex.
  int Fd = -1;
  std::uint32_t FdUsers = 0;    // calls in progress relative to Fd
  std::uint32_t OpensLeft = 0;  // subdirectories not yet opened
  Dir* LruPrev = nullptr;
  Dir* LruNext = nullptr;

  // Read-ahead bookkeeping; guarded by the tree's mutex.
  std::uint8_t State = 0;
  bool Offered = false;

  // The walk's place in it; touched by the walking thread only.
  size_t Next = 0;
  size_t NextSub = 0;
  size_t NameStart = 0;

  /// The bytes its listing and its composed messages take.
  [[nodiscard]] size_t Bytes() const {
    return Entries.Bytes() + Out.size() + Pieces.Size() * sizeof(Piece);
  }

  /// Makes it a directory not yet read, keeping its storage.
  void Reset();

  /// The directory's own name, from its parent's listing; the start has
  /// none (its file name is the tree's).
  [[nodiscard]] std::string_view Name() const { return Parent->Entries.Name(NameIndex); }
};

/// Whether a name from a listing may be an element of a walk path: valid
/// UTF-8 without NUL (listings never hold "", ".", ".." or a "/").
bool ValidName(std::string_view name);

/// Descriptors one open of a directory may need at once beside the one it
/// opens from: the directory opened, and on a walk one element at a time,
/// the element before it.
constexpr size_t OpenDescriptors = 2;

/// What became of a read.
enum class ReadOutcome : std::uint8_t {
  Read,           // read, or failed with the failure kept in the directory
  NoDescriptors,  // a reader ran out of descriptors: untouched, left to the walk
  NoMemory,       // a reader could not allocate: untouched, left to the walk
};

/// A slot value: the walk is done with that subdirectory.
Dir* ConsumedDir();

/// The directories of one walk, shared by the walking thread and the
/// readers working ahead of it.
class DirTree {
 public:
  /// prefix is the root directory with a final "/"; start the start path.
  DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent, size_t fdBudget);
  DirTree(const DirTree&) = delete;
  DirTree& operator=(const DirTree&) = delete;
  /// Frees every directory still held and closes its descriptor.
  ~DirTree();

  /// The start directory, not read yet.
  Dir& Start() { return *startDir_; }
  /// Makes the directory for subdirectory ordinal k of parent, claiming
  /// its slot. Call with Mutex held.
  Dir* NewChild(Dir& parent, size_t k);
  /// Whether a reader ahead of the walk may read subdirectory ordinal k of
  /// parent: a name the walk refuses, or a full name past the limit, is
  /// left to the walk, which reports it.
  [[nodiscard]] bool Readable(const Dir& parent, size_t k) const;

  /// Opens, reads, resolves and sorts d; lock holds Mutex, which is let go
  /// while the system is asked. Only a reader ahead of the walk (ahead set)
  /// may be given anything but ReadOutcome::Read; for the walk, a lack of
  /// memory is kept in d as ENOMEM.
  ReadOutcome Read(Dir& d, bool ahead, std::span<char> buffer, TreeLock& lock);
  /// Whether the budget leaves a reader room for one more open, giving back
  /// held descriptors nobody uses to make it. Call with Mutex held.
  bool RoomToOpen();

  /// The walk is done with d: frees it and marks its slot. Call with
  /// Mutex held.
  void Finish(Dir* d);

  /// Guards descriptors, slots and the read-ahead state.
  TreeMutex& Mutex() { return mutex_; }

 private:
  class Pin;
  class InFlight;

  void load(Dir& d, int fd, std::span<char> buffer);
  int openDir(Dir& d, bool ahead, int& fd, TreeLock& lock);
  int openFrom(Dir* ancestor, int ancestorFd, Dir& d, int& fd);
  bool openBeneath(int base, const char* path, int& fd, int& e);
  int openElements(int base, bool ownBase, std::span<Dir* const> chain, int& fd);
  void hold(Dir& d, int fd);
  void closeHeld(Dir& d);
  void evict(size_t keep, const Dir* spare);
  void opened(Dir* parent);
  void unpin(Dir* ancestor);
  void destroy(Dir* d);
  Dir* make();

  FileSystem& fs_;
  std::string prefix_;
  std::string startPath_;
  bool silent_;
  size_t budget_;  // descriptors held, and in flight in readers' opens
  size_t held_ = 0;
  size_t inFlight_ = 0;     // claimed by readers' opens
  Dir* lruHead_ = nullptr;  // most recently used
  Dir* lruTail_ = nullptr;
  Dir* startDir_ = nullptr;
  std::vector<Dir*> spare_;  // finished directories whose storage is reused
  TreeMutex mutex_;
};

/// The number of descriptors a walk may hold and readers may have in
/// flight, from the process's limit: at least one. The walk's own opens
/// are kept out of it.
size_t DescriptorBudget();

}  // namespace vorn::scanner
