#include "scanner/scanner.h"

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>

#include "base/utf8.h"
#include "log/log.h"
#include "style/style.h"

namespace vorn::scanner {

namespace {

// The message formats of one scan. Built when the scan starts, after the
// switches have been set, so that no message costs an allocation.
struct Formats {
  std::string Hidden;
  std::string Symlink;
  std::string Media;
};

Formats& formats() {
  static Formats f;
  return f;
}

void buildFormats() {
  Formats& f = formats();
  f.Hidden = style::Dimmed("Skipping hidden " + style::Strikethrough("%v"));
  f.Symlink = style::Dimmed("Skipping symlink " + style::Strikethrough("%v"));
  f.Media = "  Found media file " + style::Important("%v");
}

// Replaces context by an empty one that begins at walkPath, reusing its
// storage: a walk from "." starts a context at almost every top-level entry.
void beginContext(MediaContext& context, std::string_view walkPath) {
  context.RootPath.assign(walkPath);
  context.Type = model::MediaType{};
  context.Id.clear();
  context.Name.clear();
  context.Year.clear();
  context.Languages.clear();
}

void mediaFile(const Context& /*ctx*/, std::string_view name, const MediaContext& /*context*/) {
  log::Print(formats().Media, name);
}

// A walk path must be valid UTF-8 without NUL bytes, and made of non-empty
// elements other than "." and ".." (the path "." alone excepted), so that
// no walk path can reach outside the root directory.
bool validPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty()) return false;
  size_t elementStart = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      std::string_view e = p.substr(elementStart, i - elementStart);
      if (e.empty() || e == "." || e == "..") return false;
      elementStart = i + 1;
      continue;
    }
    if (p[i] == '\0') return false;
    char32_t c = 0;
    size_t n = DecodeUtf8(p, i, c);
    if (n == 0) return false;
    i += n - 1;
  }
  return true;
}

enum class Step { Continue, Skip };

// One directory on the current branch: its sorted entries, the next one to
// visit, and where its entries' names start in the full file name.
struct Frame {
  Listing Entries;
  size_t Next = 0;
  size_t NameStart = 0;
};

class Walker {
 public:
  Walker(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start)
      : ctx_(ctx), fs_(fs), start_(start) {
    // A walk path p names the file root + "/" + p; the root "/" already ends
    // with a slash.
    full_.assign(root.empty() ? "." : root);
    if (full_.back() != '/') full_.push_back('/');
    prefixLength_ = full_.size();
  }

  Result Run() {
    if (!validPath(start_)) return FileError("stat", start_, EINVAL);
    full_.append(start_);
    bool isDirectory = false;
    if (int e = fs_.Stat(full_, isDirectory)) return FileError("stat", start_, e);

    buildFormats();

    // The start is looked up again as the walk's own first step; a start
    // that is a symbolic link counts as what it points to.
    if (int e = fs_.Stat(full_, isDirectory)) return FileError("stat", start_, e);
    EntryKind kind = isDirectory ? EntryKind::Directory : EntryKind::Other;
    if (visit(start_, start_, kind) == Step::Skip || kind != EntryKind::Directory) return {};
    if (Result e = list(0)) return e;
    return walk();
  }

 private:
  std::string_view walkPath() const { return std::string_view(full_).substr(prefixLength_); }

  Step visit(std::string_view path, std::string_view name, EntryKind kind) {
    if (name != "." && name.starts_with('.')) {
      log::Print(formats().Hidden, path);
      return kind == EntryKind::Directory ? Step::Skip : Step::Continue;
    }
    log::Verbose("%v", path);
    if (!context_.isValid(path)) {
      log::Verbose("  New media context");
      beginContext(context_, path);
    }
    if (kind == EntryKind::Directory) return Step::Continue;
    if (kind == EntryKind::Symlink) {
      log::Print(formats().Symlink, path);
    } else {
      mediaFile(ctx_, name, context_);
    }
    return Step::Continue;
  }

  // Lists the directory whose full name is in full_ into the frame at
  // depth, complete and sorted, before any of its entries is visited.
  Result list(size_t depth) {
    std::string_view path = walkPath();
    if (!validPath(path)) return FileError("readdir", path, EINVAL);
    if (frames_.size() <= depth) frames_.emplace_back();
    Frame& frame = frames_[depth];
    frame.Entries.Clear();
    frame.Next = 0;
    // Only the start may be reached through a symbolic link; anything found
    // below it is a directory of its own.
    ListResult listed = fs_.ReadDir(full_, depth == 0, frame.Entries);
    if (listed.Errno != 0) {
      return FileError(listed.Op == ListOp::Open ? "open" : "readdirent", path, listed.Errno);
    }
    if (Result e = resolveKinds(frame.Entries)) return e;
    // While silent, only the order of the directories can show, through
    // which error comes first; everything else can be left unsorted and
    // unvisited.
    if (log::IsSilent) frame.Entries.KeepDirectories();
    frame.Entries.Sort();
    // Below the start ".", walk paths are bare names.
    if (depth == 0 && start_ == ".") {
      frame.NameStart = prefixLength_;
    } else {
      full_.push_back('/');
      frame.NameStart = full_.size();
    }
    return {};
  }

  // Where the listing did not tell an entry's kind, asks for its own
  // status; an entry that has vanished since is left out.
  Result resolveKinds(Listing& entries) {
    size_t dirLength = full_.size();
    for (size_t i = 0; i < entries.Size();) {
      if (entries.Kind(i) != EntryKind::Unknown) {
        ++i;
        continue;
      }
      full_.push_back('/');
      full_.append(entries.Name(i));
      EntryKind kind = EntryKind::Other;
      int e = fs_.Lstat(full_, kind);
      full_.resize(dirLength);
      if (e == ENOENT) {
        entries.Remove(i);
        continue;
      }
      if (e != 0) return FileError("lstat", walkPath(), e);
      entries.SetKind(i, kind);
      ++i;
    }
    return {};
  }

  Result walk() {
    size_t depth = 0;
    for (;;) {
      Frame& frame = frames_[depth];
      if (frame.Next == frame.Entries.Size()) {
        if (depth == 0) return {};
        --depth;
        continue;
      }
      size_t i = frame.Next++;
      std::string_view name = frame.Entries.Name(i);
      EntryKind kind = frame.Entries.Kind(i);
      full_.resize(frame.NameStart);
      full_.append(name);
      if (visit(walkPath(), name, kind) == Step::Continue && kind == EntryKind::Directory) {
        if (Result e = list(depth + 1)) return e;
        ++depth;
      }
    }
  }

  const Context& ctx_;
  FileSystem& fs_;
  std::string_view start_;
  std::string full_;  // the root directory's prefix, then the current walk path
  size_t prefixLength_ = 0;
  MediaContext context_;
  std::deque<Frame> frames_;  // a deque keeps frames in place as the branch deepens
};

}  // namespace

Error FileError(std::string_view op, std::string_view walkPath, int errnum) {
  std::string text;
  text.append(op).append(" ").append(walkPath).append(": ");
  const char* message = ::strerrordesc_np(errnum);
  if (message == nullptr) {
    text.append("errno ").append(std::to_string(errnum));
  } else {
    size_t at = text.size();
    text.append(message);
    if (text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  }
  return Error{std::move(text)};
}

Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start) {
  return Walker(ctx, fs, root, start).Run();
}

Result Scan(const Context& ctx, std::string_view root, std::string_view start) {
  return Scan(ctx, RealFileSystem(), root, start);
}

}  // namespace vorn::scanner
