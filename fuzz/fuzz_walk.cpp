// Walks a small file system made up from the fuzz input: names of arbitrary
// bytes, entries of every kind, listings that report no kind or the wrong
// one, failures injected at every call, and readers working ahead of the
// walk that the input slows down at random. The output and the result of
// Scan must match a plain recursive walk of the same tree written here,
// every path handed to the file system must stay below the root, no
// directory may be listed twice, every directory opened must be closed,
// and a symbolic link may be followed only for the start. The remaining input is sorted as a
// Listing and compared with std::sort.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "log/log.h"
#include "scanner/read/fs.h"
#include "scanner/scanner.h"
#include "scanner/walk.h"
#include "style/style.h"
#include "support/messages.h"

namespace {

using namespace std::chrono_literals;
using vorn::scanner::EntryKind;
using vorn::scanner::Listing;

enum class NodeKind { Dir, File, Link };

// Which step of listing a directory fails in the model, and with what.
enum class ListOp { Open, Read };
struct ListResult {
  ListOp Op = ListOp::Open;
  int Errno = 0;
};
enum class LinkTarget { Dir, File, Dangling };

struct Node {
  std::string Name;
  NodeKind Kind = NodeKind::Dir;
  LinkTarget Target = LinkTarget::Dir;      // links only
  EntryKind Listed = EntryKind::Directory;  // what the parent's listing says
  int StatErr = 0;                          // every Stat fails
  int SecondStatErr = 0;                    // only the second Stat fails
  int OpenErr = 0;
  int ReadErr = 0;
  int LstatErr = 0;
  int DelayUs = 0;               // every open and read of it waits this long
  std::vector<size_t> Children;  // in the order the listing returns them
};

struct Tree {
  std::string Root;
  std::vector<Node> Nodes;  // Nodes[0] is the root directory itself
  std::map<std::string, size_t> ByPath;
};

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  for (size_t at = 0; at <= path.size();) {
    size_t slash = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// A file name with its "." and empty elements dropped: the walk names the
// children of the start "." as "root/./name".
std::string normal(std::string_view path) {
  bool rooted = !path.empty() && path.front() == '/';
  std::string out;
  for (std::string_view e : elements(path)) {
    if (e.empty() || e == ".") continue;
    if (!out.empty()) out += '/';
    out.append(e);
  }
  if (rooted) return "/" + out;
  return out.empty() ? "." : out;
}

std::string join(std::string_view root, std::string_view walkPath) {
  std::string out(root);
  if (out.back() != '/') out += '/';
  return out.append(walkPath);
}

void index(Tree& t, size_t node, const std::string& walkPath) {
  t.ByPath.emplace(normal(join(t.Root, walkPath)), node);
  for (size_t c : t.Nodes[node].Children) {
    const std::string& name = t.Nodes[c].Name;
    index(t, c, walkPath == "." ? name : walkPath + "/" + name);
  }
}

struct StatResult {
  int Errno = 0;
  bool IsDirectory = false;
};

StatResult statOf(const Node& n, int call) {
  if (n.StatErr != 0) return {n.StatErr};
  if (call == 2 && n.SecondStatErr != 0) return {n.SecondStatErr};
  if (n.Kind == NodeKind::Link) {
    if (n.Target == LinkTarget::Dangling) return {ENOENT};
    return {0, n.Target == LinkTarget::Dir};
  }
  return {0, n.Kind == NodeKind::Dir};
}

EntryKind ownKind(const Node& n) {
  switch (n.Kind) {
    case NodeKind::Dir: return EntryKind::Directory;
    case NodeKind::Link: return EntryKind::Symlink;
    case NodeKind::File: return EntryKind::Other;
  }
  return EntryKind::Other;
}

// Opening and reading a directory: an injected failure first, then what
// the kind of the entry allows.
ListResult listOf(const Node& n, bool followLinks) {
  if (n.OpenErr != 0) return {ListOp::Open, n.OpenErr};
  if (n.Kind == NodeKind::File) return {ListOp::Open, ENOTDIR};
  if (n.Kind == NodeKind::Link) {
    if (!followLinks) return {ListOp::Open, ELOOP};
    if (n.Target == LinkTarget::Dangling) return {ListOp::Open, ENOENT};
    if (n.Target == LinkTarget::File) return {ListOp::Open, ENOTDIR};
  }
  if (n.ReadErr != 0) return {ListOp::Read, n.ReadErr};
  return {};
}

class FakeFileSystem final : public vorn::scanner::FileSystem {
 public:
  FakeFileSystem(const Tree& tree, std::string_view start) : tree_(tree), start_(start) {}

  ~FakeFileSystem() override { FUZZ_CHECK(open_.empty()); }

  int Stat(const std::string& path, bool& isDirectory) override {
    std::lock_guard lock(mutex_);
    const Node* n = find(path);
    if (n == nullptr) return ENOENT;
    StatResult r = statOf(*n, ++statCalls_[path]);
    isDirectory = r.IsDirectory;
    return r.Errno;
  }

  int Open(int dirFd, const char* name, bool followLinks, int& fd) override {
    std::string path = fullName(dirFd, name);
    pause(path);
    std::lock_guard lock(mutex_);
    // Only the start is read through a link.
    FUZZ_CHECK(!followLinks || path == join(tree_.Root, start_));
    const Node* n = find(path);
    if (n == nullptr) return ENOENT;
    ListResult r = listOf(*n, followLinks);
    if (r.Errno != 0 && r.Op == ListOp::Open) return r.Errno;
    fd = nextFd_++;
    open_.emplace(fd, path);
    return 0;
  }

  // Refused, as by a kernel without the call: the walk opens one element at
  // a time through Open.
  int OpenBeneath(int /*dirFd*/, const char* /*path*/, int& /*fd*/) override { return ENOSYS; }

  int Read(int fd, Listing& out, std::span<char> /*buffer*/) override {
    std::string path = pathOf(fd);
    pause(path);
    std::lock_guard lock(mutex_);
    const Node* n = find(path);
    FUZZ_CHECK(n != nullptr);
    // No directory is listed twice; one may be opened again, as the base of
    // an open below it when no descriptor nearer is held.
    FUZZ_CHECK(listed_.insert(normal(path)).second);
    // A failed read leaves partial entries behind; the walk must drop them.
    for (size_t c : n->Children) out.Add(tree_.Nodes[c].Name, tree_.Nodes[c].Listed);
    return n->ReadErr;
  }

  int Lstat(int dirFd, const char* name, EntryKind& kind) override {
    std::string path = fullName(dirFd, name);
    std::lock_guard lock(mutex_);
    const Node* n = find(path);
    if (n == nullptr) return ENOENT;
    if (n->LstatErr != 0) return n->LstatErr;
    kind = ownKind(*n);
    return 0;
  }

  void Close(int fd) override {
    std::lock_guard lock(mutex_);
    FUZZ_CHECK(open_.erase(fd) == 1);
  }

 private:
  std::string pathOf(int fd) {
    std::lock_guard lock(mutex_);
    auto it = open_.find(fd);
    FUZZ_CHECK(it != open_.end());
    return it->second;
  }

  std::string fullName(int dirFd, const char* name) {
    if (dirFd == AT_FDCWD) return name;
    return pathOf(dirFd) + "/" + name;
  }

  // Holds the calling reader up for as long as the input asked, so that
  // readers finish in every order; asleep, as a call that waits for
  // storage, which the walk counts (scanner/read/fs.h).
  void pause(const std::string& path) {
    const Node* n = nullptr;
    {
      std::lock_guard lock(mutex_);
      n = find(path);
    }
    if (n == nullptr || n->DelayUs == 0) return;
    vorn::scanner::StorageCall storage;
    std::this_thread::sleep_for(n->DelayUs * 1us);
  }

  // Every path the walk hands over is the root, "/", and a walk path whose
  // elements are real names; "." may only stand for the start itself.
  const Node* find(const std::string& path) {
    std::string prefix = join(tree_.Root, "");
    FUZZ_CHECK(path.starts_with(prefix));
    std::vector<std::string_view> parts = elements(std::string_view(path).substr(prefix.size()));
    for (size_t i = 0; i < parts.size(); ++i) {
      FUZZ_CHECK(!parts[i].empty() && parts[i] != "..");
      FUZZ_CHECK(parts[i] != "." || (i == 0 && start_ == "."));
    }
    auto it = tree_.ByPath.find(normal(path));
    return it == tree_.ByPath.end() ? nullptr : &tree_.Nodes[it->second];
  }

  const Tree& tree_;
  std::string start_;
  std::mutex mutex_;
  std::map<std::string, int> statCalls_;
  std::set<std::string> listed_;
  std::map<int, std::string> open_;
  int nextFd_ = 100;
};

// The plain recursive walk the scan must agree with.
class ReferenceWalk {
 public:
  ReferenceWalk(const Tree& tree, bool verbose, bool silent, bool styled)
      : tree_(tree), verbose_(verbose && !silent), silent_(silent), styled_(styled) {}

  std::string Out;

  std::optional<std::string> Run(const std::string& start) {
    if (!valid(start)) return failure("stat", start, EINVAL);
    auto it = tree_.ByPath.find(normal(join(tree_.Root, start)));
    const Node* n = it == tree_.ByPath.end() ? nullptr : &tree_.Nodes[it->second];
    StatResult first = n == nullptr ? StatResult{ENOENT} : statOf(*n, 1);
    if (first.Errno != 0) return failure("stat", start, first.Errno);
    StatResult second = statOf(*n, 2);
    if (second.Errno != 0) return failure("stat", start, second.Errno);
    EntryKind kind = second.IsDirectory ? EntryKind::Directory : EntryKind::Other;
    if (!visit(start, start, kind) || kind != EntryKind::Directory) return std::nullopt;
    return walkDirectory(*n, start, true);
  }

 private:
  static bool valid(std::string_view p) {
    if (p == ".") return true;
    if (p.empty() || p.find('\0') != std::string_view::npos || !FuzzIsUtf8(p)) return false;
    for (std::string_view e : elements(p)) {
      if (e.empty() || e == "." || e == "..") return false;
    }
    return true;
  }

  static std::string failure(std::string_view op, std::string_view path, int e) {
    std::string text = std::string(op) + " " + std::string(path) + ": ";
    const char* m = ::strerrordesc_np(e);
    if (m == nullptr) return text + "errno " + std::to_string(e);
    std::string message = m;
    if (message[0] >= 'A' && message[0] <= 'Z') message[0] = static_cast<char>(message[0] + 32);
    return text + message;
  }

  void print(const std::string& message) {
    if (!silent_) Out.append(message);
  }

  // Returns false when a directory is to be skipped.
  bool visit(const std::string& path, std::string_view name, EntryKind kind) {
    if (name != "." && name.starts_with('.')) {
      print(shapes().Hidden(path));
      return kind != EntryKind::Directory;
    }
    if (verbose_) Out.append(vorn::testing::Shapes::Trace(path));
    if (context_.empty() || !path.starts_with(context_)) {
      if (verbose_) Out.append(vorn::testing::Shapes::NewContext());
      context_ = path;
    }
    if (kind == EntryKind::Symlink) {
      print(shapes().Symlink(path));
    } else if (kind != EntryKind::Directory) {
      print(shapes().Found(name));
    }
    return true;
  }

  [[nodiscard]] const vorn::testing::Shapes& shapes() const {
    return styled_ ? vorn::testing::Styled : vorn::testing::Plain;
  }

  std::optional<std::string> walkDirectory(const Node& dir, const std::string& path, bool isStart) {
    if (!valid(path)) return failure("readdir", path, EINVAL);
    ListResult r = listOf(dir, isStart);
    if (r.Errno != 0) return failure(r.Op == ListOp::Open ? "open" : "readdirent", path, r.Errno);

    struct Entry {
      std::string Name;
      EntryKind Kind;
      const Node* Source;
    };
    std::vector<Entry> entries;
    for (size_t c : dir.Children) {
      const Node& child = tree_.Nodes[c];
      EntryKind kind = child.Listed;
      if (kind == EntryKind::Unknown) {
        if (child.LstatErr == ENOENT) continue;
        if (child.LstatErr != 0) return failure("lstat", path, child.LstatErr);
        kind = ownKind(child);
      }
      entries.push_back({child.Name, kind, &child});
    }
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.Name < b.Name; });
    for (const Entry& e : entries) {
      std::string child = path == "." ? e.Name : path + "/" + e.Name;
      if (!visit(child, e.Name, e.Kind) || e.Kind != EntryKind::Directory) continue;
      if (auto failed = walkDirectory(*e.Source, child, false)) return failed;
    }
    return std::nullopt;
  }

  const Tree& tree_;
  bool verbose_;
  bool silent_;
  bool styled_;
  std::string context_;
};

constexpr int errnos[] = {EACCES, EIO,   ENOENT, ENOTDIR, ELOOP, ENAMETOOLONG, EMFILE,
                          ENOMEM, EPERM, ESTALE, EINVAL,  41,    200,          4095};

// A name as a listing could return it: any bytes but "/" and NUL, and
// never "." or "..".
std::string entryName(FuzzedDataProvider& p, const std::string& sibling) {
  std::string name;
  if (!sibling.empty() && p.ConsumeBool()) {
    name = sibling.substr(0, p.ConsumeIntegralInRange<size_t>(0, sibling.size()));
  }
  name += p.ConsumeRandomLengthString(300);
  std::erase(name, '/');
  std::erase(name, '\0');
  return name.substr(0, 255);
}

Tree buildTree(FuzzedDataProvider& p) {
  Tree t;
  t.Root = p.PickValueInArray({"/srv", "/", ".", "media/lib", "../up"});
  t.Nodes.emplace_back();
  t.Nodes[0].Name = ".";
  size_t count = p.ConsumeIntegralInRange<size_t>(0, 40);
  for (size_t i = 0; i < count && p.remaining_bytes() > 0; ++i) {
    std::vector<size_t> containers;
    for (size_t k = 0; k < t.Nodes.size(); ++k) {
      if (t.Nodes[k].Kind != NodeKind::File) containers.push_back(k);
    }
    size_t parent = containers[p.ConsumeIntegralInRange<size_t>(0, containers.size() - 1)];
    const std::vector<size_t>& siblings = t.Nodes[parent].Children;
    std::string name = entryName(p, siblings.empty() ? "" : t.Nodes[siblings.back()].Name);
    bool taken = std::any_of(siblings.begin(), siblings.end(),
                             [&](size_t s) { return t.Nodes[s].Name == name; });
    if (name.empty() || name == "." || name == ".." || taken) continue;

    Node n;
    n.Name = std::move(name);
    auto bits = p.ConsumeIntegral<uint8_t>();
    n.Kind = std::array{NodeKind::Dir, NodeKind::File, NodeKind::Link, NodeKind::Dir}[bits & 3];
    n.Target = std::array{LinkTarget::Dir, LinkTarget::File, LinkTarget::Dangling,
                          LinkTarget::Dir}[(bits >> 2) & 3];
    switch ((bits >> 4) & 3) {
      case 2: n.Listed = EntryKind::Unknown; break;
      case 3:
        n.Listed = std::array{EntryKind::Directory, EntryKind::Symlink, EntryKind::Other,
                              EntryKind::Directory}[(bits >> 6) & 3];
        break;
      default: n.Listed = ownKind(n);
    }
    if (p.ConsumeIntegralInRange(0, 3) == 0) {
      int e = p.PickValueInArray(errnos);
      switch (p.ConsumeIntegralInRange(0, 4)) {
        case 0: n.StatErr = e; break;
        case 1: n.SecondStatErr = e; break;
        case 2: n.OpenErr = e; break;
        case 3: n.ReadErr = e; break;
        default: n.LstatErr = e;
      }
    }
    if (p.ConsumeIntegralInRange(0, 3) == 0) n.DelayUs = p.ConsumeIntegralInRange(1, 300);
    t.Nodes.push_back(std::move(n));
    t.Nodes[parent].Children.push_back(t.Nodes.size() - 1);
  }
  index(t, 0, ".");
  return t;
}

std::string startPath(FuzzedDataProvider& p, const Tree& t) {
  switch (p.ConsumeIntegralInRange(0, 3)) {
    case 0: return ".";
    case 1: {
      // Whatever the input split gives: "/" or a text without a slash.
      std::string junk = p.ConsumeRandomLengthString(16);
      std::erase(junk, '/');
      return junk.empty() ? "/" : junk;
    }
    default: {
      const std::vector<size_t>& top = t.Nodes[0].Children;
      if (top.empty()) return ".";
      return t.Nodes[top[p.ConsumeIntegralInRange<size_t>(0, top.size() - 1)]].Name;
    }
  }
}

// Sorting a Listing must give the names in std::sort order, each name
// still with its own kind; here names may hold NUL bytes and repeat.
void checkSort(FuzzedDataProvider& p) {
  Listing listing;
  std::vector<std::pair<std::string, EntryKind>> want;
  std::string previous;
  while (p.remaining_bytes() > 0 && want.size() < 2000) {
    std::string name = previous.substr(0, p.ConsumeIntegralInRange<size_t>(0, previous.size()));
    name += p.ConsumeRandomLengthString(64);
    auto kind = static_cast<EntryKind>(p.ConsumeIntegralInRange(0, 3));
    listing.Add(name, kind);
    want.emplace_back(name, kind);
    previous = std::move(name);
  }
  if (!want.empty() && p.ConsumeBool()) {
    size_t drop = p.ConsumeIntegralInRange<size_t>(0, want.size() - 1);
    listing.Remove(drop);
    want.erase(want.begin() + static_cast<long>(drop));
  }
  listing.Sort();
  FUZZ_CHECK(listing.Size() == want.size());
  std::vector<std::pair<std::string, EntryKind>> got;
  for (size_t i = 0; i < listing.Size(); ++i) got.emplace_back(listing.Name(i), listing.Kind(i));
  for (size_t i = 1; i < got.size(); ++i) FUZZ_CHECK(got[i - 1].first <= got[i].first);
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  FUZZ_CHECK(got == want);
}

// Shows where two outputs part: the first line that differs, with the
// lines around it, as the reference walk and Scan wrote them.
void printDiff(const std::string& want, const std::string& got) {
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      end = end == std::string::npos ? text.size() : end + 1;
      out.push_back(text.substr(at, end - at));
      at = end;
    }
    return out;
  };
  std::vector<std::string> w = lines(want);
  std::vector<std::string> g = lines(got);
  size_t first = 0;
  while (first < w.size() && first < g.size() && w[first] == g[first]) ++first;
  size_t from = first < 3 ? 0 : first - 3;
  std::fprintf(stderr, "output differs at line %zu (%zu lines wanted, %zu written)\n", first + 1,
               w.size(), g.size());
  for (size_t i = from; i < first; ++i) std::fprintf(stderr, "  %s", w[i].c_str());
  for (size_t i = first; i < w.size() && i < first + 5; ++i)
    std::fprintf(stderr, "- %s", w[i].c_str());
  for (size_t i = first; i < g.size() && i < first + 5; ++i)
    std::fprintf(stderr, "+ %s", g[i].c_str());
}

std::string captured() {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(STDOUT_FILENO, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Standard output becomes a file in memory that each run empties first.
  int fd = ::memfd_create("vorn-fuzz-stdout", MFD_CLOEXEC);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  auto flags = p.ConsumeIntegral<uint8_t>();
  bool verbose = (flags & 1) != 0;
  bool silent = (flags & 2) != 0;
  bool styled = (flags & 4) != 0;
  Tree tree = buildTree(p);
  std::string start = startPath(p, tree);

  vorn::log::IsVerbose = verbose;
  vorn::log::IsSilent = silent;
  vorn::style::IsStyled = styled;
  ::ftruncate(STDOUT_FILENO, 0);
  ::lseek(STDOUT_FILENO, 0, SEEK_SET);
  // Readers ahead of the walk, as many as the input asks, starting at once
  // or late, in a window that may hold a single directory, with few or
  // many descriptors to hold.
  vorn::scanner::WalkOptions options;
  options.Readers = p.ConsumeIntegralInRange(0, 4);
  options.StartAfter = p.ConsumeIntegralInRange(0, 3);
  options.FdBudget = p.ConsumeIntegralInRange(0, 3);
  options.Ahead.Dirs = p.ConsumeIntegralInRange(1, 8);
  options.Ahead.Bytes = p.ConsumeIntegralInRange(1, 4096);
  // More readers once reads are seen to wait: the input's delays reach that.
  options.MaxReaders = p.ConsumeIntegralInRange(0, 6);
  std::string out;
  vorn::Result got;
  {
    FakeFileSystem fs(tree, start);
    got = vorn::scanner::Scan(vorn::Context(), fs, tree.Root, start, options);
    out = captured();
  }

  ReferenceWalk reference(tree, verbose, silent, styled);
  std::optional<std::string> want = reference.Run(start);
  FUZZ_CHECK(got.has_value() == want.has_value());
  if (got) FUZZ_CHECK(got->Text == *want);
  if (out != reference.Out) printDiff(reference.Out, out);
  FUZZ_CHECK(out == reference.Out);

  checkSort(p);
  return 0;
}
