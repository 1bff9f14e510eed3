// Trees described one node a line, built in memory by FakeFileSystem and on
// disk by TempTree, so that a test's tree is written once, whichever of
// them it runs on:
//
//   "media/"                 a directory
//   "media/notes.txt"        a regular file
//   "media/pipe |"           a fifo
//   "media/sock ="           a socket
//   "media/latest -> Movie"  a symbolic link, its target as written
//
// and in memory only, for what no tree on disk does on demand:
//
//   "?media/x.mkv"           any of the above, listed with kind Unknown
//   "~media/x.mkv"           listed with kind Unknown, then gone
//
// Missing parents become directories.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::testing {

/// A tree, one node a line as above.
struct Layout : std::vector<std::string> {
  using vector::vector;
};

/// What a line of a Layout makes.
enum class NodeKind : std::uint8_t { Directory, File, Fifo, Socket, Symlink };

/// A line of a Layout, taken apart.
struct LayoutLine {
  std::string_view Path;  // without its mark, its kind's suffix or a final "/"
  NodeKind Kind = NodeKind::File;
  std::string_view Target;  // of a symbolic link
  bool Unknown = false;     // listed with kind Unknown ("?" and "~")
  bool Vanished = false;    // gone once listed ("~")
};

/// Takes a line of a Layout apart.
inline LayoutLine ParseLine(std::string_view line) {
  LayoutLine out;
  if (line.starts_with('?') || line.starts_with('~')) {
    out.Unknown = true;
    out.Vanished = line.front() == '~';
    line.remove_prefix(1);
  }
  if (size_t arrow = line.find(" -> "); arrow != std::string_view::npos) {
    out.Kind = NodeKind::Symlink;
    out.Target = line.substr(arrow + 4);
    line = line.substr(0, arrow);
  } else if (line.ends_with(" |")) {
    out.Kind = NodeKind::Fifo;
    line.remove_suffix(2);
  } else if (line.ends_with(" =")) {
    out.Kind = NodeKind::Socket;
    line.remove_suffix(2);
  } else if (line.ends_with('/')) {
    out.Kind = NodeKind::Directory;
    line.remove_suffix(1);
  }
  out.Path = line;
  return out;
}

/// The lines of layout with each path put below dir ("/srv/media", say);
/// a mark of kind stays in front.
inline Layout Under(std::string_view dir, const Layout& layout) {
  Layout out;
  out.reserve(layout.size());
  for (const std::string& line : layout) {
    size_t mark = line.starts_with('?') || line.starts_with('~') ? 1 : 0;
    std::string& moved = out.emplace_back(line.substr(0, mark));
    moved.append(dir);
    if (!moved.ends_with('/')) moved.push_back('/');
    moved.append(line, mark);
  }
  return out;
}

/// The lines of both layouts, first's first.
inline Layout operator+(Layout first, const Layout& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

/// The name of title i of a library: t10, t11 and on, in walk order as far
/// as t99.
inline std::string Title(int i) { return std::string("t").append(std::to_string(10 + i)); }

/// A library of count titles, Title(0) on, each holding the entries that
/// each describes, relative to the title.
inline Layout Titles(int count, const Layout& each) {
  Layout out;
  for (int i = 0; i < count; ++i) {
    Layout title = Under(Title(i), each);
    out.insert(out.end(), title.begin(), title.end());
  }
  return out;
}

}  // namespace vorn::testing
