#include <string>

#include "base/utf8.h"
#include "cmdline/cmdline.h"

namespace vorn::cmdline {

namespace {

// Unicode White_Space. Only well-formed encodings count: a stray byte such
// as 0x85 is not a space, though U+0085 encoded as C2 85 is.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trimSpace(std::string_view word) {
  size_t begin = 0;
  size_t end = 0;  // just past the last character that is not a space
  bool leading = true;
  for (size_t i = 0; i < word.size();) {
    char32_t c = 0;
    size_t n = DecodeUtf8(word, i, c);
    bool space = n != 0 && isSpace(c);
    if (n == 0) n = 1;
    if (!space) {
      if (leading) begin = i;
      leading = false;
      end = i + n;
    }
    i += n;
  }
  return leading ? std::string_view() : word.substr(begin, end - begin);
}

// Whether the byte after the dash makes the word an option. Bytes are
// judged as Latin-1 letters, also where they begin a multi-byte character.
bool isOptionLetter(unsigned char b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == 0xAA || b == 0xB5 || b == 0xBA ||
         (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
}

// The truth words: exactly these, no other spelling.
int truthValue(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return 1;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return 0;
  }
  return -1;
}

Result readOption(Command& cmd, std::string_view word) {
  std::string_view namePart = word[1] == '-' ? word.substr(2) : word.substr(1);
  size_t eq = namePart.find('=');
  std::string_view name = namePart.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? "" : namePart.substr(eq + 1);
  Flag* flag = cmd.FindFlag(name);
  if (flag == nullptr) return Error{"flag provided but not defined: -" + std::string(name)};
  if (value.empty()) value = "true";
  int truth = truthValue(value);
  if (truth < 0) {
    return Error{"invalid value " + Quote(value) + " for flag -" + std::string(name) +
                 ": parse error"};
  }
  flag->Value = truth == 1;
  flag->Given = true;
  return {};
}

}  // namespace

Result Parse(Command& cmd, const std::vector<std::string>& words) {
  cmd.Words.clear();
  auto takeRest = [&](size_t from) {
    cmd.Words.insert(cmd.Words.end(), words.begin() + static_cast<std::ptrdiff_t>(from),
                     words.end());
  };
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view t = trimSpace(words[i]);
    if (t.empty()) return {};
    if (t == "--") {
      takeRest(i + 1);
      return {};
    }
    if (t[0] != '-') {
      // A sub-command's name ends the options; it and the rest go on as typed.
      if (cmd.FindCommand(t) != nullptr) {
        takeRest(i);
        return {};
      }
      cmd.Words.emplace_back(t);
      continue;
    }
    if (t.size() == 1) {
      cmd.Words.emplace_back(t);
      return {};
    }
    // "-5", "-.", "-/x": not options; they and the rest are ordinary words.
    if (t[1] != '-' && !isOptionLetter(static_cast<unsigned char>(t[1]))) {
      takeRest(i);
      return {};
    }
    if (Result e = readOption(cmd, t)) return e;
  }
  return {};
}

}  // namespace vorn::cmdline
