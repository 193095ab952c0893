#pragma once
// Which folder a catalog belongs to. A catalog describes one folder tree;
// used for another, that one's scan would record the first one's files as
// deleted, and peers would apply those deletions. So the folder is recorded
// per folder id in the data directory, beside the catalog: its root
// (absolute and normalised) and the directory itself (device and inode, and
// the id of its volume where one is found: volume_id_of; else the mount it
// was reached through: mount_id_of), so that the same text leading to
// another directory later (a link pointed elsewhere, another volume mounted
// at the path, even through the same device with the same inode numbers)
// is another folder, while the same directory reached another way (through
// another device number, moved on its volume) is the same folder, and the
// record follows it once the folder is confirmed (RootClaim::check_folder;
// where no volume id tells, by the files that the catalog tracks). The
// record outlives every use of the catalog: a share (or a watcher) of
// another folder under that id is refused for as long as the record names
// the first one. A join may give the id to another destination when nothing
// uses the catalog at that moment, and does so only when it commits, once
// the sharer has let it in. Whenever the record comes to name a folder that
// it did not name before, the catalog's rows for that id are cleared first,
// so that nothing recorded for another folder is ever served or turned into
// deletions.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/storage/catalog.h"
#include "engine/storage/paths.h"

namespace kavri::storage {

// What tells a folder's directory apart: its device and inode, and the id
// of the volume that holds it where one can be found (volume_id_of). With
// volume ids on both sides the device number does not count (the volume
// may come back through another one) and the volume id does (another
// volume may come through the same one, with the same inode numbers).
// `mount` (mount_id_of) names the mount it was reached through, where the
// system names mounts once per boot: the same device and inode under the
// same mount are the same directory, where no volume id says so.
struct DirIdentity {
  FileId file;
  std::optional<std::string> volume;
  std::optional<std::string> mount;
};

// What the catalog is claimed for.
enum class ClaimFor {
  sharing,  // a share or a watcher: never takes the id from another folder
  joining,  // a join: takes the id from another folder that nothing holds,
            // when it commits
};

// A hold on the folder recorded for one folder id's catalog. Released when
// the object goes away; the record stays.
class RootClaim {
 public:
  RootClaim(RootClaim&&) noexcept = default;
  RootClaim& operator=(RootClaim&&) noexcept = default;

  // The folder as recorded: absolute and lexically normalised (the path by
  // which it was recorded, while that still leads to it).
  const std::string& root() const { return root_; }
  // The catalog file of the folder id.
  const std::filesystem::path& catalog_file() const { return catalog_file_; }
  // Whether this claim recorded the folder (the record named no folder, or
  // another one, before).
  bool recorded_now() const { return recorded_now_; }

  // Before every scan of the folder for a share or a watcher (the first
  // one of a share, each rescan of a running share or a watcher), before
  // the scan writes anything: one rule decides whether the directory at the
  // folder's path is the folder whose files the catalog tracks, since a
  // scan of another one would record every file of the folder as deleted,
  // and peers would delete them.
  // - Another directory than the one held (another volume in the same slot
  //   by its id, the empty mount point of a volume taken out, a link
  //   pointed elsewhere) fails, saying so.
  // - The same directory confirmed by its volume's id, or by the mount it
  //   was held under (mount_id_of), is the folder, whatever became of its
  //   files: deleted, moved or renamed, their deletions are recorded.
  // - Elsewhere (a volume without an id, such as a memory, network or FUSE
  //   file system, or one whose id this user cannot read; a record made
  //   before volume ids) the folder's files must confirm it: when the
  //   catalog tracks files, one of them must be there with its recorded
  //   size and modification time (a stat, no read). Else it fails, saying
  //   what was found and the way on, and what that costs.
  // Until a claim is confirmed, its record is left byte for byte as it
  // was; once the folder is, the record is brought up to date (it gains
  // the volume's id and the mount, follows a folder moved on its volume,
  // keeps the device number it is reached through now). The check is
  // stateless otherwise: a folder that failed passes again once it is back.
  // A folder that is missing, or no directory, passes: the scan reports it.
  void check_folder(Catalog& catalog);

  // For a use of the catalog that failed before writing anything to it: a
  // record that this claim made is removed, as if it had never been made.
  void undo() noexcept;

  // A join's claim changes nothing until it is committed: the record and
  // the catalog's rows stay as they were, whatever ends the join before
  // (and a claim that goes away uncommitted has changed nothing). Commit
  // holds the catalog for the folder: when the record names another
  // folder (or none), the rows of the id are cleared and the folder is
  // recorded, provided nothing else holds the catalog now; else it fails
  // as claim_catalog_root does. A record of the same folder follows its
  // path and device number, and gains no volume id or mount: only the
  // folder's files or its volume confirm it (check_folder). Nothing to do
  // for a claim of any other kind.
  void commit();
  bool committed() const { return !pending_; }

 private:
  friend RootClaim claim_catalog_root(const std::filesystem::path&, std::string_view,
                                      const std::filesystem::path&, ClaimFor);
  RootClaim(detail::Fd fd, std::string root, std::string path, std::filesystem::path catalog_file,
            std::string_view folder_id)
      : fd_(std::move(fd)),
        folder_id_(folder_id),
        root_(std::move(root)),
        path_(std::move(path)),
        catalog_file_(std::move(catalog_file)) {}

  void record_folder(const std::filesystem::path& file, bool made, const std::string& previous,
                     const std::string& record);
  // Brings the record up to date for the folder confirmed as `now`.
  void refresh_record(const DirIdentity& now);

  detail::Fd fd_;
  // A join's claim, not yet committed: it holds nothing, and `root_` is the
  // folder it is for.
  bool pending_ = false;
  std::string folder_id_;
  std::string root_;
  // The folder as this claim was asked for it: absolute and normalised.
  std::string path_;
  std::filesystem::path catalog_file_;
  // The directory that the claim holds: as recorded until the folder is
  // confirmed, then as last confirmed. What check_folder compares the
  // folder's path with.
  std::optional<DirIdentity> identity_;
  // Whether the directory at the path has been confirmed to be the folder
  // (a folder recorded by this claim is).
  bool confirmed_ = false;
  bool recorded_now_ = false;
  // What undo puts back: the record file removed when this claim made it,
  // else its earlier text.
  std::filesystem::path record_;
  bool made_record_ = false;
  std::string previous_;
};

// The file that records the folder of `folder_id`'s catalog:
// "<data_dir>/<folder_id>.root". Refuses the folder ids catalog_path refuses.
std::filesystem::path root_claim_path(const std::filesystem::path& data_dir,
                                      std::string_view folder_id);

// Holds the catalog of `folder_id` in `data_dir` for the folder `root`.
// Holding it for the recorded folder (the same directory, by whatever path;
// for a record without the directory's identity, the same text too) is
// always allowed, and so is recording `root` when no folder is recorded. A
// recorded other folder (also the recorded text when it now leads to
// another directory) refuses the claim at once, naming the folders (or,
// for the same text, saying that it now leads to another directory) and the
// way on: for `sharing` always, for `joining` while anything holds the
// catalog. A `joining` claim is pending: see RootClaim::commit. A refused folder id fails as
// catalog_path does, and an id too long for the catalog's files fails
// naming the catalog; neither creates anything. The system's error when the
// record cannot be created or read.
RootClaim claim_catalog_root(const std::filesystem::path& data_dir, std::string_view folder_id,
                             const std::filesystem::path& root, ClaimFor use = ClaimFor::sharing);

// Removes every row of `folder_id` from `catalog`.
void clear_folder_rows(Catalog& catalog, std::string_view folder_id);

// Opens the catalog of `claim`. On failure nothing that this call or the
// claim made is left behind (a new catalog file and its companions, a new
// record), and the error names the catalog file.
Catalog open_claimed_catalog(RootClaim& claim);

}  // namespace kavri::storage
