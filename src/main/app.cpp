#include "main/app.h"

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

Result scan(const Context& ctx, std::string_view input) {
  Location at = SplitInput(input);
  return scanner::Scan(ctx, at.RootDir, at.StartPath);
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
  cmdline::Command cmd = DeclareCommand();
  std::vector<std::string> args(argv, argv + argc);
  if (Result e = cmdline::Run(cmd, Context(), args)) {
    log::Error("%v", *e);
    return 1;
  }
  return 0;
}

}  // namespace vorn::app
