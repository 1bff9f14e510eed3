// The command line: option syntax, help screens and the run sequence that
// chooses between help, usage error and the command's action.
#pragma once

#include <functional>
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
