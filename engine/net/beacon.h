#pragma once
// LAN beacons: UDP broadcasts to 255.255.255.255:42424 announcing a shared
// folder (every 2 s, the first at once) or an open Quick Drop (every 1 s,
// the first after 1 s, until its stop channel is used or released).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace kavri::net {

inline constexpr std::uint16_t kBeaconPort = 42424;

namespace detail {
class StopChannel;
}

// The sending side of a drop beacon's one-slot stop channel. Copies share
// the channel; stop() sends the value; releasing the last copy closes the
// channel. Either ends the beacon before its next datagram.
class BeaconStop {
 public:
  BeaconStop() = default;
  void stop();
  explicit operator bool() const { return sender_ != nullptr; }

 private:
  friend BeaconStop start_drop_beacon(const asio::any_io_executor&, std::string, std::string,
                                      std::uint16_t);
  friend struct BeaconStopAccess;
  struct Sender;
  std::shared_ptr<Sender> sender_;
};

// Compact JSON, keys in ascending byte order:
// {"folder_id":F,"kavri_beacon":true,"node_id":N,"quic_port":P}
std::string folder_beacon_payload(std::string_view node_id, std::string_view folder_id,
                                  std::uint16_t quic_port);
// {"drop_id":D,"kavri_drop_beacon":true,"node_id":N,"quic_port":P}
std::string drop_beacon_payload(std::string_view node_id, std::string_view drop_id,
                                std::uint16_t quic_port);

// Binds a broadcast socket on 0.0.0.0 (system-chosen port) and spawns
// lan_beacon_loop on `ex`. Bind and option errors are thrown unchanged.
void start_lan_beacon(const asio::any_io_executor& ex, std::string node_id, std::string folder_id,
                      std::uint16_t quic_port);

// Same for a drop; returns the stop channel's sending side.
BeaconStop start_drop_beacon(const asio::any_io_executor& ex, std::string node_id,
                             std::string drop_id, std::uint16_t quic_port);

// Sends `payload` to `dest` at once and then every 2 s, forever. A failed
// send logs "LAN beacon broadcast error: {}" and the loop goes on.
asio::awaitable<void> lan_beacon_loop(asio::ip::udp::socket socket, std::string payload,
                                      asio::ip::udp::endpoint dest);

// Each pass waits 1 s or the stop channel, whichever comes first; on the
// stop channel it ends, otherwise it sends `payload` once. A failed send
// logs "Drop LAN beacon broadcast error: {}" and the loop goes on. Must run
// on the channel's strand (start_drop_beacon spawns it there).
asio::awaitable<void> drop_beacon_loop(asio::ip::udp::socket socket, std::string payload,
                                       asio::ip::udp::endpoint dest,
                                       std::shared_ptr<detail::StopChannel> stop);

namespace detail {
// A new channel with its sending side (tests drive drop_beacon_loop with it).
std::pair<BeaconStop, std::shared_ptr<StopChannel>> make_stop_channel(
    const asio::any_io_executor& ex);
}  // namespace detail

}  // namespace kavri::net
