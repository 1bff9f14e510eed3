// Reading the directories of one walk: each is opened relative to the
// nearest open ancestor (so that no ancestor is looked up again and no link
// swapped in is followed), read whole, its unknown kinds resolved and its
// entries sorted. Descriptors of directories whose subdirectories are still
// to be opened are held in a cache with a budget.
#pragma once

#include <climits>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_safety.h"
#include "scanner/compose.h"
#include "scanner/fs.h"
#include "scanner/listing.h"

namespace vorn::scanner {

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

/// Who has a directory: nobody yet, a reader reading it, the walk to take
/// it read, or the walk to read it itself (a reader could not).
enum class DirState : std::uint8_t { Unread, Reading, Done, Left };

/// One directory of the walk and what reading it gave.
struct Dir {
  // Where it sits: set when it is made, under the tree's mutex, and never
  // changed after.
  Dir* Parent = nullptr;         // null for the start
  std::uint32_t NameIndex = 0;   // its entry in the parent's listing
  std::uint32_t Ordinal = 0;     // its place in the parent's Subdirs
  std::uint32_t FullLength = 0;  // bytes of its full file name
  std::uint32_t ChildBase = 0;   // bytes of a child's full name before its own name

  // What reading it gave, written by the one thread that reads it (State
  // Reading, or the walk) and never changed once it is handed over (State
  // Done, under the tree's mutex): Errno 0 on success.
  Listing Entries;
  DirOp FailedOp = DirOp::Open;
  int Errno = 0;
  // The entries the walk enters (directories that are not hidden), in order.
  PodBuffer<std::uint32_t> Subdirs;
  // What the walk writes for each entry, composed by whoever read it; left
  // empty for a directory too large to hold twice, whose entries the walk
  // composes one at a time.
  std::string Out;
  PodBuffer<Piece> Pieces;

  // Its slot in the walk, guarded by the tree's mutex: who has it, whether
  // its subdirectories are on offer to readers, and for each subdirectory
  // who reads it (null while nobody has claimed it).
  DirState State = DirState::Unread;
  bool Offered = false;
  std::vector<Dir*> Children;

  // Its held descriptor, or -1, in the descriptor cache; guarded by the
  // tree's mutex.
  int Fd = -1;
  std::uint32_t FdUsers = 0;    // calls in progress relative to Fd (pins)
  std::uint32_t OpensLeft = 0;  // subdirectories not yet opened
  Dir* LruPrev = nullptr;
  Dir* LruNext = nullptr;

  // The walk's cursor in it: the walking thread's alone.
  size_t Next = 0;
  size_t NextSub = 0;

  /// The bytes its listing and its composed messages take.
  [[nodiscard]] size_t Bytes() const {
    return Entries.Bytes() + Out.size() + Pieces.Size() * sizeof(Piece);
  }

  /// Forgets what reading it gave, keeping the storage.
  void ForgetRead();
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
  /// prefix is the root directory with a final "/"; start the start path;
  /// formats those the walk's messages are composed with.
  DirTree(FileSystem& fs, std::string prefix, std::string_view start, bool silent, size_t fdBudget,
          Formats formats = BuildFormats());
  DirTree(const DirTree&) = delete;
  DirTree& operator=(const DirTree&) = delete;
  /// Frees every directory still held and closes its descriptor.
  ~DirTree();

  /// The start directory, not read yet.
  Dir& Start() REQUIRES(mutex_) { return *startDir_; }
  /// Makes the directory for subdirectory ordinal k of parent, claiming
  /// its slot.
  Dir* NewChild(Dir& parent, size_t k) REQUIRES(mutex_);
  /// Whether a reader ahead of the walk may read subdirectory ordinal k of
  /// parent: a name the walk refuses, or a full name past the limit, is
  /// left to the walk, which reports it.
  [[nodiscard]] bool Readable(const Dir& parent, size_t k) const;

  /// Opens, reads, resolves and sorts d; the mutex is let go while the
  /// system is asked. Only a reader ahead of the walk (ahead set) may be
  /// given anything but ReadOutcome::Read; for the walk, a lack of memory
  /// is kept in d as ENOMEM.
  ReadOutcome Read(Dir& d, bool ahead, std::span<char> buffer) REQUIRES(mutex_);
  /// Whether the budget leaves a reader room for one more open, giving back
  /// held descriptors nobody uses to make it.
  bool RoomToOpen() REQUIRES(mutex_);

  /// The walk is done with d: frees it, or keeps its storage for another
  /// directory, and marks its slot.
  void Release(Dir* d) REQUIRES(mutex_);

  /// Guards descriptors, slots and the read-ahead state.
  vorn::Mutex& Mutex() RETURN_CAPABILITY(mutex_) { return mutex_; }

 private:
  class Pin;
  class InFlight;

  void load(Dir& d, int fd, std::span<char> buffer) EXCLUDES(mutex_);
  int openDir(Dir& d, bool ahead, int& fd) REQUIRES(mutex_);
  int openFrom(Dir* ancestor, int ancestorFd, Dir& d, int& fd) EXCLUDES(mutex_);
  bool openBeneath(int base, const char* path, int& fd, int& e) EXCLUDES(mutex_);
  int openElements(int base, bool ownBase, std::span<Dir* const> chain, int& fd) EXCLUDES(mutex_);
  void hold(Dir& d, int fd) REQUIRES(mutex_);
  void closeHeld(Dir& d) REQUIRES(mutex_);
  void evict(size_t keep, const Dir* spare) REQUIRES(mutex_);
  void opened(Dir* parent) REQUIRES(mutex_);
  void unpin(Dir* ancestor) REQUIRES(mutex_);
  void destroy(Dir* d) REQUIRES(mutex_);
  Dir* make() REQUIRES(mutex_);

  FileSystem& fs_;
  std::string prefix_;
  std::string startPath_;
  bool silent_;
  const Formats formats_;
  vorn::Mutex mutex_;
  size_t budget_ GUARDED_BY(mutex_);  // descriptors held, and in flight in readers' opens
  size_t held_ GUARDED_BY(mutex_) = 0;
  size_t inFlight_ GUARDED_BY(mutex_) = 0;     // claimed by readers' opens
  Dir* lruHead_ GUARDED_BY(mutex_) = nullptr;  // most recently used
  Dir* lruTail_ GUARDED_BY(mutex_) = nullptr;
  Dir* startDir_ GUARDED_BY(mutex_) = nullptr;
  std::vector<Dir*> spare_ GUARDED_BY(mutex_);  // released directories whose storage is reused
};

/// The number of descriptors a walk may hold and readers may have in
/// flight, from the process's limit: at least one. The walk's own opens
/// are kept out of it.
size_t DescriptorBudget();

}  // namespace vorn::scanner
