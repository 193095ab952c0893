#pragma once
// Which folder a catalog belongs to. A catalog describes one folder tree;
// used for two at once, each one's scan would record the other's files as
// deleted, and peers would apply those deletions. So the folder (its root,
// absolute and normalised) is recorded per folder id in the data directory,
// beside the catalog, and held by everything that uses the catalog: a share,
// a join, a watcher. Holds for the same folder coexist; a hold for another
// folder is refused while any hold remains, in this process or another.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/storage/paths.h"

namespace kavri::storage {

// A hold on the folder recorded for one folder id's catalog. Released when
// the object goes away.
class RootClaim {
 public:
  RootClaim(RootClaim&&) noexcept = default;
  RootClaim& operator=(RootClaim&&) noexcept = default;

  // The folder as recorded: absolute and lexically normalised.
  const std::string& root() const { return root_; }

 private:
  friend RootClaim claim_catalog_root(const std::filesystem::path&, std::string_view,
                                      const std::filesystem::path&);
  RootClaim(detail::Fd fd, std::string root) : fd_(std::move(fd)), root_(std::move(root)) {}

  detail::Fd fd_;
  std::string root_;
};

// The file that records the folder of `folder_id`'s catalog:
// "<data_dir>/<folder_id>.root". Refuses the folder ids catalog_path refuses.
std::filesystem::path root_claim_path(const std::filesystem::path& data_dir,
                                      std::string_view folder_id);

// Holds the catalog of `folder_id` in `data_dir` for the folder `root`.
// Recording `root` is allowed when nothing holds the catalog; holding it
// with the recorded folder (the same text, or the same directory reached
// another way) is always allowed. Fails at once, naming both folders, when
// the catalog is held for another folder; the system's error when the
// record cannot be created or read. A refused folder id fails as
// catalog_path does, creating nothing.
RootClaim claim_catalog_root(const std::filesystem::path& data_dir, std::string_view folder_id,
                             const std::filesystem::path& root);

}  // namespace kavri::storage
