#include "engine/drop/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/drop/drop.h"
#include "engine/storage/paths.h"
#include "engine/util/clock.h"
#include "engine/util/log.h"
#include "engine/util/utf8.h"
#include "engine/util/secure_compare.h"

namespace kavri::drop {

using records::WireMessage;

namespace {

std::shared_ptr<DropSession> find_session(DropRegistry& registry, const std::string& drop_id) {
  std::lock_guard lock(registry.mutex);
  auto it = registry.sessions.find(drop_id);
  if (it == registry.sessions.end()) return nullptr;
  return it->second;
}

WireMessage hello_refusal(std::string reason) {
  return records::DropHelloAck{false, {}, std::move(reason)};
}

WireMessage serve_hello(const records::DropHello& hello, DropRegistry& registry,
                        std::set<std::string>& granted_drops) {
  auto session = find_session(registry, hello.drop_id);
  if (!session) return hello_refusal("Quick Drop session not found or already completed");

  auto now = clock::unix_seconds();
  if (now && *now > session->expires_at) {
    end_drop(registry, hello.drop_id, DropEnd::expired);
    return hello_refusal("Quick Drop session has expired");
  }

  // Both secrets are always compared, each in constant time.
  const bool pin_ok = secure_equals(hello.pin_code, session->pin_code);
  const bool token_ok = secure_equals(hello.auth_token, session->auth_token);
  if (pin_ok | token_ok) {
    log::info(log::kDrop, "Quick Drop peer authenticated: ID={}", session->drop_id);
    granted_drops.insert(session->drop_id);
    return records::DropHelloAck{true, session->files, std::nullopt};
  }

  const std::uint32_t n = session->failed_attempts.fetch_add(1) + 1;
  log::warn(log::kDrop, "Quick Drop authentication failed for {}: attempt {}/{}", session->drop_id, n,
            kMaxFailedAttempts);
  if (n >= kMaxFailedAttempts) {
    end_drop(registry, hello.drop_id, DropEnd::too_many_attempts);
    return hello_refusal("Too many failed attempts. Session destroyed.");
  }
  return hello_refusal("Invalid PIN or auth token");
}

// One piece: one read of up to kPieceSize bytes at chunk_index * kPieceSize,
// into a buffer of the serving thread that is made once and kept, so that
// a piece costs what it holds (a small file's piece is small) instead of a
// fresh, zero-filled buffer of the whole piece size. Any failure is a
// refusal (nothing is sent).
std::optional<WireMessage> serve_piece(const records::DropRequestChunk& req, DropRegistry& registry) {
  auto session = find_session(registry, req.drop_id);
  if (!session) return std::nullopt;  // Quick drop session not found
  if (req.file_index >= session->paths.size()) return std::nullopt;  // File index out of bounds
  storage::detail::Fd fd(::open(session->paths[req.file_index].c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  const std::uint64_t offset = std::uint64_t{req.chunk_index} * kPieceSize;
  thread_local std::unique_ptr<std::uint8_t[]> buffer;
  if (!buffer) buffer.reset(new std::uint8_t[kPieceSize]);
  ssize_t n;
  do {
    n = ::pread(fd.get(), buffer.get(), kPieceSize, static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::nullopt;
  records::DropChunkData reply{req.drop_id, req.file_index, req.chunk_index, {}};
  reply.data.assign(buffer.get(), buffer.get() + n);
  return WireMessage(std::move(reply));
}

WireMessage serve_complete(const records::DropComplete& done, DropRegistry& registry) {
  log::info(log::kDrop, "Quick Drop completed by recipient: self-destructing ID={}", printable_name(done.drop_id));
  end_drop(registry, done.drop_id, DropEnd::completed);
  return records::HelloAck{true, std::nullopt};
}

}  // namespace

// The removed reference is released after the lock, so ending the beacon
// never happens under it.
void end_drop(DropRegistry& registry, const std::string& drop_id, DropEnd why) {
  std::shared_ptr<DropSession> removed;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.sessions.find(drop_id);
    if (it == registry.sessions.end()) return;
    removed = std::move(it->second);
    registry.sessions.erase(it);
    registry.note_ended(drop_id, why);
  }
}

std::optional<WireMessage> serve_drop_request(const WireMessage& request, DropRegistry& registry,
                                              std::set<std::string>& granted_drops) {
  if (auto* hello = std::get_if<records::DropHello>(&request)) return serve_hello(*hello, registry, granted_drops);
  if (auto* piece = std::get_if<records::DropRequestChunk>(&request)) return serve_piece(*piece, registry);
  if (auto* done = std::get_if<records::DropComplete>(&request)) return serve_complete(*done, registry);
  return std::nullopt;
}

}  // namespace kavri::drop
