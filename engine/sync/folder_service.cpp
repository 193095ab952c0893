#include "engine/sync/folder_service.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "engine/storage/chunker.h"
#include "engine/storage/mounts.h"
#include "engine/storage/partial_file.h"
#include "engine/storage/paths.h"
#include "engine/storage/scan.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/utf8.h"
#include "engine/util/secure_compare.h"

namespace kavri::sync {

using namespace records;

namespace {

// The file a peer names, opened for reading, or nullopt. The path must pass
// the path rules and lead from the root to a regular file through real
// directories, none of them the node's own data directory: a link on the
// way would hand out files that the folder does not hold. Only the last
// component may be a link, to a file inside the folder, as the scan lists
// such links. Pipes and devices are never opened, so no request can stall
// the serving threads.
// A file still being received here, or that any writer is filling now, is
// not part of the folder yet.
std::optional<storage::detail::Fd> open_servable(const SharedFolder& folder, const std::string& rel) {
  if (!storage::is_safe_relative_path(rel)) return std::nullopt;
  auto file = storage::open_regular_below(folder.root, rel, storage::file_id_of(folder.data_dir),
                                          /*final_link=*/true);
  if (file && storage::is_partial_path(rel)) {
    if (storage::held_by_writer(file->get())) return std::nullopt;
    auto partials = storage::PartialRecords::existing(folder.data_dir);
    struct stat st;
    const std::size_t slash = rel.find_last_of('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    if (partials && ::fstat(file->get(), &st) == 0 && partials->holds(name, st)) return std::nullopt;
  }
  return file;
}

// Leaves out of a manifest the rows kept for volumes that are out or
// replaced: their files are not there to be fetched (one fetch that fails
// ends a joiner's sync), and another volume's files of the same names are
// not to be taken for them. Joiners keep their copies; once the volume is
// back, its rows are served again. Deletion records are served as ever.
void leave_out_held_mounts(ManifestResponse& reply, const std::vector<std::string>& held) {
  for (const std::string& mount : held)
    log::warn(log::kSync,
              "Folder {}: the volume that was mounted at {} is not there, or another one is in its place; its "
              "files are neither offered nor taken as deleted until it is back",
              debug_str(reply.folder_id), debug_str(mount));
  std::erase_if(reply.files, [&](const TrackedFile& f) {
    return std::any_of(held.begin(), held.end(),
                       [&](const std::string& mount) { return storage::at_or_below(f.relative_path, mount); });
  });
}

WireMessage hello(const Hello& req, SharedFolder& folder, const std::string& token,
                  std::set<std::string>& granted_folders) {
  if (req.folder_id != folder.folder_id) return HelloAck{false, std::string("Folder ID mismatch")};
  if (!secure_equals(req.auth_token, token)) return HelloAck{false, std::string("Invalid authentication token")};
  log::info(log::kSync, "Peer {} authenticated for folder {}", printable_name(req.node_id),
            printable_name(req.folder_id));
  granted_folders.insert(req.folder_id);
  return HelloAck{true, std::nullopt};
}

std::optional<WireMessage> manifest(const RequestManifest& req, SharedFolder& folder) {
  std::lock_guard lock(folder.catalog->mutex);
  storage::Catalog& catalog = folder.catalog->catalog;
  // Mount points of volumes that are out or replaced (see scan_folder).
  std::vector<std::string> held;
  try {
    // A folder that is no longer the one shared (its volume taken out or
    // another one in its place) is not rescanned: that would record every
    // file of the folder as deleted, and the peers would delete them.
    if (folder.claim) folder.claim->check_folder(catalog);
    // The files the scan reads hand their chunk plans to the folder's plans.
    if (folder.known_files) {
      storage::KnownFiles hashed;
      storage::scan_folder(catalog, req.folder_id, folder.root, folder.data_dir, folder.known_files.get(), &hashed,
                           folder.plans.get(), &held);
      *folder.known_files = std::move(hashed);
    } else {
      storage::scan_folder(catalog, req.folder_id, folder.root, folder.data_dir, nullptr, nullptr,
                           folder.plans.get(), &held);
    }
  } catch (const Error& e) {
    log::warn(log::kSync, "{}",
              e.context(fmt::format("Refused a manifest request for folder {}: the folder could not be rescanned",
                                    debug_str(req.folder_id)))
                  .debug());
    return std::nullopt;
  }
  ManifestResponse reply;
  reply.folder_id = req.folder_id;
  try {
    reply.files = storage::list_tracked_files(catalog, req.folder_id);
    reply.tombstones = storage::list_tombstones(catalog, req.folder_id);
  } catch (const storage::DamagedRow& e) {
    // No join of the folder can go on until the row is mended or removed:
    // this side says which, the peer hears why.
    const std::filesystem::path file =
        folder.claim ? folder.claim->catalog_file() : storage::catalog_path(folder.data_dir, req.folder_id);
    log::error(log::kSync, "{}",
               e.context(fmt::format("The catalog {} of folder {} is damaged", debug_str(file.native()),
                                     debug_str(req.folder_id)))
                   .debug());
    return HelloAck{false, std::string(kCatalogDamaged)};
  }
  if (!held.empty()) leave_out_held_mounts(reply, held);
  return reply;
}

// The plan of the file open as `fd`: kept from an earlier request while the
// file is unchanged (see ChunkPlanCache), else read now. `for_chunks`: the
// plan serves a chunk request, which checks its chunk against it.
std::shared_ptr<const FileManifest> plan_of(SharedFolder& folder, int fd, const std::string& rel, bool for_chunks) {
  if (!folder.plans)
    return std::make_shared<const FileManifest>(storage::build_manifest(fd, rel, storage::kChunkSize));
  if (for_chunks) return folder.plans->plan_for_chunks(fd, rel, storage::kChunkSize);
  return folder.plans->plan_for(fd, rel, storage::kChunkSize);
}

WireMessage chunk_plan(const RequestChunkPlan& req, SharedFolder& folder) {
  try {
    auto file = open_servable(folder, req.relative_path);
    if (!file) return ChunkPlanResponse{};
    FileManifest plan = *plan_of(folder, file->get(), req.relative_path, false);
    plan.relative_path = req.relative_path;  // a kept plan may have been asked for by another name
    return ChunkPlanResponse{std::move(plan)};
  } catch (const std::exception&) {
    return ChunkPlanResponse{};
  }
}

std::optional<WireMessage> chunk(const RequestChunk& req, SharedFolder& folder) {
  auto file = open_servable(folder, req.relative_path);
  if (!file) return std::nullopt;
  // The plan and the chunk come from the one file opened.
  auto plan = plan_of(folder, file->get(), req.relative_path, true);
  // "Requested chunk index out of bounds": refused on this side only.
  if (req.chunk_index >= plan->chunks.size()) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  if (folder.plans) {
    // Bytes that no longer match the plan are refused, and the plan dropped.
    bytes = folder.plans->read_chunk(file->get(), plan, req.chunk_index);
  } else {
    bytes = storage::read_chunk(file->get(), plan->chunks[req.chunk_index]);
  }
  return ChunkData{folder.folder_id, req.relative_path, req.chunk_index, std::move(bytes)};
}

}  // namespace

std::optional<WireMessage> serve_folder_request(const WireMessage& request, SharedFolder& folder,
                                                const std::string& auth_token,
                                                std::set<std::string>& granted_folders) {
  try {
    if (auto* m = std::get_if<Hello>(&request)) return hello(*m, folder, auth_token, granted_folders);
    if (auto* m = std::get_if<RequestManifest>(&request)) return manifest(*m, folder);
    if (auto* m = std::get_if<RequestChunkPlan>(&request)) return chunk_plan(*m, folder);
    if (auto* m = std::get_if<RequestChunk>(&request)) return chunk(*m, folder);
  } catch (const std::exception&) {
    // Refusals stay on this side.
  }
  return std::nullopt;
}

}  // namespace kavri::sync
