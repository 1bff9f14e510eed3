// The file-system calls of the walk, behind an interface so that tests can
// inject any failure, or any delay, for any path; the real file system of
// the process behind it (fs.cpp); and two helpers for the callers: a name
// from a listing as the C string that calls take, and the test of an
// error that says no descriptor is left.
#pragma once

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "scanner/listing.h"

namespace vorn::scanner {

/// The file-system operations the walk needs. Directories are opened by
/// descriptor, relative to an open parent, so that no ancestor is looked
/// up again; AT_FDCWD as the parent takes name as a file name of its own.
/// Every operation may be called from several threads at once.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  /// Status of path, following symbolic links: 0, or an error number.
  virtual int Stat(const std::string& path, bool& isDirectory) = 0;
  /// Opens name, relative to the open directory dirFd, as a directory;
  /// follows a final symbolic link only when followLinks is set.
  virtual int Open(int dirFd, const char* name, bool followLinks, int& fd) = 0;
  /// Opens path, one or more names joined by "/", relative to the open
  /// directory dirFd, as a directory, in one call that follows no symbolic
  /// link anywhere on the way: a link met gives ELOOP. Below an open
  /// directory (dirFd not AT_FDCWD) it opens nothing outside that
  /// directory: a directory on the way moved out of it during the call
  /// gives EXDEV. ENOSYS, EPERM or E2BIG when the system will not make
  /// that call; the caller then opens one element at a time.
  virtual int OpenBeneath(int dirFd, const char* path, int& fd) = 0;
  /// Appends every entry of the open directory fd except "." and "..", in
  /// the order the system returns them, using buffer for the reads. On
  /// failure the entries added are meaningless.
  virtual int Read(int fd, Listing& out, std::span<char> buffer) = 0;
  /// The own status of name in the open directory dirFd, not following a
  /// final symbolic link.
  virtual int Lstat(int dirFd, const char* name, EntryKind& kind) = 0;
  /// Closes a descriptor that Open returned.
  virtual void Close(int fd) = 0;
};

/// The real file system of this process. It lives until the process ends,
/// so that readers still running when the walk is over may use it.
FileSystem& RealFileSystem();

/// A name from a listing with the terminating NUL that system calls need,
/// kept on the stack for every name a real file system can hold.
class CName {
 public:
  explicit CName(std::string_view name) {
    if (name.size() < sizeof small_) {
      std::memcpy(small_, name.data(), name.size());
      small_[name.size()] = '\0';
      ptr_ = small_;
    } else {
      large_.assign(name);
      ptr_ = large_.c_str();
    }
  }
  // It may point into itself.
  CName(const CName&) = delete;
  CName& operator=(const CName&) = delete;
  [[nodiscard]] const char* Get() const { return ptr_; }

 private:
  char small_[256];
  std::string large_;
  const char* ptr_;
};

/// Whether the error number e says that the process, or the system, has
/// no descriptor left to open one more file.
inline bool OutOfDescriptors(int e) { return e == EMFILE || e == ENFILE; }

}  // namespace vorn::scanner
