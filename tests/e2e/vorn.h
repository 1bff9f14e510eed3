// Running the built vorn binary and checking everything it did.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.h"

namespace vorn::testing {

/// Runs the built binary as options say; an empty Program means the binary.
inline RunResult RunVornWith(RunOptions options) {
  if (options.Program.empty()) options.Program = VORN_BINARY;
  return RunProgram(options);
}

/// Runs the built binary with the given words, in cwd when it is not empty.
inline RunResult RunVorn(std::vector<std::string> args, std::string cwd = {}) {
  RunOptions options;
  options.Args = std::move(args);
  options.Cwd = std::move(cwd);
  options.Timeout = std::chrono::seconds(10);
  return RunVornWith(std::move(options));
}

/// The words of a run, for SCOPED_TRACE.
inline std::string Describe(const std::vector<std::string>& args) {
  std::string text = "vorn";
  for (const std::string& a : args) text += " [" + a + "]";
  return text;
}

/// Compares stdout, stderr and the exit status byte for byte; a run that
/// hung or died of a signal is reported as such.
inline void ExpectRun(const RunResult& r, std::string_view out, std::string_view err, int status) {
  EXPECT_FALSE(r.TimedOut) << "the run did not finish and was killed";
  EXPECT_EQ(r.Signal, 0) << "ended by signal " << r.Signal;
  EXPECT_EQ(r.SetupError, "");
  EXPECT_EQ(r.Out, out);
  EXPECT_EQ(r.Err, err);
  EXPECT_EQ(r.Status, status);
}

/// Whether the test can show a permission error: as root the child drops to
/// nobody, who must still reach the tree but not open the locked directory.
/// Returns why not, or an empty text.
inline std::string WhyPermissionsUntestable(const std::string& program,
                                            const std::string& reachable, const std::string& locked,
                                            bool drop) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (drop && !DropToNobody()) ::_exit(1);
    struct stat st {};
    if (::stat(reachable.c_str(), &st) != 0 || ::access(program.c_str(), X_OK) != 0) ::_exit(2);
    int fd = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY);
    ::_exit(fd < 0 && errno == EACCES ? 0 : 3);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    return "could not start a probe process";
  }
  switch (WEXITSTATUS(status)) {
    case 0: return "";
    case 1: return "cannot switch to uid/gid 65534";
    case 2: return "the temporary tree or the binary copied into it is not usable by uid 65534";
    default: return "a mode-000 directory is still readable (capabilities?)";
  }
}

}  // namespace vorn::testing
