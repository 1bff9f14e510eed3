// The file-system calls of the walk, behind an interface so that tests can
// inject any failure, or any delay, for any path; the real file system of
// the process behind it (fs.cpp); the count of whether its calls slept
// (SleepCount, StorageCall); and two helpers for the callers: a name from
// a listing as the C string that calls take, and the test of an error that
// says no descriptor is left.
#pragma once

#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "scanner/read/listing.h"

namespace vorn::scanner {

/// The file-system operations the walk needs. Directories are opened by
/// descriptor, relative to an open parent, so that no ancestor is looked
/// up again; AT_FDCWD as the parent takes name as a file name of its own.
/// Every operation may be called from several threads at once. Each that
/// may wait for storage (all but Close) brackets that wait with a
/// StorageCall.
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

/// While one lives on a thread, counts whether that thread gave up its
/// processor to wait (its voluntary context switches) inside the calls
/// that may wait for storage, each bracketed by a StorageCall: the real
/// file system brackets its system calls, a fake its delays and gates.
/// Only the calls count, never the work between them: there an allocation
/// may wait for another thread's change to the address space (a warm tree
/// read by several threads shows that in a read or two of a hundred, and
/// no sleep inside a call), and a fake may wait for its own lock. Nor does
/// the wall time count, which rises with other programs' load.
class SleepCount {
 public:
  /// Counts only where on is set, so that a caller may count some reads
  /// and not others at no cost.
  explicit SleepCount(bool on);
  SleepCount(const SleepCount&) = delete;
  SleepCount& operator=(const SleepCount&) = delete;
  ~SleepCount();
  /// Whether a call slept since the count began.
  [[nodiscard]] bool Slept() const { return sleeps_ > 0; }

 private:
  friend class StorageCall;
  bool on_;
  long sleeps_ = 0;
};

/// Brackets one call that may wait for storage, for the SleepCount on the
/// calling thread: two calls to getrusage where one counts, none elsewhere.
/// errno is left as the call set it.
class StorageCall {
 public:
  StorageCall();
  StorageCall(const StorageCall&) = delete;
  StorageCall& operator=(const StorageCall&) = delete;
  ~StorageCall();

 private:
  long before_ = -1;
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
