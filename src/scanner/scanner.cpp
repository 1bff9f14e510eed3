// The walk over an input tree. Walker::Run checks the start and writes what
// the start itself gives; walk() then goes depth first, in byte order of
// names, over directories that ReadAhead hands it read, sorted and with the
// bytes of every entry composed (read/compose.h). Per entry the walking thread
// only writes: the trace line, the media-context test on its path, the
// message (it composes them itself only for the start, and for a directory
// too large to be composed whole); a subdirectory is entered through
// ReadAhead::Take. Readers are due once the tree has shown some size
// (sooner, after a few reads, when reads wait for storage), only with
// descriptors to spare (readersPay); how many start, if any, PlanReaders
// decides (read/machine.h); the walk then hands the rest of itself to a helper
// process that the readers run in, and writes what the helper hands back
// (read/helper.h).
// The first failure in walk order ends the walk and is returned, unchanged.
#include "scanner/scanner.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "log/log.h"
#include "scanner/model.h"
#include "scanner/read/compose.h"
#include "scanner/read/dir.h"
#include "scanner/read/fdcache.h"
#include "scanner/read/helper.h"
#include "scanner/read/machine.h"
#include "scanner/read/readahead.h"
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

constexpr size_t minBudgetForReaders = 8;
// Directories the walk reads itself before readers are due (where
// PlanReaders decides): a tree of a dozen directories is read sooner alone
// than with readers started for it.
constexpr size_t readersDueAfter = 16;
// The same on a tree whose reads wait for storage: a tree of three or four
// directories is done sooner alone.
constexpr size_t coldStartAfter = 4;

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

    budget_ = options_.FdBudget;
    if (budget_ == 0) budget_ = DescriptorBudget();
    // Room for the error line of a walk out of memory, whichever
    // directory it names: a walk path is shorter than a full name. Where
    // even that room cannot be had, the failure leaves Scan, and the entry
    // point reports it as the walk's first step ("stat START").
    outOfMemoryPath_.reserve(PathLimit + start_.size());
    outOfMemoryText_.reserve(PathLimit + start_.size() + 64);
    Result result;
    try {
      ahead_ = std::make_shared<ReadAhead>(fs_, full_.substr(0, prefixLength_), start_,
                                           log::IsSilent, budget_, options_.Ahead, formats_);
      buffer_.reset(new char[ReadBufferSize]);
      result = walk();
    } catch (const std::bad_alloc&) {
      // The walk itself is out of memory: it ends there, as at a directory
      // it cannot read, naming the directory it was in. Readers stop
      // first; the line is formed in the room kept for it, as naming the
      // directory could run out of memory too.
      stopReaders();
      if (branch_.empty()) {
        outOfMemoryPath_.assign(start_);
      } else {
        AssignWalkPath(outOfMemoryPath_, *branch_.back(), start_);
      }
      formFileError(outOfMemoryText_, "open", outOfMemoryPath_, ENOMEM);
      result = Error{std::move(outOfMemoryText_)};
    }
    if (inHelper_) EndHelper(result);
    stopReaders();
    return result;
  }

 private:
  std::span<char> buffer() { return {buffer_.get(), ReadBufferSize}; }

  // Readers may still be reading ahead; the walk is over all the same.
  void stopReaders() {
    if (!ahead_ || readersStopped_) return;
    readersStopped_ = true;
    ahead_->Stop(options_.WaitForReaders);
  }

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
  // directory too large to have been composed whole (read/request.cpp).
  void write(const Dir& d, size_t i) {
    bool composedWhole = d.Pieces.Size() == d.Entries.Size();
    if (composedWhole) {
      size_t begin = i == 0 ? 0 : d.Pieces.Data()[i - 1].End;
      const Piece& p = d.Pieces.Data()[i];
      write(std::string_view(d.Out).substr(begin, p.End - begin), p.Trace);
      return;
    }
    if (&d != prefixOf_) {
      prefix_ = ChildPrefix(d, start_);
      prefixOf_ = &d;
      entryPrefix_ = prefix_.size();
    }
    std::string_view name = d.Entries.Name(i);
    prefix_.resize(entryPrefix_);
    prefix_.append(name);
    scratch_.clear();
    size_t trace = ComposeEntry(formats_, scratch_, prefix_, name, d.Entries.Kind(i));
    write(scratch_, trace);
  }

  // Makes d, read and sorted, the deepest directory of the branch, or
  // returns the failure met reading it.
  Result enter(Dir& d) {
    if (d.Errno != 0) {
      // Named by the step that failed, with the directory's own walk path
      // whichever it was.
      return FileError(OpName(d.FailedOp), WalkPath(d, start_), d.Errno);
    }
    branch_.push_back(&d);
    subdirsSeen_ += d.Subdirs.Size();
    bool mayRead = options_.Planned || options_.Readers > 0;
    if (mayRead && !startTried_ && d.Subdirs.Size() > 0) startReaders();
    // Readers that the plan left out while reads came from the cache (two
    // processors, where the helper walks with none) start once reads are
    // seen to wait for storage.
    if (lateStartDue() && d.Subdirs.Size() > 0) {
      lateStartTried_ = true;
      ReaderPlan plan = planReaders();
      startPool(plan.Readers, plan.MaxReaders);
    }
    return {};
  }

  bool lateStartDue() const {
    return startTried_ && !lateStartTried_ && !ahead_->Started() && ahead_->ReadsWaited() &&
           (inHelper_ || !options_.InHelper);
  }

  // Whether readers would pay from here on. They pay once the tree has
  // shown some size, or as soon as reads waited for storage (cold), and
  // only with descriptors to spare: near the limit the walk reads alone. A
  // tree that hardly branches (a chain of single directories) gives them
  // nothing to read beside the walk: it must have shown two subdirectories
  // for every directory read so far.
  bool readersPay(bool cold) {
    size_t reads = ahead_->WalkReads();
    if (budget_ < minBudgetForReaders) return false;
    if (options_.Forced) return true;
    if (subdirsSeen_ < 2 * reads) return false;
    return cold || reads >= (options_.Planned ? readersDueAfter : options_.StartAfter);
  }

  // Starts readers where they pay and, for a planned walk, where
  // PlanReaders gives any, from the directory just entered on.
  void startReaders() {
    bool cold = ahead_->ReadsWaited() && ahead_->WalkReads() >= coldStartAfter;
    if (!readersPay(cold)) return;
    unsigned readers = options_.Readers;
    unsigned maxReaders = options_.MaxReaders;
    if (options_.Planned) {
      // None now may still be some later, once reads are seen to wait:
      // asked again at the next directory (the facts are looked up once).
      ReaderPlan plan = planReaders();
      if (!plan.Helper) return;
      readers = plan.Readers;
      maxReaders = plan.MaxReaders;
    }
    // Once readers run, one may get stuck in a call that cannot be
    // interrupted: the process the shell waits for stays out of that, and
    // hands the rest of the walk to a helper process that the readers run
    // in. Asked once: where no thread or helper could be made, the system
    // has none to give, and where a helper ended the walk, there is
    // nothing left to ask for. The walk reads alone rather than ask again
    // at every directory, or write again what a helper wrote.
    startTried_ = true;
    if (options_.InHelper && !handOff()) return;
    startPool(readers, maxReaders);
    // Where the system refuses the readers planned, as where it refuses
    // the helper, the walk reads on alone.
    if (inHelper_ && readers > 0 && !ahead_->Started()) GiveUpHelper();
  }

  // Starts the readers of the pool on the directories the walk holds now.
  void startPool(unsigned readers, unsigned most) {
    ahead_->Start(readers, most, branch_, replan(), options_.StuckAfter);
  }

  // Hands the rest of the walk to a helper process: true in the helper,
  // which starts the readers. Here, the helper has walked on to the end
  // (finished_), or none could, and the walk goes on alone from this point,
  // past what was written meanwhile.
  bool handOff() {
    std::vector<int> held;
    for (const Dir* d : branch_) {
      if (d->Fd >= 0) held.push_back(d->Fd);
    }
    Handoff h = HandOff(held);
    switch (h.At) {
      case Handoff::Where::InHelper: inHelper_ = true; return true;
      case Handoff::Where::Finished:
        finished_ = true;
        outcome_ = std::move(h.Outcome);
        return false;
      case Handoff::Where::Alone: log::SkipMessages(h.Written); return false;
    }
    return false;
  }

  // How many read once readers are stuck: as PlanReaders has it, or for a
  // walk given its counts, one more for each.
  Replan replan() {
    if (options_.Planned) return [this](unsigned stuck) { return planReaders(stuck); };
    unsigned readers = options_.Readers;
    unsigned most = std::max(options_.Readers, options_.MaxReaders);
    return [readers, most](unsigned stuck) {
      unsigned added = std::min(stuck, MostAddedForStuck);
      return ReaderPlan{.Helper = true, .Readers = readers + added, .MaxReaders = most + added};
    };
  }

  // What PlanReaders gives now. Facts that cannot be looked up for want
  // of memory give no readers: the walk reads on alone.
  ReaderPlan planReaders(unsigned stuck = 0) {
    if (!facts_) {
      try {
        facts_ = options_.Facts ? *options_.Facts : FactsOfThisProcess();
      } catch (const std::bad_alloc&) {
        return {};
      }
    }
    return PlanReaders({.Processors = facts_->Processors,
                        .ReadsWaited = ahead_->ReadsWaited(),
                        .StuckReaders = stuck,
                        .MemoryLimit = facts_->MemoryLimit,
                        .AddressSpaceLimit = facts_->AddressSpaceLimit,
                        .Output = facts_->Output,
                        .Silent = log::IsSilent});
  }

  Result walk() {
    if (Result e = enter(ahead_->ReadStart(buffer()))) return e;
    if (finished_) return std::move(outcome_);
    bool silent = log::IsSilent;
    for (;;) {
      Dir& d = *branch_.back();
      if (d.Next == d.Entries.Size()) {
        branch_.pop_back();
        if (prefixOf_ == &d) prefixOf_ = nullptr;
        ahead_->Return(&d);
        if (branch_.empty()) return {};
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
      if (Result e = enter(*ahead_->Take(d, d.NextSub++, buffer()))) return e;
      if (finished_) return std::move(outcome_);
    }
  }

  FileSystem& fs_;
  std::string_view start_;
  WalkOptions options_;
  std::string full_;  // the root directory's prefix, then the start path
  size_t prefixLength_ = 0;
  Formats formats_;
  std::string scratch_;  // an entry composed on the walking thread
  // Kept for the error line of a walk out of memory.
  std::string outOfMemoryPath_;
  std::string outOfMemoryText_;
  std::string prefix_;  // walk path of an entry of the directory prefixOf_
  const Dir* prefixOf_ = nullptr;
  size_t entryPrefix_ = 0;  // bytes of prefix_ before the entry's name
  MediaContext context_;
  std::shared_ptr<ReadAhead> ahead_;
  std::vector<Dir*> branch_;  // the directories entered and not yet left
  std::unique_ptr<char[]> buffer_;
  size_t budget_ = 0;                  // descriptors held for later opens
  size_t subdirsSeen_ = 0;             // subdirectories in the listings read so far
  std::optional<ProcessFacts> facts_;  // those PlanReaders is given, once looked up
  bool readersStopped_ = false;
  bool startTried_ = false;      // whether readers were asked to start
  bool inHelper_ = false;        // this is the helper process, which hands its outcome over
  bool lateStartTried_ = false;  // readers were asked to start once reads waited
  bool finished_ = false;        // a helper walked on to the end, with outcome_
  Result outcome_;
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
