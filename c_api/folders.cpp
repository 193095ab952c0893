// Folder exports: share, join by ticket, and the folder watchers.
#include <filesystem>
#include <optional>
#include <utility>

#include "c_api/boundary.h"
#include "c_api/kavri.h"
#include "engine/ids.h"
#include "engine/records/tickets.h"
#include "engine/sync/sync_client.h"

using kavri::ffi::guarded;
using kavri::ffi::read_text_or_empty;

namespace {

// The codes are read per export: -1 is a NULL argument everywhere, while -2 means an undecodable
// ticket for kavri_sync_ticket, a watcher that could not start for kavri_start_watcher and no
// watcher under that id for kavri_stop_watcher.
constexpr int32_t kOk = 0;
constexpr int32_t kNullArgument = -1;
constexpr int32_t kBadTicket = -2;
constexpr int32_t kSyncFailed = -3;
constexpr int32_t kWatcherFailed = -2;
constexpr int32_t kNoWatcher = -2;

// Any byte that is not one of the two named modes falls through to two-way; for example, 200 gives
// TwoWay.
kavri::records::SyncMode sync_mode_of(uint8_t mode) {
  switch (mode) {
    case KAVRI_MODE_CAMERA_BACKUP:
      return kavri::records::SyncMode::CameraBackup;
    case KAVRI_MODE_ARCHIVE:
      return kavri::records::SyncMode::Archive;
    default:
      return kavri::records::SyncMode::TwoWay;
  }
}

// The byte holds a C boolean: anything but 0 is true.
kavri::records::AccessMode access_of(uint8_t read_only) {
  // For example, 1 and 255 both give ReadOnly, and only 0 gives ReadWrite.
  return read_only != 0 ? kavri::records::AccessMode::ReadOnly
                        : kavri::records::AccessMode::ReadWrite;
}

}  // namespace

extern "C" {

// Answers the ticket text from share_folder, or NULL when a pointer argument is NULL, when sharing
// throws, or when the ticket holds a NUL byte. A path or name that is not UTF-8 is passed on as
// empty.
KAVRI_API char* kavri_share_folder(EngineHandle* handle, const char* folder_path,
                                   const char* folder_name, uint8_t read_only, uint8_t mode) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (handle == nullptr || folder_path == nullptr || folder_name == nullptr) return nullptr;
    std::string path = read_text_or_empty(folder_path);
    std::string folder_id = read_text_or_empty(folder_name);
    // The node is held through a shared_ptr of its own for as long as block_on runs.
    std::shared_ptr<kavri::Node> node = handle->node;
    std::string ticket = handle->runtime->block_on(
        kavri::share_folder(*node, std::move(path), std::move(folder_id), access_of(read_only),
                            sync_mode_of(mode), kavri::make_folder_token()));
    return kavri::ffi::to_c_string(ticket);
  });
}

KAVRI_API int32_t kavri_sync_ticket(EngineHandle* handle, const char* ticket,
                                    const char* local_path) {
  // An exception that escapes the body, such as one from reading the texts, also answers
  // kSyncFailed.
  return guarded<int32_t>(kSyncFailed, [&]() -> int32_t {
    if (handle == nullptr || ticket == nullptr || local_path == nullptr) return kNullArgument;
    std::string text = read_text_or_empty(ticket);
    std::filesystem::path destination(read_text_or_empty(local_path));
    std::optional<kavri::records::PairingTicket> decoded;
    // Decoding is tried apart from syncing so that any exception it throws answers kBadTicket
    // rather than kSyncFailed.
    try {
      decoded = kavri::records::decode_pairing_ticket(text);
    } catch (...) {
      return kBadTicket;
    }
    std::shared_ptr<kavri::Node> node = handle->node;
    kavri::sync::SyncSummary summary;
    try {
      summary = handle->runtime->block_on(
          kavri::sync::sync_from_ticket(*node, std::move(*decoded), std::move(destination)));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      return kSyncFailed;
    }
    // Entries passed over because the destination cannot hold their names
    // (the others were stored): the sync did not do all it was to.
    return summary.not_stored.empty() ? kOk : kSyncFailed;
  });
}

KAVRI_API int32_t kavri_start_watcher(EngineHandle* handle, const char* folder_path,
                                      const char* folder_id) {
  // kWatcherFailed is also the answer to any exception from outside the two guarded steps below.
  return guarded<int32_t>(kWatcherFailed, [&]() -> int32_t {
    if (handle == nullptr || folder_path == nullptr || folder_id == nullptr) return kNullArgument;
    std::filesystem::path root(read_text_or_empty(folder_path));
    std::string id = read_text_or_empty(folder_id);
    kavri::storage::WatchContext context{handle->node->data_dir, id, root};
    // Started before the map is locked: the lock covers the insertion only.
    std::optional<kavri::storage::FolderWatcher> started;
    try {
      started.emplace(kavri::storage::start_folder_watcher(root, std::move(context)));
    } catch (const std::bad_alloc&) {
      throw;
    } catch (...) {
      return kWatcherFailed;
    }
    // The watcher replaced, if any, is released after the lock is given up:
    // stopping it waits for its notifier thread.
    std::optional<kavri::storage::FolderWatcher> replaced;
    {
      std::unique_lock lock(handle->watchers_mutex, std::defer_lock);
      try {
        lock.lock();
      } catch (const std::system_error&) {
        return kWatcherFailed;  // `started` is released here, which stops it
      }
      // One watcher is kept per id: starting "photos" twice leaves only the second watcher in the
      // map, and the first is stopped once the lock is released.
      auto it = handle->watchers.find(id);
      if (it == handle->watchers.end()) {
        handle->watchers.emplace(std::move(id), std::move(*started));
      } else {
        replaced.emplace(std::move(it->second));
        it->second = std::move(*started);
      }
    }
    return kOk;
  });
}

KAVRI_API int32_t kavri_stop_watcher(EngineHandle* handle, const char* folder_id) {
  // kNoWatcher is also the answer to any other exception from the body.
  return guarded<int32_t>(kNoWatcher, [&]() -> int32_t {
    if (handle == nullptr || folder_id == nullptr) return kNullArgument;
    // An id that is not UTF-8 reads as empty, so it names the same entry as any other such id.
    std::string id = read_text_or_empty(folder_id);
    std::optional<kavri::storage::FolderWatcher> removed;
    {
      std::unique_lock lock(handle->watchers_mutex, std::defer_lock);
      try {
        lock.lock();
      } catch (const std::system_error&) {
        return kNoWatcher;
      }
      auto it = handle->watchers.find(id);
      // Nothing is changed when the id is absent, so stopping twice answers kOk and then
      // kNoWatcher.
      if (it == handle->watchers.end()) return kNoWatcher;
      removed.emplace(std::move(it->second));
      handle->watchers.erase(it);
    }
    return kOk;  // `removed` is released here, which stops it
  });
}

}  // extern "C"
