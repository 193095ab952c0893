#pragma once
// Process set-up for the runner: the console and the command line.

#include <string>
#include <string_view>
#include <vector>

namespace kavri::runner {

// Whether the process writes to its parent's console. A process here
// inherits its parent's standard streams, so there is nothing to attach:
// the answer is whether standard output and standard error are open.
bool AttachToParentConsole();

// Whether a debugger is attached (a tracer in /proc/self/status).
bool IsDebuggerAttached();

// Gives the process a console for its output: standard output and standard
// error that are closed are reopened on the controlling terminal
// (/dev/tty). Without a terminal nothing changes; open streams are left
// alone.
void OpenDebugConsole();

// The process's arguments after the program name, in order, each through
// ArgumentToUtf8.
std::vector<std::string> CommandLineArgumentsUtf8(int argc, const char* const* argv);

// The argument as UTF-8 text: unchanged when it is valid UTF-8, else (and
// for a null argument) the empty text.
std::string ArgumentToUtf8(const char* argument);

}  // namespace kavri::runner
