// The bytes the walk writes for each entry, formed ahead of the walk by
// whoever reads a directory, so that the walking thread only writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "scanner/read/listing.h"

namespace vorn::scanner {

struct Contents;
struct Dir;

/// The message formats of one walk, formed once from the switches; every
/// thread that composes reads its own walk's, never the switches, which a
/// later walk in the same process may have changed.
struct Formats {
  std::string Hidden;
  std::string Symlink;
  std::string Media;
  bool Verbose = false;
};

/// The formats for the switches as they are now.
Formats BuildFormats();

/// Appends to out what the walk writes for the entry at path, named name:
/// its trace line (verbose and not hidden), then its message, if any.
/// Returns the length of the trace line, line feed included.
size_t ComposeEntry(const Formats& f, std::string& out, std::string_view path,
                    std::string_view name, EntryKind kind);

/// Composes every entry of c, read and sorted, into c.Out and c.Pieces:
/// the entries of the directory at walk path dirPath, or, when dirPath is
/// empty, those of the start ".", whose walk paths are bare names.
void ComposeAll(const Formats& f, Contents& c, std::string_view dirPath);

/// The walk path of d, in a walk from start.
std::string WalkPath(const Dir& d, std::string_view start);
/// The same, into out, reusing its storage.
void AssignWalkPath(std::string& out, const Dir& d, std::string_view start);

/// What the walk paths of d's entries begin with: its walk path and a
/// slash, or nothing below the start ".".
std::string ChildPrefix(const Dir& d, std::string_view start);

}  // namespace vorn::scanner
