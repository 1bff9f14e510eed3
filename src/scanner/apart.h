// The walk in a process of its own, and the process the shell started
// waiting for it as if it were the walk; see apart.cpp.
#pragma once

namespace vorn::scanner {

/// For the program's entry point, before anything else: fills any of
/// descriptors 0-2 that is closed with one that reads and writes nothing,
/// so that nothing vorn opens ever takes their place, and lets walks of the
/// real file system move into a child process of their own before their
/// readers start. This process then ends from within the walk, as the walk
/// ends, and the walk ends in Conclude.
void SuperviseWalks();

/// Where the walk moved into this process, writes nothing more: lets go of
/// standard output and error, hands status to the waiting process and
/// ends. Elsewhere returns status.
int Conclude(int status);

/// Splits the walk off into a child process, if the entry point allowed it
/// and it has not happened yet. Returns in the child, which carries on the
/// walk; the parent waits for the walk's outcome and ends with it, never
/// returning. Where no child can be made, returns and the walk goes on here.
/// Only while this process has one thread.
void SplitOff();

}  // namespace vorn::scanner
