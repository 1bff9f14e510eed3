// rawread: reads every directory of a tree on THREADS threads and does
// nothing else: no sorting, no output, no names kept beyond the moment a
// subdirectory is opened. Its time is how fast this machine can read the
// tree with that many threads, the yardstick for `vorn -s`, which reads the
// same directories and sorts them but writes nothing.
//
//   rawread [-j THREADS] [-c] DIR
//
// The threads (two by default, the calling thread among them) pop
// directories from one stack under a mutex, open each relative to its
// parent (O_RDONLY | O_DIRECTORY | O_CLOEXEC), read it with getdents64 and
// push its subdirectories. A parent stays open until the last of its
// subdirectories has been opened, so that no open walks a path from the
// top. Names starting with '.' are skipped, "." and ".." among them, as vorn
// skips hidden entries. With -c it prints the directories and entries it
// read. It exits with status 1 if any directory could not be opened or read.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t kBufferSize = std::size_t{64} * 1024;  // as vorn's readers

// A directory whose subdirectories wait on the stack: its descriptor and
// their names (each ending in a NUL) stay until the last one is opened.
struct Parent {
  int fd = -1;
  std::string names;
  int waiting = 0;  // subdirectories not yet opened; guarded by the stack's mutex
};

struct Item {
  Parent* parent;  // null for the top
  const char* name;
};

// The record getdents64 fills in.
struct KernelDirent {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

class Reader {
 public:
  explicit Reader(const char* top) { stack_.push_back({nullptr, top}); }

  void Run() {
    std::unique_ptr<char[]> buffer(new char[kBufferSize]);
    std::vector<std::size_t> subdirs;
    for (;;) {
      Item item{};
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
        if (stack_.empty()) return;
        item = stack_.back();
        stack_.pop_back();
        ++busy_;
      }
      const int fd = ::openat(item.parent != nullptr ? item.parent->fd : AT_FDCWD, item.name,
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) Fail(item.name, errno);
      if (item.parent != nullptr) Release(item.parent);
      auto parent = std::make_unique<Parent>();
      parent->fd = fd;
      subdirs.clear();
      const std::uint64_t entries = fd < 0 ? 0 : Read(fd, buffer.get(), *parent, subdirs);

      std::lock_guard lock(mutex_);
      ++directories_;
      entries_ += entries;
      if (!subdirs.empty()) {
        parent->waiting = static_cast<int>(subdirs.size());
        // Pushed last to first, so that the first name is popped next.
        for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) {
          stack_.push_back({parent.get(), parent->names.data() + *it});
        }
        parent.release();
      } else if (fd >= 0) {
        ::close(fd);
      }
      if (--busy_ == 0 || !stack_.empty()) ready_.notify_all();
    }
  }

  bool Failed() const { return failed_; }
  std::uint64_t Directories() const { return directories_; }
  std::uint64_t Entries() const { return entries_; }

 private:
  // Reads fd to its end; appends the names of its subdirectories to
  // parent.names and their offsets there to subdirs. Returns the entries
  // counted.
  std::uint64_t Read(int fd, char* buffer, Parent& parent, std::vector<std::size_t>& subdirs) {
    std::uint64_t entries = 0;
    for (;;) {
      const long n = ::syscall(SYS_getdents64, fd, buffer, kBufferSize);
      if (n == 0) return entries;
      if (n < 0) {
        if (errno == EINTR) continue;
        Fail("a directory's entries", errno);
        return entries;
      }
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const KernelDirent*>(buffer + at);
        at += d->reclen;
        if (d->name[0] == '.') continue;
        ++entries;
        bool dir = d->type == DT_DIR;
        if (d->type == DT_UNKNOWN) {
          struct stat st {};
          dir = ::fstatat(fd, d->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!dir) continue;
        subdirs.push_back(parent.names.size());
        parent.names.append(d->name, std::strlen(d->name) + 1);
      }
    }
  }

  // One subdirectory of parent was opened: the last one lets it go.
  void Release(Parent* parent) {
    bool last = false;
    {
      std::lock_guard lock(mutex_);
      last = --parent->waiting == 0;
    }
    if (!last) return;
    ::close(parent->fd);
    delete parent;
  }

  // Reports the first failure only: one is enough to void the run.
  void Fail(const char* what, int error) {
    std::lock_guard lock(mutex_);
    if (!failed_) std::fprintf(stderr, "rawread: %s: %s\n", what, std::strerror(error));
    failed_ = true;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<Item> stack_;
  int busy_ = 0;
  bool failed_ = false;
  std::uint64_t directories_ = 0;
  std::uint64_t entries_ = 0;
};

[[noreturn]] void Usage() {
  std::fputs("usage: rawread [-j THREADS] [-c] DIR\n", stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  int threads = 2;
  bool counts = false;
  int i = 1;
  for (; i < argc - 1; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-c") {
      counts = true;
    } else if (arg == "-j" && i + 2 < argc) {
      threads = std::atoi(argv[++i]);
      if (threads < 1 || threads > 64) Usage();
    } else {
      Usage();
    }
  }
  if (i != argc - 1) Usage();

  Reader reader(argv[i]);
  std::vector<std::thread> others;
  for (int t = 1; t < threads; ++t) others.emplace_back([&] { reader.Run(); });
  reader.Run();
  for (auto& t : others) t.join();
  if (counts) {
    std::printf("%llu directories, %llu entries\n",
                static_cast<unsigned long long>(reader.Directories()),
                static_cast<unsigned long long>(reader.Entries()));
  }
  return reader.Failed() ? 1 : 0;
}
