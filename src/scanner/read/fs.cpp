// The real file system behind FileSystem: directories opened with openat
// (or openat2, which follows no link on the whole way and, below a
// descriptor, never leaves it, where the kernel has it), read with
// getdents64 into the caller's buffer, and the status of an entry from stat
// or fstatat; each of those calls bracketed for the count of sleeps
// (StorageCall).
#include "scanner/read/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorn::scanner {

namespace {

// The count of sleeps on the calling thread, if one is on.
thread_local SleepCount* Counting = nullptr;

// The times the calling thread has given up its processor to wait: -1
// where the kernel does not tell. A thread that lost its processor to
// another, or whose processor the host took away, did not give it up.
long voluntarySwitches() {
  int e = errno;
  rusage usage{};
  long n = ::getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
  errno = e;
  return n;
}

// The layout the kernel uses for each record of getdents64.
struct KernelDirent {
  ino64_t Ino;
  off64_t Off;
  unsigned short Reclen;
  unsigned char Type;
  char Name[1];
};

EntryKind kindOfType(unsigned char type) {
  switch (type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_LNK: return EntryKind::Symlink;
    case DT_REG:
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK: return EntryKind::Other;
    default: return EntryKind::Unknown;
  }
}

EntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Directory;
  if (S_ISLNK(mode)) return EntryKind::Symlink;
  return EntryKind::Other;
}

class PosixFileSystem final : public FileSystem {
 public:
  int Stat(const std::string& path, bool& isDirectory) override {
    struct stat st {};
    StorageCall call;
    if (::stat(path.c_str(), &st) != 0) return errno;
    isDirectory = S_ISDIR(st.st_mode);
    return 0;
  }

  // O_DIRECTORY makes sure that a file swapped in for a directory is never
  // opened (a fifo would block), O_NOFOLLOW that a link swapped in is not
  // followed.
  int Open(int dirFd, const char* name, bool followLinks, int& fd) override {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    if (!followLinks) flags |= O_NOFOLLOW;
    StorageCall call;
    do {
      fd = ::openat(dirFd, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd < 0 ? errno : 0;
  }

  int OpenBeneath(int dirFd, const char* path, int& fd) override {
    // A kernel without the call (or that does not know its argument's
    // size), or a filter that refuses it, will not make it later either:
    // ask once. Should an EPERM have been this path's alone, the opens one
    // element at a time that stand in meet it too, and report it.
    if (!beneathAvailable_.load(std::memory_order_relaxed)) return ENOSYS;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW;
    how.resolve = RESOLVE_NO_SYMLINKS;
    // Below an open directory the path is names from its listings: the
    // result must lie below it too, also where a directory on the way is
    // moved out of it while the call resolves it (EXDEV). A full name from
    // the working directory may be absolute or begin with "../", which
    // this would refuse.
    if (dirFd != AT_FDCWD) how.resolve |= RESOLVE_BENEATH;
    long r = 0;
    StorageCall call;
    do {
      r = ::syscall(SYS_openat2, dirFd, path, &how, sizeof how);
    } while (r < 0 && errno == EINTR);
    if (r >= 0) {
      fd = static_cast<int>(r);
      return 0;
    }
    int e = errno;
    if (e == ENOSYS || e == E2BIG || e == EPERM) {
      beneathAvailable_.store(false, std::memory_order_relaxed);
    }
    return e;
  }

  // Reads with getdents64 into the caller's buffer: the C library's
  // directory streams add a status call and flag changes per directory and
  // allocate a buffer for each.
  int Read(int fd, Listing& out, std::span<char> buffer) override {
    for (;;) {
      long n = 0;
      {
        // The call alone: what is added to out may allocate.
        StorageCall call;
        n = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
      }
      if (n == 0) return 0;
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const KernelDirent*>(buffer.data() + at);
        at += d->Reclen;
        const char* name = reinterpret_cast<const char*>(d) + offsetof(KernelDirent, Name);
        // Deleted slots that some file systems report carry inode 0.
        if (d->Ino == 0) continue;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        out.Add(std::string_view(name, std::strlen(name)), kindOfType(d->Type));
      }
    }
  }

  int Lstat(int dirFd, const char* name, EntryKind& kind) override {
    struct stat st {};
    StorageCall call;
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    kind = kindOfMode(st.st_mode);
    return 0;
  }

  void Close(int fd) override { ::close(fd); }

 private:
  std::atomic<bool> beneathAvailable_{true};
};

}  // namespace

SleepCount::SleepCount(bool on) : on_(on) {
  if (on_) Counting = this;
}

SleepCount::~SleepCount() {
  if (on_) Counting = nullptr;
}

StorageCall::StorageCall() {
  if (Counting != nullptr) before_ = voluntarySwitches();
}

StorageCall::~StorageCall() {
  if (Counting == nullptr || before_ < 0) return;
  long after = voluntarySwitches();
  if (after > before_) Counting->sleeps_ += after - before_;
}

FileSystem& RealFileSystem() {
  // Never destroyed: a reader thread may still be in a call at exit.
  static auto* fs = new PosixFileSystem;
  return *fs;
}

}  // namespace vorn::scanner
