/*
 * Gives drop tests a fixture over TwoNodes: node a offers drops and node b receives them, each
 * call run to completion with rt->block_on. Tests inspect or change a's registry through session
 * and ended, which take the registry mutex only for the lookup and return the session itself or a
 * copy of its end state. connect, ask, hello and piece let a test speak the drop protocol from b
 * to a on one raw connection, one request per stream. UdpPort listens for and sends UDP datagrams
 * for beacon tests. TearDown clears any test clock before the nodes are torn down.
 */
#pragma once
// Two engines in one process (a offers, b receives), with helpers to claim
// drops, speak the drop protocol on a raw connection and watch the LAN
// beacon port.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/drop/drop.h"
#include "engine/net/framing.h"
#include "engine/util/clock.h"
#include "tests/node/node_fixture.h"

namespace kavri::testing {

using namespace std::chrono_literals;
using records::WireMessage;

// A blocking UDP socket on 0.0.0.0:`port` (no address reuse).
class UdpPort {
 public:
  // Port 0 binds an ephemeral port. A failing socket or bind throws, so a constructed UdpPort
  // always owns a bound descriptor.
  explicit UdpPort(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw errno_error("binding the test's UDP port");
  }
  // Copying is deleted so the descriptor is closed exactly once.
  ~UdpPort() { ::close(fd_); }
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;

  // The next datagram, waiting at most `wait`.
  std::optional<std::string> next(std::chrono::milliseconds wait) {
    // poll's timeout is in milliseconds. Both a timeout and a poll error give nullopt.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
    // A UDP datagram longer than 2048 bytes is cut to its first 2048 bytes by recv.
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }
  // Whether a datagram holding `text` arrives within `wait`.
  bool hears(const std::string& text, std::chrono::milliseconds wait) {
    // The deadline is fixed once. Each pass waits only for the time still left, and datagrams
    // without `text` are dropped, so a stream of other traffic cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left <= 0ms) return false;
      auto d = next(left);
      if (d && d->find(text) != std::string::npos) return true;
    }
  }
  // Sends `payload` to 127.0.0.1:`port`.
  void send_to(std::uint16_t port, const std::string& payload) {
    // Always aims at loopback. The sendto result is ignored, so a lost datagram shows up only in
    // what the receiver hears.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  int fd_ = -1;
};

class DropTest : public TwoNodes {
 protected:
  void TearDown() override {
    // Clears any clock override before the nodes shut down, so the next test starts on the real
    // clock.
    clock::set_for_testing(std::nullopt);
    TwoNodes::TearDown();
  }

  // Offers from a unless `from` is given. Paths become strings because create_drop takes text
  // paths.
  records::DropTicket offer(const std::vector<std::filesystem::path>& paths, const Node* from = nullptr) {
    std::vector<std::string> texts;
    for (const auto& p : paths) texts.push_back(p.string());
    return rt->block_on(drop::create_drop(from ? *from : a, texts));
  }
  // The empty string means the offer succeeded. Only the engine's Error is caught, so any other
  // exception still fails the test.
  std::string offer_error(const std::vector<std::string>& paths) {
    try {
      rt->block_on(drop::create_drop(a, paths));
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }

  // Returns the shared session, so a test can change its fields after the lock is released;
  // nullptr when the ID is not registered.
  std::shared_ptr<drop::DropSession> session(const std::string& drop_id, const Node* on = nullptr) {
    auto& reg = *(on ? *on : a).drops;
    std::lock_guard lock(reg.mutex);
    auto it = reg.sessions.find(drop_id);
    return it == reg.sessions.end() ? nullptr : it->second;
  }
  // Copies the recorded end of a drop under the lock; nullopt when the drop has not ended.
  std::optional<DropEnd> ended(const std::string& drop_id, const Node* on = nullptr) {
    auto& reg = *(on ? *on : a).drops;
    std::lock_guard lock(reg.mutex);
    auto it = reg.ended.find(drop_id);
    if (it == reg.ended.end()) return std::nullopt;
    return it->second;
  }

  // Receives on b. A given `pin` is passed to receive_drop along with the ticket.
  drop::DropReceiveSummary receive(const records::DropTicket& ticket, const std::filesystem::path& dest,
                                   std::optional<std::string> pin = std::nullopt) {
    return rt->block_on(drop::receive_drop(b, ticket, pin, dest));
  }
  std::string receive_error(const records::DropTicket& ticket, const std::filesystem::path& dest,
                            std::optional<std::string> pin = std::nullopt) {
    try {
      receive(ticket, dest, pin);
      return "";
    } catch (const Error& e) {
      return e.message();
    }
  }

  records::SocketAddress loopback_of(const Node& n) {
    return records::SocketAddress::v4({127, 0, 0, 1}, n.transport->local_port);
  }

  // A connection from b to a.
  net::Connection connect() {
    // Dials a's loopback address as b, expecting a's node ID, and blocks until the connection is
    // ready.
    return rt->block_on([&]() -> asio::awaitable<net::Connection> {
      auto op = net::connect_to_peer(*b.transport, loopback_of(a), a.node_id);
      co_return co_await std::move(op);
    }());
  }
  // One request on its own stream; nullopt when no reply came.
  std::optional<WireMessage> ask(net::Connection& conn, WireMessage msg) {
    // Any engine Error while sending or awaiting the reply, such as a reset stream, becomes
    // nullopt instead of an exception.
    return rt->block_on([&]() -> asio::awaitable<std::optional<WireMessage>> {
      try {
        auto op = net::send_request(conn, std::move(msg));
        WireMessage reply = co_await std::move(op);
        co_return reply;
      } catch (const Error&) {
        co_return std::nullopt;
      }
    }());
  }
  records::DropHelloAck hello(net::Connection& conn, const std::string& drop_id, const std::string& token,
                              const std::string& pin) {
    auto reply = ask(conn, records::DropHello{drop_id, token, pin});
    // Records a failure and returns a default-built ack on no reply or any other message kind, so
    // the caller can keep going.
    if (!reply || !std::holds_alternative<records::DropHelloAck>(*reply)) {
      ADD_FAILURE() << "no DropHelloAck";
      return {};
    }
    return std::get<records::DropHelloAck>(*reply);
  }
  // Returns nullopt when nothing came back. A reply of another kind also gives nullopt, after
  // recording a failure.
  std::optional<std::vector<std::uint8_t>> piece(net::Connection& conn, const std::string& drop_id,
                                                 std::uint32_t file, std::uint32_t chunk) {
    auto reply = ask(conn, records::DropRequestChunk{drop_id, file, chunk});
    if (!reply) return std::nullopt;
    auto* data = std::get_if<records::DropChunkData>(&*reply);
    if (!data) {
      ADD_FAILURE() << "unexpected reply " << records::wire_message_name(*reply);
      return std::nullopt;
    }
    // The reply must echo the drop, file and chunk it answers.
    EXPECT_EQ(data->drop_id, drop_id);
    EXPECT_EQ(data->file_index, file);
    EXPECT_EQ(data->chunk_index, chunk);
    return data->data;
  }
};

// Content of `n` bytes that differs from piece to piece.
inline std::string patterned(std::size_t n, unsigned seed = 1) {
  // Each byte is the top 8 bits of a 32-bit linear congruential state seeded from `seed`, so the
  // bytes vary along the content and contents with different seeds differ.
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

}  // namespace kavri::testing

namespace kavri::records {
// Readable failures for drop claims.
inline void PrintTo(const DropHelloAck& a, std::ostream* os) {
  *os << "DropHelloAck{" << (a.accepted ? "true" : "false") << ", " << a.files.size() << " files, "
      << (a.reason ? "\"" + *a.reason + "\"" : std::string("null")) << "}";
}
}  // namespace kavri::records
