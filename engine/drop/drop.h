#pragma once
// Quick Drop: offering files once (create_drop) and claiming them by ticket
// (receive_drop) or by PIN over the LAN (receive_drop_by_pin).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "engine/drop/beacon_reader.h"
#include "engine/net/beacon.h"
#include "engine/drop/host.h"
#include "engine/records/socket_address.h"
#include "engine/records/tickets.h"

namespace kavri::drop {

inline constexpr std::uint64_t kPieceSize = 1048576;
inline constexpr std::uint64_t kDropLifetime = 600;
inline constexpr std::uint32_t kMaxFailedAttempts = 3;

// One open Quick Drop on the sending node. The registry holds the owning
// reference; releasing the session releases `beacon_stop` and so ends the
// drop's beacon.
struct DropSession {
  std::string drop_id;
  std::string pin_code;
  std::string auth_token;
  std::vector<std::filesystem::path> paths;  // entry i is served as file_index i
  std::vector<records::DropFileInfo> files;  // same order
  std::uint64_t expires_at = 0;
  std::atomic<std::uint32_t> failed_attempts{0};
  net::BeaconStop beacon_stop;
};

// One received file: the name its offer gives it in the destination, and
// the name it was stored under, which differs when that name was too long
// or held by another file.
struct ReceivedFile {
  std::string name;
  std::string stored_name;
  // Stored under another name because a file that this receive stored
  // before it (one offered under the same name) held its name; otherwise
  // the name was held by a file that this receive did not make.
  bool held_by_earlier_file = false;
  bool operator==(const ReceivedFile&) const = default;
};

struct DropReceiveSummary {
  std::uint64_t files_transferred = 0;
  std::uint64_t bytes_transferred = 0;
  std::vector<ReceivedFile> files;  // in the order received
  bool operator==(const DropReceiveSummary&) const = default;
};

// Describes the regular files among `paths`, registers the session (expiry
// 600 s ahead), starts its beacon and returns the drop ticket.
asio::awaitable<records::DropTicket> create_drop(const DropHost& node, std::vector<std::string> paths);

// Claims the drop of `ticket` (with `pin`, or the ticket's PIN when absent)
// and stores its files directly inside `destination`. Each file is written
// under a temporary name and stored only when it has exactly the declared
// size and digest; it never replaces a file: when its name is taken it is
// stored as "stem (1).ext", "stem (2).ext", ..., and a name longer than a
// file name may be is shortened, keeping its extension. Files are stored in
// batches; the receive returns only once every file is durable under its
// name, and on a failure the files verified before it are stored.
asio::awaitable<DropReceiveSummary> receive_drop(const DropHost& node, records::DropTicket ticket,
                                                 std::optional<std::string> pin,
                                                 std::filesystem::path destination);

// Listens 1.5 s for drop beacons, then tries each sender heard with `pin`.
asio::awaitable<DropReceiveSummary> receive_drop_by_pin(const DropHost& node, std::string pin,
                                                        std::filesystem::path destination);

namespace detail {

// The name under which offered file number `index` is stored: the last
// component of `offered` read as a Windows path ("/" and "\" both separate),
// or "file_<index>" when that is not a plain name.
std::string local_file_name(std::string_view offered, std::size_t index);

}  // namespace detail
}  // namespace kavri::drop
