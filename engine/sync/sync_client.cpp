#include "engine/sync/sync_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "engine/net/framing.h"
#include "engine/net/pipeline.h"
#include "engine/storage/batch_store.h"
#include "engine/storage/chunker.h"
#include "engine/storage/partial_file.h"
#include "engine/storage/paths.h"
#include "engine/storage/piece_writer.h"
#include "engine/storage/root_claim.h"
#include "engine/storage/scan.h"
#include "engine/sync/folder_service.h"
#include "engine/util/blake3.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/utf8.h"

namespace kavri::sync {

namespace fs = std::filesystem;
using namespace records;

namespace {

void check_peer_path(const std::string& path, std::string_view what) {
  if (!storage::is_safe_relative_path(path))
    throw Error(fmt::format("Refusing unsafe {} path from peer: {}", what, debug_str(path)));
}

// A plan must describe the whole file and nothing else: its chunks, in
// order, follow each other from offset 0 to `total_size` (only an empty file
// may have one chunk of length 0). Otherwise the written file would have
// holes, or bytes the sharer never vouched for.
void check_plan_covers(const std::string& rel, const FileManifest& plan) {
  const bool empty_file = plan.total_size == 0 && plan.chunks.size() == 1;
  std::uint64_t next = 0;
  for (const ChunkInfo& c : plan.chunks) {
    if (c.offset != next || (c.length == 0 && !empty_file) || c.length > plan.total_size - next)
      throw Error(fmt::format("Chunk plan for {} does not cover its {} bytes without gaps or overlaps",
                              printable_name(rel), plan.total_size));
    next += c.length;
  }
  if (next != plan.total_size)
    throw Error(fmt::format("Chunk plan for {} does not cover its {} bytes without gaps or overlaps",
                            printable_name(rel), plan.total_size));
}

// Refuses a file that cannot fit on the destination's file system, before
// anything of it is written.
void check_free_space(int dir, const std::string& rel, std::uint64_t size) {
  struct statvfs st;
  if (::fstatvfs(dir, &st) != 0)
    throw os_error(errno).context(fmt::format("Failed to read the free space for {}", printable_name(rel)));
  // A file system that reports no size at all (ramfs, some virtual and
  // network ones) tells nothing about its room: the write finds out.
  if (st.f_blocks == 0) return;
  std::uint64_t available;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail), static_cast<std::uint64_t>(st.f_frsize),
                             &available))
    available = UINT64_MAX;
  if (size > available)
    throw Error(fmt::format("Not enough free space for {}: {} bytes needed, {} bytes available",
                            printable_name(rel), size, available));
}

// Chunks of a large file that wait to be written, beside those being
// written.
constexpr std::size_t kWaitingChunks = 16;

Error content_mismatch(const std::string& rel) {
  return Error(fmt::format("Content of {} does not match the folder's manifest", printable_name(rel)));
}

// The longest file name that the destination's file system holds.
std::size_t name_max_of(const fs::path& root) {
  const long max = ::pathconf(root.c_str(), _PC_NAME_MAX);
  return max > 0 ? static_cast<std::size_t>(max) : 255;
}

// Why the destination cannot hold `rel` (a name in it longer than
// `name_max` bytes), or nothing when it can.
std::optional<std::string> unstorable(std::string_view rel, std::size_t name_max) {
  while (!rel.empty()) {
    const std::size_t slash = std::min(rel.find('/'), rel.size());
    if (slash > name_max) return os_error(ENAMETOOLONG).message();
    rel.remove_prefix(std::min(slash + 1, rel.size()));
  }
  return std::nullopt;
}

// One request and its reply. `msg` is a named value of the caller: GCC 12
// mishandles class-type temporaries inside a co_await expression, so none
// may appear there.
asio::awaitable<WireMessage> request(net::Connection& conn, WireMessage& msg) {
  auto op = net::send_request(conn, std::move(msg));
  co_return co_await std::move(op);
}

// Where the node's own data directory lies in the destination ("/"-separated
// path), when it lies there at all.
std::optional<std::string> own_data_dir_below(const fs::path& root, const fs::path& data_dir) {
  std::error_code ec;
  fs::path real_root = fs::canonical(root, ec);
  if (ec) return std::nullopt;
  fs::path real_data = fs::canonical(data_dir, ec);
  if (ec) return std::nullopt;
  std::string prefix = real_root.native();
  if (prefix.back() != '/') prefix += '/';
  const std::string& data = real_data.native();
  if (data.size() <= prefix.size() || data.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  return data.substr(prefix.size());
}

bool within(std::string_view path, std::string_view dir) {
  return path == dir || (path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/');
}

// Whatever a peer names in the node's own data directory (a deletion also
// when it names a folder that holds it) is passed over: the peer's word never
// writes or removes our catalogs and identity.
void pass_over_own_data_dir(ManifestResponse& manifest, const fs::path& root, const fs::path& data_dir) {
  auto own = own_data_dir_below(root, data_dir);
  if (!own) return;
  auto passed_over = [&](const std::string& path) {
    log::warn(log::kSync, "Passing over {} from the peer: it lies in this node's data directory",
              debug_str(path));
    return true;
  };
  std::erase_if(manifest.files, [&](const TrackedFile& f) {
    return within(f.relative_path, *own) && passed_over(f.relative_path);
  });
  std::erase_if(manifest.tombstones, [&](const Tombstone& t) {
    return (within(t.relative_path, *own) || within(*own, t.relative_path)) && passed_over(t.relative_path);
  });
}

// Whether `rel` below `root` is a temporary file of a receive of this node's
// (another one, still going: what a receive that died left was swept at the
// start). A peer's word neither removes nor replaces it; a file of the
// user's that merely has such a name is handled like any other.
bool being_received(const storage::PartialRecords& partials, const fs::path& root, const std::string& rel) {
  if (!storage::is_partial_path(rel)) return false;
  try {
    auto parent = storage::detail::open_parent_nofollow(root, rel, /*create=*/false);
    struct stat st;
    return parent && ::fstatat(parent->dir.get(), parent->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           partials.holds(parent->name, st);
  } catch (const std::exception&) {
    return false;
  }
}

// The requests of the fetch, sent ahead through one pipeline: the plans of
// the next files, and the chunks of every file whose plan has arrived, in
// file order. The sharing side serves a connection's streams in order, so
// it works on the next requests while this side writes and checks what came
// before; with small files the requests of many files are out at once.
// Replies are taken by what they answer; one that arrives before it is
// wanted waits here, and so does a failure, until that request is taken.
//
// What is out is bounded twice: by the number of requests in flight, and by
// the chunk bytes asked for and not yet taken (in flight or waiting here),
// so a large file keeps no more than that in memory however fast it comes.
class Fetcher {
 public:
  static constexpr std::size_t kWindow = 64;
  static constexpr std::uint64_t kWindowBytes = 8u << 20;
  // Plans asked for beyond the file being fetched.
  static constexpr std::size_t kPlansAhead = 48;

  Fetcher(net::Connection conn, std::string folder_id, std::vector<const TrackedFile*> files)
      : pipe_(std::move(conn)), folder_id_(std::move(folder_id)), files_(std::move(files)) {}

  const std::vector<const TrackedFile*>& files() const { return files_; }

  // The plan reply of file `f` (files are fetched in order).
  asio::awaitable<WireMessage> plan(std::size_t f) {
    current_ = f;
    auto op = take(Key{f, kPlan});
    co_return co_await std::move(op);
  }
  // The reply to chunk `chunk` of the current file.
  asio::awaitable<WireMessage> chunk(const ChunkInfo& chunk) {
    auto op = take(Key{current_, chunk.index});
    WireMessage reply = co_await std::move(op);
    bytes_ -= std::min<std::uint64_t>(bytes_, chunk.length);
    co_return reply;
  }

 private:
  static constexpr std::int64_t kPlan = -1;
  struct Key {
    std::size_t file;
    std::int64_t chunk;  // kPlan for the plan request
    bool operator==(const Key&) const = default;
  };
  struct Arrived {
    Key key;
    std::optional<WireMessage> reply;
    std::exception_ptr error;
  };
  // A file whose plan has arrived, with the chunks not yet asked for.
  struct Planned {
    std::size_t file;
    std::vector<ChunkInfo> chunks;
    std::size_t next = 0;
  };

  asio::awaitable<void> top_up() {
    while (pipe_.in_flight() < kWindow) {
      WireMessage msg;
      Key key;
      while (!planned_.empty() && planned_.front().next == planned_.front().chunks.size()) planned_.pop_front();
      const ChunkInfo* chunk = planned_.empty() ? nullptr : &planned_.front().chunks[planned_.front().next];
      if (chunk != nullptr && (bytes_ == 0 || bytes_ + chunk->length <= kWindowBytes)) {
        Planned& p = planned_.front();
        key = Key{p.file, chunk->index};
        msg = RequestChunk{folder_id_, files_[p.file]->relative_path, chunk->index};
        bytes_ += chunk->length;
        ++p.next;
      } else if (next_plan_ < files_.size() && next_plan_ <= current_ + kPlansAhead) {
        key = Key{next_plan_, kPlan};
        msg = RequestChunkPlan{folder_id_, files_[next_plan_]->relative_path};
        ++next_plan_;
      } else {
        break;
      }
      auto op = pipe_.send(std::move(msg));
      co_await std::move(op);
      sent_.push_back(key);
    }
  }

  asio::awaitable<WireMessage> take(Key key) {
    while (true) {
      for (auto it = arrived_.begin(); it != arrived_.end(); ++it) {
        if (!(it->key == key)) continue;
        Arrived a = std::move(*it);
        arrived_.erase(it);
        if (a.error) std::rethrow_exception(a.error);
        co_return std::move(*a.reply);
      }
      auto topping = top_up();
      co_await std::move(topping);
      if (sent_.empty()) throw Error("No request in flight");
      Arrived a{sent_.front(), std::nullopt, nullptr};
      sent_.pop_front();
      try {
        auto op = pipe_.next();
        a.reply = co_await std::move(op);
      } catch (...) {
        a.error = std::current_exception();
      }
      // A plan that arrives lets its chunks be asked for at once. A plan
      // that is wrong is refused when its file's turn comes, and the
      // requests made for it go unread.
      if (a.key.chunk == kPlan && a.reply) {
        auto* plan = std::get_if<ChunkPlanResponse>(&*a.reply);
        if (plan && plan->manifest) planned_.push_back(Planned{a.key.file, plan->manifest->chunks});
      }
      arrived_.push_back(std::move(a));
    }
  }

  net::RequestPipeline pipe_;
  const std::string folder_id_;
  const std::vector<const TrackedFile*> files_;
  std::deque<Key> sent_;
  std::vector<Arrived> arrived_;
  std::deque<Planned> planned_;
  std::size_t current_ = 0, next_plan_ = 0;
  std::uint64_t bytes_ = 0;  // chunk bytes asked for and not yet taken
};

}  // namespace

asio::awaitable<SyncSummary> sync_from_ticket(const SyncHost& node, PairingTicket ticket, fs::path root) {
  const net::QuicTransport& quic = node.quic_transport();
  const fs::path& data_dir = node.data_directory();
  // 1-3: catalog path (a refused folder id creates nothing), destination,
  // catalog.
  // Nothing is created or scanned while the catalog is in use for another
  // folder. The claim changes the folder id's record and rows only when it
  // is committed, once the sharer has let this node in: a join that fails
  // before leaves them, and the destination, as they were.
  storage::RootClaim claim =
      storage::claim_catalog_root(data_dir, ticket.folder_id, root, storage::ClaimFor::joining);
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) throw os_error(ec);
  storage::Catalog catalog = storage::open_claimed_catalog(claim);
  auto partials = storage::PartialRecords::open(data_dir);

  // 4: the first address that connects is the one used.
  net::Connection conn;
  std::optional<Error> last_error;
  for (const SocketAddress& addr : ticket.direct_addresses) {
    const std::string where = addr.to_string();
    log::info(log::kCore, "Attempting connection to peer at {}", where);
    try {
      auto connecting = net::connect_to_peer(quic, addr, ticket.node_id);
      conn = co_await std::move(connecting);
    } catch (const Error& e) {
      last_error = e;
    }
    if (conn) {
      log::info(log::kCore, "Connected to peer at {}", where);
      break;
    }
    log::warn(log::kCore, "Failed to connect to {}: {}", where, last_error->debug());
  }
  if (!conn) {
    if (last_error) throw *last_error;
    throw Error("No reachable direct address");
  }

  // 5: authenticate.
  WireMessage out = Hello{quic.node_id, ticket.folder_id, ticket.auth_token};
  WireMessage reply = co_await request(conn, out);
  auto* ack = std::get_if<HelloAck>(&reply);
  if (!ack) throw Error("Unexpected response to Hello");
  if (!ack->accepted) throw Error("Handshake rejected: " + debug_option(ack->reason));
  claim.commit();
  // What a sync that died part-way left behind.
  partials->remove_stale(root, /*below=*/true);

  // 6: bring the local catalog up to date.
  storage::scan_folder(catalog, ticket.folder_id, root, data_dir);

  // 7-8: the manifest, every path checked before anything changes.
  out = RequestManifest{ticket.folder_id};
  reply = co_await request(conn, out);
  // Of the replies that are not a manifest, only a damaged catalog has its
  // own text.
  if (auto* refused = std::get_if<HelloAck>(&reply);
      refused && !refused->accepted && refused->reason == kCatalogDamaged)
    throw Error(fmt::format("The sharer's catalog of folder {} is damaged: a row of it cannot be read (the "
                            "sharing device's log names it)",
                            debug_str(ticket.folder_id)));
  if (!std::holds_alternative<ManifestResponse>(reply)) throw Error("Unexpected response to RequestManifest");
  ManifestResponse manifest = std::move(std::get<ManifestResponse>(reply));
  const bool archive = ticket.sync_mode == SyncMode::Archive;
  for (const TrackedFile& f : manifest.files) check_peer_path(f.relative_path, "file");
  if (!archive)
    for (const Tombstone& t : manifest.tombstones) check_peer_path(t.relative_path, "deletion");
  pass_over_own_data_dir(manifest, root, data_dir);

  // 9: deletions.
  SyncSummary summary;
  if (archive) {
    log::info(log::kSync, "Archive mode active: Skipping {} remote tombstones to retain local files",
              manifest.tombstones.size());
  } else {
    for (const Tombstone& t : manifest.tombstones) {
      // Another receive's file in progress is left alone.
      if (being_received(*partials, root, t.relative_path)) continue;
      storage::apply_tombstone(catalog, root, t);
      ++summary.files_deleted;
    }
  }

  // 10-11: fetch what is missing or different.
  std::unordered_map<std::string, Hash> local;
  for (TrackedFile& row : storage::list_tracked_files(catalog, ticket.folder_id))
    local.emplace(std::move(row.relative_path), row.content_hash);
  std::vector<const TrackedFile*> wanted;
  const std::size_t name_max = name_max_of(root);
  for (const TrackedFile& entry : manifest.files) {
    const std::string& rel = entry.relative_path;
    if (being_received(*partials, root, rel)) continue;
    // A name that the destination cannot hold stops only its own entry.
    if (auto why = unstorable(rel, name_max)) {
      log::warn(log::kSync, "Cannot store {}: {}", printable_name(rel), *why);
      summary.not_stored.push_back(NotStored{rel, std::move(*why)});
      continue;
    }
    if (entry.is_directory) {
      storage::create_directories_below(root, rel);
      continue;
    }
    auto it = local.find(rel);
    if (it != local.end() && it->second == entry.content_hash) continue;
    wanted.push_back(&entry);
  }
  // No temporary file takes the name of a file of this sync, which would
  // then replace it when stored.
  std::unordered_set<std::string> final_names;
  for (const TrackedFile* entry : wanted)
    final_names.insert(entry->relative_path.substr(entry->relative_path.find_last_of('/') + 1));
  auto reserved = std::make_shared<const std::unordered_set<std::string>>(std::move(final_names));
  Fetcher fetcher(conn, ticket.folder_id, std::move(wanted));
  // Verified files are stored in batches while the fetch goes on; each
  // stored file is remembered with its verified hash and its stat right
  // after the rename, so that the closing rescan takes the hash instead of
  // reading the file back (see scan_folder).
  const auto ex = co_await asio::this_coro::executor;
  storage::BatchStore storer(ex, storage::CommitBatch::Naming::replacing);
  std::exception_ptr failure;
  try {
    for (std::size_t f = 0; f < fetcher.files().size(); ++f) {
      const TrackedFile& entry = *fetcher.files()[f];
      const std::string& rel = entry.relative_path;
      log::info(log::kSync, "Downloading {}...", printable_name(rel));
      auto asking = fetcher.plan(f);
      reply = co_await std::move(asking);
      auto* plan = std::get_if<ChunkPlanResponse>(&reply);
      if (!plan || !plan->manifest) throw Error("Failed to get chunk plan for " + printable_name(rel));
      const FileManifest file_plan = std::move(*plan->manifest);
      if (file_plan.chunks.size() <= 1 && file_plan.total_size <= storage::BatchStore::kWholeBytes) {
        check_plan_covers(rel, file_plan);
        if (file_plan.file_hash != entry.content_hash) throw content_mismatch(rel);
        std::vector<std::uint8_t> content;
        std::optional<ChunkInfo> only;
        for (const ChunkInfo& chunk : file_plan.chunks) {
          auto fetching = fetcher.chunk(chunk);
          WireMessage data_reply = co_await std::move(fetching);
          auto* data = std::get_if<ChunkData>(&data_reply);
          if (!data) throw Error(fmt::format("Failed to download chunk {}", chunk.index));
          storage::check_chunk(chunk, data->data);
          content = std::move(data->data);
          only = chunk;
        }
        Blake3Hasher whole;
        whole.update(std::span<const std::uint8_t>(content));
        if (whole.finalize() != entry.content_hash) throw content_mismatch(rel);
        summary.bytes_transferred += content.size();
        // Its temporary file is made and written on the pool.
        const std::uint64_t size = content.size();
        auto write = [root, rel, only, partials, reserved, content = std::move(content)]() {
          std::optional<storage::detail::ParentDir> parent =
              storage::detail::open_parent_nofollow(root, rel, /*create=*/true);
          check_free_space(parent->dir.get(), rel, content.size());
          auto part = std::make_unique<storage::PartialFile>(parent->dir.get(), parent->name, 0666, partials,
                                                             reserved.get(),
                                                             storage::PartialFile::Form::unnamed_when_free);
          if (only) storage::write_chunk_to(part->fd(), *only, content);
          return part;
        };
        auto storing = storer.add_whole(size, std::move(write));
        co_await std::move(storing);
        ++summary.files_transferred;
        continue;
      }

      // The file is written under a temporary name beside its final one and
      // takes its place only when complete and verified; the local file, if
      // any, stays whole until then. Leaving this scope any other way (an
      // error, the sync being destroyed) removes the temporary file.
      std::optional<storage::detail::ParentDir> parent =
          storage::detail::open_parent_nofollow(root, rel, /*create=*/true);
      check_free_space(parent->dir.get(), rel, file_plan.total_size);
      check_plan_covers(rel, file_plan);
      if (file_plan.file_hash != entry.content_hash) throw content_mismatch(rel);
      // Each chunk is checked and written on the blocking pool while the
      // next ones arrive, one after another in plan order; the file's
      // digest is put together there as they pass.
      storage::PieceWriter writer(
          ex, std::make_unique<storage::PartialFile>(parent->dir.get(), parent->name, 0666, partials, reserved.get()),
          kWaitingChunks);
      parent.reset();
      auto written = std::make_shared<storage::ReceivedFileCheck>(file_plan);
      std::exception_ptr fetching_failed;
      try {
        for (std::size_t position = 0; position < file_plan.chunks.size(); ++position) {
          const ChunkInfo& chunk = file_plan.chunks[position];
          auto fetching = fetcher.chunk(chunk);
          WireMessage data_reply = co_await std::move(fetching);
          auto* data = std::get_if<ChunkData>(&data_reply);
          if (!data) throw Error(fmt::format("Failed to download chunk {}", chunk.index));
          summary.bytes_transferred += data->data.size();
          storage::PieceWriter::Work check = [position, written](std::span<const std::uint8_t> bytes) {
            written->check(position, bytes);
          };
          auto handing = writer.add(chunk.offset, std::move(data->data), std::move(check));
          co_await std::move(handing);
        }
      } catch (...) {
        fetching_failed = std::current_exception();
      }
      // A chunk handed over before a failure may have failed its check first.
      auto finishing = writer.finish(fetching_failed);
      std::unique_ptr<storage::PartialFile> part = co_await std::move(finishing);
      if (written->file_digest() != entry.content_hash) throw content_mismatch(rel);
      auto storing = storer.add(std::move(part), file_plan.total_size);
      co_await std::move(storing);
      ++summary.files_transferred;
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // The files verified before a failure are stored too, as they would have
  // been one by one; the failure itself is what the sync reports.
  try {
    auto finishing = storer.finish();
    co_await std::move(finishing);
  } catch (const std::exception& e) {
    if (!failure) throw;
    log::warn(log::kSync, "Failed to store the files received before the sync failed: {}", e.what());
  }
  if (failure) std::rethrow_exception(failure);

  // 12: the catalog reflects what is on disk now.
  storage::KnownFiles stored;
  for (const storage::BatchStore::Stored& s : storer.take_stored()) {
    const TrackedFile& entry = *fetcher.files()[s.index];
    if (s.has_stat) stored[entry.relative_path] = storage::known_file(s.st, entry.content_hash);
  }
  storage::scan_folder(catalog, ticket.folder_id, root, data_dir, &stored);
  co_return summary;
}

}  // namespace kavri::sync
