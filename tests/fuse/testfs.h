// Mounting the test file system (vorn_testfs) from a test, and taking it
// down again even while a call on it hangs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace vorn::testing {

/// The daemon, serving the tree that a layout describes (see tests/fuse/testfs.cpp
/// for the statements) on a fresh mount point. A test that gets a non-empty
/// Unavailable() skips with it as the reason.
class TestFs {
 public:
  explicit TestFs(const std::string& layout) {
    std::string daemon = VORN_TESTFS;
    if (daemon.empty()) {
      why_ = "the test file system was not built: libfuse3 was not found";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_ = std::string("/dev/fuse: ") + std::strerror(errno);
      return;
    }
    char name[] = "/tmp/vorn-fuse-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
      why_ = std::string("mkdtemp: ") + std::strerror(errno);
      return;
    }
    base_ = name;
    root_ = base_ + "/mnt";
    std::string layoutFile = base_ + "/layout";
    if (::mkdir(root_.c_str(), 0755) != 0 || ::chmod(base_.c_str(), 0755) != 0 ||
        !(std::ofstream(layoutFile) << layout)) {
      why_ = "cannot prepare " + base_ + ": " + std::strerror(errno);
      return;
    }

    int events[2];
    if (::pipe2(events, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    const pid_t parent = ::getpid();
    std::string fdArg = "3";
    std::vector<char*> argv = {daemon.data(), layoutFile.data(), root_.data(), fdArg.data(),
                               nullptr};
    daemon_ = ::fork();
    if (daemon_ == 0) {
      // A hang that the kernel cannot interrupt would outlive a test killed
      // by its timeout: the daemon dies with the test instead.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(1);
      // dup2 onto the same number keeps close-on-exec; clear it by hand then.
      if (events[1] == 3 ? ::fcntl(3, F_SETFD, 0) != 0 : ::dup2(events[1], 3) < 0) ::_exit(1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(events[1]);
    events_ = events[0];
    if (daemon_ < 0) {
      why_ = std::string("fork: ") + std::strerror(errno);
      return;
    }
    std::string first = nextEvent(std::chrono::seconds(10));
    if (first != "ready") {
      why_ = first.empty() ? "the test file system did not start" : "test file system: " + first;
      return;
    }
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) {
      why_ = "stat " + root_ + ": " + std::strerror(errno);
      return;
    }
    connection_ = std::to_string(minor(st.st_dev));
    mounted_ = true;
  }

  TestFs(const TestFs&) = delete;
  TestFs& operator=(const TestFs&) = delete;

  ~TestFs() {
    if (mounted_) {
      // Aborting the connection fails every call still waiting on the
      // daemon, among them calls the kernel would not interrupt; only then
      // can the mount go and the daemon be killed without leaving a
      // thread of the program under test stuck.
      abortConnection();
      ::umount2(root_.c_str(), MNT_DETACH);
    }
    if (daemon_ > 0) {
      ::kill(daemon_, SIGKILL);
      int status = 0;
      while (::waitpid(daemon_, &status, 0) < 0 && errno == EINTR) {
      }
    }
    if (events_ >= 0) ::close(events_);
    if (!base_.empty()) {
      ::rmdir(root_.c_str());
      ::unlink((base_ + "/layout").c_str());
      ::rmdir(base_.c_str());
    }
  }

  /// Why the file system could not be mounted, or empty.
  [[nodiscard]] const std::string& Unavailable() const { return why_; }
  /// The mount point.
  [[nodiscard]] const std::string& Root() const { return root_; }

  /// Waits up to limit for the event line want ("hang opendir t/d006/s0");
  /// the lines before it are kept in Events().
  bool WaitForEvent(const std::string& want, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (const std::string& line : seen_) {
      if (line == want) return true;
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      std::string line = nextEvent(std::max(left, std::chrono::milliseconds(0)));
      if (line.empty()) return false;
      if (line == want) return true;
    }
  }

  /// The event lines read so far, and any that are waiting now.
  const std::vector<std::string>& Events() {
    while (!nextEvent(std::chrono::milliseconds(0)).empty()) {
    }
    return seen_;
  }

 private:
  // The next line from the daemon, or empty at the deadline or at its end.
  std::string nextEvent(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        seen_.push_back(line);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{events_, POLLIN, 0};
      int ready = ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(events_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  void abortConnection() const {
    const std::string dir = "/sys/fs/fuse/connections";
    std::string abort = dir + "/" + connection_ + "/abort";
    if (::access(abort.c_str(), W_OK) != 0) {
      // The control file system is not always mounted; as root it can be.
      ::mount("fusectl", dir.c_str(), "fusectl", 0, nullptr);
    }
    int fd = ::open(abort.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;  // killing the daemon aborts the connection as well
    (void)!::write(fd, "1", 1);
    ::close(fd);
  }

  std::string why_;
  std::string base_;
  std::string root_;
  std::string connection_;
  pid_t daemon_ = -1;
  int events_ = -1;
  bool mounted_ = false;
  std::string pending_;
  std::vector<std::string> seen_;
};

}  // namespace vorn::testing
