// The two help screens of vorn, written out by hand byte for byte, so that
// tests compare the program's rendering against an independent reference.
#pragma once

#include <string_view>

namespace vorn::unit {

/// What `vorn --help` prints.
inline constexpr std::string_view kRootHelp =
    "NAME:\n"
    "   vorn - move media\n"
    "\n"
    "USAGE:\n"
    "   vorn [global options] [arguments...]\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --silent, -s       disable all output except error\n"
    "   --verbose, -v      enable verbose output\n"
    "   --disable-styling  disable all styling\n"
    "   --help, -h         show help\n";

/// What `vorn help help` prints: the help option is local to the root, so
/// only the three declared options appear.
inline constexpr std::string_view kHelpCommandHelp =
    "NAME:\n"
    "   vorn help - Shows a list of commands or help for one command\n"
    "\n"
    "USAGE:\n"
    "   vorn help [command]\n"
    "\n"
    "GLOBAL OPTIONS:\n"
    "   --silent, -s       disable all output except error\n"
    "   --verbose, -v      enable verbose output\n"
    "   --disable-styling  disable all styling\n";

}  // namespace vorn::unit
