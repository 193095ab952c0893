/*
 * Probes and adjusts the process's console and reads its arguments on Linux. fcntl checks decide
 * whether standard output and standard error are open, and /proc/self/status shows whether a
 * tracer is attached. /dev/tty backs standard streams that are closed, and each argument after the
 * program name is kept only when it is valid UTF-8.
 */
#include "runner/utils.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "engine/util/utf8.h"
#include "runner/ui_engine.h"

namespace kavri::runner {

namespace {

// F_GETFD answers -1 for a descriptor that is not open, so any other answer means it is open.
bool descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

}  // namespace

bool AttachToParentConsole() { return descriptor_open(STDOUT_FILENO) && descriptor_open(STDERR_FILENO); }

bool IsDebuggerAttached() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind at position 0 matches only a line that starts with the key; the number after its 10
    // characters is the tracer's process id, 0 when there is none.
    if (line.rfind("TracerPid:", 0) == 0) return std::stol(line.substr(10)) != 0;
  }
  return false;
}

void OpenDebugConsole() {
  int console = ::open("/dev/tty", O_WRONLY | O_CLOEXEC);
  if (console < 0) return;
  if (!descriptor_open(STDOUT_FILENO)) ::dup2(console, STDOUT_FILENO);
  if (!descriptor_open(STDERR_FILENO)) ::dup2(console, STDERR_FILENO);
  // When descriptor 1 or 2 was closed, open itself may have returned it, so the console is kept in
  // that case; closing it would close the stream again.
  if (console != STDOUT_FILENO && console != STDERR_FILENO) ::close(console);
  // The C library's buffered streams write to descriptors 1 and 2 and so
  // follow the reopened ones; drop anything buffered for the old ones.
  std::clearerr(stdout);
  std::clearerr(stderr);
  ResyncOutputStreams();
}

std::vector<std::string> CommandLineArgumentsUtf8(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  if (argc < 1 || argv == nullptr) return arguments;
  for (int i = 1; i < argc; ++i) arguments.push_back(ArgumentToUtf8(argv[i]));
  return arguments;
}

std::string ArgumentToUtf8(const char* argument) {
  if (argument == nullptr) return {};
  std::string_view bytes(argument);
  if (!kavri::valid_utf8(bytes)) return {};
  return std::string(bytes);
}

}  // namespace kavri::runner
