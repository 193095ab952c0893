#pragma once
// Which folder a catalog belongs to. A catalog describes one folder tree;
// used for another, that one's scan would record the first one's files as
// deleted, and peers would apply those deletions. So the folder is recorded
// per folder id in the data directory, beside the catalog: its root
// (absolute and normalised) and the directory itself (device and inode, and
// the id of its volume where one is found: volume_id_of), so that the same
// text leading to another directory later (a link pointed elsewhere,
// another volume mounted at the path, even through the same device with
// the same inode numbers) is another folder, while the same directory
// reached another way (through another device number, moved on its
// volume) is the same folder, and the record follows it. The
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
struct DirIdentity {
  FileId file;
  std::optional<std::string> volume;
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

  // For a share: refuses the folder as another one than the folder
  // recorded for the id when the catalog tracks files for the id and not
  // one of them is found in it, so that its first scan would record every
  // one as deleted. Whatever the directory's identity says, such a folder
  // is taken for another (a volume that cannot be told apart from the one
  // shared before, an empty mount point): its share would have every peer
  // delete the folder's files. A folder that is missing is left to the
  // scan.
  void refuse_if_no_file_remains(Catalog& catalog) const;

  // For a rescan of the folder while the claim holds it (a share's
  // manifest request, a watcher's rescan), before the rescan writes
  // anything: fails, saying what changed, when the folder's path now leads
  // to another directory than the one claimed (by the rule of the claim
  // itself: another volume in the same slot, the empty mount point of a
  // volume taken out), or, where the volume's id does not confirm the
  // folder, when the catalog tracks files for the id and none of them is
  // found (as refuse_if_no_file_remains). Such a rescan would
  // record every file of the folder as deleted. The check is stateless: the
  // folder passes again once it is back. A folder that is missing, or a
  // claim that knows no identity of the directory, passes the identity
  // rule; the scan reports a missing folder. One stat and one statfs when
  // a tracked file is found at once (the volume's id of a file system
  // whose fsid names no volume is read from its device).
  void check_before_rescan(Catalog& catalog) const;

  // For a use of the catalog that failed before writing anything to it: a
  // record that this claim made is removed, as if it had never been made.
  void undo() noexcept;

  // A join's claim changes nothing until it is committed: the record and
  // the catalog's rows stay as they were, whatever ends the join before
  // (and a claim that goes away uncommitted has changed nothing). Commit
  // holds the catalog for the folder: when the record names another
  // folder (or none), the rows of the id are cleared and the folder is
  // recorded, provided nothing else holds the catalog now; else it fails
  // as claim_catalog_root does. Nothing to do for a claim of any other kind.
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
  // The number of files that the catalog tracks for the id when it tracks
  // some and none of them is found below the folder's path, else 0. 0 too
  // when the path is missing or no directory, or the catalog cannot be
  // read: the scan reports those.
  std::size_t tracked_files_none_found(Catalog& catalog) const;

  detail::Fd fd_;
  // A join's claim, not yet committed: it holds nothing, and `root_` is the
  // folder it is for.
  bool pending_ = false;
  std::string folder_id_;
  std::string root_;
  // The folder as this claim was asked for it: absolute and normalised.
  std::string path_;
  std::filesystem::path catalog_file_;
  // The directory that the claim holds, as it was when claimed: what
  // check_before_rescan compares the folder's path with.
  std::optional<DirIdentity> identity_;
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
