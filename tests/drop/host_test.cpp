// Quick Drop sees its node only through DropHost: a host made of a bare
// endpoint and a registry, served by a loop of the test's own, offers a
// drop that a real node receives.
#include <gtest/gtest.h>

#include <set>

#include <asio/this_coro.hpp>

#include "engine/drop/service.h"
#include "engine/net/tls.h"
#include "tests/drop/drop_fixture.h"

namespace kavri::testing {
namespace {

// Implements DropHost with only a QUIC transport, a data directory and its own registry, so drops
// are created without a full node.
class BareHost final : public drop::DropHost {
 public:
  BareHost(std::shared_ptr<net::QuicTransport> quic, std::filesystem::path data_dir)
      : quic_(std::move(quic)), data_dir_(std::move(data_dir)) {}
  const net::QuicTransport& quic_transport() const override { return *quic_; }
  DropRegistry& drop_registry() const override { return *registry_; }
  const std::filesystem::path& data_directory() const override { return data_dir_; }
  // Shares ownership of the registry so the server coroutine and the test can reach it after the
  // host's reference.
  std::shared_ptr<DropRegistry> registry() const { return registry_; }

 private:
  std::shared_ptr<net::QuicTransport> quic_;
  std::filesystem::path data_dir_;
  std::shared_ptr<DropRegistry> registry_ = std::make_shared<DropRegistry>();
};

// Serves the drop protocol from `registry`, one connection at a time.
asio::awaitable<void> serve_drops(std::shared_ptr<net::QuicEndpoint> ep, std::shared_ptr<DropRegistry> registry) {
  // The next connection is accepted only after the current one ends by an exception. That ending
  // is swallowed, so one failed connection does not stop the server.
  for (;;) {
    net::Connection conn = co_await ep->accept();
    try {
      co_await conn.handshake();
      // The granted set starts empty for each connection and is passed to every request on it, so
      // what one connection was granted never carries to another.
      std::set<std::string> granted;
      for (;;) {
        net::Stream s = co_await conn.accept_bi();
        records::WireMessage request = co_await net::read_request(s);
        auto reply = drop::serve_drop_request(request, *registry, granted);
        // A request that serve_drop_request answers with nothing gets no reply on its stream.
        if (reply) co_await net::send_message(s, *reply);
      }
    } catch (const std::exception&) {
    }
  }
}

TEST_F(DropTest, ADropOfferedByAnyHostIsReceived) {
  const std::string id = "node_0123456789abcdef";
  // Port 0 gives an ephemeral port. The TLS identity is made from `id`, so a receiver checking the
  // ticket's node ID finds it in the handshake.
  auto endpoint = net::QuicEndpoint::bind(rt->executor(), 0, net::make_tls_identity(id));
  BareHost host(std::make_shared<net::QuicTransport>(net::QuicTransport{id, endpoint, endpoint->local_port()}),
                dir / "bare_data");
  rt->spawn(serve_drops(endpoint, host.registry()), "bare drop server");

  write_file(dir / "src" / "note.txt", "hello from a bare host");
  // Creates the drop through the bare host. The ticket must name the host's ID and end with
  // loopback at the endpoint's port.
  auto ticket = rt->block_on(drop::create_drop(host, {(dir / "src" / "note.txt").string()}));
  EXPECT_EQ(ticket.node_id, id);
  EXPECT_EQ(ticket.direct_addresses.back(), records::SocketAddress::v4({127, 0, 0, 1}, endpoint->local_port()));
  {
    std::lock_guard lock(host.registry()->mutex);
    EXPECT_EQ(host.registry()->sessions.count(ticket.drop_id), 1u);
  }
  // A full node receives from the bare host, which must then have removed the session and recorded
  // it as completed.
  auto summary = rt->block_on(drop::receive_drop(b, ticket, std::nullopt, dir / "dest"));
  EXPECT_EQ(summary.files_transferred, 1u);
  EXPECT_EQ(read_file(dir / "dest" / "note.txt"), "hello from a bare host");
  {
    std::lock_guard lock(host.registry()->mutex);
    EXPECT_EQ(host.registry()->sessions.count(ticket.drop_id), 0u);
    EXPECT_EQ(host.registry()->ended.at(ticket.drop_id), DropEnd::completed);
  }
  endpoint->close();
}

}  // namespace
}  // namespace kavri::testing
