#pragma once
// The serving side of folder sync: Hello, RequestManifest, RequestChunkPlan
// and RequestChunk for one shared folder.

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/records/wire.h"
#include "engine/sync/shared_folder.h"

namespace kavri::sync {

// The reason a sharer gives, in a refusing HelloAck, for a manifest that it
// cannot list because a row of its catalog cannot be read. The sharer logs
// which catalog and which row.
inline constexpr std::string_view kCatalogDamaged = "Catalog damaged on peer";

// Answers one folder request for `folder` (already looked up by the
// request's folder id). Returns the reply, or nullopt for a refusal, which
// sends nothing; a manifest that a damaged catalog row keeps from being
// listed is answered with HelloAck {false, kCatalogDamaged}. A manifest
// whose rescan fails, or is not made because the folder's path no longer
// leads to the folder shared (RootClaim::check_folder), is refused,
// with a warning that says why. An accepted Hello adds the folder to
// `granted_folders`, the folders the requesting connection may now use.
std::optional<records::WireMessage> serve_folder_request(const records::WireMessage& request,
                                                         SharedFolder& folder,
                                                         const std::string& auth_token,
                                                         std::set<std::string>& granted_folders);

}  // namespace kavri::sync
