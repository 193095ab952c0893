#pragma once
// A file being received: written under a hidden temporary name beside its
// final name (see partial_file_name) and renamed to the final name only when
// the caller has verified it. Until then whatever is at the final name stays
// untouched; a failure, a cancellation or a destroyed coroutine removes the
// temporary file with the object.
//
// Each temporary file is recorded in the data directory of the node that
// writes it (PartialRecords) for as long as it exists; only a recorded file
// is ever taken for one of these. While the object lives its file is locked
// (flock), which is how a sweep tells a temporary file that a dead process
// left behind from one another writer is still filling.
//
// A file written whole before it is stored may instead have no name at all
// until then (Form::unnamed_when_free): nothing of it can be seen, swept or
// left behind, so it needs neither a record nor a lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/storage/paths.h"

namespace kavri::storage {

// The record of the temporary files that this node's receives have made and
// not yet stored or removed: "<data_dir>/receiving", one entry per file,
// made when the file is created and removed when the file takes its final
// name or is removed. An entry is a symbolic link named after the file's
// device and inode ("<dev>-<ino>") whose text is what identifies the file
// beyond its inode number (a short digest of its birth time, else of its
// inode generation, where the file system keeps either) and the path of the
// file as it was made (its directory, through a short reference to it, and
// its temporary name; the name alone when the directory's path cannot be
// found); it is never followed, and is short enough for the file system to
// keep inside the link itself for names of up to 31 bytes. A file is one of
// ours only when an entry names its device and inode and the name it has
// now: a file of the user's with a name of the temporary form has no entry,
// and neither has a copy of one of ours. A sweep removes a file only when
// it is the very file its entry was made for: a later file that got its
// inode number and name (the user's) is told apart by that identity, read
// from the file system of the file, never from a clock of another.
//
// The record lives in the data directory, not on the files, because it must
// work on every file system a file can be received into, including those
// without extended attributes (FAT, older tmpfs, many network file
// systems), and because nothing copies it along with a file.
class PartialRecords {
 public:
  // The record of `data_dir`, made when missing.
  static std::shared_ptr<const PartialRecords> open(const std::filesystem::path& data_dir);
  // The record of `data_dir` when there is one; nullptr when nothing was
  // ever received with it (or `data_dir` is empty).
  static std::shared_ptr<const PartialRecords> existing(const std::filesystem::path& data_dir);

  // Whether the directory entry `name`, whose own (unfollowed) metadata is
  // `st`, is a temporary file recorded here.
  bool holds(std::string_view name, const struct stat& st) const;

  // Removes the recorded temporary files that no writer holds any more in
  // the directory `dir` (with `below`, also in every directory under it),
  // with their entries, and the entries of files that are gone. Errors are
  // ignored.
  void remove_stale(const std::filesystem::path& dir, bool below) const noexcept;

  int fd() const { return dir_.get(); }

  explicit PartialRecords(detail::Fd dir) : dir_(std::move(dir)) {}

 private:
  detail::Fd dir_;
};

// Whether a writer holds the temporary file open as `fd`: every PartialFile
// locks its file for as long as it lives, and the lock is seen from every
// other open of the file, in this process (another node) as in another.
// This is how files that another data directory's receive is filling are
// told apart from files that merely have such a name (or that a writer
// that died left behind), which are ordinary files.
bool held_by_writer(int fd) noexcept;
// The same for the regular file at `path` (never followed); false when it
// cannot be opened.
bool held_by_writer(const std::filesystem::path& path) noexcept;

class PartialFile {
 public:
  // How the file is made:
  // - named: under its temporary name, recorded and locked (see above);
  // - unnamed_when_free: when nothing holds the final name yet and the file
  //   system can make files without a name (O_TMPFILE), the file has no
  //   name until it is stored, and is then linked under its final name,
  //   which never replaces anything. Should a file take that name
  //   meanwhile, a file stored replacing first gets its temporary name (and
  //   record and lock) and is renamed as a named one is; a file stored
  //   keeping existing files takes the next free number as always. Anywhere
  //   else (a final name that is taken, a file system without such files)
  //   the file is made named. For files that are written whole and stored
  //   soon after: such a file is never seen by a scan, and a crash leaves
  //   nothing of it.
  enum class Form { named, unnamed_when_free };

  // Creates the temporary file for `final_name` inside the open directory
  // `dir` (duplicated: the caller's descriptor may be closed), never
  // following a link and never opening an existing file, and records it in
  // `records` (unless it is made without a name, see Form). `mode` as for
  // open(2), before the umask. No name in `reserved` is used for the
  // temporary file: the final names of the files received with this one,
  // which a temporary file must not hold when their turn comes.
  PartialFile(int dir, std::string final_name, mode_t mode, std::shared_ptr<const PartialRecords> records,
              const std::unordered_set<std::string>* reserved = nullptr, Form form = Form::named);
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // The temporary file, open for reading and writing.
  int fd() const { return file_.get(); }
  // Empty while the file has no name.
  const std::string& temp_name() const { return temp_name_; }
  bool unnamed() const { return temp_name_.empty(); }
  const std::string& final_name() const { return final_name_; }

  // Forces the data to the disk and renames the file to its final name,
  // replacing what is there (a regular file there passes its permission
  // bits on). The old file stays whole until the rename.
  void commit_replacing();

  // Forces the data to the disk and renames the file to its final name, or,
  // when that name is taken, to the first free one of "stem (1).ext",
  // "stem (2).ext", ...; nothing that exists is ever replaced, not even by a
  // writer racing this one. A final name longer than a file name may be is
  // shortened first, keeping its extension (see fitted_name). Returns the
  // name used.
  std::string commit_keeping_existing();

  // The name the file was stored under, once renamed.
  const std::string& stored_name() const { return stored_name_; }

 private:
  friend class CommitBatch;
  void sync_data();
  // The renames of commit_replacing and commit_keeping_existing, for data
  // that the caller made durable. `taken`: see CommitBatch::keeping_existing.
  void rename_replacing();
  std::string rename_keeping_existing(std::unordered_map<std::string, unsigned>* taken);

  // Removes the file's entry from the record.
  void forget() noexcept;

  // Gives the file a free temporary name, from number `n` on (see
  // temp_candidate), with its record entry and its lock: made by `make`,
  // which creates (or links) the file under a name and returns it open,
  // or fails with errno set. Returns the number used. The registry's mutex
  // is held.
  unsigned take_temp_name(unsigned n, const std::unordered_set<std::string>* reserved,
                          const std::function<detail::Fd(const std::string&)>& make);
  // Links the unnamed file under `name`, which it never replaces: 0 or the
  // errno.
  int link_as(const std::string& name) const;

  detail::Fd dir_;
  detail::Fd file_;
  std::string final_name_;
  std::string temp_name_;
  std::shared_ptr<const PartialRecords> records_;
  std::string entry_;  // the record's entry, while there is one
  std::string ref_;    // the entry's directory reference, if it has one
  std::string stored_name_;
  bool done_ = false;  // renamed, or removed by abandon_partial_files
  bool numbered_ = false;  // counted in the registry's temporary name numbers
  friend void abandon_partial_files() noexcept;
};

// Verified files that take their final names together, so that many small
// files share one trip to the disk instead of paying one each.
//
// What a power loss may leave: a final name never points at a file whose
// data is not on the disk, since every file of a batch is made durable
// before the first of its renames. A batch is made durable with one
// syncfs(2) per file system on the local file systems whose syncfs
// writes, waits for and flushes everything (ext4, xfs, btrfs, f2fs, tmpfs),
// and with one fdatasync per file elsewhere. syncfs also reports a write
// error that happened since the oldest file of the batch was opened, so no
// failed write goes unnoticed. The renames of a batch become durable with
// the next batch's syncfs (it covers every directory of that file system),
// or with an fsync of each directory they touched, and `finish` does that
// for the last batch; until then a power loss may undo a rename, which
// leaves the old file (or none) under the final name, never a torn one.
//
// Files are renamed in the order they were added, as commit_replacing does.
// A failure while committing (a sync or a rename that fails, or a program
// that is ending: abandon_partial_files) throws; files renamed before it
// stay, and every file not yet renamed is removed with its PartialFile.
// A batch destroyed with files still in it removes them all.
class CommitBatch {
 public:
  // How a file takes its final name: replacing what is there (as
  // commit_replacing), or keeping it and taking a free numbered name instead
  // (as commit_keeping_existing). A batch that keeps existing files
  // remembers, for each final name, the numbers it found taken, so that its
  // later files of that name go on from there instead of trying every
  // number again.
  enum class Naming { replacing, keeping_existing };

  // A batch is full once it holds `max_files` files or `max_bytes` bytes; a
  // file of `max_bytes` or more fills it alone (with the files before it).
  CommitBatch(std::size_t max_files, std::uint64_t max_bytes, Naming naming = Naming::replacing);
  ~CommitBatch();
  CommitBatch(const CommitBatch&) = delete;
  CommitBatch& operator=(const CommitBatch&) = delete;

  // A file of `size` bytes, complete and verified, that is to take its
  // final name (as the batch's Naming says). Commits the batch when it is
  // full.
  void add(std::unique_ptr<PartialFile> file, std::uint64_t size);

  // Commits the files held now.
  void commit();

  // Commits `files` (in that order), apart from the files held: for a caller
  // that fills batches on one thread and stores them on another. One commit
  // at a time.
  void commit(std::vector<std::unique_ptr<PartialFile>> files);

  // Commits the files held now and makes every rename done so far durable.
  void finish();

  // Runs after each rename with the file (still open; stored_name() is the
  // name it took) and its place in the files committed.
  std::function<void(const PartialFile&, std::size_t)> on_stored;

  std::size_t pending() const { return files_.size(); }
  bool full(std::size_t files, std::uint64_t bytes) const { return files >= max_files_ || bytes >= max_bytes_; }

 private:
  void make_renames_durable(bool all);

  const std::size_t max_files_;
  const std::uint64_t max_bytes_;
  const Naming naming_;
  std::unordered_map<std::string, unsigned> taken_;  // next number to try, per final name
  std::vector<std::unique_ptr<PartialFile>> files_;
  std::uint64_t bytes_ = 0;
  // Directories with renames not yet durable, by device; the syncfs of a
  // later batch on the same device covers them.
  struct Renamed {
    dev_t dev;
    ino_t ino;
    detail::Fd dir;
    bool syncfs_covers;
  };
  std::vector<Renamed> renamed_;
};

// The name used for the `n`th retry of `name` when it is taken:
// "stem (n).ext", the extension being what follows the last dot (a leading
// dot does not start one). Within NAME_MAX bytes: the stem gives way first,
// then the extension, never splitting a UTF-8 sequence.
std::string numbered_name(const std::string& name, unsigned n);

// `name` when it fits in a file name (NAME_MAX bytes), else shortened as
// numbered_name shortens: "stem.ext" with the stem cut.
std::string fitted_name(const std::string& name);

// Makes the next files made unnamed_when_free fail to be made without a
// name with `error` (0: not any more), as on a file system without such
// files: for tests.
void fail_unnamed_files_for_testing(int error) noexcept;

// Makes the store (the rename or link under a final name) that follows the
// next `after` stores of this process fail with `error`, once, as a file
// system failing there would (0: no failure): for tests.
void fail_stores_for_testing(int error, unsigned after) noexcept;

// Removes the temporary file of every PartialFile of this process at once,
// and makes every later commit or creation fail: for a process that is about
// to end (the console program's Ctrl+C).
void abandon_partial_files() noexcept;

}  // namespace kavri::storage
