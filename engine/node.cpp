#include "engine/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/drop/service.h"
#include "engine/ids.h"
#include "engine/net/addresses.h"
#include "engine/net/beacon.h"
#include "engine/net/tls.h"
#include "engine/records/tickets.h"
#include "engine/storage/scan.h"
#include "engine/sync/folder_service.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"
#include "engine/util/utf8.h"

namespace kavri {

namespace fs = std::filesystem;
using records::WireMessage;

namespace {

constexpr std::uint64_t kPairingTicketLifetime = 86400;


// Reads a file whole, as UTF-8 text; errors are the system's own.
std::string read_text_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno);
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw os_error(e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

void write_text_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw os_error(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw os_error(e);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw os_error(errno);
}

std::string load_or_make_node_id(const fs::path& data_dir) {
  fs::path file = data_dir / "node_id.txt";
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (!ec && st.type() != fs::file_type::not_found) return std::string(trim_unicode_space(read_text_file(file)));
  std::string id = make_node_id();
  write_text_file(file, id);
  return id;
}

// A request that needs a folder: look the folder up and hand it to the
// folder service. No lock is held while the service runs.
std::optional<WireMessage> serve_folder(const WireMessage& request, const std::string& folder_id,
                                        FolderMap& folders, ConnectionGrants& grants) {
  auto entry = folders.find(folder_id);
  if (!entry) return WireMessage(records::HelloAck{false, std::string("Folder not found on peer")});
  return sync::serve_folder_request(request, *entry->folder, entry->auth_token, grants.granted_folders);
}

// One reply's delivery, apart from the connection's loop: the frame, or
// only the end of the send side when there is no reply (a request that did
// not read, was not served or was refused), so that the requester's read
// ends early instead of waiting. `done` is told when it is over.
using Delivered = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

asio::awaitable<void> deliver(net::Stream stream, std::optional<std::string> frame,
                              std::shared_ptr<Delivered> done) {
  bool answered = false;
  if (frame) {
    try {
      co_await net::send_frame(stream, std::move(*frame));
      answered = true;
    } catch (const std::exception&) {
    }
  }
  if (!answered) {
    try {
      co_await stream.finish();
    } catch (const std::exception&) {
    }
  }
  done->try_send(asio::error_code{}, answered);
}

// A request read from one of a connection's streams (nothing when it could
// not be read), waiting to be served.
struct Request {
  net::Stream stream;
  std::optional<WireMessage> request;
};
using Incoming = asio::experimental::concurrent_channel<void(asio::error_code, std::shared_ptr<Request>)>;

// Requests read ahead of the serving, requests served in one group, and the
// reply bytes after which a group's file work is handed back (a group of
// chunk replies holds at most about this much).
constexpr std::size_t kReadAhead = 16;
constexpr std::size_t kGroup = 16;
constexpr std::size_t kGroupBytes = 1u << 20;

// Accepts the connection's streams and reads their requests, in order,
// until the connection ends or the serving task is gone (`queue` closed).
// Reading is as before: one request at a time, each with the request limits.
asio::awaitable<void> read_ahead(net::Connection conn, std::shared_ptr<Incoming> queue) {
  for (;;) {
    auto item = std::make_shared<Request>();
    try {
      item->stream = co_await conn.accept_bi();
    } catch (const std::exception&) {
      break;
    }
    try {
      item->request = co_await net::read_request(item->stream);
    } catch (const std::exception&) {
    }
    // Named: GCC 12 mishandles class-type temporaries inside a co_await
    // expression.
    const asio::error_code no_error;
    try {
      auto sending = queue->async_send(no_error, std::move(item), asio::use_awaitable);
      co_await std::move(sending);
    } catch (const std::exception&) {
      break;
    }
  }
  queue->close();
}

// Requests whose service reads files, hashes them or scans the catalog.
bool touches_files(const WireMessage& request) {
  return std::holds_alternative<records::RequestManifest>(request) ||
         std::holds_alternative<records::RequestChunkPlan>(request) ||
         std::holds_alternative<records::RequestChunk>(request) ||
         std::holds_alternative<records::DropRequestChunk>(request);
}

std::optional<WireMessage> dispatch(const WireMessage& request, DropRegistry& drops, FolderMap& folders,
                                    ConnectionGrants& grants) {
  auto granted_folder = [&](const std::string& id) { return grants.granted_folders.count(id) != 0; };
  auto granted_drop = [&](const std::string& id) { return grants.granted_drops.count(id) != 0; };
  switch (request.index()) {
    case 0:  // Hello
      return serve_folder(request, std::get<records::Hello>(request).folder_id, folders, grants);
    case 2: {  // RequestManifest
      const auto& id = std::get<records::RequestManifest>(request).folder_id;
      if (!granted_folder(id)) return std::nullopt;
      return serve_folder(request, id, folders, grants);
    }
    case 4: {  // RequestChunkPlan
      const auto& id = std::get<records::RequestChunkPlan>(request).folder_id;
      if (!granted_folder(id)) return std::nullopt;
      return serve_folder(request, id, folders, grants);
    }
    case 6: {  // RequestChunk
      const auto& id = std::get<records::RequestChunk>(request).folder_id;
      if (!granted_folder(id)) return std::nullopt;
      return serve_folder(request, id, folders, grants);
    }
    case 9:  // DropHello
      return drop::serve_drop_request(request, drops, grants.granted_drops);
    case 11:  // DropRequestChunk
      if (!granted_drop(std::get<records::DropRequestChunk>(request).drop_id)) return std::nullopt;
      return drop::serve_drop_request(request, drops, grants.granted_drops);
    case 13:  // DropComplete
      if (!granted_drop(std::get<records::DropComplete>(request).drop_id)) return std::nullopt;
      return drop::serve_drop_request(request, drops, grants.granted_drops);
    default:  // replies and NotifyTombstone are never served
      return std::nullopt;
  }
}

}  // namespace

std::optional<FolderEntry> FolderMap::find(const std::string& folder_id) {
  std::shared_lock lock(mutex);
  auto it = entries.find(folder_id);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<Node> start_node(std::string data_dir, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  fs::path dir(data_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw os_error(ec);
  std::string node_id = load_or_make_node_id(dir);
  net::TlsIdentity identity = net::make_tls_identity(node_id);
  std::shared_ptr<net::QuicEndpoint> endpoint;
  try {
    endpoint = net::QuicEndpoint::bind(ex, port, std::move(identity));
  } catch (const Error& e) {
    throw e.context("Failed to bind QUIC server endpoint");
  }
  auto transport = std::make_shared<net::QuicTransport>(net::QuicTransport{node_id, endpoint, endpoint->local_port()});
  auto drops = std::make_shared<DropRegistry>();
  auto folders = std::make_shared<FolderMap>();
  log::info(log::kCore, "Kavri node initialized: ID={} port={}", node_id, transport->local_port);
  spawn_detached(ex, accept_loop(transport, drops, folders), "accept loop");
  co_return Node(node_id, dir, transport, drops, folders);
}

asio::awaitable<std::string> share_folder(const Node& node, std::string path, std::string folder_id,
                                          records::AccessMode access, records::SyncMode sync_mode,
                                          std::string auth_token) {
  auto ex = co_await asio::this_coro::executor;
  fs::path catalog_file = storage::catalog_path(node.data_dir, folder_id);
  auto claim = std::make_shared<storage::RootClaim>(storage::claim_catalog_root(node.data_dir, folder_id, path));
  auto catalog = std::make_shared<CatalogLock>(storage::open_catalog(catalog_file));
  {
    std::lock_guard lock(catalog->mutex);
    storage::scan_folder(catalog->catalog, folder_id, path, node.data_dir);
  }
  auto folder = std::make_shared<SharedFolder>(
      SharedFolder{folder_id, fs::path(path), catalog, sync_mode, node.data_dir, std::move(claim), node.folders->plans});
  {
    std::unique_lock lock(node.folders->mutex);
    node.folders->entries[folder_id] = FolderEntry{folder, auth_token};
  }
  const std::uint16_t port = node.transport->local_port;
  net::start_lan_beacon(ex, node.node_id, folder_id, port);
  auto addresses = net::list_direct_addresses(port);
  auto ticket = records::make_pairing_ticket(node.node_id, std::move(folder_id), access, sync_mode,
                                             std::move(addresses), std::move(auth_token),
                                             kPairingTicketLifetime);
  co_return records::encode_pairing_ticket(ticket);
}

asio::awaitable<void> accept_loop(std::shared_ptr<net::QuicTransport> transport,
                                  std::shared_ptr<DropRegistry> drops, std::shared_ptr<FolderMap> folders) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    net::Connection conn;
    try {
      conn = co_await transport->endpoint->accept();
    } catch (const std::exception&) {
      co_return;  // the endpoint is closed
    }
    spawn_detached(ex, handle_connection(std::move(conn), drops, folders), "connection");
  }
}

asio::awaitable<void> handle_connection(net::Connection conn, std::shared_ptr<DropRegistry> drops,
                                        std::shared_ptr<FolderMap> folders) {
  std::optional<Error> handshake_error;
  try {
    co_await conn.handshake();
  } catch (const Error& e) {
    handshake_error = e;
  } catch (const std::exception& e) {
    handshake_error = Error(e.what());
  }
  if (handshake_error) {
    log::warn(log::kCore, "Failed to establish incoming peer connection: {}", handshake_error->debug());
    co_return;
  }
  ConnectionGrants grants;
  // The connection's streams are accepted and their requests read by a task
  // of their own, up to kReadAhead requests ahead of the serving below, so
  // that requests asked ahead are served in groups: a run of requests that
  // touch files goes to the blocking pool in one hand-off instead of one
  // each. Requests are still served one at a time, in the order of their
  // streams, and the replies of one group are delivered while the next
  // group is served.
  auto ex = co_await asio::this_coro::executor;
  auto incoming = std::make_shared<Incoming>(ex, kReadAhead);
  spawn_detached(ex, read_ahead(conn, incoming), "request reader");
  // Ends the reader when this task ends, however it ends.
  struct CloseOnExit {
    std::shared_ptr<Incoming> queue;
    ~CloseOnExit() { queue->close(); }
  } close_on_exit{incoming};
  conn = net::Connection{};

  std::shared_ptr<Delivered> last_delivery;
  std::size_t last_count = 0;
  for (;;) {
    std::vector<std::shared_ptr<Request>> group;
    try {
      auto receiving = incoming->async_receive(asio::use_awaitable);
      std::shared_ptr<Request> first = co_await std::move(receiving);
      group.push_back(std::move(first));
    } catch (const std::exception&) {
      break;  // no further stream
    }
    while (group.size() < kGroup &&
           incoming->try_receive([&](asio::error_code ec, std::shared_ptr<Request> r) {
             if (!ec && r) group.push_back(std::move(r));
           })) {
    }

    std::vector<std::optional<std::string>> replies(group.size());  // the encoded reply frames
    auto serve = [&](std::size_t i) -> std::optional<std::string> {
      if (!group[i]->request) return std::nullopt;
      try {
        auto msg = dispatch(*group[i]->request, *drops, *folders, grants);
        if (!msg) return std::nullopt;
        return net::encode_frame(*msg);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
    auto on_pool = [&](std::size_t i) { return group[i]->request && touches_files(*group[i]->request); };
    for (std::size_t i = 0; i < group.size();) {
      if (!on_pool(i)) {
        // Hellos and DropComplete are answered at once, so they never queue
        // behind file work.
        replies[i] = serve(i);
        ++i;
        continue;
      }
      // Requests that read files, hash them or scan the catalog, and the
      // encoding of their (large) replies, run on the blocking pool: the
      // runtime's threads drive the endpoint and must not wait for the
      // disk. This task stays suspended meanwhile, so the work may use its
      // locals. One hand-off serves the run of such requests, up to
      // kGroupBytes of replies.
      auto run = [&]() -> std::size_t {
        std::size_t bytes = 0;
        std::size_t j = i;
        while (j < group.size() && on_pool(j) && bytes < kGroupBytes) {
          replies[j] = serve(j);
          if (replies[j]) bytes += replies[j]->size();
          ++j;
        }
        return j;
      };
      auto running = run_blocking(std::move(run));
      i = co_await std::move(running);
    }

    // The last group's replies are all out before this group's go: a
    // connection holds at most two groups of replies.
    for (; last_count > 0; --last_count) {
      try {
        co_await last_delivery->async_receive(asio::use_awaitable);
      } catch (const std::exception&) {
      }
    }
    last_delivery = std::make_shared<Delivered>(ex, group.size());
    last_count = group.size();
    for (std::size_t i = 0; i < group.size(); ++i)
      asio::co_spawn(ex, deliver(std::move(group[i]->stream), std::move(replies[i]), last_delivery), asio::detached);
  }
}

}  // namespace kavri
