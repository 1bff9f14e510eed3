// The tool's own messages: formed whole, then written to standard output at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/base.h"

namespace vorn::log {

/// Whether Verbose messages are written; off until the action turns it on.
extern bool IsVerbose;

/// Whether Print and Verbose stay quiet; errors are written regardless.
extern bool IsSilent;

/// Writes format and a line feed unless IsSilent is set; the first "%v" is
/// replaced by the argument, any further one is written as it stands.
void Print(std::string_view format);
void Print(std::string_view format, std::string_view arg);

/// Print, but only while IsVerbose is set.
void Verbose(std::string_view format);
void Verbose(std::string_view format, std::string_view arg);

/// Writes format and a line feed in the error style, "%v" replaced by the
/// argument; never silenced.
void Error(std::string_view format, std::string_view arg);
void Error(std::string_view format, const vorn::Error& err);

/// Appends to out the bytes that Print would write for format and arg, line
/// feed included, whatever the switches: a message formed ahead of time.
void Append(std::string& out, std::string_view format, std::string_view arg);

/// Writes a message formed by Append to standard output, in one write.
void Write(std::string_view message);

/// Writes bytes to the file descriptor in one piece as far as the system
/// allows, retrying after interruptions and partial writes; a failure is
/// dropped, since there is nowhere left to report it.
void WriteAll(int fd, std::string_view bytes);

/// Where messages go instead of standard output: a process that hands
/// its messages to another, which writes them, puts one in place.
class Sink {
 public:
  /// Takes one whole message.
  virtual void Put(std::string_view message) = 0;

 protected:
  ~Sink() = default;
};

/// Sends every later message (errors aside) to sink; null: standard output.
void SetSink(Sink* sink);

/// Drops the next count messages (errors aside) unwritten: a walk taken up
/// again from an earlier point has written them already.
void SkipMessages(std::uint64_t count);

/// Where standard output is a pipe or a stream socket whose reader has
/// gone, raises SIGPIPE once, as the next write to it would: for a process
/// that waits and might not write for a while. Otherwise, or once raised,
/// returns at once.
void EndIfOutputGone();

/// Whether EndIfOutputGone has something to watch: standard output is a
/// pipe or a stream socket, where a write would raise SIGPIPE.
bool OutputCanBreak();

}  // namespace vorn::log
