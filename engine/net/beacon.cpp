/*
 * Broadcasts JSON beacons over UDP: a folder beacon every 2 s forever, and a drop beacon every 1 s
 * until stopped. A drop beacon's loop, its sleep timer and each stop request run on one strand
 * owned by a StopChannel, so the stopped flag needs no lock. BeaconStop copies share one Sender;
 * stop(), or destruction of that Sender, posts a signal that sets the flag and cancels the sleep,
 * and the loop ends at its next check.
 */
#include "engine/net/beacon.h"

#include <chrono>
#include <system_error>

#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "engine/util/debug_format.h"
#include "engine/util/error.h"
#include "engine/util/log.h"
#include "engine/util/runtime.h"

namespace kavri::net {

namespace detail {

// The one-slot stop channel of a drop beacon. Everything in it is touched
// on `strand`, where the beacon loop runs: a stop sets the flag and cancels
// the loop's sleep, so the loop ends before it sends anything more.
class StopChannel {
 public:
  // The timer is bound to the strand, so its wait completes where the loop and the signal handler
  // run.
  explicit StopChannel(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(strand) {}
  void signal() {
    // Locking weak when posting keeps the channel alive until the handler runs, even if the loop
    // and senders release it first.
    asio::post(strand, [self = this, keep = weak.lock()] {
      if (!keep) return;
      self->stopped = true;
      // Cancelling wakes a pending wait at once instead of after up to 1 s.
      self->timer.cancel();
    });
  }
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  bool stopped = false;
  // Weak, so the channel does not own itself; make_stop_channel sets it right after creation.
  std::weak_ptr<StopChannel> weak;
};

}  // namespace detail

struct BeaconStop::Sender {
  explicit Sender(std::shared_ptr<detail::StopChannel> c) : ch(std::move(c)) {}
  // Runs once, when the last BeaconStop copy goes, so releasing alone stops the beacon.
  ~Sender() { ch->signal(); }
  std::shared_ptr<detail::StopChannel> ch;
};

struct BeaconStopAccess {
  static BeaconStop make(std::shared_ptr<detail::StopChannel> ch) {
    BeaconStop s;
    s.sender_ = std::make_shared<BeaconStop::Sender>(std::move(ch));
    return s;
  }
};

void BeaconStop::stop() {
  // A default BeaconStop has no sender and does nothing; a stop followed by release only sets the
  // flag twice.
  if (sender_) sender_->ch->signal();
}

namespace detail {

std::pair<BeaconStop, std::shared_ptr<StopChannel>> make_stop_channel(
    const asio::any_io_executor& ex) {
  auto ch = std::make_shared<StopChannel>(ex);
  ch->weak = ch;
  return {BeaconStopAccess::make(ch), ch};
}

}  // namespace detail

namespace {

constexpr auto kFolderPeriod = std::chrono::seconds(2);
constexpr auto kDropPeriod = std::chrono::seconds(1);

// Compact output with no indentation; invalid UTF-8 becomes U+FFFD instead of throwing.
std::string dump(const nlohmann::json& j) {
  // nlohmann::json keeps object keys sorted, which is the order we want.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

asio::ip::udp::socket open_broadcast_socket(const asio::any_io_executor& ex) {
  asio::ip::udp::socket sock(ex);
  std::error_code ec;
  sock.open(asio::ip::udp::v4(), ec);
  // Port 0 lets the system choose the source port; the broadcast option is needed before sending
  // to 255.255.255.255.
  if (!ec) sock.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) throw os_error(ec);
  sock.set_option(asio::socket_base::broadcast(true), ec);
  if (ec) throw os_error(ec);
  return sock;
}

asio::ip::udp::endpoint broadcast_destination() {
  return asio::ip::udp::endpoint(asio::ip::address_v4::broadcast(), kBeaconPort);
}

}  // namespace

// For example ("node_a", "f1", 5000) gives
// {"folder_id":"f1","kavri_beacon":true,"node_id":"node_a","quic_port":5000}.
std::string folder_beacon_payload(std::string_view node_id, std::string_view folder_id,
                                  std::uint16_t quic_port) {
  nlohmann::json j;
  j["kavri_beacon"] = true;
  j["node_id"] = std::string(node_id);
  j["folder_id"] = std::string(folder_id);
  j["quic_port"] = quic_port;
  return dump(j);
}

std::string drop_beacon_payload(std::string_view node_id, std::string_view drop_id,
                                std::uint16_t quic_port) {
  nlohmann::json j;
  j["kavri_drop_beacon"] = true;
  j["node_id"] = std::string(node_id);
  j["drop_id"] = std::string(drop_id);
  j["quic_port"] = quic_port;
  return dump(j);
}

void start_lan_beacon(const asio::any_io_executor& ex, std::string node_id, std::string folder_id,
                      std::uint16_t quic_port) {
  // Opened before spawning, so socket errors reach the caller rather than the detached loop.
  auto sock = open_broadcast_socket(ex);
  std::string payload = folder_beacon_payload(node_id, folder_id, quic_port);
  spawn_detached(ex, lan_beacon_loop(std::move(sock), std::move(payload), broadcast_destination()),
                 "lan_beacon_loop");
}

BeaconStop start_drop_beacon(const asio::any_io_executor& ex, std::string node_id,
                             std::string drop_id, std::uint16_t quic_port) {
  auto sock = open_broadcast_socket(ex);
  std::string payload = drop_beacon_payload(node_id, drop_id, quic_port);
  auto [stop, ch] = detail::make_stop_channel(ex);
  asio::any_io_executor strand = ch->strand;
  // Spawned on the channel's strand; the loop now holds one reference to the channel and the
  // returned BeaconStop holds the other through its Sender.
  spawn_detached(strand,
                 drop_beacon_loop(std::move(sock), std::move(payload), broadcast_destination(),
                                  std::move(ch)),
                 "drop_beacon_loop");
  return stop;
}

asio::awaitable<void> lan_beacon_loop(asio::ip::udp::socket socket, std::string payload,
                                      asio::ip::udp::endpoint dest) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    std::error_code ec;
    co_await socket.async_send_to(asio::buffer(payload), dest,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (ec) log::warn(log::kNet, "LAN beacon broadcast error: {}", io_error_debug(ec.value()));
    timer.expires_after(kFolderPeriod);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<void> drop_beacon_loop(asio::ip::udp::socket socket, std::string payload,
                                       asio::ip::udp::endpoint dest,
                                       std::shared_ptr<detail::StopChannel> stop) {
  // Runs on stop->strand (start_drop_beacon spawns it there).
  for (;;) {
    if (stop->stopped) co_return;
    stop->timer.expires_after(kDropPeriod);
    std::error_code ec;
    // redirect_error turns the cancel's operation_aborted into ec instead of an exception; the
    // flag, not ec, decides whether to stop.
    co_await stop->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stop->stopped) co_return;  // a value, or every sender is gone
    co_await socket.async_send_to(asio::buffer(payload), dest,
                                  asio::redirect_error(asio::use_awaitable, ec));
    // Send failures are logged only; the next pass tries again.
    if (ec) {
      log::warn(log::kNet, "Drop LAN beacon broadcast error: {}", io_error_debug(ec.value()));
    }
  }
}

}  // namespace kavri::net
