// The walk over an input tree. Walker::Run checks the start and writes what
// the start itself gives; walk() then goes depth first, in byte order of
// names, over the directories the reading hands it (read/reading.h): read,
// sorted and with the bytes of every entry composed (read/compose.h). Per
// entry the walking thread only writes: the trace line, the media-context
// test on its path, the message (it composes them itself only for the
// start, and for a directory too large to be composed whole). It takes each
// subdirectory it enters from the reading and gives it back once done;
// whether readers work ahead of it, and in which process, is the reading's
// to decide.
// The first failure in walk order ends the walk and is returned, unchanged.
#include "scanner/scanner.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "base/utf8.h"
#include "log/log.h"
#include "scanner/model.h"
#include "scanner/read/compose.h"
#include "scanner/read/dir.h"
#include "scanner/read/reading.h"
#include "scanner/walk.h"

namespace vorn::scanner {

namespace {

// Forms the text of a file-system error into text, which allocates nothing
// where text has room for it and the system has a message for errnum.
void formFileError(std::string& text, std::string_view op, std::string_view walkPath, int errnum) {
  text.clear();
  text.append(op).append(" ").append(walkPath).append(": ");
  const char* message = ::strerrordesc_np(errnum);
  if (message == nullptr) {
    text.append("errno ").append(std::to_string(errnum));
  } else {
    size_t at = text.size();
    text.append(message);
    if (text[at] >= 'A' && text[at] <= 'Z') text[at] = static_cast<char>(text[at] - 'A' + 'a');
  }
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

// The entries of a directory that was not composed whole when it was
// read, composed one at a time as the walk writes them: the walk path of
// the directory is formed once, for all its entries.
class EntryComposer {
 public:
  /// Composes entry i of d, in a walk from start, into out; returns the
  /// length of its trace line.
  size_t Compose(const Formats& formats, std::string& out, const Dir& d, size_t i,
                 std::string_view start) {
    if (&d != dir_) {
      path_ = ChildPrefix(d, start);
      dir_ = &d;
      nameAt_ = path_.size();
    }
    std::string_view name = d.Entries.Name(i);
    path_.resize(nameAt_);
    path_.append(name);
    out.clear();
    return ComposeEntry(formats, out, path_, name, d.Entries.Kind(i));
  }

  /// The walk is done with d, whose record may be made again for another
  /// directory.
  void Done(const Dir& d) {
    if (dir_ == &d) dir_ = nullptr;
  }

 private:
  std::string path_;  // walk path of an entry of dir_
  const Dir* dir_ = nullptr;
  size_t nameAt_ = 0;  // bytes of path_ before the entry's name
};

// The error line of a walk out of memory, formed in room kept before the
// walk begins, as naming the directory could run out of memory too.
class OutOfMemoryLine {
 public:
  /// Keeps room for the line, whichever directory of a walk from start it
  /// names: a walk path is shorter than a full name.
  void Reserve(std::string_view start) {
    path_.reserve(PathLimit + start.size());
    text_.reserve(PathLimit + start.size() + 64);
  }

  /// The line naming deepest, the directory the walk was in, or the start
  /// where it held none.
  Error Naming(const Dir* deepest, std::string_view start) {
    if (deepest == nullptr) {
      path_.assign(start);
    } else {
      AssignWalkPath(path_, *deepest, start);
    }
    formFileError(text_, "open", path_, ENOMEM);
    return Error{std::move(text_)};
  }

 private:
  std::string path_;
  std::string text_;
};

class Walker {
 public:
  // The context value is passed on to nothing: no cancellation or stored
  // value changes a walk.
  Walker(const Context& /*ctx*/, FileSystem& fs, std::string_view root, std::string_view start,
         const WalkOptions& options)
      : fs_(fs), start_(start), options_(options) {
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
    // The start is looked up twice: once to check that it exists, before
    // anything else is done, then again as the walk's own first step.
    if (int e = fs_.Stat(full_, isDirectory)) return FileError("stat", start_, e);

    formats_ = BuildFormats();

    // A start that is a symbolic link counts as what it points to.
    if (int e = fs_.Stat(full_, isDirectory)) return FileError("stat", start_, e);
    EntryKind kind = isDirectory ? EntryKind::Directory : EntryKind::Other;
    bool hidden = start_ != "." && start_.starts_with('.');
    if (!log::IsSilent) {
      scratch_.clear();
      size_t trace = ComposeEntry(formats_, scratch_, start_, start_, kind);
      write(scratch_, trace);
    }
    if (hidden || kind != EntryKind::Directory) return {};

    // Where even the room for the error line of a walk out of memory
    // cannot be had, the failure leaves Scan, and the entry point reports
    // it as the walk's first step ("stat START").
    outOfMemory_.Reserve(start_);
    Result result;
    try {
      reading_.emplace(fs_, full_.substr(0, prefixLength_), start_, formats_, options_);
      result = walk();
    } catch (const std::bad_alloc&) {
      // The walk itself is out of memory: it ends there, as at a directory
      // it cannot read, naming the directory it was in. Readers stop
      // first.
      Dir* deepest = nullptr;
      if (reading_) {
        reading_->Stop();
        deepest = reading_->Deepest();
      }
      result = outOfMemory_.Naming(deepest, start_);
    }
    if (reading_) reading_->End(result);
    return result;
  }

 private:
  // Writes what was composed for one entry: the trace line, with the
  // media-context test on its path, then the message. Only a verbose walk
  // composes trace lines, and only it writes contexts: elsewhere the test
  // would show nothing.
  void write(std::string_view bytes, size_t trace) {
    if (trace > 0) {
      log::Write(bytes.substr(0, trace));
      std::string_view path = bytes.substr(0, trace - 1);
      if (!context_.isValid(path)) {
        log::Verbose("  New media context");
        beginContext(context_, path);
      }
    }
    if (bytes.size() > trace) log::Write(bytes.substr(trace));
  }

  // Writes entry i of d: composed by whoever read it, or here for a
  // directory too large to have been composed whole.
  void write(const Dir& d, size_t i) {
    // Whoever reads a directory composes every entry of it, or none of
    // one too large to be held twice, names and messages
    // (read/request.cpp).
    bool composedWhole = d.Pieces.Size() == d.Entries.Size();
    if (composedWhole) {
      size_t begin = i == 0 ? 0 : d.Pieces.Data()[i - 1].End;
      const Piece& p = d.Pieces.Data()[i];
      write(std::string_view(d.Out).substr(begin, p.End - begin), p.Trace);
      return;
    }
    size_t trace = oneByOne_.Compose(formats_, scratch_, d, i, start_);
    write(scratch_, trace);
  }

  // The failure met reading d, which the walk cannot enter.
  Result failure(const Dir& d) {
    // Named by the step that failed, with the directory's own walk path
    // whichever it was.
    return FileError(OpName(d.FailedOp), WalkPath(d, start_), d.Errno);
  }

  Result walk() {
    Dir* start = reading_->ReadStart();
    if (start == nullptr) return reading_->Outcome();
    if (start->Errno != 0) return failure(*start);
    bool silent = log::IsSilent;
    while (Dir* deepest = reading_->Deepest()) {
      Dir& d = *deepest;
      if (d.Next == d.Entries.Size()) {
        oneByOne_.Done(d);
        reading_->Return(d);
        continue;
      }
      size_t i = d.Next++;
      if (!silent) write(d, i);
      // Subdirs lists, in order, the entries to walk into.
      if (d.NextSub == d.Subdirs.Size() || d.Subdirs.Data()[d.NextSub] != i) continue;
      // The branch above was checked on the way down: only the new element
      // can make the path one that is refused, before any call is made on
      // it, which is why the failure is the listing's ("readdir"), not an
      // open's.
      if (!ValidName(d.Entries.Name(i))) {
        return FileError("readdir", ChildPrefix(d, start_).append(d.Entries.Name(i)), EINVAL);
      }
      Dir* sub = reading_->Take(d, d.NextSub++);
      if (sub == nullptr) return reading_->Outcome();
      if (sub->Errno != 0) return failure(*sub);
    }
    return {};
  }

  FileSystem& fs_;
  std::string_view start_;
  const WalkOptions& options_;
  std::string full_;  // the root directory's prefix, then the start path
  size_t prefixLength_ = 0;
  Formats formats_;
  std::string scratch_;  // an entry composed on the walking thread
  EntryComposer oneByOne_;
  OutOfMemoryLine outOfMemory_;
  MediaContext context_;
  std::optional<Reading> reading_;  // made once the start is a directory to walk
};

}  // namespace

Error FileError(std::string_view op, std::string_view walkPath, int errnum) {
  std::string text;
  formFileError(text, op, walkPath, errnum);
  return Error{std::move(text)};
}

WalkOptions DefaultWalkOptions() {
  WalkOptions options;
#ifndef VORN_NO_READAHEAD
  options.Planned = true;
#endif
#ifdef VORN_FORCE_READERS
  // A test build: readers on every tree, at once, so that tests of what
  // they do never pass on the one-thread path by chance.
  options.Planned = false;
  options.Readers = options.MaxReaders = VORN_FORCE_READERS;
  options.Forced = true;
#endif
  return options;
}

Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start,
            const WalkOptions& options) {
  return Walker(ctx, fs, root, start, options).Run();
}

Result Scan(const Context& ctx, FileSystem& fs, std::string_view root, std::string_view start) {
  return Scan(ctx, fs, root, start, DefaultWalkOptions());
}

Result Scan(const Context& ctx, std::string_view root, std::string_view start) {
  WalkOptions options = DefaultWalkOptions();
  // Readers live in a helper process, which nobody waits for: a reader
  // caught in a slow read (a hung network mount) holds up nothing.
  options.InHelper = true;
  options.WaitForReaders = false;
  return Scan(ctx, RealFileSystem(), root, start, options);
}

}  // namespace vorn::scanner
