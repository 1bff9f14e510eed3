// One directory of the walk, as plain data: where it sits in the tree, what
// reading it gave (its sorted listing, the entries the walk enters and the
// bytes composed for each), who has it, its place in the descriptor cache
// and the walk's cursor in it. DirTree (dirtree.h) makes, reads and
// releases directories; FdCache (fdcache.h) holds their descriptors.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

/// A slot value: the walk is done with that subdirectory.
Dir* ConsumedDir();

}  // namespace vorn::scanner
