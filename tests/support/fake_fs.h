// An in-memory file system for driving the walk: a tree built from a short
// description, with every call recorded, any call made to fail or held at a
// gate until the test opens it, and the directories held open counted.
#pragma once

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "scanner/read/fs.h"
#include "support/gate.h"
#include "support/layout.h"

namespace vorn::testing {

/// The calls of a FakeFileSystem that can be made to fail. Open stands for
/// OpenBeneath too.
enum class FakeOp : std::uint8_t { Stat, Lstat, Open, Read };

/// What a node of the fake tree is.
using FakeKind = NodeKind;

/// A tree of directories, files, fifos, sockets and symbolic links that
/// answers the walk's calls the way the kernel would: paths are resolved
/// element by element, "." and empty elements are skipped, symbolic links
/// are followed on the way (and at the end where the call follows them).
/// Absolute paths start at "/", relative ones at a separate working
/// directory. Listings come back in a fixed order that is never byte order,
/// so that a caller that forgets to sort is caught.
///
/// The tree is described as a Layout (support/layout.h), a line a node:
/// "/srv/media/notes.txt", "?/srv/media/x.mkv" (listed with kind Unknown),
/// "~/srv/media/x.mkv" (listed with kind Unknown, then gone: every lookup
/// of it gives ENOENT). A relative link target is taken from the link's
/// directory ("..": no).
class FakeFileSystem final : public scanner::FileSystem {
 public:
  FakeFileSystem() = default;
  FakeFileSystem(std::initializer_list<std::string_view> description) {
    for (std::string_view line : description) AddLine(line);
  }
  explicit FakeFileSystem(const Layout& layout) { Add(layout); }
  FakeFileSystem(const FakeFileSystem&) = delete;
  FakeFileSystem& operator=(const FakeFileSystem&) = delete;
  ~FakeFileSystem() override { Release(); }

  /// Adds the nodes of layout.
  void Add(const Layout& layout) {
    for (const std::string& line : layout) AddLine(line);
  }

  /// Adds one node described as a line of a Layout.
  void AddLine(std::string_view line) {
    LayoutLine node = ParseLine(line);
    Add(node.Path, node.Kind, node.Target, node.Unknown, node.Vanished);
  }

  /// Adds or replaces the node at path, creating missing parents.
  void Add(std::string_view path, FakeKind kind, std::string_view target = {}, bool unknown = false,
           bool vanished = false) {
    std::vector<std::string_view> parts = split(path);
    Node* dir = start(path);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      std::unique_ptr<Node>& child = dir->Children[std::string(parts[i])];
      if (!child) child = std::make_unique<Node>();
      if (child->Kind != FakeKind::Directory) std::abort();  // a broken description
      dir = child.get();
    }
    if (parts.empty()) return;  // "/" and "." exist already
    std::unique_ptr<Node>& node = dir->Children[std::string(parts.back())];
    if (!node) node = std::make_unique<Node>();
    node->Kind = kind;
    node->Unknown = unknown || vanished;
    node->Vanished = vanished;
    node->Target.clear();
    if (kind == FakeKind::Symlink) {
      if (!target.starts_with('/')) {
        // Store the target as a full name so that it resolves from the top.
        std::string_view parent = path.substr(0, path.find_last_of('/') + 1);
        node->Target.assign(parent);
      }
      node->Target.append(target);
    }
  }

  /// Makes calls on path fail with errnum: every such call, or only the
  /// nth one (counting from 1). Open and Read count opens of the directory;
  /// a Read failure comes after the entries have been handed out.
  void Fail(FakeOp op, std::string_view path, int errnum, int nth = 0) {
    faults_.push_back({op, normal(path), errnum, nth});
  }

  /// Holds every call op on path (on any path when path is empty) at a
  /// gate of its own until the test opens it, and returns the gate. Gates
  /// are set up before the walk starts.
  Gate& Hold(FakeOp op, std::string_view path) {
    std::string name = std::string(opName(op)) + " " + (path.empty() ? "*" : std::string(path));
    Gate& gate = *gates_.emplace_back(std::make_unique<Gate>(std::move(name)));
    Hold(op, path, gate);
    return gate;
  }
  /// Holds every call op on path at gate too, a gate that Hold returned:
  /// one gate for several directories counts the calls held at all of them.
  void Hold(FakeOp op, std::string_view path, Gate& gate) {
    holds_.push_back({op, path.empty() ? std::string() : normal(path), &gate});
  }
  /// Opens every gate.
  void OpenGates() {
    for (const auto& gate : gates_) gate->Open();
  }

  /// Makes every call op on path (on any path when path is empty) last at
  /// least atLeast, asleep, as a call that waits for storage does: for the
  /// walk's own measure of reads that wait, which is what it decides on.
  /// The order of threads is the gates' business, never this.
  void Slow(FakeOp op, std::string_view path, std::chrono::microseconds atLeast) {
    slows_.push_back({op, path.empty() ? std::string() : normal(path), atLeast, false});
  }

  /// The same, but busy on the processor all along, never asleep: as a
  /// call slowed by other programs' load, which waited for no storage.
  void Busy(FakeOp op, std::string_view path, std::chrono::microseconds atLeast) {
    slows_.push_back({op, path.empty() ? std::string() : normal(path), atLeast, true});
  }

  /// Blocks until n calls have begun on threads other than thread; a call
  /// held at a gate counts from the moment it is held.
  void WaitForCallsBeside(std::thread::id thread, size_t n = 1) {
    std::unique_lock lock(mutex_);
    auto beside = [&] {
      return static_cast<size_t>(std::count_if(began_.begin(), began_.end(),
                                               [&](std::thread::id t) { return t != thread; }));
    };
    AwaitSaying(
        begun_, lock, [&] { return beside() >= n; },
        [&] {
          return std::to_string(n) + " calls on other threads, " + std::to_string(beside()) +
                 " came";
        });
  }

  /// Opens every gate, then waits until every thread that made a call
  /// here, but the caller, has ended, and until no call is under way and no
  /// directory is open: readers that a walk left running are done with
  /// this file system then, the last of them having closed what the walk
  /// held. The destructor does the same, so that no reader is left in a
  /// file system that is gone.
  void Release() {
    OpenGates();
    const std::thread::id self = std::this_thread::get_id();
    {
      std::unique_lock lock(callers_->Mutex);
      AwaitSaying(
          callers_->Ended, lock,
          [&] {
            return std::all_of(callers_->Live.begin(), callers_->Live.end(),
                               [&](std::thread::id t) { return t == self; });
          },
          [] { return std::string("the threads that called the fake file system to end"); });
    }
    std::unique_lock lock(mutex_);
    AwaitSaying(
        quiet_, lock, [this] { return calling_ == 0 && open_.empty(); },
        [this] {
          return "every call on the fake file system to return and every directory to close; " +
                 std::to_string(calling_) + " calls under way, " + std::to_string(open_.size()) +
                 " directories open";
        });
  }

  /// Runs action once, with the tree locked, when call op on path begins;
  /// action may change the tree, as a writer racing the walk would.
  void OnCall(FakeOp op, std::string_view path, std::function<void(FakeFileSystem&)> action) {
    actions_.push_back({op, normal(path), std::move(action)});
  }

  /// Makes Read throw std::bad_alloc for path (every directory when path
  /// is empty), as when memory runs out while a listing grows; a read on
  /// the spared thread, when one is given, goes through.
  void FailAllocation(std::string_view path, std::thread::id spared = {}) {
    allocFaults_.push_back({path.empty() ? std::string() : normal(path), spared});
  }

  /// Makes OpenBeneath fail with errnum, as where the system refuses it.
  void RefuseBeneath(int errnum) { beneathRefusal_ = errnum; }

  /// Lets at most limit directories be open at once; one more open fails
  /// with EMFILE, as a process at its descriptor limit.
  void LimitOpen(size_t limit) { openLimit_ = limit; }

  /// Every call so far, in order: "stat P", "lstat P", "readdir P" (opening
  /// a directory, following a final symbolic link), "readdir-nofollow P"
  /// or "readdir-beneath P" (following no link at all), with P the full
  /// name the call stands for.
  [[nodiscard]] std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  /// The calls so far made on the given thread, and on every other.
  [[nodiscard]] size_t CallsOn(std::thread::id thread, bool other = false) const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(
        std::count_if(callThreads_.begin(), callThreads_.end(),
                      [&](std::thread::id t) { return (t == thread) != other; }));
  }

  /// The thread of every call so far, in the order of Calls().
  [[nodiscard]] std::vector<std::thread::id> CallThreads() const {
    std::lock_guard lock(mutex_);
    return callThreads_;
  }

  /// Directories open now, and the most that were open at once.
  [[nodiscard]] size_t OpenNow() const {
    std::lock_guard lock(mutex_);
    return open_.size();
  }
  [[nodiscard]] size_t OpenPeak() const {
    std::lock_guard lock(mutex_);
    return openPeak_;
  }

  int Stat(const std::string& path, bool& isDirectory) override {
    Calling calling(*this);
    std::unique_lock lock = enter(FakeOp::Stat, "stat ", path);
    if (int e = injected(FakeOp::Stat, path)) return e;
    int e = 0;
    const Node* n = resolve(path, true, e);
    if (n == nullptr) return e;
    isDirectory = n->Kind == FakeKind::Directory;
    return 0;
  }

  int Open(int dirFd, const char* name, bool followLinks, int& fd) override {
    Calling calling(*this);
    std::string path = fullName(dirFd, name);
    std::unique_lock lock =
        enter(FakeOp::Open, followLinks ? "readdir " : "readdir-nofollow ", path);
    if (int e = injected(FakeOp::Open, path)) return e;
    int e = 0;
    const Node* n = resolve(path, followLinks, e);
    if (n == nullptr) return e;
    // As open with O_DIRECTORY, and O_NOFOLLOW when links are not followed:
    // the kernel checks for a directory first.
    if (n->Kind != FakeKind::Directory) return ENOTDIR;
    return openNode(path, fd);
  }

  // As openat2 with RESOLVE_NO_SYMLINKS: a link anywhere gives ELOOP. The
  // EXDEV of RESOLVE_BENEATH, for a directory moved out from under dirFd
  // during the call, comes only from Fail: here nothing moves mid-call.
  int OpenBeneath(int dirFd, const char* name, int& fd) override {
    Calling calling(*this);
    std::string path = fullName(dirFd, name);
    std::unique_lock lock = enter(FakeOp::Open, "readdir-beneath ", path);
    if (beneathRefusal_ != 0) return beneathRefusal_;
    if (int e = injected(FakeOp::Open, path)) return e;
    // The directory dirFd stands for was reached as it was, links or not.
    const Node* n = start(path);
    if (dirFd != AT_FDCWD) {
      int e = 0;
      n = resolve(pathOf(dirFd, lock), true, e);
      if (n == nullptr) std::abort();  // the tree never changes under an open descriptor
    }
    for (std::string_view part : split(name)) {
      if (n->Kind == FakeKind::Symlink) return ELOOP;
      if (n->Kind != FakeKind::Directory) return ENOTDIR;
      auto it = n->Children.find(part);
      if (it == n->Children.end() || it->second->Vanished) return ENOENT;
      n = it->second.get();
    }
    if (n->Kind == FakeKind::Symlink) return ELOOP;
    if (n->Kind != FakeKind::Directory) return ENOTDIR;
    return openNode(path, fd);
  }

  int Read(int fd, scanner::Listing& out, std::span<char> /*buffer*/) override {
    Calling calling(*this);
    std::string path = pathOf(fd);
    std::unique_lock lock = enter(FakeOp::Read, "", path);
    int e = 0;
    const Node* n = resolve(path, true, e);
    if (n == nullptr) std::abort();  // the tree never changes under an open descriptor
    // Byte order reversed, then the first two swapped: never sorted, and
    // for three entries or more not simply reversed either.
    std::vector<const std::pair<const std::string, std::unique_ptr<Node>>*> order;
    for (const auto& child : n->Children) order.push_back(&child);
    std::reverse(order.begin(), order.end());
    if (order.size() >= 3) std::swap(order[0], order[1]);
    for (const auto* child : order) {
      const Node& c = *child->second;
      out.Add(child->first, c.Unknown ? scanner::EntryKind::Unknown : ownKind(c));
    }
    for (const AllocFault& f : allocFaults_) {
      if ((f.Path.empty() || f.Path == normal(path)) && f.Spared != std::this_thread::get_id()) {
        throw std::bad_alloc();
      }
    }
    return injected(FakeOp::Read, path);
  }

  int Lstat(int dirFd, const char* name, scanner::EntryKind& kind) override {
    Calling calling(*this);
    std::string path = fullName(dirFd, name);
    std::unique_lock lock = enter(FakeOp::Lstat, "lstat ", path);
    if (int e = injected(FakeOp::Lstat, path)) return e;
    int e = 0;
    const Node* n = resolve(path, false, e);
    if (n == nullptr) return e;
    kind = ownKind(*n);
    return 0;
  }

  void Close(int fd) override {
    Calling calling(*this);
    std::lock_guard lock(mutex_);
    if (open_.erase(fd) != 1) std::abort();  // closed twice, or never opened
  }

 private:
  struct Node {
    FakeKind Kind = FakeKind::Directory;
    std::string Target;
    bool Unknown = false;
    bool Vanished = false;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> Children;
  };

  struct Fault {
    FakeOp Op;
    std::string Path;
    int Errno;
    int Nth;
  };

  struct AllocFault {
    std::string Path;
    std::thread::id Spared;
  };

  struct Action {
    FakeOp Op;
    std::string Path;
    std::function<void(FakeFileSystem&)> Run;
  };

  struct Holding {
    FakeOp Op;
    std::string Path;  // empty for every path
    Gate* At;
  };

  struct Slowing {
    FakeOp Op;
    std::string Path;  // empty for every path
    std::chrono::microseconds AtLeast;
    bool Spin;  // busy rather than asleep
  };

  // The threads that have called, until each ends: shared with a record
  // kept by each of those threads, which outlives the file system or not.
  struct Callers {
    std::mutex Mutex;
    std::condition_variable Ended;
    std::vector<std::thread::id> Live;
  };

  static const char* opName(FakeOp op) {
    switch (op) {
      case FakeOp::Stat: return "stat";
      case FakeOp::Lstat: return "lstat";
      case FakeOp::Open: return "open";
      case FakeOp::Read: return "read";
    }
    return "?";
  }

  // One call under way, for Release to wait for; the last the call does
  // with the file system is to end it.
  class Calling {
   public:
    explicit Calling(FakeFileSystem& fs) : fs_(fs) {
      fs_.noteCaller();
      std::lock_guard lock(fs_.mutex_);
      ++fs_.calling_;
    }
    Calling(const Calling&) = delete;
    Calling& operator=(const Calling&) = delete;
    ~Calling() {
      std::lock_guard lock(fs_.mutex_);
      --fs_.calling_;
      fs_.quiet_.notify_all();
    }

   private:
    FakeFileSystem& fs_;
  };

  // Notes, once per thread, that the calling thread uses this file system,
  // so that Release can wait for its end.
  void noteCaller() {
    // What one thread has called: each told of its end when it ends.
    struct Called {
      std::vector<std::weak_ptr<Callers>> Of;
      Called() = default;
      Called(const Called&) = delete;
      Called& operator=(const Called&) = delete;
      ~Called() {
        for (const std::weak_ptr<Callers>& weak : Of) {
          std::shared_ptr<Callers> c = weak.lock();
          if (!c) continue;
          std::lock_guard lock(c->Mutex);
          std::erase(c->Live, std::this_thread::get_id());
          c->Ended.notify_all();
        }
      }
    };
    thread_local Called called;
    std::erase_if(called.Of, [](const std::weak_ptr<Callers>& w) { return w.expired(); });
    for (const std::weak_ptr<Callers>& w : called.Of) {
      if (!w.owner_before(callers_) && !callers_.owner_before(w)) return;
    }
    called.Of.push_back(callers_);
    std::lock_guard lock(callers_->Mutex);
    callers_->Live.push_back(std::this_thread::get_id());
  }

  int openNode(const std::string& path, int& fd) {
    if (open_.size() >= openLimit_) return EMFILE;
    fd = nextFd_++;
    open_.emplace(fd, path);
    openPeak_ = std::max(openPeak_, open_.size());
    return 0;
  }

  // Counts the call as begun, holds it at its gates and waits as asked for
  // op on path, then takes the lock for the call and records it (a Read is
  // not recorded: it belongs to the open before it).
  std::unique_lock<std::mutex> enter(FakeOp op, std::string_view call, std::string_view path) {
    {
      std::lock_guard lock(mutex_);
      began_.push_back(std::this_thread::get_id());
      begun_.notify_all();
    }
    if (!holds_.empty() || !slows_.empty()) {
      // Held or slowed, the call waits as one that waits for storage does;
      // the waits for the fake's own lock, below, are not the storage's.
      scanner::StorageCall storage;
      std::string key = normal(path);
      for (const Holding& h : holds_) {
        if (h.Op == op && (h.Path.empty() || h.Path == key)) h.At->Pass();
      }
      for (const Slowing& s : slows_) {
        if (s.Op != op || (!s.Path.empty() && s.Path != key)) continue;
        if (!s.Spin) {
          std::this_thread::sleep_for(s.AtLeast);
          continue;
        }
        for (auto end = std::chrono::steady_clock::now() + s.AtLeast;
             std::chrono::steady_clock::now() < end;) {
        }
      }
    }
    std::unique_lock lock(mutex_);
    if (!actions_.empty()) {
      std::string key = normal(path);
      for (Action& a : actions_) {
        if (a.Op == op && a.Path == key && a.Run) std::exchange(a.Run, nullptr)(*this);
      }
    }
    if (!call.empty()) {
      calls_.emplace_back(call).append(path);
      callThreads_.push_back(std::this_thread::get_id());
    }
    return lock;
  }

  std::string pathOf(int fd, const std::unique_lock<std::mutex>& /*held*/) const {
    auto it = open_.find(fd);
    if (it == open_.end()) std::abort();  // not an open descriptor
    return it->second;
  }

  std::string pathOf(int fd) const {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    if (it == open_.end()) std::abort();  // not an open descriptor
    return it->second;
  }

  // The full name that name relative to dirFd stands for, as the walk
  // would have spelled it: the start "." adds no element of its own.
  std::string fullName(int dirFd, const char* name) const {
    if (dirFd == AT_FDCWD) return name;
    std::string dir = pathOf(dirFd);
    if (dir == "." || dir.ends_with("/.")) dir.pop_back();
    if (!dir.empty() && dir.back() != '/') dir.push_back('/');
    return dir.append(name);
  }

  static scanner::EntryKind ownKind(const Node& n) {
    switch (n.Kind) {
      case FakeKind::Directory: return scanner::EntryKind::Directory;
      case FakeKind::Symlink: return scanner::EntryKind::Symlink;
      default: return scanner::EntryKind::Other;
    }
  }

  // The elements of path, without empty and "." elements.
  static std::vector<std::string_view> split(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string_view::npos) end = path.size();
      std::string_view part = path.substr(at, end - at);
      if (!part.empty() && part != ".") parts.push_back(part);
      at = end + 1;
    }
    return parts;
  }

  // The name that identifies path for faults and call counts.
  static std::string normal(std::string_view path) {
    std::string out = path.starts_with('/') ? "/" : "";
    for (std::string_view part : split(path)) {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    return out;
  }

  Node* start(std::string_view path) { return path.starts_with('/') ? &root_ : &cwd_; }

  // The node that path names, or null with the error number in err.
  const Node* resolve(std::string_view path, bool followFinal, int& err, int hops = 0) {
    std::vector<std::string_view> parts = split(path);
    const Node* n = start(path);
    for (size_t i = 0; i < parts.size(); ++i) {
      if (n->Kind != FakeKind::Directory) {
        err = ENOTDIR;
        return nullptr;
      }
      auto it = n->Children.find(parts[i]);
      if (it == n->Children.end() || it->second->Vanished) {
        err = ENOENT;
        return nullptr;
      }
      n = it->second.get();
      if (n->Kind == FakeKind::Symlink && (followFinal || i + 1 < parts.size())) {
        if (hops >= 40) {
          err = ELOOP;
          return nullptr;
        }
        n = resolve(n->Target, true, err, hops + 1);
        if (n == nullptr) return nullptr;
      }
    }
    return n;
  }

  int injected(FakeOp op, std::string_view path) {
    std::string key = normal(path);
    // Open and Read are two halves of one ReadDir call.
    int count = op == FakeOp::Read ? counts_[{FakeOp::Open, key}] : ++counts_[{op, key}];
    for (const Fault& f : faults_) {
      if (f.Op == op && f.Path == key && (f.Nth == 0 || f.Nth == count)) return f.Errno;
    }
    return 0;
  }

  Node root_;
  Node cwd_;
  std::vector<Fault> faults_;
  std::vector<Action> actions_;
  std::vector<AllocFault> allocFaults_;
  std::vector<std::unique_ptr<Gate>> gates_;
  std::vector<Holding> holds_;
  std::vector<Slowing> slows_;
  std::shared_ptr<Callers> callers_ = std::make_shared<Callers>();
  int beneathRefusal_ = 0;
  size_t openLimit_ = SIZE_MAX;
  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::thread::id> callThreads_;
  std::vector<std::thread::id> began_;  // the thread of every call begun
  std::condition_variable begun_;
  size_t calling_ = 0;  // calls under way
  std::condition_variable quiet_;
  std::map<std::pair<FakeOp, std::string>, int> counts_;
  std::vector<std::string> calls_;
  std::map<int, std::string> open_;
  size_t openPeak_ = 0;
  int nextFd_ = 1000;
};

}  // namespace vorn::testing
