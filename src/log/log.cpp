#include "log/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "style/style.h"

namespace vorn::log {

bool IsVerbose = false;
bool IsSilent = false;

namespace {

constexpr std::string_view placeholder = "%v";

Sink* Target = nullptr;
std::uint64_t Skipping = 0;

// Every message but an error goes out here, in one piece.
void emit(std::string_view message) {
  if (Skipping > 0) {
    --Skipping;
    return;
  }
  if (Target != nullptr) {
    Target->Put(message);
  } else {
    WriteAll(STDOUT_FILENO, message);
  }
}

// One buffer for every message, so that writing a message allocates
// nothing once the buffer has grown to the longest message.
std::string& messageBuffer() {
  static std::string buffer;
  return buffer;
}

// Appends format with its first placeholder replaced by arg; a format
// without a placeholder is copied unchanged. The argument is never read
// as a format, so a "%" in a file name stays as it is.
void substitute(std::string& out, std::string_view format, const std::string_view* arg) {
  size_t at = arg != nullptr ? format.find(placeholder) : std::string_view::npos;
  if (at == std::string_view::npos) {
    out.append(format);
    return;
  }
  out.append(format.substr(0, at)).append(*arg).append(format.substr(at + placeholder.size()));
}

void print(std::string_view format, const std::string_view* arg) {
  if (IsSilent) return;
  std::string& out = messageBuffer();
  out.clear();
  substitute(out, format, arg);
  out.push_back('\n');
  emit(out);
}

void error(std::string_view format, std::string_view arg) {
  std::string withNewline(format);
  withNewline.push_back('\n');
  std::string styled = style::Error(withNewline);
  std::string& out = messageBuffer();
  out.clear();
  substitute(out, styled, &arg);
  WriteAll(STDOUT_FILENO, out);
}

}  // namespace

void Print(std::string_view format) { print(format, nullptr); }
void Print(std::string_view format, std::string_view arg) { print(format, &arg); }

void Verbose(std::string_view format) {
  if (IsVerbose) print(format, nullptr);
}
void Verbose(std::string_view format, std::string_view arg) {
  if (IsVerbose) print(format, &arg);
}

void Error(std::string_view format, std::string_view arg) { error(format, arg); }
void Error(std::string_view format, const vorn::Error& err) { error(format, err.Text); }

void WriteAll(int fd, std::string_view bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n > 0) {
      data += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A non-blocking descriptor inherited from the caller: wait until it
      // takes bytes again rather than lose the rest of the message.
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

void Append(std::string& out, std::string_view format, std::string_view arg) {
  substitute(out, format, &arg);
  out.push_back('\n');
}

void Write(std::string_view message) { emit(message); }

void SetSink(Sink* sink) { Target = sink; }

void SkipMessages(std::uint64_t count) { Skipping = count; }

bool OutputCanBreak() {
  // A terminal that hangs up, or a file, fails a write otherwise, if at all;
  // a datagram or sequenced-packet socket fails it without a signal.
  struct stat out {};
  if (::fstat(STDOUT_FILENO, &out) != 0) return false;
  if (S_ISFIFO(out.st_mode)) return true;
  if (!S_ISSOCK(out.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_TYPE, &type, &length) == 0 &&
         type == SOCK_STREAM;
}

void EndIfOutputGone() {
  static bool raised = false;
  if (raised || !OutputCanBreak()) return;
  pollfd p{STDOUT_FILENO, 0, 0};
  if (::poll(&p, 1, 0) <= 0 || (p.revents & (POLLERR | POLLHUP)) == 0) return;
  // What the write would do: end the process where SIGPIPE is at its
  // default action, and nothing more where it is ignored or blocked, the
  // walk going on as it would after that write.
  raised = true;
  ::raise(SIGPIPE);
}

}  // namespace vorn::log
