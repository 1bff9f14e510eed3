// Captures what the code under test writes to a file descriptor.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vorn::testing {

/// While alive, whatever is written to fd lands in a temporary file;
/// Stop() restores fd and returns the bytes.
class Capture {
 public:
  explicit Capture(int fd = STDOUT_FILENO) : fd_(fd) {
    char name[] = "/tmp/vorn-capture-XXXXXX";
    file_ = ::mkstemp(name);
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  ~Capture() { Stop(); }

  /// Restores the descriptor and returns everything written meanwhile.
  std::string Stop() {
    if (saved_ < 0) return text_;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    ::lseek(file_, 0, SEEK_SET);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    ::close(file_);
    return text_;
  }

 private:
  int fd_;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

}  // namespace vorn::testing
