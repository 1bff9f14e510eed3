// The real file system's one-call open of a path of several names: below a
// descriptor it opens nothing outside the directory it starts from, and by
// the full name from the working directory it takes every form an input
// may have.
#include "scanner/read/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "support/temp_tree.h"

namespace vorn {
namespace {

// ".." in the paths below stands for what no listing names but a change
// to the tree could make of an element: a way out of the directory.
TEST(RealOpenBeneath, StaysBelowItsDescriptorNotBelowTheWorkingDirectory) {
  testing::TempTree t;
  t.Dir("outside");
  t.Dir("in");
  t.Dir("in/start");
  t.Dir("in/start/a");
  t.Dir("in/start/a/b");
  scanner::FileSystem& fs = scanner::RealFileSystem();

  int probe = -1;
  int refused = fs.OpenBeneath(AT_FDCWD, t.Path("in").c_str(), probe);
  if (refused == ENOSYS || refused == EPERM || refused == E2BIG) {
    GTEST_SKIP() << "the system refuses openat2: " << std::strerror(refused);
  }
  if (refused == 0) fs.Close(probe);

  // The same name as the working directory sees it, beginning with "../".
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr) << std::strerror(errno);
  std::string up;
  for (const char* c = cwd; *c != '\0'; ++c) {
    if (*c == '/' && c[1] != '\0') up += "../";
  }
  if (up.empty()) up = "./";

  const struct {
    const char* from;  // a directory of the tree; empty: the working directory
    std::string path;
    int want;
    const char* opens;  // the directory opened, when want is 0
  } cases[] = {
      {"in/start", "a/b", 0, "in/start/a/b"},
      {"in/start", "a/../..", EXDEV, nullptr},
      {"in/start", "a/../../outside", EXDEV, nullptr},
      {"in/start/a", "b/../../..", EXDEV, nullptr},
      {"", t.Path("in/start/a/b"), 0, "in/start/a/b"},
      {"", t.Path("outside/../in/start/a"), 0, "in/start/a"},
      {"", up + t.Path("in/start/a").substr(1), 0, "in/start/a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("from '") + c.from + "': " + c.path);
    int base = AT_FDCWD;
    if (*c.from != '\0') {
      base = ::open(t.Path(c.from).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ASSERT_GE(base, 0) << std::strerror(errno);
    }
    int fd = -1;
    int e = fs.OpenBeneath(base, c.path.c_str(), fd);
    if (base != AT_FDCWD) ::close(base);
    EXPECT_EQ(e, c.want) << std::strerror(e);
    if (e != 0) continue;
    if (c.opens == nullptr) {
      fs.Close(fd);
      continue;
    }
    struct stat got {};
    struct stat want {};
    EXPECT_EQ(::fstat(fd, &got), 0);
    ASSERT_EQ(::stat(t.Path(c.opens).c_str(), &want), 0);
    EXPECT_EQ(got.st_ino, want.st_ino);
    fs.Close(fd);
  }
}

}  // namespace
}  // namespace vorn
