// Connections: the ngtcp2 callback trampolines, set-up, reading packets,
// the write loop, timers, closing, and the public Connection handle.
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

// ---------------------------------------------------------------------------
// ngtcp2 callback trampolines.

namespace {

// Recovers the ConnCore from ngtcp2's user data, which is the `this` that init_client and
// init_server pass to ngtcp2_conn_client_new and ngtcp2_conn_server_new.
ConnCore* cc(void* user_data) { return static_cast<ConnCore*>(user_data); }

// Lets the TLS session find the ngtcp2 connection; its user_data is the ConnCore handed to
// TlsSession::client or TlsSession::server together with this function.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnCore*>(ref->user_data)->conn;
}

// A nonzero return, such as NGTCP2_ERR_CALLBACK_FAILURE when ALPN was not agreed, makes
// ngtcp2_conn_read_pkt fail, and on_packet then passes that error to fail().
int cb_handshake_completed(ngtcp2_conn*, void* ud) { return cc(ud)->on_handshake_completed(); }

// The offset is dropped because ngtcp2 delivers stream data in order; `sud` is the StreamCore
// registered with ngtcp2_conn_set_stream_user_data when the stream was opened or accepted.
int cb_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t sid, std::uint64_t,
                        const std::uint8_t* data, size_t len, void* ud, void* sud) {
  return cc(ud)->on_recv_stream_data(flags, sid, data, len, static_cast<StreamCore*>(sud));
}

int cb_acked(ngtcp2_conn*, std::int64_t sid, std::uint64_t offset, std::uint64_t len, void* ud,
             void* sud) {
  return cc(ud)->on_acked(sid, offset, len, static_cast<StreamCore*>(sud));
}

int cb_stream_open(ngtcp2_conn*, std::int64_t sid, void* ud) { return cc(ud)->on_stream_open(sid); }

// The close flags and the application error code are not passed on; on_stream_close sees only the
// id and the StreamCore.
int cb_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t sid, std::uint64_t, void* ud,
                    void* sud) {
  return cc(ud)->on_stream_close(sid, static_cast<StreamCore*>(sud));
}

// The final size is dropped and only the peer's error code is passed on, which a read can then
// report as "stream reset by peer".
int cb_stream_reset(ngtcp2_conn*, std::int64_t sid, std::uint64_t, std::uint64_t code, void* ud,
                    void* sud) {
  return cc(ud)->on_stream_reset(sid, code, static_cast<StreamCore*>(sud));
}

int cb_stream_stop_sending(ngtcp2_conn*, std::int64_t sid, std::uint64_t code, void* ud,
                           void* sud) {
  return cc(ud)->on_stream_stop_sending(sid, code, static_cast<StreamCore*>(sud));
}

// Called when the peer raises a stream's flow-control limit, so a stream that write() took out of
// sendq as blocked can be queued again.
int cb_extend_max_stream_data(ngtcp2_conn*, std::int64_t sid, std::uint64_t, void* ud, void* sud) {
  return cc(ud)->on_extend_max_stream_data(sid, static_cast<StreamCore*>(sud));
}

// Only raises a flag; the next write() sees it and calls process_opens, so waiting open_bi calls
// are retried outside ngtcp2's callback.
int cb_extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  cc(ud)->open_credit = true;
  return 0;
}

// Every random value ngtcp2 asks for comes from random_bytes.
void cb_rand(std::uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, size_t len, void* ud) {
  return cc(ud)->on_new_cid(cid, token, len);
}

int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return cc(ud)->on_remove_cid(cid);
}

// Both roles share the same callbacks except for the Initial handling: a server receives the
// client's first Initial, while a client builds its own and must follow a Retry, which is why
// recv_retry is set for clients only.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.extend_max_local_streams_bidi = cb_extend_max_local_streams_bidi;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.stream_stop_sending = cb_stream_stop_sending;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// ngtcp2 counts durations in nanoseconds, so the default 30000 ms idle time-out becomes
// 30,000,000,000.
ngtcp2_duration to_duration(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

// Fills the local settings and the transport parameters advertised to the peer. With the defaults
// an outgoing connection gets a 30 s handshake time-out; an incoming one gets min(30 s, 10 s) = 10
// s, the smaller connection window and only kLoginStreams peer streams.
void make_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const EndpointTuning& t,
                   bool server) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_window = kMaxConnWindow;
  s.max_stream_window = kStreamWindow;
  const ngtcp2_duration idle = to_duration(t.idle_timeout);
  // The idle time-out also bounds the handshake; an incoming handshake
  // gets less, so that half-open connections leave the table soon.
  s.handshake_timeout = idle;
  if (server) s.handshake_timeout = std::min(idle, to_duration(t.incoming_handshake_timeout));
  ngtcp2_transport_params_default(&p);
  // Both sides' stream windows are the same fixed size; the auto-tuning bound max_stream_window
  // set above uses that same value.
  p.initial_max_stream_data_bidi_local = kStreamWindow;
  p.initial_max_stream_data_bidi_remote = kStreamWindow;
  // Unidirectional streams get neither credit nor a count, so a peer can never open one.
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = kConnWindow;
  p.initial_max_streams_bidi = kMaxPeerBidiStreams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = idle;
  if (server) {
    // An incoming connection only ever carries requests towards us (at
    // most 1 MiB each, read one at a time): bound what a peer can make us
    // buffer on it, over all its streams.
    p.initial_max_data = kIncomingConnWindow;
    s.max_window = kIncomingConnWindow;
    // Until its peer logs in, only the streams that a login needs.
    p.initial_max_streams_bidi = kLoginStreams;
  }
}

// Turns the CONNECTION_CLOSE the peer sent into the error text that pending operations of this
// connection will see.
std::string remote_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error cc{};
  ngtcp2_conn_get_connection_close_error(conn, &cc);
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  std::string out;
  if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    out = fmt::format("connection closed by peer: application error {}", cc.error_code);
  } else if ((cc.error_code & ~0xffull) == NGTCP2_CRYPTO_ERROR) {
    auto alert = static_cast<std::uint8_t>(cc.error_code & 0xff);
    out = fmt::format("connection closed by peer: TLS alert {} ({})", alert, tls_alert_name(alert));
  } else {
    out = fmt::format("connection closed by peer: transport error {:#x}", cc.error_code);
  }
  // The peer's reason is passed through debug_str before it is added to the message.
  if (!reason.empty()) out += fmt::format(" ({})", debug_str(reason));
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ConnCore

ConnCore::ConnCore(EndpointCore& e, bool is_server) : ep(e), server(is_server), timer(e.strand) {}

// Every ConnCore method that touches ngtcp2 state must run on the endpoint's strand; this check
// holds only in debug builds.
void ConnCore::assert_on_strand() const { assert(ep.strand.running_in_this_thread()); }

// The ngtcp2 connection goes first, while the TLS session whose native handle it was given still
// exists. `conn` stays null when construction threw, so nothing is freed then.
ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  tls.reset();
}

// The returned path points into `ls` and `rs`, so those must outlive every use of it. init_client
// and init_server pass the members `local` and `remote`; on_packet passes stack copies that live
// only for one read.
ngtcp2_path ConnCore::path_for(const sockaddr_in& r, in_addr local_ip, sockaddr_in& ls,
                               sockaddr_in& rs) {
  ls = make_sockaddr(local_ip, ep.sock.local_port());
  rs = r;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&ls);
  path.local.addrlen = sizeof ls;
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&rs);
  path.remote.addrlen = sizeof rs;
  return path;
}

// An outgoing connection starts with a random destination id of kClientDcidLen bytes and a random
// source id. Only the source id goes into `cids`, the list of ids that remove() unregisters from
// the endpoint.
void ConnCore::init_client(const sockaddr_in& r, in_addr local_ip, std::string server_name) {
  ngtcp2_cid dcid = random_cid(kClientDcidLen);
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = path_for(r, local_ip, local, remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, ep.tuning, false);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  // When this throws, `conn` is still null and no TLS session exists.
  if (rv != 0) throw Error(ngtcp2_strerror(rv));
  // A keep-alive of zero, the default, sends no PINGs.
  if (ep.tuning.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(ep.tuning.keep_alive));
  tls = TlsSession::client(*ep.tls.client, std::move(server_name), get_conn, this);
  ngtcp2_conn_set_tls_native_handle(conn, tls->native_handle());
  cids.push_back(cid_key(scid.data, scid.datalen));
}

// `hd` is the header of the client's first Initial. `odcid` is non-null when that Initial answered
// our Retry. Both our new source id and the id the client chose are kept, because the client
// addresses its packets to its own choice until it learns ours.
void ConnCore::init_server(const ngtcp2_pkt_hd& hd, const ngtcp2_cid* odcid, const sockaddr_in& r,
                           in_addr local_ip) {
  ngtcp2_cid scid = random_cid(kScidLen);
  ngtcp2_path path = path_for(r, local_ip, local, remote);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  make_settings(settings, params, ep.tuning, true);
  if (odcid) {
    // After our Retry: the client must see both ids in our parameters.
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // The validated Retry token is handed to ngtcp2 along with the settings.
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_callbacks cb = make_callbacks(true);
  int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) throw Error(ngtcp2_strerror(rv));
  if (ep.tuning.keep_alive.count() > 0) ngtcp2_conn_set_keep_alive_timeout(conn, to_duration(ep.tuning.keep_alive));
  tls = TlsSession::server(*ep.tls.server, get_conn, this);
  ngtcp2_conn_set_tls_native_handle(conn, tls->native_handle());
  cids.push_back(cid_key(scid.data, scid.datalen));
  cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
}

// The first error wins: when fail() has set "timed out", the "connection closed" that remove()
// sets afterwards is ignored.
void ConnCore::set_error(Error e) {
  if (!error) error = std::move(e);
}

// Feeds one datagram to ngtcp2 and then marks the connection dirty, so that the endpoint's next
// flush calls write() for it.
void ConnCore::on_packet(const std::uint8_t* data, size_t len, const sockaddr_in& r,
                         in_addr local_ip, ngtcp2_tstamp ts) {
  assert_on_strand();
  if (state == State::closing) {
    // The peer has not seen our CONNECTION_CLOSE yet: repeat it, a few times.
    if (!close_pkt.empty() && close_resends < kMaxCloseResends) {
      ++close_resends;
      ep.send(remote, local.sin_addr, close_pkt.data(), close_pkt.size(), 0);
    }
    return;
  }
  // Beyond this point a draining or closed connection ignores packets.
  if (!alive()) return;
  sockaddr_in ls, rs;
  // The path is built from this packet's sender and local address, not from the stored ones.
  ngtcp2_path path = path_for(r, local_ip, ls, rs);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  // Received stream data may have raised `held`; the endpoint checks it against the bounds only
  // when something is held.
  if (held > 0) ep.check_held(*this);
  ep.mark_dirty(*this);
}

// Maps an ngtcp2 error to the connection's error and its ending. When the peer closed, we drain;
// on a time-out or a dropped connection the entry is removed without sending anything; any other
// error sends a CONNECTION_CLOSE, carrying a TLS alert for crypto errors.
void ConnCore::fail(int liberr) {
  if (!alive()) return;
  log::debug(log::kNet, "QUIC connection ({}) failed: {}", server ? "incoming" : "outgoing",
             ngtcp2_strerror(liberr));
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      set_error(Error(remote_close_text(conn)));
      enter_draining();
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      set_error(Error("timed out"));
      remove();
      return;
    case NGTCP2_ERR_DROP_CONN:
      set_error(Error("connection dropped"));
      remove();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    set_error(Error(fmt::format("TLS handshake failed: alert {} ({})", alert, tls_alert_name(alert))));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else {
    // callback_error holds the text a callback recorded, such as the ALPN mismatch, which is
    // clearer than ngtcp2's generic callback failure.
    if (callback_error) {
      set_error(Error(*callback_error));
    } else {
      set_error(Error(fmt::format("QUIC error: {}", ngtcp2_strerror(liberr))));
    }
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  send_close(ccerr);
}

// Writes a single CONNECTION_CLOSE, fails everything pending and keeps the packet, so that
// on_packet can repeat it during the closing period. When no packet could be written, the
// connection is removed at once instead.
void ConnCore::send_close(const ngtcp2_connection_close_error& ccerr) {
  if (!alive()) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::uint8_t buf[1500];
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  state = State::closing;
  fail_all();
  if (n > 0) {
    close_pkt.assign(buf, buf + n);
    ep.send(remote, local.sin_addr, close_pkt.data(), close_pkt.size(), 0);
    arm_close_timer();
  } else {
    remove();
  }
}

// The peer already closed, so nothing is sent; the ids stay registered until the close timer runs
// out.
void ConnCore::enter_draining() {
  state = State::draining;
  fail_all();
  arm_close_timer();
}

// The wait is three probe time-outs: with a PTO of 200 ms the ids stay registered for 600 ms.
// Without a connection the PTO is 0 and the timer fires at once. Incrementing timer_gen makes any
// wait that is already armed stale.
void ConnCore::arm_close_timer() {
  // Keep the ids registered for three probe time-outs, so that late packets
  // are recognised instead of starting a new connection.
  ngtcp2_duration pto = conn ? ngtcp2_conn_get_pto(conn) : 0;
  auto wait = std::chrono::nanoseconds(static_cast<std::int64_t>(3 * pto));
  // Resetting timer_at means update_timer no longer treats an earlier ngtcp2 wake-up as already
  // armed.
  timer_at = UINT64_MAX;
  auto gen = ++timer_gen;
  timer.expires_after(wait);
  timer.async_wait([w = weak_from_this(), gen](std::error_code) {
    if (auto self = w.lock()) self->on_timer(gen);
  });
}

// Closes with an application error code. The reason `why` becomes the error that pending
// operations see, unless an error was already set.
void ConnCore::close_local(std::uint64_t code, const char* why) {
  assert_on_strand();
  if (!alive()) return;
  log::debug(log::kNet, "Closing QUIC connection ({}): {}", server ? "incoming" : "outgoing", why);
  set_error(Error(why));
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  send_close(ccerr);
}

// Completes every pending operation with the current error: handshake, accept and open waiters,
// pending reads and write operations. Queued incoming streams are dropped, and sendq is emptied,
// with each stream's in_sendq flag cleared to match the empty queue.
void ConnCore::fail_all() {
  Error e = current_error();
  auto ep_ptr = error_ptr(e);
  for (auto& w : handshake_waiters) w(ep_ptr);
  handshake_waiters.clear();
  for (auto& w : accept_waiters) w.done(ep_ptr, Stream());
  accept_waiters.clear();
  for (auto& w : open_waiters) w.done(ep_ptr, Stream());
  open_waiters.clear();
  for (auto& [id, s] : streams) {
    try_complete_read(*s);
    if (s->write_op) {
      auto op = std::move(*s->write_op);
      s->write_op.reset();
      op.done(ep_ptr);
    }
  }
  incoming.clear();
  for (auto& s : sendq) s->in_sendq = false;
  sendq.clear();
}

// Unlike fail_all, this clears waiters without calling them. The map is moved out first, so
// `streams` is already empty while each StreamCore drops its own state.
void ConnCore::drop_everything() {
  unhold_all();
  handshake_waiters.clear();
  accept_waiters.clear();
  open_waiters.clear();
  incoming.clear();
  sendq.clear();
  auto ss = std::move(streams);
  streams.clear();
  for (auto& [id, s] : ss) s->drop_everything();
}

// Idempotent through the closed state. Bumping timer_gen and cancelling the timer make a wake-up
// that is already queued do nothing. Every id is unregistered before the endpoint lets go of the
// connection.
void ConnCore::remove() {
  if (state == State::closed) return;
  state = State::closed;
  set_error(Error("connection closed"));
  fail_all();
  unhold_all();
  ++timer_gen;
  timer.cancel();
  for (const auto& k : cids) ep.unregister_cid(k, this);
  cids.clear();
  ep.remove_conn(this);  // may destroy *this when nobody else holds it
}

// Arms one wake-up for the earliest of ngtcp2's expiry, the next read_exact deadline and the login
// deadline. It is re-armed only when that is earlier than the one already armed; on_timer resets
// timer_at so the next call arms afresh.
void ConnCore::update_timer() {
  if (!alive()) return;
  ngtcp2_tstamp expiry = std::min({ngtcp2_conn_get_expiry(conn), next_read_deadline(), login_deadline});
  if (expiry >= timer_at) return;  // an earlier wake-up is already armed
  timer_at = expiry;
  auto gen = ++timer_gen;
  // After 8 due expiries in a row have been posted, the next goes through the timer even though it
  // is already due, and that resets the count.
  if (expiry <= now_ts() && immediate_expiries < 8) {
    // Already due: handle it on the strand right away instead of a trip
    // through the reactor's timer.
    ++immediate_expiries;
    asio::post(ep.strand, [w = weak_from_this(), gen] {
      if (auto self = w.lock()) self->on_timer(gen);
    });
    return;
  }
  immediate_expiries = 0;
  timer.expires_at(to_time_point(expiry));
  timer.async_wait([w = weak_from_this(), gen](std::error_code) {
    if (auto self = w.lock()) self->on_timer(gen);
  });
}

// A wake-up whose generation is no longer current is ignored. A closing or draining connection has
// finished its close period and is removed. Otherwise the login deadline, read deadlines and
// ngtcp2's own expiry are checked in that order, and any packets that ngtcp2's expiry handling
// produced are then written.
void ConnCore::on_timer(std::uint64_t gen) {
  assert_on_strand();
  if (gen != timer_gen) return;
  timer_at = UINT64_MAX;
  if (state == State::closing || state == State::draining) {
    remove();
    return;
  }
  if (!alive()) return;
  ngtcp2_tstamp ts = now_ts();
  if (ts >= login_deadline) {
    // Its handshake is long done and it never logged in: it holds a place
    // that someone else may need.
    close_local(0, "connection closed: the peer did not log in in time");
    return;
  }
  expire_reads(ts);
  // The wake-up was for a read or login deadline, not for ngtcp2, so ngtcp2's expiry is only
  // re-armed.
  if (ts < ngtcp2_conn_get_expiry(conn)) {
    update_timer();
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(conn, ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  write();
}


// Snapshot that admission decisions are made from. A connection that is only lingering counts as
// lingering whatever its role; an outgoing one is dialled; an incoming one is handshaking until
// its handshake completes, then logged_in or waiting.
admission::Place ConnCore::place() const {
  using Stage = admission::Place::Stage;
  admission::Place p;
  p.seq = seq;
  p.ip = remote.sin_addr.s_addr;
  p.address_proved = address_proved;
  if (lingering()) {
    p.stage = Stage::lingering;
  } else if (!server) {
    p.stage = Stage::dialled;
  } else if (state == State::handshaking) {
    p.stage = Stage::handshaking;
  } else {
    p.stage = logged_in ? Stage::logged_in : Stage::waiting;
  }
  return p;
}

// A handshaking connection is dropped silently; only an open one is told. Setting `why` before
// remove() makes pending operations report it rather than "connection closed".
void ConnCore::give_way(const char* why) {
  // The peer proved its address: a word to it costs no amplification.
  if (state == State::open) close_local(0, why);
  set_error(Error(why));
  remove();
}

// Idempotent. Example: kLoginStreams 4, and the peer has opened all 4 and closed 3 before logging
// in; extending by 100 − 4 + 3 = 99 allows 103 in all, so 99 more may open next to the 1 still
// open, giving 100 at once. For outgoing connections only the flags change.
void ConnCore::log_in() {
  if (logged_in) return;
  logged_in = true;
  login_deadline = UINT64_MAX;
  if (!server || !alive()) return;
  // From now on it may keep the usual number of streams open at once; the
  // ones it used before count as closed.
  ngtcp2_conn_extend_max_streams_bidi(conn, kMaxPeerBidiStreams - kLoginStreams + streams_closed_before_login);
  schedule_write();
}

// Marks the connection dirty and asks the endpoint to flush, so that frames such as the new stream
// limit go out without waiting for the next incoming packet.
void ConnCore::schedule_write() {
  if (!alive()) return;
  ep.mark_dirty(*this);
  ep.schedule_flush();
}

// Writes packets until ngtcp2 has nothing more, batching same-sized packets in the endpoint's
// txbuf for one segmented send. Stream data comes from the front of sendq, one stream at a time.
void ConnCore::write() {
  assert_on_strand();
  if (!alive()) return;
  if (open_credit) {
    open_credit = false;
    process_opens();
  }
  if (ep.send_blocked) return;  // resumed once the socket is writable
  ngtcp2_tstamp ts = now_ts();
  size_t max_udp = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn);
  // The batch is bounded by the socket's segment and byte limits and by the send quantum: a
  // quantum of 14520 with 1452-byte packets allows 10 packets, and a quantum below one packet
  // still allows 1.
  size_t max_pkts = std::min(UdpSocket::kMaxSegments, UdpSocket::kMaxBatchBytes / max_udp);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn);
  max_pkts = std::max<size_t>(1, std::min(max_pkts, quantum / max_udp));
  std::uint8_t* buf = ep.txbuf.data();
  size_t off = 0, npkts = 0, gso = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};

  // Sends the batch with segment size `gso` and empties it; returns false when the socket could
  // not take it.
  auto flush = [&]() -> bool {
    if (off == 0) return true;
    bool ok = ep.send(remote, local.sin_addr, buf, off, gso);
    off = 0;
    npkts = 0;
    return ok;
  };

  for (;;) {
    StreamCore* s = nullptr;
    // Streams with nothing left to send leave the queue here.
    while (!sendq.empty()) {
      if (sendq.front()->send_pending()) {
        s = sendq.front().get();
        break;
      }
      sendq.front()->in_sendq = false;
      sendq.pop_front();
    }
    ngtcp2_vec vec[16];
    size_t vcnt = 0;
    // FLAG_MORE lets ngtcp2 answer WRITE_MORE, so more frames can join the same packet. With no
    // stream, `sid` is -1 and only control frames and acknowledgements are written.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    std::int64_t sid = -1;
    if (s) {
      bool all = false;
      vcnt = s->unsent_vecs(vec, 16, all);
      // FIN is attached only when every queued byte fits into these vectors.
      if (all && s->fin_queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      sid = s->id;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf + off, max_udp,
                                                    &ndatalen, flags, sid, vec, vcnt, ts);
    // ndatalen counts stream bytes even when nwrite is WRITE_MORE. fin_sent becomes true only once
    // every queued byte has gone out with the FIN.
    if (s && ndatalen >= 0) {
      s->sent += static_cast<std::uint64_t>(ndatalen);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->queued) s->fin_sent = true;
      check_write_done(*s);
    }
    if (nwrite < 0) {
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      if (s && (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
                nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        // Blocked by the stream's flow control (extend_max_stream_data puts
        // it back) or no longer writable (the peer stopped it).
        if (nwrite != NGTCP2_ERR_STREAM_DATA_BLOCKED) peer_stopped(*s);
        // The blocked or stopped stream is the queue's front, because `s` was taken from there.
        sendq.front()->in_sendq = false;
        sendq.pop_front();
        continue;
      }
      // Sends what is already batched, then fails the connection.
      flush();
      fail(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    // Segments of a segmented send must share one size, except a shorter last one. The new packet,
    // written at buf + off, moves to the start of the buffer and begins the next batch.
    if (npkts > 0 && static_cast<size_t>(nwrite) > gso) {
      // Larger than the batch's segment size (rare: ngtcp2 pads packets to
      // a common size): send the batch, then start a new one with it.
      size_t len = static_cast<size_t>(nwrite);
      bool ok = ep.send(remote, local.sin_addr, buf, off, gso);
      std::memmove(buf, buf + off, len);
      off = len;
      npkts = 1;
      gso = len;
      if (!ok) break;  // the socket is full: this packet counts as lost
      continue;
    }
    if (npkts == 0) gso = static_cast<size_t>(nwrite);
    off += static_cast<size_t>(nwrite);
    ++npkts;
    // A packet shorter than the segment size can only be the last segment; for example a 300-byte
    // packet after 1452-byte ones closes the batch.
    if (npkts >= max_pkts || static_cast<size_t>(nwrite) < gso) {
      if (!flush()) break;
    }
  }
  flush();
  // No ngtcp2_conn_update_pkt_tx_time: ngtcp2's pacing would hold every
  // packet after the first of a burst for a timer wake-up (tens of
  // microseconds each here), which dominated small exchanges. Bursts stay
  // bounded by the congestion window and the send quantum.
  update_timer();
}


// On a closed connection the error comes back at once; otherwise the waiter joins the queue in
// order.
void ConnCore::start_open(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done) {
  assert_on_strand();
  if (!alive()) return done(error_ptr(current_error()), Stream());
  open_waiters.push_back(StreamWaiter{std::move(ref), std::move(done)});
  process_opens();
  schedule_write();
}

// Serves waiters in order. When ngtcp2 has no stream credit the rest stay queued until
// cb_extend_max_local_streams_bidi sets open_credit; any other error fails only that one waiter.
void ConnCore::process_opens() {
  while (!open_waiters.empty() && alive()) {
    std::int64_t sid = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn, &sid, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // wait for more credit
    auto w = std::move(open_waiters.front());
    open_waiters.pop_front();
    if (rv != 0) {
      w.done(error_ptr(Error(ngtcp2_strerror(rv))), Stream());
      continue;
    }
    auto s = std::make_shared<StreamCore>(sid);
    // Registering the StreamCore as user data is what gives the stream callbacks their `sud`.
    ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
    streams.emplace(sid, s);
    w.done(nullptr, make_stream(w.ref, s));
  }
}

// A stream that arrived before this call is handed out first; only with none queued does a closed
// connection report its error.
void ConnCore::start_accept(std::shared_ptr<ConnRef> ref, Completion<std::exception_ptr, Stream> done) {
  assert_on_strand();
  if (!incoming.empty()) {
    auto s = std::move(incoming.front());
    incoming.pop_front();
    return done(nullptr, make_stream(ref, std::move(s)));
  }
  if (!alive()) return done(error_ptr(current_error()), Stream());
  accept_waiters.push_back(StreamWaiter{std::move(ref), std::move(done)});
}

// Completes at once when the handshake is done and the connection still alive; a connection that
// has failed reports its error even if its handshake had completed.
void ConnCore::start_handshake_wait(Completion<std::exception_ptr> done) {
  assert_on_strand();
  if (handshake_done && alive()) return done(nullptr);
  if (!alive()) return done(error_ptr(current_error()));
  handshake_waiters.push_back(std::move(done));
}

// Without the agreed ALPN the handshake fails, and the text goes through callback_error to fail().
// Completion proves the remote address and, for an incoming peer not yet logged in, starts the
// login deadline.
int ConnCore::on_handshake_completed() {
  if (!tls->alpn_agreed()) {
    callback_error = fmt::format("peer did not agree on the application protocol {}",
                                 debug_str(kAlpn));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  handshake_done = true;
  address_proved = true;
  state = State::open;
  if (server && !logged_in) login_deadline = now_ts() + to_duration(ep.tuning.login_timeout);
  for (auto& w : handshake_waiters) w(nullptr);
  handshake_waiters.clear();
  return 0;
}


// Only bidirectional streams the peer opened get a StreamCore here; our own are created in
// process_opens. Each goes to the oldest accept_bi waiter or joins the queue.
int ConnCore::on_stream_open(std::int64_t sid) {
  if (!ngtcp2_is_bidi_stream(sid) || ngtcp2_conn_is_local_stream(conn, sid)) return 0;
  auto s = std::make_shared<StreamCore>(sid);
  ngtcp2_conn_set_stream_user_data(conn, sid, s.get());
  streams.emplace(sid, s);
  if (!accept_waiters.empty()) {
    auto w = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    w.done(nullptr, make_stream(w.ref, std::move(s)));
  } else {
    incoming.push_back(std::move(s));
  }
  return 0;
}

// ngtcp2 asks for a further id of `len` bytes and its stateless reset token. The id is registered
// with the endpoint so that packets sent to it are routed here, and it is kept in `cids` for
// remove().
int ConnCore::on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, size_t len) {
  cid->datalen = len;
  random_bytes(cid->data, len);
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  auto key = cid_key(cid->data, len);
  cids.push_back(key);
  ep.register_cid(key, this);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  ep.unregister_cid(key, this);
  std::erase(cids, key);
  return 0;
}

}  // namespace detail

using detail::async_op;
using detail::Completion;

namespace {

// The awaiting task hops onto the endpoint's strand; the captured handle keeps the connection
// alive until the wait completes.
asio::awaitable<void> handshake_op(std::shared_ptr<detail::ConnRef> ref) {
  auto init = [ref = std::move(ref)](Completion<std::exception_ptr> done) mutable {
    auto strand = ref->ep->strand;
    asio::post(strand, [ref = std::move(ref), done = std::move(done)]() mutable {
      ref->core->start_handshake_wait(std::move(done));
    });
  };
  return async_op<std::exception_ptr>(std::move(init));
}

// The handle is passed on into the Stream, so each stream keeps its connection alive.
asio::awaitable<Stream> stream_op(std::shared_ptr<detail::ConnRef> ref, bool open) {
  auto init = [ref = std::move(ref), open](Completion<std::exception_ptr, Stream> done) mutable {
    auto strand = ref->ep->strand;
    asio::post(strand, [ref = std::move(ref), open, done = std::move(done)]() mutable {
      auto core = ref->core;
      if (open) {
        core->start_open(std::move(ref), std::move(done));
      } else {
        core->start_accept(std::move(ref), std::move(done));
      }
    });
  };
  return async_op<std::exception_ptr, Stream>(std::move(init));
}

asio::awaitable<std::uint64_t> streams_left_op(std::shared_ptr<detail::ConnRef> ref) {
  auto init = [ref = std::move(ref)](Completion<std::uint64_t> done) mutable {
    auto strand = ref->ep->strand;
    asio::post(strand, [ref = std::move(ref), done = std::move(done)]() mutable {
      auto& core = *ref->core;
      // A connection that is not alive reports 0.
      done(core.alive() ? ngtcp2_conn_get_streams_bidi_left(core.conn) : 0);
    });
  };
  return async_op<std::uint64_t>(std::move(init));
}

}  // namespace

asio::awaitable<void> Connection::handshake() {
  // A default-constructed handle fails before anything is posted.
  if (!ref_) throw Error("connection is not open");
  co_await handshake_op(ref_);
}

asio::awaitable<Stream> Connection::open_bi() {
  if (!ref_) throw Error("connection is not open");
  co_return co_await stream_op(ref_, true);
}

asio::awaitable<Stream> Connection::accept_bi() {
  if (!ref_) throw Error("connection is not open");
  co_return co_await stream_op(ref_, false);
}

records::SocketAddress Connection::remote_address() const {
  // An empty handle gives an empty address.
  if (!ref_) return {};
  return detail::to_socket_address(ref_->core->remote);
}

void Connection::mark_authenticated() {
  if (!ref_) return;
  // Returns before the change takes effect; log_in runs later on the strand.
  asio::post(ref_->ep->strand, [ref = ref_] { ref->core->log_in(); });
}

asio::awaitable<std::uint64_t> Connection::streams_left_for_testing() {
  if (!ref_) throw Error("connection is not open");
  co_return co_await streams_left_op(ref_);
}

void Connection::close(std::uint64_t code) {
  if (!ref_) return;
  asio::post(ref_->ep->strand, [ref = ref_, code] {
    // Pending operations will fail with "connection closed locally", unless the connection already
    // has an error.
    ref->core->close_local(code, "connection closed locally");
  });
}

}  // namespace kavri::net
