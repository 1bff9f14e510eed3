// The walk in a process of its own, apart from the process that the shell
// waits for; see apart.cpp.
#pragma once

namespace vorn::scanner {

/// Splits the walk off into a child process, if the entry point allowed it
/// and it has not happened yet. Returns in the child, which carries on the
/// walk; the parent waits for the walk's outcome and ends with it, never
/// returning. Where no child can be made, returns and the walk goes on here.
void SplitOff();

}  // namespace vorn::scanner
