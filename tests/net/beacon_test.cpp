// Direct addresses and LAN beacons. Beacons broadcast for real, inside
// private network namespaces of their own (see in_private_netns).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "engine/net/addresses.h"
#include "engine/net/beacon.h"
#include "engine/util/debug_format.h"
#include "tests/net/net_support.h"

namespace kavri::net::testing {
namespace {

TEST(BeaconPayload, KeysAscendingCompactMarkerTrue) {
  EXPECT_EQ(folder_beacon_payload("node_0011223344556677", "photos", 51234),
            R"({"folder_id":"photos","kavri_beacon":true,"node_id":"node_0011223344556677","quic_port":51234})");
  EXPECT_EQ(drop_beacon_payload("node_0011223344556677", "drop_abcdef012345", 0),
            R"({"drop_id":"drop_abcdef012345","kavri_drop_beacon":true,"node_id":"node_0011223344556677","quic_port":0})");
}

TEST(BeaconPayload, TextsAreEscapedLikeRecords) {
  EXPECT_EQ(folder_beacon_payload("n", "a\"b\\c\n\x01/\x7f\xc3\xa9", 65535),
            "{\"folder_id\":\"a\\\"b\\\\c\\n\\u0001/\x7f\xc3\xa9\",\"kavri_beacon\":true,"
            "\"node_id\":\"n\",\"quic_port\":65535}");
}

TEST(DirectAddresses, OutwardAddressFirstThenLoopback) {
  // The test namespace has a LAN interface with a default route.
  auto list = list_direct_addresses(4242);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].is_v6);
  EXPECT_NE(list[0].ip[0], 127);
  EXPECT_EQ(list[0].port, 4242);
  EXPECT_EQ(list[1], loopback(4242));
}

TEST(DirectAddresses, WithoutAnyRouteOnlyLoopback) {
  std::vector<records::SocketAddress> list;
  in_private_netns(false, [&] { list = list_direct_addresses(7); });
  EXPECT_EQ(list, std::vector<records::SocketAddress>{loopback(7)});
  // A probe address that routes over loopback leaves the loopback address
  // once.
  in_private_netns(true, [&] { list = list_direct_addresses(7); });
  EXPECT_EQ(list, std::vector<records::SocketAddress>{loopback(7)});
}

// A UDP socket on 0.0.0.0:42424 in the calling thread's namespace. Each
// datagram comes with the kernel's time of arrival, so that periods are
// measured where the datagrams arrived, not where a busy test thread
// happened to read them.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    sa.sin_port = htons(kBeaconPort);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  }
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }
  struct Datagram {
    std::string payload;
    std::chrono::system_clock::time_point arrived;
  };
  // The next datagram within `wait`, or nullopt.
  std::optional<Datagram> next(std::chrono::milliseconds wait) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return std::nullopt;
    char buf[2048];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec iov{buf, sizeof buf};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(fd_, &msg, 0);
    if (n < 0) return std::nullopt;
    Datagram d{std::string(buf, static_cast<size_t>(n)), std::chrono::system_clock::now()};
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec ts;
        std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
        d.arrived = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      }
    }
    return d;
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

class Beacons : public ::testing::Test {
 protected:
  void SetUp() override { log::set_sink(sink); }
  void TearDown() override {
    rt.shutdown();
    log::set_sink(nullptr);
  }
  Runtime rt{2};
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};

// The waits below are deadlines for datagrams that must come, generous
// for loaded machines; the periods are checked between kernel arrival
// times, and only from below (a loaded sender is late, never early).
TEST_F(Beacons, FolderBeaconSendsAtOnceThenEveryTwoSeconds) {
  in_private_netns(true, [&] {
    Listener l;
    ASSERT_TRUE(l.bound());
    auto t0 = std::chrono::system_clock::now();
    start_lan_beacon(rt.executor(), "node_f", "photos", 4000);
    auto first = l.next(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, folder_beacon_payload("node_f", "photos", 4000));
    auto second = l.next(10s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, first->payload);
    auto period = second->arrived - first->arrived;
    EXPECT_GT(period, 1900ms);
    // At once: the first came before a whole period had passed, not after.
    EXPECT_LT(first->arrived - t0, period);
  });
  EXPECT_EQ(sink->count("LAN beacon broadcast error"), 0u);
}

TEST_F(Beacons, DropBeaconStartsAfterOneSecondAndStopsOnStop) {
  in_private_netns(true, [&] {
    Listener l;
    ASSERT_TRUE(l.bound());
    auto t0 = std::chrono::system_clock::now();
    BeaconStop stop = start_drop_beacon(rt.executor(), "node_d", "drop_1", 4001);
    auto first = l.next(10s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, drop_beacon_payload("node_d", "drop_1", 4001));
    EXPECT_GT(first->arrived - t0, 900ms);
    stop.stop();
    // At most one datagram may already be on its way; then silence.
    auto late = l.next(1500ms);
    if (late) {
      EXPECT_FALSE(l.next(2500ms));
    }
  });
}

TEST_F(Beacons, ReleasingTheStopBeforeTheFirstSecondSendsNothing) {
  in_private_netns(true, [&] {
    Listener l;
    ASSERT_TRUE(l.bound());
    {
      BeaconStop stop = start_drop_beacon(rt.executor(), "node_d", "drop_2", 4002);
      BeaconStop copy = stop;  // the last copy ends it
    }
    EXPECT_FALSE(l.next(2500ms));
  });
}

TEST_F(Beacons, SendErrorsAreLoggedOncePerPeriodAndTheLoopsGoOn) {
  // No route at all: every broadcast fails with "Network is unreachable".
  BeaconStop stop;
  in_private_netns(false, [&] {
    start_lan_beacon(rt.executor(), "node_e", "photos", 4003);
    stop = start_drop_beacon(rt.executor(), "node_e", "drop_3", 4003);
  });
  std::string debug = io_error_debug(ENETUNREACH);
  EXPECT_EQ(debug, "Os { code: 101, kind: NetworkUnreachable, message: \"Network is unreachable\" }");
  ASSERT_TRUE(eventually([&] { return sink->count("LAN beacon broadcast error") >= 2; }, 20s));
  ASSERT_TRUE(eventually([&] { return sink->count("Drop LAN beacon broadcast error") >= 2; }, 20s));
  for (const auto& e : sink->events()) {
    EXPECT_EQ(e.level, log::Level::warn);
    EXPECT_EQ(e.target, "kavri_core::net");
    EXPECT_TRUE(e.message == "LAN beacon broadcast error: " + debug ||
                e.message == "Drop LAN beacon broadcast error: " + debug)
        << e.message;
  }
}

}  // namespace
}  // namespace kavri::net::testing
