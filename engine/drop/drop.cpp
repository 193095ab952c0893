#include "engine/drop/drop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <tuple>
#include <unordered_set>
#include <variant>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/ids.h"
#include "engine/net/addresses.h"
#include "engine/net/framing.h"
#include "engine/net/pipeline.h"
#include "engine/storage/batch_store.h"
#include "engine/storage/chunker.h"
#include "engine/storage/partial_file.h"
#include "engine/storage/paths.h"
#include "engine/storage/piece_writer.h"
#include "engine/storage/scan.h"
#include "engine/util/blake3.h"
#include "engine/util/clock.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/utf8.h"

namespace kavri::drop {

namespace fs = std::filesystem;
using namespace records;
using storage::detail::Fd;

namespace {

constexpr std::size_t kHashBlock = 65536;
constexpr auto kListenWindow = std::chrono::milliseconds(1500);
constexpr std::size_t kBeaconBuffer = 1024;
// Pieces of a file that wait to be written, beside those being written.
constexpr std::size_t kWaitingPieces = 4;

constexpr std::string_view kNoSenders =
    "No active Quick Drop senders found on your local Wi-Fi. Ensure both devices are on the same "
    "network or use the Drop Ticket / QR code.";

std::uint32_t piece_count(std::uint64_t size) {
  if (size == 0) return 1;
  return static_cast<std::uint32_t>((size + kPieceSize - 1) / kPieceSize);
}

// Reads the file front to back in 64 KiB blocks and returns its digest.
std::string hash_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno);
  Blake3Hasher hasher;
  std::vector<std::uint8_t> block(kHashBlock);
  for (;;) {
    ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) break;
    hasher.update(std::span<const std::uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return hash_hex(hasher.finalize());
}

// One request and its reply. `msg` is a named value of the caller: GCC 12
// mishandles class-type temporaries inside a co_await expression.
asio::awaitable<WireMessage> request(net::Connection& conn, WireMessage& msg) {
  auto op = net::send_request(conn, std::move(msg));
  co_return co_await std::move(op);
}

bool is_sep(char c, bool verbatim) { return c == '\\' || (!verbatim && c == '/'); }

// Splits off the next component: (text up to the separator, rest after it).
std::pair<std::string_view, std::string_view> next_component(std::string_view s, bool verbatim) {
  for (std::size_t i = 0; i < s.size(); ++i)
    if (is_sep(s[i], verbatim)) return {s.substr(0, i), s.substr(i + 1)};
  return {s, {}};
}

bool is_drive(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Length of the Windows path prefix of `s` (drive, \\server\share,
// \\?\..., \\.\device), and whether it is a verbatim one, in which only the
// backslash separates and "." is a component of its own.
std::pair<std::size_t, bool> windows_prefix(std::string_view s) {
  // The first bytes are matched with "/" read as "\".
  std::string head(s.substr(0, 8));
  for (char& c : head)
    if (c == '/') c = '\\';
  auto starts = [&](std::string_view p) { return head.size() >= p.size() && head.compare(0, p.size(), p) == 0; };
  if (!starts("\\\\")) return {is_drive(s) ? 2 : 0, false};
  if (starts("\\\\?\\") && s.substr(0, 4).find('/') == std::string_view::npos) {
    std::string_view rest = s.substr(4);
    if (rest.substr(0, 4) == "UNC\\") {
      auto [server, after] = next_component(s.substr(8), true);
      std::size_t len = 8 + server.size();
      if (len < s.size()) len += 1 + next_component(after, true).first.size();
      return {len, true};
    }
    if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\')) return {6, true};
    return {4 + next_component(rest, true).first.size(), true};
  }
  if (starts("\\\\.\\")) return {4 + next_component(s.substr(4), false).first.size(), false};
  auto [server, after] = next_component(s.substr(2), false);
  std::string_view share = next_component(after, false).first;
  if (!server.empty() && !share.empty()) return {2 + server.size() + 1 + share.size(), false};
  return {0, false};
}

// The pieces of the offered files, in order, asked for ahead through one
// pipeline: the sender serves a connection's streams in order, so it reads,
// encodes and sends the next pieces (of this file and of the files after
// it) while this side checks and writes the one before. What is out is
// bounded by the number of requests and by the bytes their pieces are
// declared to hold, so that memory stays flat however large the files.
class PieceFetcher {
 public:
  static constexpr std::size_t kWindow = 64;
  static constexpr std::uint64_t kWindowBytes = 4 * kPieceSize;

  PieceFetcher(net::Connection conn, std::string drop_id, const std::vector<DropFileInfo>& files)
      : pipe_(std::move(conn)), drop_id_(std::move(drop_id)), files_(files) {
    skip_files_without_pieces();
  }

  // The reply to the next piece: piece 0, 1, ... of the first file with
  // pieces, then of the next.
  asio::awaitable<WireMessage> next() {
    while (pipe_.in_flight() < kWindow && file_ < files_.size()) {
      const std::uint64_t bytes = declared(files_[file_].size, piece_);
      if (bytes_ > 0 && bytes_ + bytes > kWindowBytes) break;
      WireMessage msg = DropRequestChunk{drop_id_, static_cast<std::uint32_t>(file_), piece_};
      auto sending = pipe_.send(std::move(msg));
      co_await std::move(sending);
      asked_.push_back(bytes);
      bytes_ += bytes;
      if (++piece_ == files_[file_].chunk_count) {
        ++file_;
        piece_ = 0;
        skip_files_without_pieces();
      }
    }
    if (asked_.empty()) throw Error("No piece request in flight");
    bytes_ -= asked_.front();
    asked_.pop_front();
    auto receiving = pipe_.next();
    co_return co_await std::move(receiving);
  }

 private:
  // Bytes of piece `c` of a file of `size` bytes.
  static std::uint64_t declared(std::uint64_t size, std::uint32_t c) {
    const std::uint64_t start = std::uint64_t{c} * kPieceSize;
    return size > start ? std::min(kPieceSize, size - start) : 0;
  }
  void skip_files_without_pieces() {
    while (file_ < files_.size() && files_[file_].chunk_count == 0) ++file_;
  }

  net::RequestPipeline pipe_;
  const std::string drop_id_;
  const std::vector<DropFileInfo>& files_;
  std::size_t file_ = 0;     // the next piece to ask for
  std::uint32_t piece_ = 0;
  std::deque<std::uint64_t> asked_;  // declared bytes of each piece in flight
  std::uint64_t bytes_ = 0;
};

}  // namespace

namespace detail {

std::string local_file_name(std::string_view offered, std::size_t index) {
  auto [prefix_len, verbatim] = windows_prefix(offered);
  std::string_view rest = offered.substr(prefix_len);
  // The last component, empty ones (and outside verbatim paths ".") dropped.
  std::string_view last;
  bool found = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && !is_sep(rest[i], verbatim)) continue;
    std::string_view part = rest.substr(start, i - start);
    if (!part.empty() && (verbatim || part != ".")) {
      last = part;
      found = true;
    }
    start = i + 1;
  }
  // Only a plain name: not ".", not "..", and (in a verbatim path, where "/"
  // does not separate) no slash that would lead out of the destination here.
  if (!found || last == "." || last == ".." || last.find('/') != std::string_view::npos)
    return "file_" + std::to_string(index);
  return lossy_utf8(last);
}

}  // namespace detail

asio::awaitable<DropTicket> create_drop(const DropHost& node, std::vector<std::string> paths) {
  auto ex = co_await asio::this_coro::executor;
  const net::QuicTransport& quic = node.quic_transport();
  const std::uint16_t port = quic.local_port;
  std::vector<SocketAddress> addresses = net::list_direct_addresses(port);

  std::vector<fs::path> kept;
  std::vector<DropFileInfo> files;
  for (const std::string& text : paths) {
    fs::path path(text);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = path.filename().empty() ? std::string("file") : lossy_utf8(path.filename().native());
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::string digest = hash_file(path);
    files.push_back(DropFileInfo{std::move(name), size, std::move(digest), piece_count(size)});
    kept.push_back(std::move(path));
  }
  if (kept.empty()) throw Error("No valid files provided for quick drop");

  auto session = std::make_shared<DropSession>();
  session->drop_id = make_drop_id();
  session->pin_code = make_pin();
  session->auth_token = make_drop_token();
  session->paths = std::move(kept);
  session->files = files;
  session->expires_at = clock::unix_seconds().value_or(0) + kDropLifetime;
  {
    DropRegistry& registry = node.drop_registry();
    std::lock_guard lock(registry.mutex);
    registry.sessions[session->drop_id] = session;
    registry.ended.erase(session->drop_id);
  }
  log::info(log::kDrop, "Created Quick Drop: ID={}", session->drop_id);

  DropTicket ticket;
  ticket.version = 1;
  ticket.drop_id = session->drop_id;
  ticket.pin_code = session->pin_code;
  ticket.auth_token = session->auth_token;
  ticket.node_id = quic.node_id;
  ticket.direct_addresses = std::move(addresses);
  ticket.files = std::move(files);
  ticket.expires_at = session->expires_at;

  // The session keeps the stop handle for its whole life; should the drop be
  // gone already, releasing our reference below ends the beacon at once.
  try {
    session->beacon_stop = net::start_drop_beacon(ex, quic.node_id, session->drop_id, port);
  } catch (const std::exception&) {
    // served without a beacon: receivers need the ticket
  }
  co_return ticket;
}

asio::awaitable<DropReceiveSummary> receive_drop(const DropHost& node, DropTicket ticket,
                                                 std::optional<std::string> pin, fs::path destination) {
  // 1: the destination, opened once; every file is created relative to it.
  if (destination.empty()) destination = ".";
  {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) throw os_error(ec);
  }
  Fd dir(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno);
  // What a receive that died part-way left behind.
  auto partials = storage::PartialRecords::open(node.data_directory());
  partials->remove_stale(destination, /*below=*/false);

  // 2: credentials.
  const std::string pin_code = pin ? *pin : ticket.pin_code;

  // 3: the first address that connects is the one used.
  net::Connection conn;
  std::optional<Error> last_error;
  for (const SocketAddress& addr : ticket.direct_addresses) {
    log::info(log::kDrop, "Attempting connection for Quick Drop to {}", addr.to_string());
    try {
      auto connecting = net::connect_to_peer(node.quic_transport(), addr, ticket.node_id);
      conn = co_await std::move(connecting);
    } catch (const Error& e) {
      last_error = e;
    } catch (const std::exception& e) {
      last_error = Error(e.what());
    }
    if (conn) break;
  }
  if (!conn) {
    if (last_error) throw *last_error;
    throw Error("No reachable direct address");
  }

  // 4: claim the drop.
  WireMessage out = DropHello{ticket.drop_id, ticket.auth_token, pin_code};
  WireMessage reply = co_await request(conn, out);
  auto* ack = std::get_if<DropHelloAck>(&reply);
  if (!ack) throw Error("Unexpected response to DropHello");
  if (!ack->accepted) throw Error("Quick Drop rejected: " + debug_option(ack->reason));
  const std::vector<DropFileInfo> offered = std::move(ack->files);

  // 5: each file, piece by piece, hashed and written under a temporary
  // name on the blocking pool while the next pieces arrive (a small file is
  // kept in memory instead); once complete and verified it is handed to the
  // store, which gives it its name on the blocking pool, in batches that
  // share one trip to the disk, and never in place of a file that is there.
  // The receive succeeds only once every file is durable under its name. On
  // a failure the files verified before it are stored, and the failure is
  // what the receive reports; nothing of the failing file stays. Leaving
  // any other way (the receive being destroyed) removes the temporary files
  // that were not yet stored.
  DropReceiveSummary summary;
  const auto ex = co_await asio::this_coro::executor;
  auto where = std::make_shared<const Fd>(std::move(dir));
  PieceFetcher fetcher(conn, ticket.drop_id, offered);
  storage::BatchStore store(ex, storage::CommitBatch::Naming::keeping_existing);
  std::vector<std::string> names;  // the local name of each file handed to the store
  // No temporary file takes the name of a file of this receive, so a name
  // is only ever held by a file stored before it or by one that this
  // receive did not make.
  std::unordered_set<std::string> final_names;
  for (std::size_t i = 0; i < offered.size(); ++i)
    final_names.insert(storage::fitted_name(detail::local_file_name(offered[i].name, i)));
  auto reserved = std::make_shared<const std::unordered_set<std::string>>(std::move(final_names));
  std::unordered_set<std::string> stored_names;
  auto report_stored = [&] {
    for (storage::BatchStore::Stored& s : store.take_stored()) {
      ++summary.files_transferred;
      log::info(log::kDrop, "Received and verified: {} ({} bytes)", printable_name(s.name), offered[s.index].size);
      const std::string wanted = storage::fitted_name(names[s.index]);
      const bool held_by_earlier = s.name != wanted && stored_names.count(wanted) != 0;
      stored_names.insert(s.name);
      summary.files.push_back(ReceivedFile{names[s.index], std::move(s.name), held_by_earlier});
    }
  };
  std::exception_ptr failure;
  try {
    for (std::size_t i = 0; i < offered.size(); ++i) {
      const DropFileInfo& info = offered[i];
      std::string name = detail::local_file_name(info.name, i);
      if (name.find('\0') != std::string::npos) throw Error("file name contained an unexpected NUL byte");
      const bool in_memory = info.chunk_count == 1 && info.size <= storage::BatchStore::kWholeBytes;
      std::optional<storage::PieceWriter> writer;
      if (!in_memory)
        writer.emplace(ex, std::make_unique<storage::PartialFile>(where->get(), name, 0644, partials, reserved.get()),
                       kWaitingPieces);
      std::vector<std::uint8_t> content;  // of a file kept in memory
      // Fed on the pool, piece after piece, as they are written; read once
      // the writer is done.
      auto hasher = std::make_shared<Blake3Hasher>();
      std::uint64_t written = 0;
      std::exception_ptr receiving_failed;
      try {
        for (std::uint32_t c = 0; c < info.chunk_count; ++c) {
          auto receiving = fetcher.next();
          WireMessage piece_reply = co_await std::move(receiving);
          auto* piece = std::get_if<DropChunkData>(&piece_reply);
          if (!piece) throw Error(fmt::format("Failed to download chunk {} for {}", c, printable_name(name)));
          if (piece->data.size() > info.size - written)
            throw Error(fmt::format("Quick Drop sender sent more than the {} bytes declared for {}", info.size,
                                    printable_name(name)));
          const std::uint64_t offset = written;
          written += piece->data.size();
          summary.bytes_transferred += piece->data.size();
          if (in_memory) {
            hasher->update(std::span<const std::uint8_t>(piece->data));
            content = std::move(piece->data);
            continue;
          }
          storage::PieceWriter::Work hash = [hasher](std::span<const std::uint8_t> bytes) { hasher->update(bytes); };
          auto handing = writer->add(offset, std::move(piece->data), std::move(hash));
          co_await std::move(handing);
        }
      } catch (...) {
        receiving_failed = std::current_exception();
      }
      // A piece handed over before a failure may have failed first.
      std::unique_ptr<storage::PartialFile> part;
      if (writer) {
        auto finishing = writer->finish(receiving_failed);
        part = co_await std::move(finishing);
        writer.reset();
      } else if (receiving_failed) {
        std::rethrow_exception(receiving_failed);
      }
      if (written != info.size)
        throw Error(fmt::format("Quick Drop sender sent {} of the {} bytes declared for {}", written, info.size,
                                printable_name(name)));
      if (hash_hex(hasher->finalize()) != info.blake3_hash)
        throw Error(fmt::format("Integrity check failed for {}: hash mismatch", printable_name(name)));
      names.push_back(name);
      if (in_memory) {
        auto write = [where, name, partials, reserved, content = std::move(content)] {
          auto made = std::make_unique<storage::PartialFile>(where->get(), name, 0644, partials, reserved.get(),
                                                             storage::PartialFile::Form::unnamed_when_free);
          storage::write_all_at(made->fd(), 0, content);
          return made;
        };
        auto storing = store.add_whole(info.size, std::move(write));
        co_await std::move(storing);
      } else {
        auto storing = store.add(std::move(part), info.size);
        co_await std::move(storing);
      }
      report_stored();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    auto finishing = store.finish();
    co_await std::move(finishing);
  } catch (const std::exception& e) {
    if (!failure) failure = std::current_exception();
    else log::warn(log::kDrop, "Failed to store the files received before the receive failed: {}", e.what());
  }
  // Whatever failed, each file under its final name now is reported.
  report_stored();
  if (failure) std::rethrow_exception(failure);

  // 6: tell the sender; whatever happens to this message does not matter.
  out = DropComplete{ticket.drop_id};
  try {
    WireMessage ignored = co_await request(conn, out);
  } catch (const std::exception&) {
  }
  co_return summary;
}

asio::awaitable<DropReceiveSummary> receive_drop_by_pin(const DropHost& node, std::string pin,
                                                        fs::path destination) {
  using namespace asio::experimental::awaitable_operators;
  using asio::experimental::as_tuple;
  auto ex = co_await asio::this_coro::executor;

  // 1: the beacon port without address reuse; when it is taken, a port of
  // the system's choosing, where no beacon arrives.
  asio::ip::udp::socket socket(ex);
  {
    std::error_code ec;
    socket.open(asio::ip::udp::v4(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), net::kBeaconPort), ec);
    if (ec) {
      socket.close(ec);
      ec.clear();
      socket.open(asio::ip::udp::v4(), ec);
      if (!ec) socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
      if (ec) throw os_error(ec);
    }
  }

  // 2: listen for the whole window; the first sender heard for a drop id is
  // the one used.
  std::vector<DiscoveredDrop> found;
  const auto deadline = std::chrono::steady_clock::now() + kListenWindow;
  asio::steady_timer timer(ex);
  std::array<std::uint8_t, kBeaconBuffer> buffer;
  while (std::chrono::steady_clock::now() < deadline) {
    timer.expires_at(deadline);
    asio::ip::udp::endpoint from;
    auto receiving = socket.async_receive_from(asio::buffer(buffer), from, as_tuple(asio::use_awaitable));
    auto waiting = timer.async_wait(as_tuple(asio::use_awaitable));
    auto first = std::move(receiving) || std::move(waiting);
    auto which = co_await std::move(first);
    if (which.index() == 1) break;  // the window is over
    auto [ec, n] = std::get<0>(which);
    if (ec) break;  // a receive error ends the window early
    if (!from.address().is_v4()) continue;
    auto heard = detail::parse_drop_beacon(std::span<const std::uint8_t>(buffer.data(), n),
                                           from.address().to_v4().to_bytes());
    if (!heard) continue;
    bool known = false;
    for (const DiscoveredDrop& d : found) known = known || d.drop_id == heard->drop_id;
    if (!known) found.push_back(std::move(*heard));
  }
  {
    std::error_code ignored;
    socket.close(ignored);
  }

  if (found.empty()) throw Error(std::string(kNoSenders));

  // 5-6: one whole receive per sender, in the order heard.
  std::optional<Error> last_error;
  for (const DiscoveredDrop& d : found) {
    DropTicket ticket;
    ticket.version = 1;
    ticket.drop_id = d.drop_id;
    ticket.pin_code = pin;
    ticket.node_id = d.node_id;
    ticket.direct_addresses = {d.address};
    std::optional<std::string> given = pin;
    std::optional<DropReceiveSummary> result;
    try {
      auto attempt = receive_drop(node, std::move(ticket), std::move(given), destination);
      result = co_await std::move(attempt);
    } catch (const Error& e) {
      last_error = e;
    } catch (const std::exception& e) {
      last_error = Error(e.what());
    }
    if (result) co_return *result;
  }
  throw *last_error;
}

}  // namespace kavri::drop
