// The two help screens, byte for byte, as a user sees them.
#pragma once

namespace vorn::testing {

/// The screen for `vorn -h`, `vorn help` and after a usage error.
inline constexpr char kRootHelp[] =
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

/// The screen for `vorn help help`: the help option is the root's own and
/// is not listed here.
inline constexpr char kHelpCommandHelp[] =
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

}  // namespace vorn::testing
