// The command line: option syntax, help screens and the run sequence that
// chooses between help, usage error and the command's action.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/base.h"

namespace vorn::cmdline {

/// A boolean option with its value and whether the command line gave it.
struct Flag {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  /// Shown only on its own command's screen, not among a sub-command's global options.
  bool Local = false;
  bool Hidden = false;
  bool Value = false;
  bool Given = false;
};

struct Command;

/// What a command does once its command line has been accepted.
using ActionFunc = std::function<Result(const Context&, Command&)>;

/// A command: its declaration, and after a run its parsed values.
struct Command {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;
  /// Shown after the name on the USAGE line in place of "[arguments...]".
  std::string ArgsUsage;
  /// Names of the positional arguments, in order.
  std::vector<std::string> Arguments;
  std::vector<Flag> Flags;
  std::vector<Command> Commands;
  ActionFunc Action;

  /// Set by the run: the command this one is a sub-command of.
  Command* Parent = nullptr;
  /// Set by the run once the help option and help command have been added.
  bool IsSetUp = false;
  /// The words that parsing did not take as options, in order.
  std::vector<std::string> Words;
  /// The values bound to Arguments, in the same order.
  std::vector<std::string> Values;

  /// The option that has this name or alias, or null.
  [[nodiscard]] Flag* FindFlag(std::string_view name);
  [[nodiscard]] const Flag* FindFlag(std::string_view name) const;
  /// The sub-command that has this name or alias, or null.
  [[nodiscard]] Command* FindCommand(std::string_view name);
  [[nodiscard]] const Command* FindCommand(std::string_view name) const;
  /// The value of the option that has this name or alias; false for none.
  [[nodiscard]] bool Bool(std::string_view name) const;
  /// The word bound to the argument name; empty when none was.
  [[nodiscard]] std::string_view Arg(std::string_view name) const;
  /// The parent's full name, a space and this name; the name alone at the root.
  [[nodiscard]] std::string FullName() const;
};

/// The words of a command line, viewed where they lie: in a list of strings
/// or in the process's argument vector.
class WordList {
 public:
  WordList() = default;
  explicit WordList(std::span<const std::string> words)
      : strings_(words.data()), size_(words.size()) {}
  WordList(const char* const* words, size_t count) : chars_(words), size_(count) {}

  [[nodiscard]] size_t Size() const { return size_; }
  [[nodiscard]] std::string_view operator[](size_t i) const {
    return strings_ != nullptr ? std::string_view(strings_[i]) : std::string_view(chars_[i]);
  }

 private:
  const std::string* strings_ = nullptr;
  const char* const* chars_ = nullptr;
  size_t size_ = 0;
};

/// The names that reading a command line looks its words up in.
class Names {
 public:
  /// The place in the option list of the option with this name or alias, or -1.
  [[nodiscard]] virtual int Option(std::string_view name) const = 0;
  /// Whether a sub-command has this name or alias.
  [[nodiscard]] virtual bool IsCommand(std::string_view name) const = 0;

 protected:
  ~Names() = default;
};

/// What reading a command line hands on, in the order of the words.
class WordSink {
 public:
  /// The next positional word, trimmed or as typed.
  virtual void Positional(std::string_view word) = 0;
  /// The option at index in the option list, accepted with value.
  virtual void Option(int index, bool value) = 0;

 protected:
  ~WordSink() = default;
};

/// The first syntax error of a command line, if any: the name and value
/// text of the option word in error, viewed in that word.
struct SyntaxError {
  enum class Kind { None, UndefinedOption, InvalidValue };
  Kind What = Kind::None;
  std::string_view Name;
  std::string_view Value;

  explicit operator bool() const { return What != Kind::None; }
  /// The error's text, as a usage error reports it.
  [[nodiscard]] std::string Text() const;
};

/// Reads words by the command-line syntax: hands each positional word and
/// each accepted option to sink, in order, until the syntax ends the
/// reading or a word is in error; returns the first syntax error. Allocates
/// nothing, so that a command line can still be read once memory has run
/// out.
SyntaxError ReadWords(WordList words, const Names& names, WordSink& sink);

/// A boolean option declared by constants alone, with at most one alias.
struct FlagDeclaration {
  std::string_view Name;
  std::string_view Alias;
  std::string_view Usage;
};

/// The option that a declaration describes.
Flag MakeFlag(const FlagDeclaration& declaration);

/// The names of a command with these options once a run has set it up (the
/// help option after them, the help command): words can be read against
/// them where there is no Command, or no memory for one.
class DeclaredNames final : public Names {
 public:
  explicit DeclaredNames(std::span<const FlagDeclaration> options) : options_(options) {}

  [[nodiscard]] int Option(std::string_view name) const override;
  [[nodiscard]] bool IsCommand(std::string_view name) const override;
  /// The place of the help option in the option list.
  [[nodiscard]] int HelpOption() const { return static_cast<int>(options_.size()); }

 private:
  std::span<const FlagDeclaration> options_;
};

/// Runs the command line args (program path first, which is ignored):
/// parses it, answers help requests, reports usage errors, and otherwise
/// calls the command's action. Returns the error to print, if any; never
/// ends the process.
Result Run(Command& cmd, const Context& ctx, const std::vector<std::string>& args);

/// Reads the words after the program path into cmd's options and Words;
/// returns the first syntax error.
Result Parse(Command& cmd, const std::vector<std::string>& words);

/// The command that is running in ctx, or null.
const Command* RunningCommand(const Context& ctx);

/// Writes cmd's own help screen to standard output.
void ShowRootHelp(const Command& cmd);

/// Writes the screen of cmd's sub-command named topic, or fails with
/// "No help topic for 'topic'".
Result ShowTopicHelp(const Command& cmd, std::string_view topic);

/// The help screen of cmd, as ShowRootHelp writes it.
std::string HelpScreen(const Command& cmd);

/// text between double quotes, escaped so that every byte can be read back:
/// control and non-printable characters and invalid UTF-8 bytes as escapes.
std::string Quote(std::string_view text);

}  // namespace vorn::cmdline
