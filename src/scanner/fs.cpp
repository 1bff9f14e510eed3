#include "scanner/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace vorn::scanner {

namespace {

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
    if (::stat(path.c_str(), &st) != 0) return errno;
    isDirectory = S_ISDIR(st.st_mode);
    return 0;
  }

  int Lstat(const std::string& path, EntryKind& kind) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    kind = kindOfMode(st.st_mode);
    return 0;
  }

  // Reads the directory with getdents64 into one reused buffer: the C
  // library's directory streams add a status call and flag changes per
  // directory and allocate a buffer for each. O_DIRECTORY makes sure that a
  // file swapped in for a directory is never opened (a fifo would block).
  ListResult ReadDir(const std::string& path, bool followLinks, Listing& out) override {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY;
    if (!followLinks) flags |= O_NOFOLLOW;
    int fd;
    do {
      fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {ListOp::Open, errno};

    ListResult result;
    for (;;) {
      long n = ::syscall(SYS_getdents64, fd, buffer_, sizeof buffer_);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        result = {ListOp::Read, errno};
        break;
      }
      for (long at = 0; at < n;) {
        const auto* d = reinterpret_cast<const KernelDirent*>(buffer_ + at);
        at += d->Reclen;
        const char* name = reinterpret_cast<const char*>(d) + offsetof(KernelDirent, Name);
        // Deleted slots that some file systems report carry inode 0.
        if (d->Ino == 0) continue;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        out.Add(std::string_view(name, std::strlen(name)), kindOfType(d->Type));
      }
    }
    ::close(fd);
    return result;
  }

 private:
  alignas(8) char buffer_[64 * 1024];
};

}  // namespace

FileSystem& RealFileSystem() {
  static PosixFileSystem fs;
  return fs;
}

}  // namespace vorn::scanner
