// spin: keeps one core busy until it is killed, as a stand-in for another
// program at work on the machine. One thread, normal priority, never
// sleeping: the scheduler has one core less to give the measured commands.
//
//   spin
//
// It ends with its parent, so that a benchmark script stopped by any signal
// leaves no busy loop behind.

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>

int main() {
  const pid_t parent = ::getppid();
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    std::perror("spin: prctl");
    return 1;
  }
  // The parent may have gone before the request above took effect.
  if (::getppid() != parent) return 0;
  volatile std::uint64_t counter = 0;
  for (;;) counter = counter + 1;
}
