#pragma once
// A temporary directory removed with its contents when the object dies.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace kavri::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent directories.
void write_file(const std::filesystem::path& path, std::string_view content);
// Reads the whole file.
std::string read_file(const std::filesystem::path& path);
// Relative path -> content ("<dir>" for directories) of a whole tree.
std::map<std::string, std::string> tree_of(const std::filesystem::path& root);
// Runs a shell command and returns its standard output; fails the test on a
// non-zero exit status.
std::string run_command(const std::string& command);

}  // namespace kavri::testing
