// A throwaway directory tree for tests that run programs on real files.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace vorn::testing {

/// A fresh directory under /tmp (mode 0755, so that a user without
/// privileges can reach it), removed with everything in it on destruction.
/// Relative names may hold any bytes but NUL; a failure to build is
/// reported as a test failure naming the path and the system error.
class TempTree {
 public:
  TempTree() {
    // /tmp rather than $TMPDIR: a socket's full name must stay short, and
    // the privilege-drop tests need a parent that every user can search.
    char name[] = "/tmp/vorn-e2e-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    root_ = name;
    check(::chmod(root_.c_str(), 0755), root_);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree() {
    if (!root_.empty()) removeAll(root_);
  }

  /// The tree's own directory, an absolute path without a trailing slash.
  const std::string& Root() const { return root_; }
  /// The full name of rel inside the tree.
  std::string Path(std::string_view rel) const { return root_ + "/" + std::string(rel); }

  void Dir(std::string_view rel, mode_t mode = 0755) {
    std::string p = Path(rel);
    if (check(::mkdir(p.c_str(), 0700), p)) check(::chmod(p.c_str(), mode), p);
  }
  void File(std::string_view rel, std::string_view contents = "") {
    std::string p = Path(rel);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (!check(fd < 0 ? -1 : 0, p)) return;
    check(::write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size())
              ? 0
              : -1,
          p);
    ::close(fd);
  }
  /// A symbolic link at rel whose content is target, taken as written.
  void Symlink(std::string_view rel, std::string_view target) {
    std::string p = Path(rel);
    check(::symlink(std::string(target).c_str(), p.c_str()), p);
  }
  void Fifo(std::string_view rel) {
    std::string p = Path(rel);
    check(::mkfifo(p.c_str(), 0644), p);
  }
  /// A unix socket file, left behind by binding a socket and closing it.
  void Socket(std::string_view rel) {
    std::string p = Path(rel);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (p.size() >= sizeof addr.sun_path) {
      ADD_FAILURE() << p << ": name too long for a socket";
      return;
    }
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!check(fd < 0 ? -1 : 0, p)) return;
    check(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), p);
    ::close(fd);
  }
  /// A copy of the file at source (a full name), with the given mode.
  void Copy(std::string_view rel, const std::string& source, mode_t mode = 0644) {
    std::string p = Path(rel);
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (!check(in < 0 ? -1 : 0, source)) return;
    int out = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (check(out < 0 ? -1 : 0, p)) {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(in, buf, sizeof buf)) > 0) {
        if (!check(::write(out, buf, static_cast<size_t>(n)) == n ? 0 : -1, p)) break;
      }
      check(n < 0 ? -1 : 0, source);
      ::close(out);
      check(::chmod(p.c_str(), mode), p);
    }
    ::close(in);
  }
  void Chmod(std::string_view rel, mode_t mode) {
    std::string p = Path(rel);
    check(::chmod(p.c_str(), mode), p);
  }

 private:
  static bool check(int rc, const std::string& path) {
    if (rc == 0) return true;
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return false;
  }

  // Makes each directory writable and searchable before emptying it, so
  // that a tree left with mode-000 directories goes away for any user.
  static void removeAll(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      ::chmod(path.c_str(), 0700);
      if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
          std::string_view name = e->d_name;
          if (name == "." || name == "..") continue;
          removeAll(path + "/" + e->d_name);
        }
        ::closedir(d);
      }
      ::rmdir(path.c_str());
    } else {
      ::unlink(path.c_str());
    }
  }

  std::string root_;
};

}  // namespace vorn::testing
