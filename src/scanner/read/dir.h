// One directory of the walk, as plain data: what reading it gave (Contents:
// its sorted listing, the entries the walk enters and the bytes composed
// for each), where it sits in the tree, where it is in being read, its
// place in the descriptor cache and the walk's cursor in it. A record is
// the walking thread's alone: readers fill the Contents of a request
// (request.h), which the walk swaps in. DirTree (dirtree.h) makes, reads
// and releases directories; FdCache (fdcache.h) holds their descriptors.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanner/read/listing.h"

namespace vorn::scanner {

/// The longest full file name the system takes is one byte shorter.
constexpr size_t PathLimit = PATH_MAX;

/// Which step of reading a directory failed.
enum class DirOp : std::uint8_t { Open, Read, Lstat };

/// The step's name in an error line: opening the directory, reading its
/// entries once open, or the status of an entry whose kind the listing
/// left out.
constexpr std::string_view OpName(DirOp op) {
  switch (op) {
    case DirOp::Open: return "open";
    case DirOp::Read: return "readdirent";
    case DirOp::Lstat: return "lstat";
  }
  return "open";
}

/// Where the bytes of one entry end in its directory's Out, and how many of
/// them, at the start, are its trace line.
struct Piece {
  std::uint32_t Trace;
  std::uint32_t End;
};

/// Where a directory is in being read: not yet, asked of the readers (a
/// request is out for it), read (successfully or not), or left for the
/// walk to read itself (taken back, dropped, or a reader could not).
enum class DirState : std::uint8_t { Unread, Issued, Done, Left };

/// What reading one directory gave: Errno 0 on success.
///
/// A directory and the request that reads it trade this storage, so that
/// none is held in requests besides the directories': while a directory is
/// Issued, its storage is in the request's Got, and its own Contents are
/// the request's empty spare, never to be read. Absorb, and Withdraw, swap
/// them back (dirtree.h).
struct Contents {
  Contents() = default;
  Contents(const Contents&) = delete;
  Contents& operator=(const Contents&) = delete;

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

  /// The bytes its listing and its composed messages take.
  [[nodiscard]] size_t Bytes() const {
    return Entries.Bytes() + Out.size() + Pieces.Size() * sizeof(Piece);
  }
  /// The bytes its storage holds, used or not.
  [[nodiscard]] size_t CapacityBytes() const {
    return Entries.CapacityBytes() + Out.capacity() + Pieces.Capacity() * sizeof(Piece);
  }
  /// Forgets what reading gave, keeping the storage.
  void ForgetRead();
  /// Trades what reading gave, storage and all, with other.
  void Swap(Contents& other) noexcept;
};

// A directory Issued names the request out for it (Asked), which the
// walk alone looks at; the request, a layer above, names the directory.
struct Request;

/// One directory of the walk and what reading it gave.
struct Dir : Contents {
  // Where it sits: set when it is made, never changed after.
  Dir* Parent = nullptr;         // null for the start
  std::uint32_t NameIndex = 0;   // its entry in the parent's listing
  std::uint32_t Ordinal = 0;     // its place in the parent's Subdirs
  std::uint32_t Depth = 0;       // directories above it, the start's 0
  std::uint32_t FullLength = 0;  // bytes of its full file name
  std::uint32_t ChildBase = 0;   // bytes of a child's full name before its own name

  // Where it is in being read, and the request out for it while Issued:
  // set by DirTree (Prepare, Absorb, Withdraw).
  DirState State = DirState::Unread;
  Request* Asked = nullptr;
  // Its subdirectories are on offer to readers: set and cleared by
  // ReadAhead (readahead.h), as it offers them and they are used up.
  bool Offered = false;
  // Made from a released directory, with its storage, and not read since:
  // set by DirTree when it makes one, cleared when it takes in its read.
  bool Reused = false;
  // Read by a reader: counted ahead of the walk, by what reading it gave
  // (Contents::Bytes: names, composed messages), until it is entered. Set
  // by ReadAhead as it takes in a reader's read.
  bool Ahead = false;
  size_t AheadBytes = 0;
  // The record of each subdirectory, in Subdirs order: null until made.
  std::vector<Dir*> Children;

  // Its held descriptor, or -1, in the descriptor cache.
  int Fd = -1;
  std::uint32_t FdUsers = 0;    // calls in progress relative to Fd (pins)
  std::uint32_t OpensLeft = 0;  // subdirectories not yet opened
  Dir* LruPrev = nullptr;
  Dir* LruNext = nullptr;

  // The walk's cursor in it: the walking thread's alone.
  size_t Next = 0;
  size_t NextSub = 0;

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
