#pragma once
// Relative paths inside a folder root, and the careful way of reaching a path
// that a peer named: component by component from the root, never following a
// symbolic link that sits below the root.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "engine/util/error.h"

namespace kavri::storage {

// Whether a relative path received from a peer may be joined to a local
// root: split at "/" and "\", it has at least one component and none is
// empty, ".", "..", or holds ":" or NUL.
bool is_safe_relative_path(std::string_view path);

// Which file system object a path names: device and inode. Comparing these,
// not texts, tells whether two paths lead to one directory.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// The object at `path`, links followed; nullopt when there is none (an
// empty path included).
std::optional<FileId> file_id_of(const std::filesystem::path& path);

// Creates the directory `relative_path` below `root` with every missing
// directory on the way, never following a symbolic link below the root. The
// path must pass is_safe_relative_path. An existing directory is fine; a
// file or link in the way is an error.
void create_directories_below(const std::filesystem::path& root, std::string_view relative_path);

// Files that are still being received are written under a hidden name of
// their own in the directory of their final name: "." + name +
// ".kavri-part" (the name cut short when that would be too long, and a
// number added before the suffix when another name is taken). The name
// alone says nothing of who made a file: a file is one of these only when
// the data directory's record says so (PartialRecords). Those are passed
// over by scans and never served, and whatever a writer that died left
// behind is removed by the next receive or sync into that directory; a
// user's file that merely has such a name is a file like any other.
inline constexpr std::string_view kPartialSuffix = ".kavri-part";

// The first temporary name tried for `final_name`.
std::string partial_file_name(std::string_view final_name);

// Whether a file name (one component) has the form of a temporary name: a
// quick first test, never enough on its own.
bool is_partial_file_name(std::string_view name);

// Whether the last component of a "/"- or "\"-separated relative path has
// the form of a temporary name.
bool is_partial_path(std::string_view relative_path);

namespace detail {

// The error that refuses a symbolic link found below the root on the way to a
// peer-named path.
class LinkRefused : public Error {
 public:
  explicit LinkRefused(std::string message) : Error(std::move(message)) {}
};

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { int f = fd_; fd_ = -1; return f; }

 private:
  int fd_ = -1;
};

// The directory that holds the last component of `relative_path`, opened
// without following links below `root` (the root itself may be a link), and
// that last component's name.
struct ParentDir {
  Fd dir;
  std::string name;
};

// Walks from `root` to the parent of `relative_path` ("/"-separated, already
// checked with is_safe_relative_path). With `create`, missing directories
// are made on the way. A component that is a symbolic link is refused with an
// error of type LinkRefused. With `create`, a missing root is made with its
// missing parents (mkdir never follows a link in place of the directory it
// makes). Without `create`, returns nullopt when a component is missing or is
// not a directory. Other failures throw the system's error.
std::optional<ParentDir> open_parent_nofollow(const std::filesystem::path& root,
                                              std::string_view relative_path, bool create);

// Removes `name` inside `dir`: a file or link is unlinked (a link's target is
// never touched), a directory is removed with everything below it, again
// without following links. Errors are ignored.
void remove_tree_at(int dir, const std::string& name) noexcept;

// The whole content of the open file `fd`, read from its start (its offset
// is left alone). The system's error when it cannot be read.
std::string read_all(int fd);

}  // namespace detail

// Opens for reading, without blocking, the regular file `relative_path`
// ("/"-separated, already checked with is_safe_relative_path) below `root`
// (the root itself may be a link). No link is followed on the way, and no
// directory on the way may be `excluded` (the node's own data directory).
// With `final_link`, the last component may be a link whose target, fully
// resolved, is a regular file inside the root, reached by the same rules.
// nullopt when the path names no such file: missing, a directory, a pipe, a
// device, a link leading elsewhere. Other failures (no permission, for one)
// throw the system's error.
std::optional<detail::Fd> open_regular_below(const std::filesystem::path& root,
                                             std::string_view relative_path,
                                             const std::optional<FileId>& excluded,
                                             bool final_link);

// Opens the regular file that the link `link` finally leads to, when that
// file lies below `root` (both fully resolved) and can be reached from it
// as open_regular_below reaches a file without `final_link`; nullopt
// otherwise (a dangling or looping link, a target elsewhere).
std::optional<detail::Fd> open_link_target_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& link,
                                                 const std::optional<FileId>& excluded);

}  // namespace kavri::storage
