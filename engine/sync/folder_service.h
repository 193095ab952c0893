#pragma once
// The serving side of folder sync: Hello, RequestManifest, RequestChunkPlan
// and RequestChunk for one shared folder.

#include <optional>
#include <string>

#include "engine/node.h"
#include "engine/records/wire.h"

namespace kavri::sync {

// Answers one folder request for `folder` (already looked up by the
// request's folder id). Returns the reply, or nullopt for a refusal, which
// sends nothing. An accepted Hello adds the folder to `grants`.
std::optional<records::WireMessage> serve_folder_request(const records::WireMessage& request,
                                                         SharedFolder& folder,
                                                         const std::string& auth_token,
                                                         ConnectionGrants& grants);

}  // namespace kavri::sync
