// A serving node tells its transport when a peer logs in: once its Hello or
// its drop claim is accepted, the peer may open the usual hundred streams at
// once; before, and after a refused one, only the few that a login needs.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "engine/drop/drop.h"
#include "engine/net/framing.h"
#include "tests/node/node_fixture.h"

namespace kavri::testing {
namespace {

using namespace std::chrono_literals;
using namespace records;

class Login : public TwoNodes {
 protected:
  net::Connection dial_a() {
    auto addr = SocketAddress::v4({127, 0, 0, 1}, a.transport->local_port);
    return rt->block_on(net::connect_to_peer(*b.transport, addr, a.node_id));
  }
  WireMessage ask(net::Connection& conn, WireMessage msg) { return rt->block_on(net::send_request(conn, std::move(msg))); }
  std::uint64_t streams_left(net::Connection& conn) { return rt->block_on(conn.streams_left_for_testing()); }
  // Waits until the peer lets `conn` open `n` streams.
  bool streams_become(net::Connection& conn, std::uint64_t n) {
    auto end = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < end) {
      if (streams_left(conn) == n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return streams_left(conn) == n;
  }
};

TEST_F(Login, AnAcceptedHelloLogsThePeerIn) {
  write_file(dir / "src" / "a.txt", "a");
  share(dir / "src", "f");
  net::Connection conn = dial_a();
  EXPECT_EQ(streams_left(conn), 4u);
  // A refused Hello is no login.
  EXPECT_EQ(ask(conn, Hello{b.node_id, "f", "tok_wrong"}),
            WireMessage(HelloAck{false, std::string("Invalid authentication token")}));
  EXPECT_EQ(streams_left(conn), 3u);
  EXPECT_EQ(ask(conn, Hello{b.node_id, "f", "tok_secret"}), WireMessage(HelloAck{true, std::nullopt}));
  EXPECT_TRUE(streams_become(conn, 100));
}

TEST_F(Login, AnAcceptedDropClaimLogsThePeerIn) {
  write_file(dir / "src" / "a.txt", "a");
  DropTicket ticket = rt->block_on(drop::create_drop(a, {(dir / "src" / "a.txt").string()}));
  net::Connection conn = dial_a();
  EXPECT_EQ(streams_left(conn), 4u);
  WireMessage reply = ask(conn, DropHello{ticket.drop_id, ticket.auth_token, ""});
  ASSERT_TRUE(std::holds_alternative<DropHelloAck>(reply));
  EXPECT_TRUE(std::get<DropHelloAck>(reply).accepted);
  EXPECT_TRUE(streams_become(conn, 100));
}

}  // namespace
}  // namespace kavri::testing
