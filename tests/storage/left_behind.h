#pragma once
// What a receive that died leaves: a temporary file that its node's record
// names and that nobody holds any more.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "engine/storage/partial_file.h"

namespace kavri::storage::test {

// Makes, in `dir`, the temporary file for `final_name` that a receive of
// the node with the data directory `data_dir` makes, with `text` in it, in a
// child process that then ends without storing or removing it. Returns the
// file's name.
inline std::string left_behind(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                               const std::string& final_name, const std::string& text) {
  std::filesystem::create_directories(dir);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    int code = 1;
    try {
      detail::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      PartialFile part(d.get(), final_name, 0644, PartialRecords::open(data_dir));
      const std::string& name = part.temp_name();
      if (::pwrite(part.fd(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
          ::write(fds[1], name.data(), name.size()) == static_cast<ssize_t>(name.size()))
        code = 0;
      ::_exit(code);  // no destructor runs: the file stays, recorded
    } catch (...) {
    }
    ::_exit(code);
  }
  ::close(fds[1]);
  std::string name;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) name.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the writer that was to leave a file behind failed");
  return name;
}

}  // namespace kavri::storage::test
