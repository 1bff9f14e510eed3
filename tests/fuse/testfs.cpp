// vorn_testfs: a file system in user space for tests, serving a tree
// described by a small layout, with faults planted on chosen calls.
//
//   vorn_testfs LAYOUT MOUNTPOINT EVENT_FD
//
// The layout holds one statement a line; blank lines and lines starting
// with "#" are ignored; paths are relative to the mount point, without
// spaces, and a path's missing ancestors are made directories.
//
//   dir PATH            a directory
//   file PATH [SIZE]    a regular file of SIZE zero bytes (default 0)
//   link PATH TARGET    a symbolic link whose content is TARGET
//   unknown-kinds       listings report no entry kinds (DT_UNKNOWN)
//   on OP PATH ACTION   a fault on a call; PATH "*" matches every path
//
// OP is stat (lookup and getattr), opendir, readdir, open or any. ACTION
// is one of "delay MS", "hang MS" (a hang that ignores interrupts, as a
// server that has gone away does), "hang-intr MS" (a hang that ends with
// EINTR when the caller is interrupted), "after-hang PATH" (the call waits
// until a hang has begun on PATH, so that a test orders the calls of
// several threads without timing them) or "fail ERRNO" (a name such as
// EIO, or a number). Every rule that matches a call is applied, in order;
// a failure ends the call. After a hang or a wait the call goes on as
// usual. No hang or wait outlasts hangCap, so that even a call the kernel
// cannot interrupt ends.
// The kernel takes ENOSYS from open or opendir as "not implemented" and
// lets that open and every later one succeed: fail opens with another errno.
//
// On EVENT_FD the daemon writes "ready" once mounted, or "error: TEXT" if
// it cannot start, and "hang OP PATH" when a hang begins, one line each.
#define FUSE_USE_VERSION 312

#include <fuse.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::chrono::milliseconds hangCap{30000};

enum class Kind { Directory, File, Link };

struct Node {
  Kind K = Kind::Directory;
  off_t Size = 0;
  std::string Target;
  std::vector<std::string> Children;  // sorted, for directories
};

enum class Op { Stat, Opendir, Readdir, Open, Any };
enum class Action { Delay, Hang, HangIntr, AfterHang, Fail };

struct Rule {
  Op O = Op::Any;
  std::string Path;  // "/" + the layout's path, or "*"
  Action A = Action::Delay;
  long Arg = 0;
  std::string Awaited;  // for AfterHang: "/" + the layout's path
};

struct Layout {
  std::map<std::string, Node> Nodes;  // by path from the mount point: "/", "/t", ...
  std::vector<Rule> Rules;
  bool UnknownKinds = false;
};

Layout layout;
int eventFd = -1;

// The paths on which a hang has begun, for the calls that wait for one.
std::mutex hungMutex;
std::condition_variable hungChanged;
std::set<std::string> hung;

void event(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(eventFd, text.data(), text.size());
}

const char* opName(Op op) {
  switch (op) {
    case Op::Stat: return "stat";
    case Op::Opendir: return "opendir";
    case Op::Readdir: return "readdir";
    case Op::Open: return "open";
    case Op::Any: return "any";
  }
  return "?";
}

bool parseErrno(const std::string& word, long& out) {
  static const std::map<std::string, int> names = {
      {"EIO", EIO},           {"EACCES", EACCES}, {"ENOENT", ENOENT},   {"ENOMEM", ENOMEM},
      {"ESTALE", ESTALE},     {"ENOSYS", ENOSYS}, {"ENOTDIR", ENOTDIR}, {"EPERM", EPERM},
      {"ENOTCONN", ENOTCONN}, {"ELOOP", ELOOP},   {"EINTR", EINTR},     {"EMFILE", EMFILE}};
  auto it = names.find(word);
  if (it != names.end()) {
    out = it->second;
    return true;
  }
  char* end = nullptr;
  out = std::strtol(word.c_str(), &end, 10);
  return !word.empty() && *end == '\0' && out > 0;
}

// Adds path and its missing ancestors; returns the node at path.
Node& add(const std::string& path, Kind kind) {
  std::string at = "/";
  layout.Nodes.try_emplace("/");
  size_t from = 1;
  for (;;) {
    size_t slash = path.find('/', from);
    std::string name = path.substr(from, slash == std::string::npos ? slash : slash - from);
    std::string child = (at == "/" ? "/" : at + "/") + name;
    auto [it, fresh] = layout.Nodes.try_emplace(child);
    if (fresh) layout.Nodes[at].Children.push_back(name);
    if (slash == std::string::npos) {
      it->second.K = kind;
      return it->second;
    }
    at = child;
    from = slash + 1;
  }
}

std::string loadSpec(const char* file) {
  std::ifstream in(file);
  if (!in) return std::string("cannot read ") + file;
  layout.Nodes.try_emplace("/");
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string verb;
    if (!(words >> verb) || verb.starts_with('#')) continue;
    std::string path;
    std::string bad = "line " + std::to_string(number) + ": " + line;
    if (verb == "unknown-kinds") {
      layout.UnknownKinds = true;
    } else if (verb == "dir" && words >> path) {
      add("/" + path, Kind::Directory);
    } else if (verb == "file" && words >> path) {
      Node& n = add("/" + path, Kind::File);
      words >> n.Size;
    } else if (verb == "link" && words >> path) {
      Node& n = add("/" + path, Kind::Link);
      if (!(words >> n.Target)) return bad;
    } else if (verb == "on") {
      Rule r;
      std::string op;
      std::string action;
      std::string arg;
      if (!(words >> op >> path >> action >> arg)) return bad;
      static const std::map<std::string, Op> ops = {{"stat", Op::Stat},
                                                    {"opendir", Op::Opendir},
                                                    {"readdir", Op::Readdir},
                                                    {"open", Op::Open},
                                                    {"any", Op::Any}};
      static const std::map<std::string, Action> actions = {{"delay", Action::Delay},
                                                            {"hang", Action::Hang},
                                                            {"hang-intr", Action::HangIntr},
                                                            {"after-hang", Action::AfterHang},
                                                            {"fail", Action::Fail}};
      if (!ops.contains(op) || !actions.contains(action)) return bad;
      r.O = ops.at(op);
      r.A = actions.at(action);
      r.Path = path == "*" ? path : "/" + path;
      if (r.A == Action::Fail) {
        if (!parseErrno(arg, r.Arg)) return bad;
      } else if (r.A == Action::AfterHang) {
        r.Awaited = "/" + arg;
      } else {
        r.Arg = std::strtol(arg.c_str(), nullptr, 10);
      }
      layout.Rules.push_back(r);
    } else {
      return bad;
    }
  }
  for (auto& [path, node] : layout.Nodes) std::sort(node.Children.begin(), node.Children.end());
  return {};
}

// Applies the rules for op on path: 0 to go on, or a negative errno.
int faults(Op op, const char* path) {
  for (const Rule& r : layout.Rules) {
    if ((r.O != op && r.O != Op::Any) || (r.Path != "*" && r.Path != path)) continue;
    switch (r.A) {
      case Action::Fail: return -static_cast<int>(r.Arg);
      case Action::Delay: std::this_thread::sleep_for(std::chrono::milliseconds(r.Arg)); break;
      case Action::AfterHang: {
        std::unique_lock lock(hungMutex);
        hungChanged.wait_for(lock, hangCap, [&] { return hung.contains(r.Awaited); });
        break;
      }
      case Action::Hang:
      case Action::HangIntr: {
        event(std::string("hang ") + opName(op) + " " + (path + 1));
        {
          std::lock_guard lock(hungMutex);
          hung.insert(path);
          hungChanged.notify_all();
        }
        auto end =
            std::chrono::steady_clock::now() + std::min(std::chrono::milliseconds(r.Arg), hangCap);
        while (std::chrono::steady_clock::now() < end) {
          if (r.A == Action::HangIntr && fuse_interrupted() != 0) return -EINTR;
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        break;
      }
    }
  }
  return 0;
}

const Node* find(const char* path) {
  auto it = layout.Nodes.find(path);
  return it == layout.Nodes.end() ? nullptr : &it->second;
}

void fill(const Node& n, struct stat& st) {
  std::memset(&st, 0, sizeof st);
  switch (n.K) {
    case Kind::Directory:
      st.st_mode = S_IFDIR | 0755;
      st.st_nlink = 2;
      break;
    case Kind::File:
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_size = n.Size;
      break;
    case Kind::Link:
      st.st_mode = S_IFLNK | 0777;
      st.st_nlink = 1;
      st.st_size = static_cast<off_t>(n.Target.size());
      break;
  }
}

void* init(fuse_conn_info* conn, fuse_config* cfg) {
  // Every lookup reaches the daemon, so that a delay or a fault planted on
  // a path is met each time, not only the first.
  cfg->entry_timeout = 0;
  cfg->attr_timeout = 0;
  cfg->negative_timeout = 0;
  // Plain listings: their entry kinds are the ones the layout asks for.
  conn->want &= ~static_cast<unsigned>(FUSE_CAP_READDIRPLUS);
  return nullptr;
}

int getattr(const char* path, struct stat* st, fuse_file_info* /*fi*/) {
  if (int e = faults(Op::Stat, path)) return e;
  const Node* n = find(path);
  if (n == nullptr) return -ENOENT;
  fill(*n, *st);
  return 0;
}

int readlink(const char* path, char* buf, size_t size) {
  const Node* n = find(path);
  if (n == nullptr) return -ENOENT;
  if (n->K != Kind::Link) return -EINVAL;
  if (size == 0) return -EINVAL;
  size_t len = std::min(size - 1, n->Target.size());
  std::memcpy(buf, n->Target.data(), len);
  buf[len] = '\0';
  return 0;
}

int opendir(const char* path, fuse_file_info* /*fi*/) {
  if (int e = faults(Op::Opendir, path)) return e;
  const Node* n = find(path);
  if (n == nullptr) return -ENOENT;
  return n->K == Kind::Directory ? 0 : -ENOTDIR;
}

int readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t /*offset*/,
            fuse_file_info* /*fi*/, fuse_readdir_flags /*flags*/) {
  if (int e = faults(Op::Readdir, path)) return e;
  const Node* n = find(path);
  if (n == nullptr) return -ENOENT;
  std::string prefix = std::strcmp(path, "/") == 0 ? "/" : std::string(path) + "/";
  filler(buf, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  filler(buf, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : n->Children) {
    // Without a status the entry goes out with kind DT_UNKNOWN; only the
    // kind bits of the mode reach the listing.
    struct stat st {};
    const struct stat* kind = nullptr;
    if (!layout.UnknownKinds) {
      fill(layout.Nodes.at(prefix + name), st);
      kind = &st;
    }
    filler(buf, name.c_str(), kind, 0, static_cast<fuse_fill_dir_flags>(0));
  }
  return 0;
}

int open(const char* path, fuse_file_info* /*fi*/) {
  if (int e = faults(Op::Open, path)) return e;
  const Node* n = find(path);
  return n == nullptr ? -ENOENT : 0;
}

int read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* /*fi*/) {
  const Node* n = find(path);
  if (n == nullptr) return -ENOENT;
  if (offset >= n->Size) return 0;
  size_t len = std::min(size, static_cast<size_t>(n->Size - offset));
  std::memset(buf, 0, len);
  return static_cast<int>(len);
}

}  // namespace

int main(int argc, char** argv) {
  // Whoever started the daemon may be killed by a timeout: the daemon goes
  // with it rather than keep a mount alive.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (argc != 4) {
    std::fputs("usage: vorn_testfs LAYOUT MOUNTPOINT EVENT_FD\n", stderr);
    return 2;
  }
  eventFd = std::atoi(argv[3]);
  if (std::string why = loadSpec(argv[1]); !why.empty()) {
    event("error: layout: " + why);
    return 2;
  }

  fuse_operations ops{};
  ops.init = init;
  ops.getattr = getattr;
  ops.readlink = readlink;
  ops.opendir = opendir;
  ops.readdir = readdir;
  ops.open = open;
  ops.read = read;

  char name[] = "vorn_testfs";
  char* args[] = {name, nullptr};
  fuse_args fargs = FUSE_ARGS_INIT(1, args);
  fuse* fs = fuse_new(&fargs, &ops, sizeof ops, nullptr);
  if (fs == nullptr) {
    event("error: fuse_new failed");
    return 3;
  }
  if (fuse_mount(fs, argv[2]) != 0) {
    event(std::string("error: cannot mount on ") + argv[2]);
    fuse_destroy(fs);
    return 3;
  }
  event("ready");

  // Enough threads that every reader of a walk can be served while others
  // hang.
  fuse_loop_config* config = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(config, 64);
  fuse_loop_cfg_set_idle_threads(config, 16);
  int rc = fuse_loop_mt(fs, config);
  fuse_loop_cfg_destroy(config);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return rc == 0 ? 0 : 1;
}
