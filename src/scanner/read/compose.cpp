// The formats (BuildFormats), the bytes of one entry (ComposeEntry) and of
// a whole directory (ComposeAll), and the walk paths they show (WalkPath,
// ChildPrefix). Each entry's bytes come from one place, ComposeEntry:
// whether a reader composed the whole directory ahead of the walk or the
// walk composes one entry as it gets there (a directory too large to hold
// twice), the same bytes are written.
#include "scanner/read/compose.h"

#include "log/log.h"
#include "scanner/read/dir.h"
#include "style/style.h"

namespace vorn::scanner {

namespace {

void mediaFile(const Formats& f, std::string& out, std::string_view name) {
  log::Append(out, f.Media, name);
}

}  // namespace

Formats BuildFormats() {
  Formats f;
  f.Hidden = style::Dimmed("Skipping hidden " + style::Strikethrough("%v"));
  f.Symlink = style::Dimmed("Skipping symlink " + style::Strikethrough("%v"));
  f.Media = "  Found media file " + style::Important("%v");
  f.Verbose = log::IsVerbose;
  return f;
}

size_t ComposeEntry(const Formats& f, std::string& out, std::string_view path,
                    std::string_view name, EntryKind kind) {
  if (name != "." && name.starts_with('.')) {
    log::Append(out, f.Hidden, path);
    return 0;
  }
  size_t traceStart = out.size();
  if (f.Verbose) log::Append(out, "%v", path);
  size_t trace = out.size() - traceStart;
  if (kind == EntryKind::Symlink) {
    log::Append(out, f.Symlink, path);
  } else if (kind != EntryKind::Directory) {
    mediaFile(f, out, name);
  }
  return trace;
}

void ComposeAll(const Formats& f, Contents& c, std::string_view dirPath) {
  c.Out.clear();
  c.Pieces.Clear();
  // Only hidden entries, links and traces show the path: most directories
  // of media never need it.
  std::string path;
  size_t prefixLength = 0;
  bool havePrefix = false;
  for (size_t i = 0; i < c.Entries.Size(); ++i) {
    std::string_view name = c.Entries.Name(i);
    EntryKind kind = c.Entries.Kind(i);
    bool needsPath = f.Verbose || name.starts_with('.') || kind == EntryKind::Symlink;
    if (needsPath && !havePrefix) {
      path.assign(dirPath);
      if (!path.empty()) path.push_back('/');
      prefixLength = path.size();
      havePrefix = true;
    }
    if (needsPath) {
      path.resize(prefixLength);
      path.append(name);
    }
    Piece piece{};
    piece.Trace = static_cast<std::uint32_t>(ComposeEntry(f, c.Out, path, name, kind));
    piece.End = static_cast<std::uint32_t>(c.Out.size());
    c.Pieces.Append(&piece, 1);
  }
}

void AssignWalkPath(std::string& out, const Dir& d, std::string_view start) {
  // Filled from its end, name by name up to the start, without a list of
  // the directories on the way. Below the start ".", a walk path is bare:
  // no start, no leading slash.
  bool belowDot = start == "." && d.Parent != nullptr;
  size_t length = belowDot ? 0 : start.size();
  for (const Dir* at = &d; at->Parent != nullptr; at = at->Parent) {
    length += at->Name().size() + 1;
  }
  if (belowDot) --length;
  out.resize(length);
  size_t end = length;
  for (const Dir* at = &d; at->Parent != nullptr; at = at->Parent) {
    std::string_view name = at->Name();
    end -= name.size();
    name.copy(out.data() + end, name.size());
    if (end > 0) out[--end] = '/';
  }
  if (!belowDot) start.copy(out.data(), start.size());
}

std::string WalkPath(const Dir& d, std::string_view start) {
  std::string path;
  AssignWalkPath(path, d, start);
  return path;
}

std::string ChildPrefix(const Dir& d, std::string_view start) {
  if (d.Parent == nullptr && start == ".") return {};
  std::string prefix = WalkPath(d, start);
  prefix.push_back('/');
  return prefix;
}

}  // namespace vorn::scanner
