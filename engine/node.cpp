#include "engine/node.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/post.hpp>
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

const asio::error_code kNoError;

// What a connection may hold at once, from the reading of each request to
// the end of its reply's delivery, in units: a request with a small reply
// (a Hello, a plan) takes one, one with a chunk of up to 256 KiB (about
// 1 MB of frame) four, one with a Quick Drop piece of up to 1 MiB (about
// 4.2 MB) sixteen. So a connection holds up to 32 small replies, or about
// 8 MB of chunk replies, as it held two pieces before.
constexpr std::size_t kUnitsHeld = 32;
std::size_t units_of(const std::optional<WireMessage>& request) {
  if (!request) return 1;
  if (std::holds_alternative<records::RequestChunk>(*request)) return 4;
  if (std::holds_alternative<records::DropRequestChunk>(*request)) return 16;
  return 1;
}

// A request read from one of a connection's streams (nothing when it could
// not be read), and its encoded reply frame once served (nothing when there
// is no reply).
struct Request {
  net::Stream stream;
  std::optional<WireMessage> request;
  std::optional<std::string> reply;
  std::size_t units = 1;
};

// What a connection's serving shares between its loop, the blocking pool
// and the deliveries.
struct Serving {
  Serving(const asio::any_io_executor& runtime, net::Connection c, std::shared_ptr<DropRegistry> d,
          std::shared_ptr<FolderMap> f)
      : ex(runtime), conn(std::move(c)), drops(std::move(d)), folders(std::move(f)), slots(runtime, kUnitsHeld) {}
  asio::any_io_executor ex;
  net::Connection conn;
  // The connection's requests that are served on the blocking pool, one at
  // a time and in order, by one drain at a time (no strand of the pool is
  // kept: the pool goes away before the tasks that hold this do).
  std::mutex jobs_mutex;
  std::deque<std::shared_ptr<Request>> jobs;
  bool draining = false;
  std::shared_ptr<DropRegistry> drops;
  std::shared_ptr<FolderMap> folders;
  // Touched by one request's service at a time: on this loop while nothing
  // is queued in `jobs`, else by the drain.
  ConnectionGrants grants;
  bool authenticated = false;  // the transport was told of a first grant
  std::atomic<std::size_t> queued{0};
  // One token per unit held (a counting semaphore).
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> slots;
};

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

std::optional<std::string> serve_one(Serving& serving, const std::optional<WireMessage>& request) {
  if (!request) return std::nullopt;
  try {
    auto msg = dispatch(*request, *serving.drops, *serving.folders, serving.grants);
    if (!serving.authenticated && !(serving.grants.granted_folders.empty() && serving.grants.granted_drops.empty())) {
      // A Hello or a drop claim was accepted: the peer may hold more
      // request bytes from now on.
      serving.authenticated = true;
      serving.conn.mark_authenticated();
    }
    if (!msg) return std::nullopt;
    return net::encode_frame(*msg);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

asio::awaitable<void> deliver(std::shared_ptr<Request> item, std::shared_ptr<Serving> serving);

// Serves the queued requests of a connection in order, on the blocking pool.
void drain(const std::shared_ptr<Serving>& serving) {
  for (;;) {
    std::shared_ptr<Request> item;
    {
      std::lock_guard lock(serving->jobs_mutex);
      if (serving->jobs.empty()) {
        serving->draining = false;
        return;
      }
      item = std::move(serving->jobs.front());
      serving->jobs.pop_front();
    }
    item->reply = serve_one(*serving, item->request);
    serving->queued.fetch_sub(1, std::memory_order_acq_rel);
    asio::co_spawn(serving->ex, deliver(std::move(item), serving), asio::detached);
  }
}

// Queues a request for the blocking pool, starting a drain when none runs.
// The drain is posted after the lock is released: waking a pool thread
// while holding it would keep the drain waiting for the lock meanwhile.
void enqueue(const std::shared_ptr<Serving>& serving, std::shared_ptr<Request> item) {
  {
    std::lock_guard lock(serving->jobs_mutex);
    serving->jobs.push_back(std::move(item));
    if (serving->draining) return;
    serving->draining = true;
  }
  try {
    auto pool = asio::use_service<detail::BlockingPool>(asio::query(serving->ex, asio::execution::context)).executor();
    asio::post(pool, [serving] { drain(serving); });
  } catch (...) {
    std::lock_guard lock(serving->jobs_mutex);
    serving->draining = false;
    throw;
  }
}

// One reply's delivery, apart from the connection's loop: the frame, or
// only the end of the send side when there is no reply (a request that did
// not read, was not served or was refused), so that the requester's read
// ends early instead of waiting. The request's slot is given back after.
asio::awaitable<void> deliver(std::shared_ptr<Request> item, std::shared_ptr<Serving> serving) {
  bool answered = false;
  if (item->reply) {
    try {
      co_await net::send_frame(item->stream, std::move(*item->reply));
      answered = true;
    } catch (const std::exception&) {
    }
  }
  if (!answered) {
    try {
      co_await item->stream.finish();
    } catch (const std::exception&) {
    }
  }
  const std::size_t units = item->units;
  item.reset();
  for (std::size_t i = 0; i < units; ++i) serving->slots.try_receive([](asio::error_code, bool) {});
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
  endpoint->set_held_bounds(net::request_held_bounds);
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
  auto claim = std::make_shared<storage::RootClaim>(storage::claim_catalog_root(node.data_dir, folder_id, path));
  auto catalog = std::make_shared<CatalogLock>(storage::open_claimed_catalog(*claim));
  auto known = std::make_shared<storage::KnownFiles>();
  {
    std::lock_guard lock(catalog->mutex);
    claim->check_folder(catalog->catalog);
    try {
      storage::scan_folder(catalog->catalog, folder_id, path, node.data_dir, nullptr, known.get(),
                           node.folders->plans.get());
    } catch (...) {
      // A folder that was recorded for the id just now and could not be
      // scanned (a mistyped path, most often) leaves the id as it was.
      if (claim->recorded_now()) {
        try {
          storage::clear_folder_rows(catalog->catalog, folder_id);
          claim->undo();
        } catch (const std::exception&) {
        }
      }
      throw;
    }
  }
  auto folder = std::make_shared<SharedFolder>(SharedFolder{folder_id, fs::path(path), catalog, sync_mode,
                                                            node.data_dir, std::move(claim), node.folders->plans,
                                                            std::move(known)});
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
  auto ex = co_await asio::this_coro::executor;
  auto serving = std::make_shared<Serving>(ex, conn, std::move(drops), std::move(folders));
  // Requests are read one at a time, in the order of their streams, and
  // served in that order: the grant of a Hello holds for the requests behind
  // it and for no request before it. Requests that read files, hash them or
  // scan the catalog, and the encoding of their (large) replies, are served
  // on the blocking pool, from a queue of this connection: the runtime's
  // threads drive the endpoint and must not wait for the disk, and requests
  // asked ahead are served back to back there while the next ones are read.
  // A Hello (or a DropComplete) with nothing queued before it is answered
  // at once on this thread, so it never waits behind other connections'
  // file work; behind this connection's own it goes to the queue too.
  // Each reply is delivered apart from this loop; what a connection holds
  // at once is bounded by kUnitsHeld.
  for (;;) {
    try {
      auto taking = serving->slots.async_send(kNoError, true, asio::use_awaitable);
      co_await std::move(taking);
    } catch (const std::exception&) {
      co_return;
    }
    auto item = std::make_shared<Request>();
    try {
      item->stream = co_await conn.accept_bi();
    } catch (const std::exception&) {
      co_return;
    }
    try {
      item->request = co_await net::read_request(item->stream);
    } catch (const std::exception&) {
    }
    // The slot taken above covers one unit; a larger reply waits for more.
    const std::size_t units = units_of(item->request);
    try {
      for (; item->units < units; ++item->units) {
        auto taking = serving->slots.async_send(kNoError, true, asio::use_awaitable);
        co_await std::move(taking);
      }
    } catch (const std::exception&) {
      co_return;
    }
    if (!(item->request && touches_files(*item->request)) &&
        serving->queued.load(std::memory_order_acquire) == 0) {
      item->reply = serve_one(*serving, item->request);
      asio::co_spawn(ex, deliver(std::move(item), serving), asio::detached);
      continue;
    }
    serving->queued.fetch_add(1, std::memory_order_acq_rel);
    try {
      enqueue(serving, std::move(item));
    } catch (const std::exception&) {
      co_return;  // the runtime is shutting down
    }
  }
}

}  // namespace kavri
