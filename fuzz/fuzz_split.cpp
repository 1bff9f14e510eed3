// Splits random input texts into root directory and start path and checks
// the result against a separate, element-stack implementation of the same
// rules, and against properties that every split must have.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "main/app.h"

namespace {

std::vector<std::string_view> elements(std::string_view path) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}

// Lexical clean kept as a stack of elements: "." and empty elements vanish,
// ".." pops the last real element, climbs above a relative start, and is
// dropped at the top of an absolute path.
std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> stack;
  for (std::string_view e : elements(path)) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      if (!stack.empty() && stack.back() != "..") {
        stack.pop_back();
      } else if (!rooted) {
        stack.push_back(e);
      }
      continue;
    }
    stack.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out.append(stack[i]);
  }
  return out.empty() ? "." : out;
}

vorn::app::Location split(std::string_view input) {
  if (input == "/") return {"/", "."};
  if (!input.empty() && input.back() == '/') input.remove_suffix(1);
  size_t slash = input.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? "" : input.substr(0, slash + 1);
  std::string start;
  if (input.empty()) {
    start = ".";
  } else {
    size_t end = input.find_last_not_of('/');
    if (end == std::string_view::npos) {
      start = "/";
    } else {
      std::string_view trimmed = input.substr(0, end + 1);
      size_t last = trimmed.rfind('/');
      start = last == std::string_view::npos ? trimmed : trimmed.substr(last + 1);
    }
  }
  return {clean(parent), start};
}

// A clean root: single slashes, no "." element (unless it is "."), no
// trailing slash (unless it is "/"), ".." only as leading elements of a
// relative path.
bool isClean(std::string_view root) {
  if (root == "." || root == "/") return true;
  bool rooted = root.front() == '/';
  std::string_view rest = rooted ? root.substr(1) : root;
  bool leading = !rooted;
  for (std::string_view e : elements(rest)) {
    if (e.empty() || e == ".") return false;
    if (e == "..") {
      if (!leading) return false;
      continue;
    }
    leading = false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  vorn::app::Location got = vorn::app::SplitInput(input);
  vorn::app::Location want = split(input);
  FUZZ_CHECK(got.RootDir == want.RootDir);
  FUZZ_CHECK(got.StartPath == want.StartPath);

  FUZZ_CHECK(!got.RootDir.empty() && !got.StartPath.empty());
  FUZZ_CHECK(got.StartPath == "." || got.StartPath == "/" ||
             got.StartPath.find('/') == std::string::npos);
  FUZZ_CHECK(isClean(got.RootDir));

  // Splitting a name directly below the root gives the root back unchanged.
  vorn::app::Location again = vorn::app::SplitInput(got.RootDir + "/x");
  FUZZ_CHECK(again.RootDir == got.RootDir);
  FUZZ_CHECK(again.StartPath == "x");
  return 0;
}
