// A walk over the fake file system on a thread of its own, so that a test
// can hold its calls at gates and look on from the test's thread.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>

#include "base/base.h"
#include "scanner/walk.h"
#include "support/fake_fs.h"
#include "support/gate.h"

namespace vorn::unit {

/// What a walk wrote, and what it returned ("ok" for no error).
struct Outcome {
  std::string Out;
  std::string Err;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "error: " << o.Err << "\noutput:\n" << o.Out;
}

/// How a WalkThread begins.
struct WalkStart {
  bool HoldOutput = false;  // nothing of the output is read until ReleaseOutput
  bool Paused = false;      // the walk begins at Begin, once the test knows its thread
  std::string At = "m";     // the start, below /lib
};

/// Scan of "/lib/" + start over a fake file system, on a thread of its own.
/// Its output goes through a pipe of one page. While the test holds the
/// output, nothing is read from that pipe: the walking thread, the only one
/// that writes, stops at the first write that does not fit, and readers go
/// on alone. The gates of the file system are opened, and the output let
/// go, before the thread is joined on destruction. One at a time: it takes
/// the process's standard output while it lives.
class WalkThread {
 public:
  WalkThread(testing::FakeFileSystem& fs, const scanner::WalkOptions& options, WalkStart start = {})
      : fs_(fs), options_(options), start_(std::move(start.At)), output_("the walk's output") {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return;
    }
    // One page, the least a pipe holds: the walk is held early.
    ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
    std::fflush(stdout);
    saved_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[1]);
    pipe_ = fds[0];
    if (!start.HoldOutput) output_.Open();
    if (!start.Paused) begin_.Open();
    drain_ = std::thread([this] {
      output_.Pass();
      char buf[65536];
      ssize_t n;
      while ((n = ::read(pipe_, buf, sizeof buf)) != 0) {
        if (n > 0) {
          out_.append(buf, static_cast<size_t>(n));
        } else if (errno != EINTR) {
          break;
        }
      }
    });
    walk_ = std::thread([this] {
      begin_.Pass();
      Result r = scanner::Scan(Context{}, fs_, "/lib", start_, options_);
      std::lock_guard lock(mutex_);
      err_ = r ? r->Text : "ok";
      done_ = true;
      ended_.notify_all();
    });
    id_ = walk_.get_id();
  }
  WalkThread(const WalkThread&) = delete;
  WalkThread& operator=(const WalkThread&) = delete;
  ~WalkThread() {
    if (walk_.joinable()) {
      fs_.OpenGates();
      Wait();
    }
  }

  /// The walking thread, also once it has ended.
  [[nodiscard]] std::thread::id Id() const { return id_; }

  /// Lets a paused walk begin.
  void Begin() { begin_.Open(); }

  /// Reads the output from now on: a walk held at a write goes on.
  void ReleaseOutput() { output_.Open(); }

  /// Lets the output go, waits for the walk to return and gives what it
  /// wrote and returned. Readers the walk waited for must have closed
  /// every directory.
  Outcome Wait() {
    if (!walk_.joinable()) return {};
    Begin();
    ReleaseOutput();
    {
      std::unique_lock lock(mutex_);
      testing::AwaitSaying(
          ended_, lock, [this] { return done_; }, [] { return std::string("the walk to return"); });
    }
    walk_.join();
    // The pipe's last writer goes: the drain meets its end.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    drain_.join();
    ::close(pipe_);
    if (options_.WaitForReaders) {
      EXPECT_EQ(fs_.OpenNow(), 0u) << "a directory was left open";
    }
    return {out_, err_};
  }

 private:
  testing::FakeFileSystem& fs_;
  const scanner::WalkOptions options_;
  const std::string start_;
  testing::Gate output_;
  testing::Gate begin_{"the walk's beginning"};
  int pipe_ = -1;
  int saved_ = -1;
  std::string out_;  // the drain's until it is joined
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::string err_;
  std::thread drain_;
  std::thread walk_;
  std::thread::id id_;
};

}  // namespace vorn::unit
