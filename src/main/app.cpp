#include "main/app.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <new>
#include <vector>

#include "log/log.h"
#include "scanner/scanner.h"
#include "style/style.h"

namespace vorn::app {

namespace {

// Lexical clean of a slash-separated path: one slash between elements, no
// "." elements, "x/.." pairs removed, ".." kept only where it climbs above
// a relative start, no trailing slash; "." for an empty result.
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::string out;
  size_t dotdot = 0;  // out is never shortened below this
  size_t r = 0;
  if (rooted) {
    out = "/";
    r = 1;
    dotdot = 1;
  }
  while (r < path.size()) {
    std::string_view rest = path.substr(r);
    if (rest[0] == '/' || rest == "." || rest.starts_with("./")) {
      ++r;
    } else if (rest == ".." || rest.starts_with("../")) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = path.size();
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  return out.empty() ? "." : out;
}

std::string lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The start path of the scan under way: an allocation that fails outside
// the walk is reported as its first step, the status of the start.
std::string& startUnderWay() {
  static std::string start = ".";
  return start;
}

Result scan(const Context& ctx, std::string_view input) {
  Location at = SplitInput(input);
  startUnderWay() = at.StartPath;
  return scanner::Scan(ctx, at.RootDir, at.StartPath);
}

// Memory kept back from the start, given back when an allocation fails so
// that the failure can still be thrown (an exception needs memory too, and
// under a tight limit the runtime's own reserve may never have been made)
// and reported as an error line.
// Readers may fail at the same time as the walk: whoever takes the reserve
// frees it.
std::atomic<void*> OutOfMemoryReserve = nullptr;
// Whether there was memory for the reserve at all: if not, there was none
// for the runtime's own reserve for exceptions either.
bool HadReserve = false;
constexpr size_t outOfMemoryReserve = size_t{16} * 1024;
int Argc = 0;
char** Argv = nullptr;

// Whether word is the option name, with one or two dashes, and a value
// that does not turn it off.
bool optionOn(std::string_view word, std::string_view name) {
  if (word.starts_with("--")) word.remove_prefix(1);
  if (!word.starts_with('-') || !word.substr(1).starts_with(name)) return false;
  std::string_view rest = word.substr(1 + name.size());
  if (rest.empty()) return true;
  static constexpr std::string_view off[] = {"=0", "=f", "=F", "=false", "=False", "=FALSE"};
  return rest.starts_with('=') && std::find(std::begin(off), std::end(off), rest) == std::end(off);
}

// Not even the start could be allocated (the limit on address space leaves
// the program nothing beyond its own image): the error line is formed from
// the command line as it stands, allocating nothing, and the process ends.
[[noreturn]] void outOfAllMemory() {
  std::string_view input;
  bool styled = true;
  bool options = true;
  for (int i = 1; i < Argc; ++i) {
    std::string_view word = Argv[i];
    if (options && word == "--") {
      options = false;
    } else if (options && word.starts_with('-') && word.size() > 1) {
      if (optionOn(word, "disable-styling")) styled = false;
    } else if (input.empty()) {
      input = word;
    }
  }
  // The start path, as the input's split gives it.
  std::string_view start = input;
  if (start.size() > 1 && start.ends_with('/')) start.remove_suffix(1);
  if (size_t slash = start.rfind('/'); slash != std::string_view::npos && start.size() > 1) {
    start.remove_prefix(slash + 1);
  }
  if (start.empty() || start == "/") start = ".";
  std::string_view parts[] = {styled ? "\x1b[31m" : "", "stat ", start,
                              ": cannot allocate memory\n", styled ? "\x1b[39m" : ""};
  iovec iov[std::size(parts)];
  for (size_t i = 0; i < std::size(parts); ++i) {
    iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  while (::writev(STDOUT_FILENO, iov, static_cast<int>(std::size(iov))) < 0 && errno == EINTR) {
  }
  ::_exit(1);
}

void outOfMemory() {
  if (!HadReserve) outOfAllMemory();
  std::free(OutOfMemoryReserve.exchange(nullptr));
  // What was given back is for the exception and the error line.
  throw std::bad_alloc();
}

Result action(const Context& ctx, cmdline::Command& cmd) {
  log::IsVerbose = cmd.Bool("verbose");
  log::IsSilent = cmd.Bool("silent");
  style::IsStyled = !cmd.Bool("disable-styling");
  // The output directory is accepted for what is to come; nothing is written yet.
  return scan(ctx, cmd.Arg("input"));
}

}  // namespace

Location SplitInput(std::string_view input) {
  if (input == "/") return {"/", "."};
  if (input.ends_with('/')) input.remove_suffix(1);
  size_t slash = input.rfind('/');
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : input.substr(0, slash + 1);
  return {cleanPath(parent), lastElement(input)};
}

cmdline::Command DeclareCommand() {
  cmdline::Command cmd;
  cmd.Name = "vorn";
  cmd.Usage = "move media";
  cmd.Arguments = {"input", "outputDir"};
  cmd.Flags = {
      {.Name = "silent", .Aliases = {"s"}, .Usage = "disable all output except error"},
      {.Name = "verbose", .Aliases = {"v"}, .Usage = "enable verbose output"},
      {.Name = "disable-styling", .Aliases = {}, .Usage = "disable all styling"},
  };
  cmd.Action = action;
  return cmd;
}

int Main(int argc, char** argv) {
  Argc = argc;
  Argv = argv;
  if (!HadReserve) {
    OutOfMemoryReserve = std::malloc(outOfMemoryReserve);
    HadReserve = OutOfMemoryReserve != nullptr;
  }
  std::set_new_handler(outOfMemory);
  Result result;
  try {
    cmdline::Command cmd = DeclareCommand();
    std::vector<std::string> args(argv, argv + argc);
    result = cmdline::Run(cmd, Context(), args);
  } catch (const std::bad_alloc&) {
    // The walk reports its own; this is one outside it, as the first step
    // of the walk would have met it.
    result = scanner::FileError("stat", startUnderWay(), ENOMEM);
  }
  if (result) {
    log::Error("%v", *result);
    return 1;
  }
  return 0;
}

}  // namespace vorn::app
