// Claiming a drop by PIN: listening for drop beacons on the LAN, then trying
// each sender heard, in order.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "tests/drop/drop_fixture.h"

namespace kavri::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoSenders =
    "No active Quick Drop senders found on your local Wi-Fi. Ensure both devices are on the same "
    "network or use the Drop Ticket / QR code.";

// Whether some socket of this namespace is bound to UDP port 42424.
bool beacon_port_bound() {
  std::ifstream in("/proc/net/udp");
  std::string line;
  while (std::getline(in, line))
    if (line.find(":A5B8 ") != std::string::npos && line.find(":A5B8 ") < 20) return true;
  return false;
}

std::string beacon_json(const std::string& node_id, const std::string& drop_id, std::uint64_t port) {
  return R"({"drop_id":")" + drop_id + R"(","kavri_drop_beacon":true,"node_id":")" + node_id +
         R"(","quic_port":)" + std::to_string(port) + "}";
}

class DropByPinTest : public DropTest {
 protected:
  void TearDown() override {
    c = Node{};
    DropTest::TearDown();
  }

  // Runs the PIN receive on b while `during` sends datagrams once the
  // receiver listens. Returns the summary or the error text, and the time
  // the call took.
  struct Outcome {
    std::optional<drop::DropReceiveSummary> summary;
    std::string error;
    std::chrono::steady_clock::duration took;
  };
  Outcome receive_by_pin(const std::string& pin, const fs::path& dest,
                         const std::function<void(UdpPort&)>& during = nullptr) {
    const auto start = std::chrono::steady_clock::now();
    auto running = std::async(std::launch::async, [&] {
      return rt->block_on(drop::receive_drop_by_pin(b, pin, dest));
    });
    if (during) {
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!beacon_port_bound() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(beacon_port_bound()) << "the receiver never listened";
      UdpPort out(0);
      during(out);
    }
    Outcome o;
    try {
      o.summary = running.get();
    } catch (const Error& e) {
      o.error = e.message();
    }
    o.took = std::chrono::steady_clock::now() - start;
    return o;
  }

  // An offer whose beacon is silenced, so only the test's datagrams are heard.
  records::DropTicket quiet_offer(const Node& from, const std::string& pin, const std::string& name) {
    write_file(dir / "src" / name, "from " + name);
    auto t = offer({dir / "src" / name}, &from);
    auto s = session(t.drop_id, &from);
    s->beacon_stop.stop();
    s->pin_code = pin;
    return t;
  }

  Node c;
};

TEST_F(DropByPinTest, FindsTheSenderByItsBeacon) {
  write_file(dir / "src" / "photo.jpg", "jpeg bytes");
  auto t = offer({dir / "src" / "photo.jpg"});
  // The receiver listens 1.5 s and the beacon comes every second; on a
  // loaded machine a window may still pass without one. The drop stays
  // open, so listen again until one is heard (at most five windows).
  Outcome o;
  for (int window = 0; window < 5; ++window) {
    o = receive_by_pin(t.pin_code, dir / "dest");
    if (o.error != kNoSenders) break;
  }
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(*o.summary, (drop::DropReceiveSummary{1, 10, {{"photo.jpg", "photo.jpg"}}}));
  EXPECT_EQ(read_file(dir / "dest" / "photo.jpg"), "jpeg bytes");
  EXPECT_EQ(ended(t.drop_id), DropEnd::completed);
}

TEST_F(DropByPinTest, TriesSendersInTheOrderHeard) {
  // The second sender listens on 4464 and announces 70000 (= 4464 + 65536).
  c = rt->block_on(start_node((dir / "c_data").string(), 4464));
  auto x = quiet_offer(a, "111111", "x.txt");
  auto y = quiet_offer(c, "222222", "y.txt");

  auto o = receive_by_pin("222222", dir / "dest", [&](UdpPort& out) {
    for (std::string junk : {"not json", R"({"kavri_drop_beacon":false,"node_id":"n","drop_id":"d","quic_port":1})",
                             R"({"kavri_drop_beacon":true,"drop_id":"d","quic_port":1})",
                             R"({"kavri_drop_beacon":true,"node_id":"n","drop_id":"d","quic_port":"1"})",
                             R"({"folder_id":"f","kavri_beacon":true,"node_id":"n","quic_port":1})"})
      out.send_to(net::kBeaconPort, junk);
    out.send_to(net::kBeaconPort, beacon_json(a.node_id, x.drop_id, a.transport->local_port));
    out.send_to(net::kBeaconPort, beacon_json(a.node_id, x.drop_id, 1));  // same drop again: ignored
    out.send_to(net::kBeaconPort, beacon_json(c.node_id, y.drop_id, 70000));
  });
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(*o.summary, (drop::DropReceiveSummary{1, 10, {{"y.txt", "y.txt"}}}));
  EXPECT_EQ(tree_of(dir / "dest"), (std::map<std::string, std::string>{{"y.txt", "from y.txt"}}));
  EXPECT_EQ(session(x.drop_id)->failed_attempts.load(), 1u);
  EXPECT_EQ(ended(y.drop_id, &c), DropEnd::completed);
  // No attempt starts before the window has ended.
  EXPECT_GE(o.took, 1500ms);
}

TEST_F(DropByPinTest, EverySenderRefusesThenTheLastRefusalIsTheError) {
  c = rt->block_on(start_node((dir / "c_data").string(), 0));
  auto x = quiet_offer(a, "111111", "x.txt");
  auto y = quiet_offer(c, "222222", "y.txt");
  session(y.drop_id, &c)->failed_attempts = 2;

  auto o = receive_by_pin("333333", dir / "dest", [&](UdpPort& out) {
    out.send_to(net::kBeaconPort, beacon_json(a.node_id, x.drop_id, a.transport->local_port));
    out.send_to(net::kBeaconPort, beacon_json(c.node_id, y.drop_id, c.transport->local_port));
  });
  EXPECT_EQ(o.error, "Quick Drop rejected: Some(\"Too many failed attempts. Session destroyed.\")");
  EXPECT_EQ(session(x.drop_id)->failed_attempts.load(), 1u);
}

TEST_F(DropByPinTest, OnlyTheFirstAddressHeardForADropIsTried) {
  c = rt->block_on(start_node((dir / "c_data").string(), 0));
  auto x = quiet_offer(a, "111111", "x.txt");
  // First heard at c's port, where another node answers with another name.
  auto o = receive_by_pin("111111", dir / "dest", [&](UdpPort& out) {
    out.send_to(net::kBeaconPort, beacon_json(a.node_id, x.drop_id, c.transport->local_port));
    out.send_to(net::kBeaconPort, beacon_json(a.node_id, x.drop_id, a.transport->local_port));
  });
  EXPECT_EQ(o.error, "Failed to establish QUIC connection to peer");
  EXPECT_TRUE(session(x.drop_id));
}

TEST_F(DropByPinTest, NothingHeardMeansNoSenders) {
  // Only datagrams that are no drop beacons.
  auto junk_only = receive_by_pin("123456", dir / "d1", [&](UdpPort& out) {
    out.send_to(net::kBeaconPort, "{}");
    out.send_to(net::kBeaconPort, std::string(3000, 'x'));
  });
  EXPECT_EQ(junk_only.error, kNoSenders);
  EXPECT_GE(junk_only.took, 1500ms);

  // With the beacon port taken, the receiver listens elsewhere for the whole
  // window and hears nothing, though a drop is announced.
  UdpPort held(net::kBeaconPort);
  write_file(dir / "src" / "f.txt", "f");
  auto t = offer({dir / "src" / "f.txt"});
  ASSERT_TRUE(held.hears(t.drop_id, 5s));
  auto o = receive_by_pin(t.pin_code, dir / "d2");
  EXPECT_EQ(o.error, kNoSenders);
  EXPECT_GE(o.took, 1500ms);
  EXPECT_TRUE(session(t.drop_id));
}

}  // namespace
}  // namespace kavri::testing
