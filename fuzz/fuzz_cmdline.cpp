// Runs random command lines (the input split at NUL bytes into words)
// through the command's run sequence with an action that only records what
// it was given. Checks that every outcome is one of the known ones, that
// a rejected option value is quoted so that it reads back byte for byte and
// carries no control character to the terminal, and that the error line for
// memory run out, which reads the words without allocating, names the start
// path and takes the styling that the run gives them.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "cmdline/cmdline.h"
#include "main/app.h"

namespace {

int devNull = -1;
int realStderr = -1;
// The error line for memory run out is written into this pipe.
int lineRead = -1;
int lineWrite = -1;

// The encodings of the Unicode White_Space characters.
constexpr std::string_view whiteSpace[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80"};

// A white-space encoding always starts with a lead byte, so it can never be
// the tail of a longer character: stripping matching suffixes is the same
// as decoding from the front.
std::string_view trimRight(std::string_view s) {
  for (bool again = true; again;) {
    again = false;
    for (std::string_view w : whiteSpace) {
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        again = true;
      }
    }
  }
  return s;
}

void appendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the quoted text that starts at q[at]; on success at is just past
// the closing quote. Refuses anything the quoting must never produce: raw
// control bytes, upper-case hex digits, unknown escapes, surrogates.
std::optional<std::string> unquote(std::string_view q, size_t& at) {
  if (at >= q.size() || q[at] != '"') return std::nullopt;
  std::string out;
  auto hex = [&](size_t digits) -> std::optional<uint32_t> {
    if (q.size() - at < digits) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char d = q[at++];
      if (d >= '0' && d <= '9') {
        v = v * 16 + static_cast<uint32_t>(d - '0');
      } else if (d >= 'a' && d <= 'f') {
        v = v * 16 + static_cast<uint32_t>(d - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  };
  for (++at; at < q.size();) {
    auto c = static_cast<unsigned char>(q[at++]);
    if (c == '"') return out;
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (at == q.size()) return std::nullopt;
    char e = q[at++];
    std::optional<uint32_t> v;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      case 'x':
        if (!(v = hex(2))) return std::nullopt;
        out += static_cast<char>(*v);
        continue;
      case 'u':
      case 'U':
        if (!(v = hex(e == 'u' ? 4 : 8))) return std::nullopt;
        if (*v > 0x10FFFF || (*v >= 0xD800 && *v <= 0xDFFF)) return std::nullopt;
        appendUtf8(out, *v);
        continue;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

bool isFlagName(std::string_view name) {
  for (std::string_view n : {"silent", "s", "verbose", "v", "disable-styling", "help", "h"}) {
    if (name == n) return true;
  }
  return false;
}

// An "invalid value" error must quote exactly the value bytes of the word
// that parsing stopped at, and name the option of that word.
void checkInvalidValue(vorn::cmdline::Command& cmd, const std::vector<std::string>& words,
                       std::string_view text) {
  constexpr std::string_view head = "invalid value ";
  constexpr std::string_view tail = ": parse error";
  constexpr std::string_view forFlag = " for flag -";
  FUZZ_CHECK(text.ends_with(tail));
  size_t at = head.size();
  std::optional<std::string> value = unquote(text, at);
  FUZZ_CHECK(value.has_value());
  std::string_view quoted = text.substr(head.size(), at - head.size());
  FUZZ_CHECK(FuzzIsUtf8(quoted));
  std::string_view rest = text.substr(at);
  FUZZ_CHECK(rest.starts_with(forFlag));
  std::string_view name = rest.substr(forFlag.size(), rest.size() - forFlag.size() - tail.size());
  FUZZ_CHECK(isFlagName(name));

  // The offending word is the first one whose prefix fails to parse.
  size_t bad = 0;
  for (;; ++bad) {
    FUZZ_CHECK(bad < words.size());
    std::vector<std::string> prefix(words.begin(), words.begin() + static_cast<long>(bad) + 1);
    if (vorn::cmdline::Parse(cmd, prefix)) break;
  }
  std::string_view word = words[bad];
  size_t eq = word.find('=');
  FUZZ_CHECK(eq != std::string_view::npos);
  FUZZ_CHECK(word.substr(0, eq).ends_with("-" + std::string(name)));
  FUZZ_CHECK(*value == trimRight(word.substr(eq + 1)));
}

// The error line for memory run out must be the one that a scan of input,
// or a run that never reaches the action, would give.
void checkOutOfMemoryLine(const std::vector<std::string>& words, bool called,
                          std::string_view input, bool styled) {
  std::string start = called ? vorn::app::SplitInput(input).StartPath : ".";
  std::string want = "stat " + start + ": cannot allocate memory\n";
  if (!called || styled) want = "\x1b[31m" + want + "\x1b[39m";
  vorn::app::WriteOutOfMemory(lineWrite, vorn::cmdline::WordList(words));
  std::string got;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(lineRead, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  FUZZ_CHECK(got == want);
}

bool inSomeWord(const std::vector<std::string>& words, std::string_view text) {
  for (const std::string& w : words) {
    if (w.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  // Help screens and usage errors are written on every other run; they go
  // to /dev/null, while sanitizer reports keep the real standard error.
  devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devNull, STDOUT_FILENO);
  realStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(realStderr)));
  int line[2];
  if (::pipe2(line, O_CLOEXEC | O_NONBLOCK) != 0) std::abort();
  lineRead = line[0];
  lineWrite = line[1];
  // Room for the longest line an input can give.
  ::fcntl(lineWrite, F_SETPIPE_SZ, 1 << 20);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args = {"vorn"};
  for (size_t at = 0; size > 0 && at <= input.size();) {
    size_t nul = input.find('\0', at);
    if (nul == std::string_view::npos) nul = input.size();
    args.emplace_back(input.substr(at, nul - at));
    at = nul + 1;
  }
  std::vector<std::string> words(args.begin() + 1, args.end());

  vorn::cmdline::Command cmd = vorn::app::DeclareCommand();
  bool called = false;
  std::string gotInput;
  std::string gotOutputDir;
  bool gotStyled = true;
  cmd.Action = [&](const vorn::Context&, vorn::cmdline::Command& c) -> vorn::Result {
    called = true;
    gotInput = c.Arg("input");
    gotOutputDir = c.Arg("outputDir");
    gotStyled = !c.Bool("disable-styling");
    return {};
  };

  ::dup2(devNull, STDERR_FILENO);
  vorn::Result result = vorn::cmdline::Run(cmd, vorn::Context(), args);
  ::dup2(realStderr, STDERR_FILENO);
  checkOutOfMemoryLine(words, called, gotInput, gotStyled);

  if (!result) {
    // The action receives only bytes that were typed.
    if (called) {
      FUZZ_CHECK(gotInput.empty() || inSomeWord(words, gotInput));
      FUZZ_CHECK(gotOutputDir.empty() || inSomeWord(words, gotOutputDir));
    }
    return 0;
  }
  FUZZ_CHECK(!called);
  const std::string& text = result->Text;
  if (text.starts_with("invalid value ")) {
    checkInvalidValue(cmd, words, text);
  } else {
    FUZZ_CHECK(text.starts_with("flag provided but not defined: -") ||
               text.starts_with("No help topic for '"));
  }
  return 0;
}
