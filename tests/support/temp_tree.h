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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/layout.h"

namespace vorn::testing {

/// A fresh directory under /tmp (mode 0755, so that a user without
/// privileges can reach it), removed with everything in it on destruction.
/// Built node by node or from a Layout. Relative names may hold any bytes
/// but NUL; a failure to build is reported as a test failure naming the
/// path and the system error.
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

  /// Builds the nodes of layout, relative paths, in order; missing parents
  /// become directories. Kinds that only a file system in memory can show
  /// ("?" and "~" lines) are a failure.
  void Add(const Layout& layout) {
    for (const std::string& text : layout) {
      LayoutLine line = ParseLine(text);
      if (line.Unknown || line.Path.starts_with('/')) {
        ADD_FAILURE() << "not a line for a tree on disk: " << text;
        continue;
      }
      for (size_t slash = line.Path.find('/'); slash != std::string_view::npos;
           slash = line.Path.find('/', slash + 1)) {
        ensureDir(line.Path.substr(0, slash));
      }
      switch (line.Kind) {
        case NodeKind::Directory: ensureDir(line.Path); break;
        case NodeKind::File: File(line.Path); break;
        case NodeKind::Fifo: Fifo(line.Path); break;
        case NodeKind::Socket: Socket(line.Path); break;
        case NodeKind::Symlink: Symlink(line.Path, line.Target); break;
      }
    }
  }

 private:
  // Makes the directory rel unless it is there.
  void ensureDir(std::string_view rel) {
    struct stat st {};
    if (::lstat(Path(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    Dir(rel);
  }

  static bool check(int rc, const std::string& path) {
    if (rc == 0) return true;
    ADD_FAILURE() << path << ": " << std::strerror(errno);
    return false;
  }

  // Removes the tree at path, of any depth or width: one directory is open
  // at a time, the way back up goes through "..", and only the names on
  // the way down are kept, so neither the path limit nor the descriptor
  // limit gets in the way. Each directory is made writable and searchable
  // before it is emptied, so that a tree left with mode-000 directories
  // goes away for any user. What cannot be removed is left behind and not
  // visited again.
  static void removeAll(const std::string& path) {
    ::chmod(path.c_str(), 0700);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    // The directories entered below path, each with the names in it that
    // could not be removed.
    struct Level {
      std::string Name;
      std::set<std::string> Kept;
    };
    std::vector<Level> down;
    std::set<std::string> keptAtTop;
    for (;;) {
      std::set<std::string>& kept = down.empty() ? keptAtTop : down.back().Kept;
      std::string sub = firstSubdirectory(fd, kept);
      if (!sub.empty()) {
        ::fchmodat(fd, sub.c_str(), 0700, 0);
        int child = ::openat(fd, sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
          kept.insert(sub);
          continue;
        }
        ::close(fd);
        fd = child;
        down.push_back({std::move(sub), {}});
        continue;
      }
      if (down.empty()) break;
      int parent = ::openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::close(fd);
      if (parent < 0) return;
      fd = parent;
      std::string name = std::move(down.back().Name);
      down.pop_back();
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0) {
        (down.empty() ? keptAtTop : down.back().Kept).insert(name);
      }
    }
    ::close(fd);
    ::rmdir(path.c_str());
  }

  // Unlinks every entry of the directory fd that is not a directory and not
  // in kept, and returns the name of the first directory met, or "". What
  // fails to go is added to kept.
  static std::string firstSubdirectory(int fd, std::set<std::string>& kept) {
    int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = listFd < 0 ? nullptr : ::fdopendir(listFd);
    if (d == nullptr) {
      if (listFd >= 0) ::close(listFd);
      return "";
    }
    std::string sub;
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == ".." || kept.contains(e->d_name)) continue;
      if (::unlinkat(fd, e->d_name, 0) == 0) continue;
      struct stat st {};
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        sub = e->d_name;
        break;
      }
      kept.insert(e->d_name);
    }
    ::closedir(d);
    return sub;
  }

  std::string root_;
};

}  // namespace vorn::testing
