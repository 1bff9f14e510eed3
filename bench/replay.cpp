// replay: writes the lines of a file to standard output, one write(2) per
// line, and reads nothing else. Given a file that holds what vorn printed for
// a tree, it does the one part of vorn's work that no correct vorn can skip:
// every message leaves in a write call of its own. Its time is the floor of
// vorn's time on that tree, into the same sink.
//
//   replay OUT [ERR]
//
// OUT's lines go to standard output, then ERR's lines (if given) to standard
// error. The files are mapped, not read, so that copying them costs nothing
// that vorn would not pay either.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// Prints one line about a failure; returns the exit status to end with.
int fail(const char* what, const char* path) {
  std::fprintf(stderr, "replay: %s: %s: %s\n", path, what, std::strerror(errno));
  return 1;
}

// Writes [data, data + size) in one call where the kernel takes it whole. A
// short write is finished rather than lost, although on a pipe a line this
// short is never split.
bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Writes path's lines to fd, one call each; a last line without a newline
// still leaves on its own.
int replay(const char* path, int fd) {
  const int in = ::open(path, O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("open", path);
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail("stat", path);
  const auto size = static_cast<std::size_t>(st.st_size);
  if (size == 0) {
    ::close(in);
    return 0;
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (map == MAP_FAILED) return fail("mmap", path);
  ::close(in);

  const char* next = static_cast<const char*>(map);
  const char* const end = next + size;
  while (next < end) {
    const void* newline = std::memchr(next, '\n', static_cast<std::size_t>(end - next));
    const char* stop = newline != nullptr ? static_cast<const char*>(newline) + 1 : end;
    if (!writeAll(fd, next, static_cast<std::size_t>(stop - next))) {
      // A closed pipe ends the run as it would end vorn's.
      const int saved = errno;
      ::munmap(map, size);
      errno = saved;
      return errno == EPIPE ? 1 : fail("write", path);
    }
    next = stop;
  }
  ::munmap(map, size);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fputs("usage: replay OUT [ERR]\n", stderr);
    return 2;
  }
  if (const int rc = replay(argv[1], STDOUT_FILENO); rc != 0) return rc;
  return argc == 3 ? replay(argv[2], STDERR_FILENO) : 0;
}
