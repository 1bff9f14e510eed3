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

// The option word t (a dash and a letter, or two dashes): the option it
// selects is accepted, or the word is in error.
SyntaxError readOption(std::string_view t, const Names& names, WordSink& sink) {
  std::string_view namePart = t[1] == '-' ? t.substr(2) : t.substr(1);
  size_t eq = namePart.find('=');
  std::string_view name = namePart.substr(0, eq);
  std::string_view value = eq == std::string_view::npos ? "" : namePart.substr(eq + 1);
  int option = names.Option(name);
  if (option < 0) {
    return {.What = SyntaxError::Kind::UndefinedOption, .Name = name, .Value = {}};
  }
  if (value.empty()) value = "true";
  int truth = truthValue(value);
  if (truth < 0) {
    return {.What = SyntaxError::Kind::InvalidValue, .Name = name, .Value = value};
  }
  sink.Option(option, truth == 1);
  return {};
}

// A Command's own options and sub-commands.
class CommandNames final : public Names {
 public:
  explicit CommandNames(const Command& cmd) : cmd_(cmd) {}
  [[nodiscard]] int Option(std::string_view name) const override {
    const Flag* flag = cmd_.FindFlag(name);
    return flag == nullptr ? -1 : static_cast<int>(flag - cmd_.Flags.data());
  }
  [[nodiscard]] bool IsCommand(std::string_view name) const override {
    return cmd_.FindCommand(name) != nullptr;
  }

 private:
  const Command& cmd_;
};

// Reading into a Command: its Words and its options' values.
class IntoCommand final : public WordSink {
 public:
  explicit IntoCommand(Command& cmd) : cmd_(cmd) {}
  void Positional(std::string_view word) override { cmd_.Words.emplace_back(word); }
  void Option(int index, bool value) override {
    Flag& flag = cmd_.Flags[static_cast<size_t>(index)];
    flag.Value = value;
    flag.Given = true;
  }

 private:
  Command& cmd_;
};

}  // namespace

std::string SyntaxError::Text() const {
  switch (What) {
    case Kind::None: return {};
    case Kind::UndefinedOption: return "flag provided but not defined: -" + std::string(Name);
    case Kind::InvalidValue:
      return "invalid value " + Quote(Value) + " for flag -" + std::string(Name) + ": parse error";
  }
  return {};
}

SyntaxError ReadWords(WordList words, const Names& names, WordSink& sink) {
  auto takeRest = [&](size_t from) {
    for (size_t i = from; i < words.Size(); ++i) sink.Positional(words[i]);
  };
  for (size_t i = 0; i < words.Size(); ++i) {
    std::string_view t = trimSpace(words[i]);
    if (t.empty()) return {};
    if (t == "--") {
      takeRest(i + 1);
      return {};
    }
    if (t[0] != '-') {
      // A sub-command's name ends the options; it and the rest go on as typed.
      if (names.IsCommand(t)) {
        takeRest(i);
        return {};
      }
      sink.Positional(t);
      continue;
    }
    if (t.size() == 1) {
      sink.Positional(t);
      return {};
    }
    // "-5", "-.", "-/x": not options; they and the rest are ordinary words.
    if (t[1] != '-' && !isOptionLetter(static_cast<unsigned char>(t[1]))) {
      takeRest(i);
      return {};
    }
    if (SyntaxError e = readOption(t, names, sink)) return e;
  }
  return {};
}

Result Parse(Command& cmd, const std::vector<std::string>& words) {
  cmd.Words.clear();
  IntoCommand into(cmd);
  if (SyntaxError e = ReadWords(WordList(words), CommandNames(cmd), into)) return Error{e.Text()};
  return {};
}

}  // namespace vorn::cmdline
