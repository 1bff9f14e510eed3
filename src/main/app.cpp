#include "main/app.h"

#include <sys/uio.h>
#include <unistd.h>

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

std::string_view lastElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The input split into the parent text, still to be cleaned, and the start
// path; allocates nothing.
struct InputParts {
  std::string_view Parent;
  std::string_view Start;
};

InputParts splitInput(std::string_view input) {
  if (input == "/") return {"/", "."};
  if (input.ends_with('/')) input.remove_suffix(1);
  size_t slash = input.rfind('/');
  std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : input.substr(0, slash + 1);
  return {parent, lastElement(input)};
}

Result scan(const Context& ctx, std::string_view input) {
  Location at = SplitInput(input);
  return scanner::Scan(ctx, at.RootDir, at.StartPath);
}

// The options as declared, in their order: the command is declared from
// them, and the command line is read against them when memory has run out.
constexpr cmdline::FlagDeclaration declaredOptions[] = {
    {.Name = "silent", .Alias = "s", .Usage = "disable all output except error"},
    {.Name = "verbose", .Alias = "v", .Usage = "enable verbose output"},
    {.Name = "disable-styling", .Alias = "", .Usage = "disable all styling"},
};
constexpr int disableStyling = 2;
static_assert(declaredOptions[disableStyling].Name == "disable-styling");

// The words of the command line, for the error line when memory runs out.
cmdline::WordList Words;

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

// Not even the start could be allocated (the limit on address space leaves
// the program nothing beyond its own image): the error line is written
// allocating nothing, and the process ends.
[[noreturn]] void outOfAllMemory() {
  WriteOutOfMemory(STDOUT_FILENO, Words);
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
  InputParts parts = splitInput(input);
  return {cleanPath(parts.Parent), std::string(parts.Start)};
}

void WriteOutOfMemory(int fd, cmdline::WordList words) {
  // What the run makes of the words: the action sets the styling and scans
  // the input, the first positional word; a usage error, help or the help
  // command leave styling on and never reach the scan, which is then named
  // by the start path of the empty input.
  struct Read final : cmdline::WordSink {
    std::string_view First;
    bool Any = false;
    bool Values[std::size(declaredOptions) + 1] = {};
    void Positional(std::string_view word) override {
      if (!Any) First = word;
      Any = true;
    }
    void Option(int index, bool value) override { Values[index] = value; }
  } read;
  const cmdline::DeclaredNames names(declaredOptions);
  bool acts = !cmdline::ReadWords(words, names, read) && !read.Values[names.HelpOption()] &&
              !(read.Any && names.IsCommand(read.First));
  std::string_view start = splitInput(acts ? read.First : std::string_view()).Start;
  bool styled = !acts || !read.Values[disableStyling];

  std::string_view parts[] = {styled ? "\x1b[31m" : "", "stat ", start,
                              ": cannot allocate memory\n", styled ? "\x1b[39m" : ""};
  iovec iov[std::size(parts)];
  for (size_t i = 0; i < std::size(parts); ++i) {
    iov[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  while (::writev(fd, iov, static_cast<int>(std::size(iov))) < 0 && errno == EINTR) {
  }
}

cmdline::Command DeclareCommand() {
  cmdline::Command cmd;
  cmd.Name = "vorn";
  cmd.Usage = "move media";
  // The scan reads the first; the error line for memory run out, too.
  cmd.Arguments = {"input", "outputDir"};
  for (const cmdline::FlagDeclaration& option : declaredOptions) {
    cmd.Flags.push_back(cmdline::MakeFlag(option));
  }
  cmd.Action = action;
  return cmd;
}

int Main(int argc, char** argv) {
  Words =
      cmdline::WordList(argc > 0 ? argv + 1 : argv, argc > 0 ? static_cast<size_t>(argc - 1) : 0);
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
    // The walk reports its own; this is one outside it, reported as the
    // first step of the walk would have met it.
    WriteOutOfMemory(STDOUT_FILENO, Words);
    return 1;
  }
  if (result) {
    log::Error("%v", *result);
    return 1;
  }
  return 0;
}

}  // namespace vorn::app
