#include "cmdline/cmdline.h"

#include <algorithm>

#include "log/log.h"

namespace vorn::cmdline {

namespace {

// The key under which a run stores its command in the context; only its
// address matters.
constexpr char runningCommandKey = 0;

template <typename T>
bool hasName(const T& item, std::string_view name) {
  return item.Name == name ||
         std::find(item.Aliases.begin(), item.Aliases.end(), name) != item.Aliases.end();
}

// The names of the help option and of the help command alike.
constexpr std::string_view helpName = "help";
constexpr std::string_view helpAlias = "h";

bool isHelpName(std::string_view name) { return name == helpName || name == helpAlias; }

// Adds what every command has without declaring it: the help option (last
// in the option list) and the help command. Done once per command.
void setUp(Command& cmd) {
  if (cmd.IsSetUp) return;
  cmd.IsSetUp = true;
  cmd.Flags.push_back(Flag{.Name = std::string(helpName),
                           .Aliases = {std::string(helpAlias)},
                           .Usage = "show help",
                           .Local = true});
  Command help;
  help.Name = helpName;
  help.Aliases = {std::string(helpAlias)};
  help.Usage = "Shows a list of commands or help for one command";
  help.ArgsUsage = "[command]";
  // The help command has no help of its own.
  help.IsSetUp = true;
  cmd.Commands.push_back(std::move(help));
  for (Command& sub : cmd.Commands) sub.Parent = &cmd;
}

// Help for cmd, or for the topic named by the first word; the help command
// answers for its parent, so "help X" and "-h X" behave alike.
Result helpAction(const Command& cmd, const std::vector<std::string>& words) {
  const Command& acting = cmd.Parent != nullptr && cmd.Name == "help" ? *cmd.Parent : cmd;
  if (!words.empty() && !words.front().empty()) return ShowTopicHelp(acting, words.front());
  ShowRootHelp(acting);
  return {};
}

}  // namespace

Flag MakeFlag(const FlagDeclaration& declaration) {
  Flag flag;
  flag.Name = declaration.Name;
  if (!declaration.Alias.empty()) flag.Aliases.emplace_back(declaration.Alias);
  flag.Usage = declaration.Usage;
  return flag;
}

int DeclaredNames::Option(std::string_view name) const {
  for (size_t i = 0; i < options_.size(); ++i) {
    const FlagDeclaration& o = options_[i];
    if (name == o.Name || (!o.Alias.empty() && name == o.Alias)) return static_cast<int>(i);
  }
  return isHelpName(name) ? HelpOption() : -1;
}

bool DeclaredNames::IsCommand(std::string_view name) const { return isHelpName(name); }

Flag* Command::FindFlag(std::string_view name) {
  auto it =
      std::find_if(Flags.begin(), Flags.end(), [&](const Flag& f) { return hasName(f, name); });
  return it == Flags.end() ? nullptr : &*it;
}

const Flag* Command::FindFlag(std::string_view name) const {
  return const_cast<Command*>(this)->FindFlag(name);
}

Command* Command::FindCommand(std::string_view name) {
  auto it = std::find_if(Commands.begin(), Commands.end(),
                         [&](const Command& c) { return hasName(c, name); });
  return it == Commands.end() ? nullptr : &*it;
}

const Command* Command::FindCommand(std::string_view name) const {
  return const_cast<Command*>(this)->FindCommand(name);
}

bool Command::Bool(std::string_view name) const {
  const Flag* flag = FindFlag(name);
  return flag != nullptr && flag->Value;
}

std::string_view Command::Arg(std::string_view name) const {
  for (size_t i = 0; i < Arguments.size() && i < Values.size(); ++i) {
    if (Arguments[i] == name) return Values[i];
  }
  return {};
}

std::string Command::FullName() const {
  return Parent == nullptr ? Name : Parent->FullName() + " " + Name;
}

const Command* RunningCommand(const Context& ctx) {
  return static_cast<const Command*>(ctx.Value(&runningCommandKey));
}

Result Run(Command& cmd, const Context& parent, const std::vector<std::string>& args) {
  setUp(cmd);
  Context ctx(parent, &runningCommandKey, &cmd);
  std::vector<std::string> words;
  if (args.size() > 1) words.assign(args.begin() + 1, args.end());
  for (Flag& flag : cmd.Flags) {
    flag.Value = false;
    flag.Given = false;
  }

  if (Result e = Parse(cmd, words)) {
    log::WriteAll(2, "Incorrect Usage: " + e->Text + "\n\n");
    ShowRootHelp(cmd);
    return e;
  }
  if (cmd.Bool("help")) return helpAction(cmd, cmd.Words);
  if (!cmd.Words.empty()) {
    if (Command* sub = cmd.FindCommand(cmd.Words.front())) {
      // Sub-commands here never parse options: their words are topics.
      sub->Words.assign(cmd.Words.begin() + 1, cmd.Words.end());
      return helpAction(*sub, sub->Words);
    }
  }

  // A missing word leaves its argument empty; surplus words are ignored.
  cmd.Values.assign(cmd.Arguments.size(), std::string());
  size_t bound = std::min(cmd.Words.size(), cmd.Arguments.size());
  for (size_t i = 0; i < bound; ++i) cmd.Values[i] = cmd.Words[i];
  cmd.Words.erase(cmd.Words.begin(), cmd.Words.begin() + static_cast<std::ptrdiff_t>(bound));
  if (!cmd.Action) return {};
  return cmd.Action(ctx, cmd);
}

}  // namespace vorn::cmdline
