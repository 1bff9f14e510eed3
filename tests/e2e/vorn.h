// Running the built vorn binary and checking everything it did.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/run.h"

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

}  // namespace vorn::testing
