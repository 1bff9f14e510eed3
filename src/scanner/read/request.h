// A request to read one directory, self-contained: the walk fills in how
// to open it (a descriptor it keeps open meanwhile and the path from
// there) and its walk path; whoever runs it (a reader, or the walk itself)
// opens, reads, resolves, sorts and composes, and fills in what that gave.
// A request belongs to one thread at a time: the walk's until it is
// issued, then the reader's that takes it, then the walk's again once it
// is handed back (queue.h). Running one touches no directory record.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "scanner/read/compose.h"
#include "scanner/read/dir.h"
#include "scanner/read/fs.h"

namespace vorn::scanner {

/// What every read of one walk shares, never changed while it runs.
struct ReadSetup {
  FileSystem& Fs;
  std::string Prefix;  // the root directory with a final "/"
  std::string Start;   // the start path
  bool Silent = false;
  scanner::Formats Formats;
};

/// What became of a read.
enum class ReadOutcome : std::uint8_t {
  Read,           // read, or failed with the failure kept in Got
  NoDescriptors,  // a reader ran out of descriptors: nothing kept, left to the walk
  NoMemory,       // a reader could not allocate: nothing kept, left to the walk
};

/// One directory to read.
struct Request {
  // Filled in by the walk (DirTree::Prepare), for OpenFrom (open_beneath.h).
  // The descriptor of the directory's nearest ancestor that the walk holds
  // open, pinned while the request is out; -1 where none is held, and the
  // open then starts from the start path, opened anew.
  int BaseFd = -1;
  // The directory's walk path: its full name, after the root's prefix.
  std::string Walk;
  // Where in Walk the path below BaseFd (or below the start) begins: the
  // length of that directory's walk path and its slash (0 for the start
  // ".", whose entries' walk paths are bare names); Walk[PathAt..] is what
  // is opened from there.
  size_t PathAt = 0;
  bool IsStart = false;          // the start itself, which may be reached through a link
  std::uint32_t FullLength = 0;  // bytes of its full file name, checked against the limit
  // Bytes of the full name of any of its entries before the entry's own
  // name, which the status lookups check the limit with (dir.h).
  std::uint32_t ChildBase = 0;
  // Whether whoever runs it counts whether the read slept (Slept), at two
  // system calls for each of its calls: set for the reads sampled while
  // reads have not been seen to wait for storage.
  bool CountSleeps = false;

  // Filled in by whoever runs it. While the request is out, this is the
  // storage of the directory it is for, traded for the directory's own
  // (Contents in dir.h), and the walk reads it only once taken back in.
  Contents Got;
  int Fd = -1;  // its descriptor, kept open when it has subdirectories to open
  ReadOutcome Outcome = ReadOutcome::Read;
  // When a reader began it, under the queue's lock.
  std::chrono::steady_clock::time_point Began;
  // Whether one of its calls that may wait for storage slept (the open,
  // the listing, the status lookups; fs.h): counted where CountSleeps is set.
  bool Slept = false;

  // The walk's own, untouched by whoever runs it: the directory it is for,
  // the directory whose descriptor is BaseFd (pinned), and the descriptors
  // it counts against the budget.
  Dir* For = nullptr;
  Dir* Base = nullptr;
  size_t Claimed = 0;
};

/// Opens, reads, resolves the unknown kinds of, sorts and composes the
/// directory r asks for, with buffer as scratch space. Only a reader
/// (ahead) is given anything but ReadOutcome::Read; for the walk, a lack
/// of memory is kept in r.Got as ENOMEM.
void Run(const ReadSetup& setup, Request& r, bool ahead, std::span<char> buffer);

}  // namespace vorn::scanner
