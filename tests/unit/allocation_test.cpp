// The error line for memory run out is formed where no allocation can
// succeed: reading the command line for it must allocate nothing. This
// program replaces operator new, so that every allocation is counted and,
// on demand, fails as under an exhausted limit.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmdline/cmdline.h"
#include "main/app.h"
#include "support/messages.h"

namespace {

std::atomic<long> Allocations{0};
// While set, every allocation fails: the new-handler is called, as when
// the system has no memory left.
std::atomic<bool> Failing{false};

}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    Allocations.fetch_add(1, std::memory_order_relaxed);
    if (!Failing.load(std::memory_order_relaxed)) {
      if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}
// Not inlined: the compiler would otherwise see free() of what operator new
// returned, and warn of a mismatch that is none.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t /*size*/) noexcept { std::free(p); }

namespace vorn {
namespace {

using Strings = std::vector<std::string>;

// Words long enough that any text built from them would not fit in a
// string's own storage, over every kind of outcome.
TEST(OutOfMemoryLine, ReadsTheCommandLineAllocatingNothing) {
  const Strings lines[] = {
      {"\t--disable-styling=true ", "-verbose=false", "--silent", "long/directory/name/start/",
       "another/long/output/directory", "surplus-word-beyond-the-arguments"},
      {"--disable-styling", "--", "--this-is-no-option-at-all", "x"},
      {"--disable-styling", "-5-is-an-ordinary-word-and-ends-options", "--bogus"},
      {"--disable-styling", "--an-option-that-is-not-declared=1"},
      {"--disable-styling", "--verbose=not-a-truth-word-at-all"},
      {"--disable-styling", "-help", "a-topic-for-the-help-option"},
      {"--disable-styling", "help", "a-topic-for-the-help-command"},
  };
  int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  for (const Strings& words : lines) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    long before = Allocations.load();
    app::WriteOutOfMemory(devNull, cmdline::WordList(argv.data(), argv.size()));
    EXPECT_EQ(Allocations.load() - before, 0) << words.front() << " " << words.back();
  }
  ::close(devNull);
}

// An allocation that fails before the command is even declared is reported
// as the walk's first step would meet it: the start of the input, styled
// as the action would leave it.
TEST(OutOfMemoryLine, AFailureBeforeTheRunNamesTheStartOfTheInput) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    char words[][20] = {"vorn", "--disable-styling", "media/t"};
    char* argv[] = {words[0], words[1], words[2], nullptr};
    Failing = true;
    ::_exit(app::Main(3, argv));
  }
  ::close(out[1]);
  std::string got;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(got, testing::Plain.Error("stat t: cannot allocate memory"));
}

}  // namespace
}  // namespace vorn
