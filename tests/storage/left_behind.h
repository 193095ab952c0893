#pragma once
// What a receive that died leaves: a temporary file that its node's record
// names and that nobody holds any more.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "engine/storage/partial_file.h"

namespace kavri::storage::test {

struct Writer {
  pid_t pid;
  std::string name;  // of the temporary file; empty when the writer failed
};

// A child process that makes, in `dir`, the temporary file for
// `final_name` that a receive of the node with the data directory
// `data_dir` makes, and writes `text` into it; then it ends without storing
// or removing the file, or (`goes_on`) goes on writing after `text`, a
// little at a time, until it is killed.
inline Writer start_writer(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                           const std::string& final_name, const std::string& text, bool goes_on) {
  std::filesystem::create_directories(dir);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    ::close(fds[0]);
    try {
      detail::Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      PartialFile part(d.get(), final_name, 0644, PartialRecords::open(data_dir));
      const std::string said = part.temp_name() + "\n";
      if (::pwrite(part.fd(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
          ::write(fds[1], said.data(), said.size()) != static_cast<ssize_t>(said.size()))
        ::_exit(1);
      const std::string more(4096, 'x');
      for (off_t at = 0; goes_on; at = (at + 4096) % (1 << 20)) {
        if (::pwrite(part.fd(), more.data(), more.size(), static_cast<off_t>(text.size()) + at) < 0) ::_exit(1);
        ::usleep(5000);
      }
      ::_exit(0);  // no destructor runs: the file stays, recorded
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(fds[1]);
  Writer writer{child, {}};
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') writer.name += c;
  ::close(fds[0]);
  return writer;
}

// What a receive that died leaves: makes, in `dir`, the temporary file for
// `final_name` that a receive of the node with the data directory
// `data_dir` makes, with `text` in it, in a child process that then ends
// without storing or removing it. Returns the file's name.
inline std::string left_behind(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                               const std::string& final_name, const std::string& text) {
  const Writer writer = start_writer(data_dir, dir, final_name, text, /*goes_on=*/false);
  int status = 0;
  if (::waitpid(writer.pid, &status, 0) != writer.pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the writer that was to leave a file behind failed");
  return writer.name;
}

// As left_behind, but the writer is killed (SIGKILL) in the middle of the
// file: it writes `text`, then goes on writing after it until it is killed
// once `written_enough(path of the file)` is true (asked every millisecond,
// for at most 30 s). Returns the file's name.
inline std::string killed_while_writing(const std::filesystem::path& data_dir, const std::filesystem::path& dir,
                                        const std::string& final_name, const std::string& text,
                                        const std::function<bool(const std::filesystem::path&)>& written_enough) {
  const Writer writer = start_writer(data_dir, dir, final_name, text, /*goes_on=*/true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!writer.name.empty() && !written_enough(dir / writer.name) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ::kill(writer.pid, SIGKILL);
  int status = 0;
  ::waitpid(writer.pid, &status, 0);
  if (writer.name.empty() || !WIFSIGNALED(status)) throw std::runtime_error("the writer that was to be killed failed");
  return writer.name;
}

}  // namespace kavri::storage::test
