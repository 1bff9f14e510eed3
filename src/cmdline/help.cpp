/*
 * Builds a command's help screen as one string and writes it to standard output. Options and
 * sub-commands are first turned into rows of names and usage text, because the USAGE line mentions
 * a group only if it has rows; the same rows then fill the aligned sections below it. Parent
 * links, which the run sets, decide whether a command is shown as the root or as a sub-command.
 */
#include <string>
#include <vector>

#include "cmdline/cmdline.h"
#include "log/log.h"

namespace vorn::cmdline {

namespace {

constexpr std::string_view indent = "   ";

// One row of a two-column section: what is named, and its usage text.
struct Row {
  std::string Names;
  std::string Usage;
};

// One-character names get one dash and longer ones two, so "help" with alias "h" gives "--help,
// -h".
std::string optionNames(const Flag& flag) {
  std::string names;
  auto add = [&](const std::string& name) {
    if (!names.empty()) names += ", ";
    names += name.size() == 1 ? "-" : "--";
    names += name;
  };
  add(flag.Name);
  for (const std::string& alias : flag.Aliases) add(alias);
  return names;
}

// Rows are aligned so that every usage text starts two columns past the
// longest names of the section.
void appendSection(std::string& out, std::string_view heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  size_t width = 0;
  for (const Row& row : rows) width = std::max(width, row.Names.size());
  out += "\n";
  out += heading;
  out += ":\n";
  for (const Row& row : rows) {
    std::string line(indent);
    line += row.Names;
    // With a longest name of 10 characters, a 5-character one gets 10 - 5 + 2 = 7 spaces.
    line.append(width - row.Names.size() + 2, ' ');
    line += row.Usage;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line;
    out += "\n";
  }
}

std::vector<Row> flagRows(const std::vector<Flag>& flags, bool withLocal) {
  std::vector<Row> rows;
  for (const Flag& flag : flags) {
    if (flag.Hidden || (flag.Local && !withLocal)) continue;
    rows.push_back({optionNames(flag), flag.Usage});
  }
  return rows;
}

// The help command never appears in a list: it is there on every command.
std::vector<Row> commandRows(const Command& cmd) {
  std::vector<Row> rows;
  for (const Command& sub : cmd.Commands) {
    if (sub.Name == "help") continue;
    std::string names = sub.Name;
    for (const std::string& alias : sub.Aliases) names += ", " + alias;
    rows.push_back({names, sub.Usage});
  }
  return rows;
}

const Command& rootOf(const Command& cmd) {
  const Command* c = &cmd;
  while (c->Parent != nullptr) c = c->Parent;
  return *c;
}

}  // namespace

std::string HelpScreen(const Command& cmd) {
  bool isRoot = cmd.Parent == nullptr;
  std::string out = "NAME:\n";
  out += indent;
  out += cmd.FullName();
  if (!cmd.Usage.empty()) out += " - " + cmd.Usage;
  out += "\n\nUSAGE:\n";
  out += indent;
  out += cmd.FullName();
  // The root lists all its visible options as global, local ones included. A sub-command lists the
  // root's without the local ones, and its own under OPTIONS.
  std::vector<Row> globals = flagRows(rootOf(cmd).Flags, isRoot);
  std::vector<Row> locals = isRoot ? std::vector<Row>() : flagRows(cmd.Flags, true);
  std::vector<Row> commands = commandRows(cmd);
  if (isRoot && !globals.empty()) out += " [global options]";
  if (!commands.empty()) out += " [command [command options]]";
  if (!locals.empty()) out += " [command options]";
  // A declared ArgsUsage wins; the generic text appears only when arguments are declared without
  // one.
  if (!cmd.ArgsUsage.empty()) {
    out += " " + cmd.ArgsUsage;
  } else if (!cmd.Arguments.empty()) {
    out += " [arguments...]";
  }
  out += "\n";
  appendSection(out, "COMMANDS", commands);
  appendSection(out, "GLOBAL OPTIONS", globals);
  appendSection(out, "OPTIONS", locals);
  return out;
}

void ShowRootHelp(const Command& cmd) { log::WriteAll(1, HelpScreen(cmd)); }

// Looks only at cmd's direct sub-commands, by name or alias; an unknown topic writes nothing and
// returns the error to the caller.
Result ShowTopicHelp(const Command& cmd, std::string_view topic) {
  if (const Command* sub = cmd.FindCommand(topic)) {
    log::WriteAll(1, HelpScreen(*sub));
    return {};
  }
  return Error{"No help topic for '" + std::string(topic) + "'"};
}

}  // namespace vorn::cmdline
