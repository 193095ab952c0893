// Streams: the receive buffer and its reader, the send queue of chunks
// kept until acknowledged, flow-control credit, and the public Stream
// handle.
#include "engine/net/quic.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include <asio/post.hpp>
#include <fmt/format.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "engine/net/quic_detail.h"
#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"

namespace kavri::net {
namespace detail {

// `in_sendq` keeps a stream in `sendq` at most once, and only a stream with something pending is
// queued.
void ConnCore::enqueue_send(const std::shared_ptr<StreamCore>& s) {
  if (s->in_sendq || !s->send_pending()) return;
  s->in_sendq = true;
  sendq.push_back(s);
}

// `target` is the cumulative queued byte count at the time of the write. The write completes when
// `sent` reaches it, which happens once ngtcp2 has taken the bytes, not when they are
// acknowledged.
void ConnCore::check_write_done(StreamCore& s) {
  if (s.write_op && s.sent >= s.write_op->target) {
    auto op = std::move(*s.write_op);
    s.write_op.reset();
    op.done(nullptr);
  }
}

// Reading n bytes reopens n bytes of both the stream window and the connection window. Nothing is
// done with 0 bytes or a dead connection.
void ConnCore::give_credit(std::int64_t sid, size_t n) {
  if (n == 0 || !alive()) return;
  ngtcp2_conn_extend_max_stream_offset(conn, sid, n);
  ngtcp2_conn_extend_max_offset(conn, n);
}

// Only connection-level credit is returned for the discarded bytes: the stream will not read
// again, so its own window stays where it is.
void ConnCore::discard_unread(StreamCore& s) {
  const size_t unread = s.buffered();
  s.rbuf.clear();
  s.rbuf.shrink_to_fit();
  s.rhead = 0;
  if (unread && alive()) ngtcp2_conn_extend_max_offset(conn, unread);
}

void ConnCore::try_complete_read(StreamCore& s) {
  if (!s.read_op) return;
  auto& op = *s.read_op;
  size_t avail = s.buffered();
  if (avail > 0 && op.got < op.len) {
    // Copies what fits into the pending read. Example: 10 buffered bytes, a 16-byte read that
    // already holds 12 bytes → 4 bytes are copied and 6 remain buffered.
    size_t n = std::min(avail, op.len - op.got);
    std::memcpy(op.dst + op.got, s.rbuf.data() + s.rhead, n);
    s.rhead += n;
    op.got += n;
    if (s.rhead == s.rbuf.size()) {
      s.rbuf.clear();
      s.rhead = 0;
    } else if (s.rhead > (1u << 20) && s.rhead * 2 > s.rbuf.size()) {
      s.rbuf.erase(s.rbuf.begin(), s.rbuf.begin() + static_cast<std::ptrdiff_t>(s.rhead));
      s.rhead = 0;
    }
    give_credit(s.id, n);
  }
  std::exception_ptr err;
  // An exact read completes only when full; a partial read completes as soon as it has any byte.
  // The checks that follow are tried in order: stopped, reset, finished, connection dead.
  if (op.exact ? op.got == op.len : op.got > 0) {
    // complete
  } else if (s.stopped) {
    err = error_ptr(Error("stream stopped: too many request bytes held"));
  } else if (s.recv_reset) {
    err = error_ptr(Error(fmt::format("stream reset by peer: error code {}", *s.recv_reset)));
  } else if (s.fin_received && s.buffered() == 0) {
    // A partial read at a clean end of stream completes with 0 bytes and no error, which tells the
    // caller it has reached the end.
    if (op.exact) err = error_ptr(Error("stream finished early"));  // else: end of stream, 0 bytes
  } else if (!alive()) {
    err = error_ptr(current_error());
  } else {
    return;  // wait for more
  }
  auto finished = std::move(*s.read_op);
  s.read_op.reset();
  finished.done(err, err ? 0 : finished.got);
}

Stream ConnCore::make_stream(const std::shared_ptr<ConnRef>& ref, std::shared_ptr<StreamCore> s) {
  return Stream(ref, std::move(s));
}

void ConnCore::start_read(const std::shared_ptr<StreamCore>& s, std::uint8_t* dst, size_t len,
                          bool exact, ngtcp2_tstamp deadline,
                          Completion<std::exception_ptr, size_t> done) {
  assert_on_strand();
  // Only one read per stream may be pending. A second one fails at once, leaving the first
  // undisturbed.
  if (s->read_op) {
    done(error_ptr(Error("a read is already pending on this stream")), 0);
    return;
  }
  s->read_op = StreamCore::ReadOp{dst, len, 0, exact, std::move(done), deadline};
  try_complete_read(*s);
  // Synchronous completion may have returned credit, which only reaches the peer in a write.
  schedule_write();  // returned credit may need announcing
  if (s->read_op && deadline != UINT64_MAX) {
    // `deadline_reads` is an upper bound, incremented here and recounted by next_read_deadline.
    // The timer then includes this deadline.
    ++deadline_reads;
    update_timer();
  }
}

// Recounts the reads that have a deadline, because reads completed by other paths never decrement
// `deadline_reads`. Returns UINT64_MAX when there are none.
ngtcp2_tstamp ConnCore::next_read_deadline() {
  if (deadline_reads == 0) return UINT64_MAX;
  ngtcp2_tstamp next = UINT64_MAX;
  size_t n = 0;
  for (const auto& [id, s] : streams) {
    if (s->read_op && s->read_op->deadline != UINT64_MAX) {
      ++n;
      next = std::min(next, s->read_op->deadline);
    }
  }
  deadline_reads = n;
  return next;
}

void ConnCore::expire_reads(ngtcp2_tstamp ts) {
  if (deadline_reads == 0) return;
  // The due streams are collected first because the completions may change `streams`.
  std::vector<std::shared_ptr<StreamCore>> due;
  for (const auto& [id, s] : streams) {
    if (s->read_op && s->read_op->deadline <= ts) due.push_back(s);
  }
  for (auto& s : due) {
    auto op = std::move(*s->read_op);
    s->read_op.reset();
    op.done(error_ptr(Error("timed out waiting for stream data")), 0);
  }
}

void ConnCore::start_write(const std::shared_ptr<StreamCore>& s, std::string data, bool fin,
                           Completion<std::exception_ptr> done) {
  assert_on_strand();
  if (!alive()) return done(error_ptr(current_error()));
  if (s->send_stopped) return done(error_ptr(Error("stream stopped by peer")));
  // Finished by us comes before closed: a stream that closed once both
  // sides had finished was finished, not reset.
  if (s->fin_queued) return done(error_ptr(Error("stream already finished")));
  if (s->send_reset || s->closed) return done(error_ptr(Error("stream was reset")));
  if (s->write_op) return done(error_ptr(Error("a write is already pending on this stream")));
  // The FIN is recorded before the data is queued, so the data goes out first and the FIN travels
  // after its last byte.
  if (fin) s->fin_queued = true;
  // An empty write completes immediately. With fin set, it still queues the stream so the bare FIN
  // is sent.
  if (data.empty()) {
    if (fin) {
      enqueue_send(s);
      schedule_write();
    }
    return done(nullptr);
  }
  s->queued += data.size();
  s->chunks.push_back(std::move(data));
  // Example: 100 bytes already queued plus 50 new ones gives a target of 150, so this write
  // completes when `sent` reaches 150.
  s->write_op = StreamCore::WriteOp{s->queued, std::move(done)};
  enqueue_send(s);
  schedule_write();
}

void ConnCore::start_finish(const std::shared_ptr<StreamCore>& s, Completion<std::exception_ptr> done) {
  assert_on_strand();
  // Finishing twice succeeds.
  if (s->fin_queued) return done(nullptr);
  if (s->send_stopped) {
    // A peer that has read its whole frame releases its receiving side
    // (STOP_SENDING) without waiting for our FIN. Everything we queued was
    // sent: nothing is lost, so finishing succeeds.
    if (s->sent >= s->queued) return done(nullptr);
    return done(error_ptr(Error("stream stopped by peer")));
  }
  if (!alive()) return done(error_ptr(current_error()));
  if (s->send_reset) return done(error_ptr(Error("stream was reset")));
  if (s->closed) return done(error_ptr(Error("stream already closed")));
  s->fin_queued = true;
  enqueue_send(s);
  schedule_write();
  done(nullptr);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamCore>& s, std::uint64_t code) {
  assert_on_strand();
  if (!alive() || s->closed || s->send_reset) return;
  // Once every byte and the FIN have been handed over, a reset has nothing left to cancel.
  if (s->fin_sent && s->sent == s->queued && s->chunks.empty()) return;  // all delivered
  s->send_reset = true;
  ngtcp2_conn_shutdown_stream_write(conn, s->id, code);
  if (s->write_op) {
    auto op = std::move(*s->write_op);
    s->write_op.reset();
    op.done(error_ptr(Error("stream was reset")));
  }
  schedule_write();
}

// Called when the application drops its handle. Pending operations are discarded without being
// called, held bytes and unread data are released, and any open direction is shut with code 0 so
// the peer stops sending.
void ConnCore::release_stream(const std::shared_ptr<StreamCore>& s) {
  assert_on_strand();
  if (s->released) return;
  s->released = true;
  s->read_op.reset();
  s->write_op.reset();
  unhold(*s);
  discard_unread(*s);
  if (!alive() || s->closed) return;
  if (!s->fin_queued && !s->send_reset && !s->send_stopped) {
    s->send_reset = true;
    ngtcp2_conn_shutdown_stream_write(conn, s->id, 0);
  }
  if (!s->fin_received && !s->recv_reset && !s->stopped) ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
  schedule_write();
}

size_t ConnCore::held_limit() const {
  // Once logged in, a connection gets the `authenticated` bound instead of the `per_connection`
  // one.
  return logged_in ? ep.bounds.authenticated : ep.bounds.per_connection;
}

void ConnCore::hold(StreamCore& s, size_t n) {
  // A stream enters `holders` with its first held byte. A stream that is already gone from
  // `streams` is not counted at all.
  if (s.held == 0) {
    auto it = streams.find(s.id);
    if (it == streams.end()) return;
    holders.emplace(s.id, it->second);
  }
  s.held += n;
  held += n;
  ep.held += n;
  // `held_seen` mirrors the endpoint total for reads from outside the strand.
  ep.held_seen.store(ep.held, std::memory_order_relaxed);
}

void ConnCore::unhold(StreamCore& s) {
  if (s.held == 0) return;
  held -= s.held;
  ep.held -= s.held;
  ep.held_seen.store(ep.held, std::memory_order_relaxed);
  s.held = 0;
  // The stream's count is subtracted from both the connection and the endpoint before it leaves
  // `holders`.
  holders.erase(s.id);  // may drop the last reference to `s`: nothing after
}

// Clears every holding at once without stopping any stream, so the per-stream counts of the
// streams left are zeroed too.
void ConnCore::unhold_all() {
  for (auto& [id, s] : holders) {
    ep.held -= s->held;
    s->held = 0;
  }
  ep.held_seen.store(ep.held, std::memory_order_relaxed);
  held = 0;
  holders.clear();
}

bool ConnCore::stop_newest_holder() {
  if (holders.empty()) return false;
  // `holders` is ordered by stream id, so its last entry is the highest id, the most recently
  // opened holder.
  std::shared_ptr<StreamCore> s = std::prev(holders.end())->second;
  stop_holder(s);
  return true;
}

// Drops what the stream holds and stops both its directions: the peer
// learns of it (STOP_SENDING and RESET_STREAM), the application's read
// fails, and the stream's further bytes are never kept.
void ConnCore::stop_holder(const std::shared_ptr<StreamCore>& s) {
  log::debug(log::kNet, "Stopping stream {} of an incoming connection: it holds {} request bytes, {} in all",
             s->id, s->held, held);
  s->stopped = true;
  discard_unread(*s);
  unhold(*s);
  if (alive()) {
    if (!s->closed) {
      if (!s->fin_received && !s->recv_reset) ngtcp2_conn_shutdown_stream_read(conn, s->id, 0);
      if (!s->fin_queued && !s->send_reset && !s->send_stopped) {
        s->send_reset = true;
        ngtcp2_conn_shutdown_stream_write(conn, s->id, 0);
      }
    }
    schedule_write();
  }
  // The stopped flag makes any pending read fail with the "stream stopped" error.
  try_complete_read(*s);
  if (s->write_op) {
    auto op = std::move(*s->write_op);
    s->write_op.reset();
    op.done(error_ptr(Error("stream was reset")));
  }
}

int ConnCore::on_recv_stream_data(std::uint32_t flags, std::int64_t sid, const std::uint8_t* data,
                                  size_t len, StreamCore* s) {
  // ngtcp2 passes a null stream for data on streams we never saw. Their bytes get their credit
  // back at once so the windows keep moving.
  if (s == nullptr) {
    auto it = streams.find(sid);
    if (it == streams.end()) {
      give_credit(sid, len);
      return 0;
    }
    s = it->second.get();
  }
  // Data for a stream that is released, reset or stopped is thrown away, but its credit is
  // returned.
  if (s->released || s->recv_reset || s->stopped) {
    give_credit(sid, len);
  } else {
    // Only a server counts held request bytes. The count covers everything received, including
    // bytes copied straight into a reader below.
    if (server && len > 0) hold(*s, len);
    // Straight into a waiting reader's buffer when nothing is queued before.
    if (s->read_op && s->buffered() == 0 && len > 0) {
      auto& op = *s->read_op;
      size_t n = std::min(len, op.len - op.got);
      std::memcpy(op.dst + op.got, data, n);
      op.got += n;
      give_credit(sid, n);
      data += n;
      len -= n;
    }
    if (len > 0) s->rbuf.insert(s->rbuf.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  try_complete_read(*s);
  return 0;
}

int ConnCore::on_acked(std::int64_t, std::uint64_t offset, std::uint64_t len, StreamCore* s) {
  // The end offset of the acknowledged range is passed: offset 1000 with len 200 → 1200.
  if (s) s->on_acked(offset + len);
  return 0;
}

int ConnCore::on_stream_close(std::int64_t sid, StreamCore* s) {
  // The owning pointer is moved out before the erase, so the stream stays alive for the rest of
  // this callback.
  std::shared_ptr<StreamCore> keep;
  auto it = streams.find(sid);
  if (it != streams.end()) {
    keep = std::move(it->second);
    streams.erase(it);
  }
  if (s) {
    // Closed with our sending side neither finished nor reset by us: the
    // peer stopped it.
    if (!s->fin_sent && !s->send_reset) peer_stopped(*s);
    s->closed = true;
    s->chunks.clear();
    // A read still pending on a stream that closed without FIN or reset is given reset code 0, so
    // it fails instead of waiting forever.
    if (s->read_op && !s->fin_received && !s->recv_reset) s->recv_reset = 0;
    try_complete_read(*s);
  }
  // Only peer-opened bidirectional streams count against the peer's stream limit.
  if (ngtcp2_is_bidi_stream(sid) && !ngtcp2_conn_is_local_stream(conn, sid)) {
    // One more for the peer, but before the login only the few that a
    // login needs in all: the rest comes with it.
    if (server && !logged_in) {
      // Before login, the closed stream's slot is not returned to the peer but counted, so the
      // peer cannot open streams without bound before logging in.
      ++streams_closed_before_login;
    } else {
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    }
  }
  return 0;
}

int ConnCore::on_stream_reset(std::int64_t, std::uint64_t code, StreamCore* s) {
  if (!s) return 0;
  // The reset code is kept for the read error message. Unread and held bytes are dropped since
  // they will never complete.
  s->recv_reset = code;
  unhold(*s);
  discard_unread(*s);
  try_complete_read(*s);
  return 0;
}

int ConnCore::on_stream_stop_sending(std::int64_t, std::uint64_t, StreamCore*) {
  // Reports our own shutdown_stream_read; nothing to do. (ngtcp2 0.12 has
  // no callback for the peer's STOP_SENDING: it resets the sending side by
  // itself, which we learn from writes (STREAM_SHUT_WR) or stream_close.)
  return 0;
}

// A pending write whose bytes were all handed over still succeeds. Only one with unsent bytes
// fails.
void ConnCore::peer_stopped(StreamCore& s) {
  if (s.send_reset || s.send_stopped) return;
  s.send_stopped = 0;
  if (s.write_op) {
    bool ok = s.sent >= s.write_op->target;
    auto op = std::move(*s.write_op);
    s.write_op.reset();
    op.done(ok ? nullptr : error_ptr(Error("stream stopped by peer")));
  }
}

int ConnCore::on_extend_max_stream_data(std::int64_t sid, StreamCore* s) {
  if (!s) return 0;
  auto it = streams.find(sid);
  // The callback's stream pointer is used only as a presence check; the shared owner is fetched
  // from `streams` for the queue.
  if (it != streams.end()) enqueue_send(it->second);
  return 0;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Public handles.

using detail::async_op;
using detail::Completion;

Stream::Stream(std::shared_ptr<detail::ConnRef> conn, std::shared_ptr<detail::StreamCore> core)
    : conn_(std::move(conn)), core_(std::move(core)) {}

Stream::Stream(Stream&&) noexcept = default;

// The stream this handle held is released before the other's is taken, as the destructor would do.
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { release(); }

// The fields are moved out, so the handle is empty afterwards and id() returns -1. The release
// runs on the strand, and the lambda's captures keep the connection and stream alive until then.
void Stream::release() {
  if (!core_) return;
  auto conn = std::move(conn_);
  auto core = std::move(core_);
  auto& strand = conn->ep->strand;
  asio::post(strand, [conn = std::move(conn), core = std::move(core)] {
    conn->core->release_stream(core);
  });
}

std::int64_t Stream::id() const { return core_ ? core_->id : -1; }

namespace {

Error not_open() { return Error("stream is not open"); }

// The operations below are plain functions returning the awaitable: the
// initiation lambdas live in a normal stack frame. (GCC 12 destroys a
// capturing lambda temporary twice when it appears inside a co_await
// expression, so none may be written there.)

asio::awaitable<size_t> read_op(std::shared_ptr<detail::ConnRef> conn,
                                std::shared_ptr<detail::StreamCore> core,
                                std::span<std::uint8_t> out, bool exact,
                                ngtcp2_tstamp deadline = UINT64_MAX) {
  // Each operation hops to the strand, where all ConnCore state is touched. The completion resumes
  // the coroutine through async_op.
  auto init = [conn = std::move(conn), core = std::move(core), out, exact,
               deadline](Completion<std::exception_ptr, size_t> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core), out, exact, deadline,
                        done = std::move(done)]() mutable {
      conn->core->start_read(core, out.data(), out.size(), exact, deadline, std::move(done));
    });
  };
  return async_op<std::exception_ptr, size_t>(std::move(init));
}

asio::awaitable<void> write_op(std::shared_ptr<detail::ConnRef> conn,
                               std::shared_ptr<detail::StreamCore> core, std::string data, bool fin) {
  auto init = [conn = std::move(conn), core = std::move(core), data = std::move(data),
               fin](Completion<std::exception_ptr> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core), data = std::move(data), fin,
                        done = std::move(done)]() mutable {
      conn->core->start_write(core, std::move(data), fin, std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

asio::awaitable<void> finish_op(std::shared_ptr<detail::ConnRef> conn,
                                std::shared_ptr<detail::StreamCore> core) {
  auto init = [conn = std::move(conn),
               core = std::move(core)](Completion<std::exception_ptr> done) mutable {
    auto strand = conn->ep->strand;
    asio::post(strand, [conn = std::move(conn), core = std::move(core),
                        done = std::move(done)]() mutable {
      conn->core->start_finish(core, std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

}  // namespace

asio::awaitable<void> Stream::read_exact(std::span<std::uint8_t> out) {
  if (!core_) throw not_open();
  // An empty buffer completes without a trip to the strand.
  if (out.empty()) co_return;
  co_await read_op(conn_, core_, out, true);
}

asio::awaitable<void> Stream::read_exact(std::span<std::uint8_t> out,
                                         std::chrono::steady_clock::time_point deadline) {
  if (!core_) throw not_open();
  if (out.empty()) co_return;
  // The deadline becomes nanoseconds since the steady clock's epoch, clamped at 0. UINT64_MAX is
  // kept for reads without a deadline.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch());
  co_await read_op(conn_, core_, out, true, static_cast<ngtcp2_tstamp>(std::max<std::int64_t>(0, ns.count())));
}

asio::awaitable<std::size_t> Stream::read(std::span<std::uint8_t> out) {
  if (!core_) throw not_open();
  // An empty buffer returns 0 at once, without reaching the strand.
  if (out.empty()) co_return 0;
  co_return co_await read_op(conn_, core_, out, false);
}

asio::awaitable<void> Stream::write_all(std::string data) {
  if (!core_) throw not_open();
  co_await write_op(conn_, core_, std::move(data), false);
}

asio::awaitable<void> Stream::write_last(std::string data) {
  if (!core_) throw not_open();
  co_await write_op(conn_, core_, std::move(data), true);
}

asio::awaitable<void> Stream::write_all(std::span<const std::uint8_t> data) {
  if (!core_) throw not_open();
  // The span is copied into a string, so the caller's buffer may change once the call returns.
  co_await write_op(conn_, core_,
                    std::string(reinterpret_cast<const char*>(data.data()), data.size()), false);
}

asio::awaitable<void> Stream::finish() {
  if (!core_) throw not_open();
  co_await finish_op(conn_, core_);
}

// The reset only posts a request, so failures are not reported. A released or empty handle does
// nothing.
void Stream::reset(std::uint64_t code) {
  if (!core_) return;
  asio::post(conn_->ep->strand, [conn = conn_, core = core_, code] {
    conn->core->reset_stream(core, code);
  });
}

}  // namespace kavri::net
