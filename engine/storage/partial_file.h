#pragma once
// A file being received: written under a hidden temporary name beside its
// final name (see partial_file_name) and renamed to the final name only when
// the caller has verified it. Until then whatever is at the final name stays
// untouched; a failure, a cancellation or a destroyed coroutine removes the
// temporary file with the object.
//
// While the object lives its file is locked (flock), which is how a sweep
// tells a temporary file that a dead process left behind from one another
// writer is still filling.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/storage/paths.h"

namespace kavri::storage {

class PartialFile {
 public:
  // Creates the temporary file for `final_name` inside the open directory
  // `dir` (duplicated: the caller's descriptor may be closed), never
  // following a link and never opening an existing file. `mode` as for
  // open(2), before the umask.
  PartialFile(int dir, std::string final_name, mode_t mode);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // The temporary file, open for reading and writing.
  int fd() const { return file_.get(); }
  const std::string& temp_name() const { return temp_name_; }
  const std::string& final_name() const { return final_name_; }

  // Forces the data to the disk and renames the file to its final name,
  // replacing what is there (a regular file there passes its permission
  // bits on). The old file stays whole until the rename.
  void commit_replacing();

  // Forces the data to the disk and renames the file to its final name, or,
  // when that name is taken, to the first free one of "stem (1).ext",
  // "stem (2).ext", ...; nothing that exists is ever replaced, not even by a
  // writer racing this one. Returns the name used.
  std::string commit_keeping_existing();

 private:
  void sync_data();

  detail::Fd dir_;
  detail::Fd file_;
  std::string final_name_;
  std::string temp_name_;
  bool done_ = false;  // renamed, or removed by abandon_partial_files
  friend void abandon_partial_files() noexcept;
};

// The name used for the `n`th retry of `name` when it is taken:
// "stem (n).ext", the extension being what follows the last dot (a leading
// dot does not start one).
std::string numbered_name(const std::string& name, unsigned n);

// Removes the temporary files that writers which are gone left in `dir`
// (only regular files with names of the temporary form that nobody holds
// locked). Errors are ignored.
void remove_stale_partial_files(int dir) noexcept;

// The same for `root` and every directory below it, without following
// links. Errors are ignored.
void remove_stale_partial_files_below(const std::filesystem::path& root) noexcept;

// Removes the temporary file of every PartialFile of this process at once,
// and makes every later commit or creation fail: for a process that is about
// to end (the console program's Ctrl+C).
void abandon_partial_files() noexcept;

}  // namespace kavri::storage
