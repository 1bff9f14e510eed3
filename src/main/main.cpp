// vorn: walks a media tree and reports what it finds.
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include "main/app.h"
#include "scanner/scanner.h"

namespace {

// Fills any of descriptors 0-2 that whoever started vorn closed with one
// that reads and writes nothing (both fail with EBADF, as on a closed one):
// else the next descriptor opened, a directory or a channel, would stand
// where a message or an error goes.
void fillStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int held = ::open("/", O_PATH);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

// Every thread that allocates gets a malloc arena of its own, which
// reserves 64 MiB or more of address space up front; readers allocate
// little and share.
constexpr int mallocArenas = 2;

}  // namespace

int main(int argc, char** argv) {
  fillStandardDescriptors();
  ::mallopt(M_ARENA_MAX, mallocArenas);
  int status = vorn::app::Main(argc, argv);
  vorn::scanner::LetHelperEnd();
  return status;
}
