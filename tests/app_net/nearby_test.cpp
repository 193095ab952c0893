// Nearby discovery and pairing in the private namespace: beacons heard on
// UDP port 42424, the own beacon's destinations, the scan's probes to the
// fixed hosts of the /24, and pairing requests to a device's /api/pair.
#include <QNetworkDatagram>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <future>
#include <map>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/display_text.h"
#include "app/net/nearby_service.h"
#include "app/net/web_drop_server.h"
#include "tests/app_net/support.h"

namespace kavri::app_net::test {
namespace {

// Adds an address to the namespace's LAN interface (root inside it).
void add_address(const std::string& cidr) {
  ASSERT_EQ(run("ip", {"addr", "replace", QString::fromStdString(cidr), "dev", "kv0"}), 0) << cidr;
}

// A UDP listener on port 42424 beside the service's own socket.
class Listener {
 public:
  explicit Listener(const QHostAddress& address = QHostAddress::AnyIPv4) {
    bound = socket.bind(address, 42424, QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint);
    QObject::connect(&socket, &QUdpSocket::readyRead, [this] {
      while (socket.hasPendingDatagrams()) {
        const QNetworkDatagram d = socket.receiveDatagram();
        datagrams.push_back({d.data().toStdString(), d.senderAddress().toString().toStdString()});
      }
    });
  }
  bool has(const std::string& needle) const {
    for (const auto& d : datagrams)
      if (d.first.find(needle) != std::string::npos) return true;
    return false;
  }
  QUdpSocket socket;
  bool bound = false;
  std::vector<std::pair<std::string, std::string>> datagrams;  // payload, sender
};

void send_datagram(const std::string& payload, const QString& to, const QString& from = {}) {
  QUdpSocket s;
  if (!from.isEmpty()) {
    ASSERT_TRUE(s.bind(QHostAddress(from), 0));
  }
  ASSERT_EQ(s.writeDatagram(QByteArray::fromStdString(payload), QHostAddress(to), 42424),
            static_cast<qint64>(payload.size()));
}

class Nearby : public ::testing::Test {
 protected:
  void SetUp() override {
    host.lan_address = QStringLiteral("10.213.0.1");
    host.node_id = QStringLiteral("node-self");
  }
  NearbyService& make() {
    service = std::make_unique<NearbyService>(host, options);
    return *service;
  }
  const NearbyPeer& row(int r) { return service->peers()->at(r); }

  FakeHost host;
  NearbyOptions options;
  std::unique_ptr<NearbyService> service;
};

TEST_F(Nearby, BeaconsBecomeEntries) {
  NearbyService& s = make();
  const QByteArray engine = R"({"folder_id":"f1","kavri_beacon":true,"node_id":"engine-node","quic_port":51234})";
  s.handleIncomingBeacon(engine, "10.213.0.1");  // own address
  s.handleIncomingBeacon(engine, "127.0.0.1");
  EXPECT_EQ(s.peers()->count(), 0);
  s.handleIncomingBeacon(engine, "10.213.0.9");
  ASSERT_EQ(s.peers()->count(), 1);
  EXPECT_EQ(row(0).displayName, "Nearby Device");
  EXPECT_EQ(row(0).deviceKind, "pc");
  EXPECT_EQ(row(0).contactPort, 51234);
  EXPECT_EQ(row(0).peerNodeId, "engine-node");
  EXPECT_EQ(row(0).address, "10.213.0.9");
  EXPECT_FALSE(row(0).isPaired);
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"quic_port":"51234"})", "10.213.0.10");
  s.handleIncomingBeacon("\xff\xfe", "10.213.0.10");
  s.handleIncomingBeacon(R"({"node_id":"x"})", "10.213.0.10");
  EXPECT_EQ(s.peers()->count(), 1);
}

TEST_F(Nearby, EntriesAreReplacedByAddressOrNodeAndKeepTheirPairing) {
  NearbyService& s = make();
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"node_id":"a","device_name":"A"})", "10.213.0.20");
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"node_id":"b","device_name":"B"})", "10.213.0.21");
  s.peers()->setPaired(0);
  // Same address, new node id: the entry is replaced.
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"node_id":"a2","device_name":"A2"})", "10.213.0.20");
  // Known node id from a new address: the entry moves.
  s.handleIncomingBeacon(R"({"kavri_drop_beacon":true,"node_id":"b","device_type":"android"})", "10.213.0.22");
  ASSERT_EQ(s.peers()->count(), 2);
  EXPECT_EQ(row(0).peerNodeId, "a2");
  EXPECT_EQ(row(0).displayName, "A2");
  EXPECT_TRUE(row(0).isPaired);
  EXPECT_EQ(row(1).address, "10.213.0.22");
  EXPECT_EQ(row(1).deviceKind, "android");
  EXPECT_EQ(NearbyPeerModel::iconFor(row(1).deviceKind), "phone_android");
  EXPECT_EQ(NearbyPeerModel::iconFor("Windows"), "laptop");
  EXPECT_EQ(NearbyPeerModel::iconFor("tv"), "devices_other");
  const QModelIndex second = s.peers()->index(1);
  EXPECT_EQ(second.data(NearbyPeerModel::StatusLineRole).toString(), "10.213.0.22 • Online");
  EXPECT_EQ(second.data(NearbyPeerModel::KindIconRole).toString(), "phone_android");
}

TEST_F(Nearby, ListensOnTheBeaconPortAndIgnoresItself) {
  add_address("10.213.0.5/24");
  NearbyService& s = make();
  s.start();
  ASSERT_TRUE(s.listening());
  // Its own beacon comes back from its own address; a loopback sender and
  // the own address are ignored, another sender is listed.
  s.broadcastSelfBeacon();
  send_datagram(R"({"kavri_beacon":true,"node_id":"lo"})", "127.0.0.1");
  send_datagram(R"({"kavri_beacon":true,"node_id":"own"})", "10.213.0.1", "10.213.0.1");
  send_datagram(R"({"kavri_beacon":true,"node_id":"other","quic_port":7})", "10.213.0.1", "10.213.0.5");
  ASSERT_TRUE(wait_until([&] { return s.peers()->count() > 0; }));
  EXPECT_EQ(s.peers()->count(), 1);
  EXPECT_EQ(row(0).peerNodeId, "other");
  EXPECT_EQ(row(0).address, "10.213.0.5");
  s.stop();
  EXPECT_FALSE(s.listening());
}

TEST_F(Nearby, PortTakenWithoutReuseLeavesNoListenerButScansStillRun) {
  QUdpSocket holder;
  ASSERT_TRUE(holder.bind(QHostAddress::AnyIPv4, 42424, QUdpSocket::DontShareAddress));
  options.first_scan_delay = 50ms;
  NearbyService& s = make();
  QSignalSpy scans(&s, &NearbyService::scanningChanged);
  s.start();
  EXPECT_FALSE(s.listening());
  s.scanNearby();
  EXPECT_TRUE(s.scanning());
  ASSERT_TRUE(wait_until([&] { return !s.scanning(); }));
}

TEST_F(Nearby, TimersBeaconAndScan) {
  options.beacon_interval = 100ms;
  options.scan_interval = 100000ms;
  options.first_scan_delay = 100ms;
  Listener listener;
  ASSERT_TRUE(listener.bound);
  NearbyService& s = make();
  QSignalSpy scans(&s, &NearbyService::scanningChanged);
  s.start();
  ASSERT_TRUE(wait_until([&] { return listener.datagrams.size() >= 3 && scans.count() >= 2; }));
  EXPECT_EQ(scans.at(0).at(0).toBool(), true);
  EXPECT_EQ(scans.at(1).at(0).toBool(), false);
}

TEST_F(Nearby, OwnBeaconGoesToTheBroadcastAddresses) {
  add_address("192.168.1.26/24");
  Listener all(QHostAddress("255.255.255.255"));
  Listener subnet(QHostAddress("192.168.1.255"));
  ASSERT_TRUE(all.bound && subnet.bound);
  NearbyService& s = make();
  s.start();

  host.lan_address = QStringLiteral("192.168.1.26");
  host.node_id.reset();
  s.broadcastSelfBeacon();
  const std::string beacon =
      R"({"kavri_beacon":true,"device_name":"Kavri Windows PC","device_type":"pc","ip":"192.168.1.26","quic_port":45455,"port":45455,"node_id":"node-pc"})";
  ASSERT_TRUE(wait_until([&] { return all.has(beacon) && subnet.has(beacon); }));

  // Outside 192.168.0.0/16 only the limited broadcast.
  all.datagrams.clear();
  subnet.datagrams.clear();
  host.lan_address = QStringLiteral("10.213.0.1");
  s.broadcastSelfBeacon();
  send_datagram("marker", "192.168.1.255");
  ASSERT_TRUE(wait_until([&] { return all.has("\"ip\":\"10.213.0.1\"") && subnet.has("marker"); }));
  EXPECT_FALSE(subnet.has("kavri_beacon"));

  // Without a LAN address nothing is sent.
  all.datagrams.clear();
  host.lan_address.reset();
  s.broadcastSelfBeacon();
  send_datagram("marker2", "255.255.255.255");
  ASSERT_TRUE(wait_until([&] { return all.has("marker2"); }));
  EXPECT_EQ(all.datagrams.size(), 1u);
}

TEST_F(Nearby, EngineFolderBeaconFromKavriShare) {
  const std::string kavri = KAVRI_BIN;
  host.lan_address = QStringLiteral("10.213.0.50");  // the share's beacon comes from 10.213.0.1
  Listener listener;
  NearbyService& s = make();
  s.start();
  TempDir dir;
  write_file(dir / "Photos/a.txt", "a");
  QProcess share;
  share.setWorkingDirectory(QString::fromStdString(dir.path()));
  share.start(QString::fromStdString(kavri), {"share", "Photos", "--db-dir", "data"});
  ASSERT_TRUE(wait_until([&] { return listener.has("\"folder_id\"") && s.peers()->count() > 0; }, 30s))
      << share.readAllStandardError().toStdString();
  share.kill();
  share.waitForFinished();

  nlohmann::json beacon;
  for (const auto& d : listener.datagrams)
    if (d.first.find("\"folder_id\"") != std::string::npos) beacon = nlohmann::json::parse(d.first);
  ASSERT_EQ(s.peers()->count(), 1);
  EXPECT_EQ(row(0).displayName, "Nearby Device");
  EXPECT_EQ(row(0).deviceKind, "pc");
  EXPECT_EQ(row(0).contactPort, beacon["quic_port"].get<int>());
  EXPECT_EQ(row(0).peerNodeId.toStdString(), beacon["node_id"].get<std::string>());
  EXPECT_EQ(row(0).address, "10.213.0.1");
}

// A device at one probed address: it records the request and answers once
// every probe of the scan has arrived, so that the scan must have sent them
// all at once.
struct ProbeTarget {
  std::unique_ptr<QTcpServer> server = std::make_unique<QTcpServer>();
  std::vector<QTcpSocket*> waiting;
  std::string answer;  // a whole HTTP answer
  int requests = 0;
};

class NearbyScan : public Nearby {
 protected:
  void SetUp() override {
    Nearby::SetUp();
    add_address("192.168.1.26/24");
    const std::map<int, std::string> answers = {
        {35, ok(R"({"kavri":true,"device_name":"Pixel","device_type":"android","port":45460,"node_id":"n35"})")},
        {1, ok(R"({"kavri":false})")},
        {20, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {2, ok("garbage")},
        {10, ok(R"({"kavri":true,"port":"45455"})")},
        {100, ok(R"({"kavri":true})")},
        {26, ok(R"({"kavri":true})")},
    };
    for (const auto& [hostnum, answer] : answers) {
      if (hostnum != 26) add_address("192.168.1." + std::to_string(hostnum) + "/24");
      auto& t = targets[hostnum];
      t.answer = answer;
      ASSERT_TRUE(t.server->listen(QHostAddress(QStringLiteral("192.168.1.%1").arg(hostnum)), 45455));
      QObject::connect(t.server.get(), &QTcpServer::newConnection, [this, &t] {
        while (QTcpSocket* c = t.server->nextPendingConnection()) {
          QObject::connect(c, &QTcpSocket::readyRead, [this, &t, c] {
            if (!c->peek(4096).contains("\r\n\r\n") || c->property("seen").toBool()) return;
            c->setProperty("seen", true);
            ++t.requests;
            t.waiting.push_back(c);
            release_when_all_arrived();
          });
        }
      });
    }
    host.lan_address = QStringLiteral("192.168.1.26");
  }
  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  void release_when_all_arrived() {
    int arrived = 0;
    for (auto& [n, t] : targets) arrived += static_cast<int>(t.waiting.size());
    if (arrived < 6) return;
    for (auto& [n, t] : targets) {
      for (QTcpSocket* c : t.waiting) {
        c->write(QByteArray::fromStdString(t.answer));
        c->disconnectFromHost();
      }
      t.waiting.clear();
    }
  }
  std::map<int, ProbeTarget> targets;
};

TEST_F(NearbyScan, ProbesTheFixedHostsAtOnceAndListsKavriDevices) {
  NearbyService& s = make();
  s.scanNearby();
  EXPECT_TRUE(s.scanning());
  s.scanNearby();  // skipped while the first runs
  ASSERT_TRUE(wait_until([&] { return !s.scanning(); }));
  for (int hostnum : {35, 1, 20, 2, 10, 100}) EXPECT_EQ(targets[hostnum].requests, 1) << hostnum;
  EXPECT_EQ(targets[26].requests, 0);
  ASSERT_EQ(s.peers()->count(), 2);
  const NearbyPeer* pixel = nullptr;
  const NearbyPeer* plain = nullptr;
  for (const NearbyPeer& p : s.peers()->peers()) (p.address == "192.168.1.35" ? pixel : plain) = &p;
  ASSERT_TRUE(pixel && plain);
  EXPECT_EQ(pixel->displayName, "Pixel");
  EXPECT_EQ(pixel->deviceKind, "android");
  EXPECT_EQ(pixel->contactPort, 45460);
  EXPECT_EQ(pixel->peerNodeId, "n35");
  EXPECT_EQ(plain->address, "192.168.1.100");
  EXPECT_EQ(plain->displayName, "Nearby Device");
  EXPECT_EQ(plain->contactPort, 45455);
  EXPECT_EQ(plain->peerNodeId, "192.168.1.100");
}

TEST_F(Nearby, ProbesThatCannotConnectEndTheScan) {
  options.probe_connect_timeout = 300ms;
  host.lan_address = QStringLiteral("10.213.0.1");  // nobody else on this LAN
  NearbyService& s = make();
  s.scanNearby();
  ASSERT_TRUE(wait_until([&] { return !s.scanning(); }));
  EXPECT_EQ(s.peers()->count(), 0);
}

TEST_F(Nearby, ListHoldsSixtyFourDevicesAndQuietOnesLeave) {
  options.peer_expiry = 600ms;
  NearbyService& s = make();
  auto beacon = [&](int i) {
    s.handleIncomingBeacon(QByteArray(R"({"kavri_beacon":true,"node_id":"n)") + QByteArray::number(i) + R"("})",
                           QStringLiteral("10.213.1.%1").arg(i));
  };
  for (int i = 0; i < 100; ++i) beacon(i);
  // Each newcomer past 64 displaced the device heard least recently, whose
  // row left; the newcomer joined at the end.
  ASSERT_EQ(s.peers()->count(), 64);
  for (int r = 0; r < 64; ++r) EXPECT_EQ(row(r).peerNodeId, QStringLiteral("n%1").arg(r + 36)) << r;
  // Device 0 keeps talking; the others go quiet and leave.
  ASSERT_TRUE(wait_until([&] {
    beacon(0);
    return s.peers()->count() == 1;
  }));
  EXPECT_EQ(row(0).peerNodeId, "n0");
  // A device that left comes back.
  beacon(99);
  ASSERT_EQ(s.peers()->count(), 2);
  EXPECT_EQ(row(1).peerNodeId, "n99");
  // And the last ones leave too.
  ASSERT_TRUE(wait_until([&] { return s.peers()->count() == 0; }));
}

// A device that beacons from its own address (bound on the namespace's LAN
// interface) every 100 ms until it is stopped.
class Beaconing {
 public:
  Beaconing(const QString& from, const QByteArray& payload) {
    bound = socket.bind(QHostAddress(from), 0);
    QObject::connect(&timer, &QTimer::timeout, &socket, [this, payload] {
      socket.writeDatagram(payload, QHostAddress(QStringLiteral("10.213.0.1")), 42424);
    });
    timer.start(100);
  }
  QUdpSocket socket;
  QTimer timer;
  bool bound = false;
};

QByteArray beacon_of(const QString& node) {
  return QByteArray(R"({"kavri_beacon":true,"device_name":"Device )") + node.toUtf8() + R"(","node_id":")" +
         node.toUtf8() + R"("})";
}

bool lists(NearbyService& s, const QString& node) {
  for (const NearbyPeer& p : s.peers()->peers())
    if (p.peerNodeId == node) return true;
  return false;
}

// Bursts of datagrams from one ordinary socket: afterwards the listener
// still hears a device that starts beaconing.
TEST_F(Nearby, ListenerHearsNewDevicesAfterABurst) {
  add_address("10.213.0.5/24");
  add_address("10.213.0.6/24");
  for (int burst : {1, 4, 5, 64}) {
    NearbyService& s = make();
    s.start();
    ASSERT_TRUE(s.listening()) << burst;
    QUdpSocket flood;
    ASSERT_TRUE(flood.bind(QHostAddress(QStringLiteral("10.213.0.5")), 0));
    for (int i = 0; i < burst; ++i) {
      const QByteArray b = beacon_of(QStringLiteral("burst-%1").arg(i));
      ASSERT_EQ(flood.writeDatagram(b, QHostAddress(QStringLiteral("10.213.0.1")), 42424), b.size()) << burst;
    }
    // The burst's sender is listed (by whichever of its beacons was taken).
    ASSERT_TRUE(wait_until([&] { return s.peers()->count() == 1 && row(0).address == "10.213.0.5"; })) << burst;
    Beaconing late(QStringLiteral("10.213.0.6"), beacon_of("late"));
    ASSERT_TRUE(late.bound);
    EXPECT_TRUE(wait_until([&] { return lists(s, "late"); }, 10s)) << "after a burst of " << burst;
    service.reset();
  }
}

// Three devices beacon while the thread that listens is busy (a long engine
// call): the datagrams wait in the socket, and once the thread is back the
// three are listed and a fourth device is heard too.
TEST_F(Nearby, ListenerHearsNewDevicesAfterTheThreadWasBusy) {
  for (int h = 5; h <= 8; ++h) add_address("10.213.0." + std::to_string(h) + "/24");
  NearbyService& s = make();
  s.start();
  ASSERT_TRUE(s.listening());
  // The thread is held until the devices have sent their beacons: 40 rounds
  // of three, more than one turn of the loop takes.
  auto sent = std::async(std::launch::async, [] {
    QUdpSocket devices[3];
    for (int d = 0; d < 3; ++d)
      if (!devices[d].bind(QHostAddress(QStringLiteral("10.213.0.%1").arg(5 + d)), 0)) return false;
    for (int round = 0; round < 40; ++round)
      for (int d = 0; d < 3; ++d)
        if (devices[d].writeDatagram(beacon_of(QStringLiteral("busy-%1").arg(d)),
                                     QHostAddress(QStringLiteral("10.213.0.1")), 42424) < 0)
          return false;
    return true;
  });
  ASSERT_TRUE(sent.get());
  ASSERT_TRUE(wait_until([&] { return lists(s, "busy-0") && lists(s, "busy-1") && lists(s, "busy-2"); }));
  Beaconing fourth(QStringLiteral("10.213.0.8"), beacon_of("fourth"));
  ASSERT_TRUE(fourth.bound);
  EXPECT_TRUE(wait_until([&] { return lists(s, "fourth"); }, 10s));
}

// Junk datagrams wait in the socket ahead of an honest beacon (sent while
// the listening thread is busy): the junk does not use up what one read of
// the socket handles, and the honest device is listed.
TEST_F(Nearby, JunkAheadOfAnHonestBeaconLeavesItHandled) {
  add_address("10.213.0.5/24");
  add_address("10.213.0.6/24");
  const std::vector<std::pair<const char*, QByteArray>> junk_kinds = {
      {"bytes", QByteArray("\x01\xff\xfe junk", 9)},
      {"a JSON object without a marker", R"({"device_name":"Junk","node_id":"junk"})"},
      {"a marker that is not true", R"({"kavri_beacon":false,"node_id":"junk"})"},
      {"a port that is no integer", R"({"kavri_beacon":true,"node_id":"junk","quic_port":"1"})"},
  };
  for (const auto& [why, junk] : junk_kinds) {
    NearbyService& s = make();
    s.start();
    ASSERT_TRUE(s.listening()) << why;
    auto sent = std::async(std::launch::async, [junk = junk] {
      QUdpSocket flood, honest;
      if (!flood.bind(QHostAddress(QStringLiteral("10.213.0.6")), 0) ||
          !honest.bind(QHostAddress(QStringLiteral("10.213.0.5")), 0))
        return false;
      for (int i = 0; i < 40; ++i)
        if (flood.writeDatagram(junk, QHostAddress(QStringLiteral("10.213.0.1")), 42424) != junk.size()) return false;
      const QByteArray b = beacon_of("honest");
      return honest.writeDatagram(b, QHostAddress(QStringLiteral("10.213.0.1")), 42424) == b.size();
    });
    ASSERT_TRUE(sent.get()) << why;
    EXPECT_TRUE(wait_until([&] { return lists(s, "honest"); }, 5s)) << why;
    EXPECT_EQ(s.peers()->count(), 1) << why;
    service.reset();
  }
}

// Through the listener's socket (the kernel's filter, the byte check, the
// parse): a beacon followed by whitespace is listed, one followed by a NUL
// byte is not, whatever comes after the NUL.
TEST_F(Nearby, BeaconFollowedByWhitespaceIsListedAndByANulByteIsNot) {
  add_address("10.213.0.5/24");
  add_address("10.213.0.6/24");
  NearbyService& s = make();
  s.start();
  ASSERT_TRUE(s.listening());
  const std::string nul(1, '\0');
  const std::vector<std::pair<QString, std::string>> refused = {
      {"nul", nul}, {"nul-brace", nul + "}"}, {"space-nul-space", " " + nul + " "}, {"nul-brace-newline", nul + "}\n"}};
  for (const auto& [node, tail] : refused)
    send_datagram(beacon_of(node).toStdString() + tail, "10.213.0.1", "10.213.0.5");
  // Sent last, from another address: once it is listed, every datagram
  // before it has been read.
  send_datagram(beacon_of("whitespace").toStdString() + " \t\r\n", "10.213.0.1", "10.213.0.6");
  ASSERT_TRUE(wait_until([&] { return lists(s, "whitespace"); }, 5s));
  EXPECT_EQ(s.peers()->count(), 1);
  for (const auto& [node, tail] : refused) EXPECT_FALSE(lists(s, node)) << node.toStdString();
}

// A burst of junk many times what the socket's receive queue holds arrives
// before and after an honest beacon, while the listening thread is busy:
// the junk takes no room in the queue, so the honest beacon is still there
// to be read. Each kind of junk can be told from a beacon by its first or
// last byte.
TEST_F(Nearby, JunkBurstBeyondTheReceiveQueueAroundAnHonestBeaconLeavesItHandled) {
  add_address("10.213.0.5/24");
  add_address("10.213.0.6/24");
  QByteArray random(300, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : random) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  random[0] = 'x';
  // Each beside an honest beacon in another form a JSON object text may
  // take: with a byte order mark, whitespace before or after.
  const QByteArray honest = beacon_of("honest");
  struct Case {
    const char* why;
    QByteArray junk, beacon;
  };
  const std::vector<Case> cases = {
      {"random bytes", random, honest},
      {"a JSON array", "[" + beacon_of("junk") + "]", "\xEF\xBB\xBF" + honest},
      {"a JSON object cut short", beacon_of("junk").chopped(1), " \t\r\n" + honest},
      {"text after a JSON object", beacon_of("junk") + " junk", "\xEF\xBB\xBF\n" + honest + "\r\n\t "},
  };
  // Some hundred fill the default queue, some thousand the largest the
  // listener asks for.
  constexpr int kBurst = 20000;
  for (const auto& [why, junk, beacon] : cases) {
    NearbyService& s = make();
    s.start();
    ASSERT_TRUE(s.listening()) << why;
    auto sent = std::async(std::launch::async, [junk = junk, b = beacon] {
      QUdpSocket flood, honest;
      if (!flood.bind(QHostAddress(QStringLiteral("10.213.0.6")), 0) ||
          !honest.bind(QHostAddress(QStringLiteral("10.213.0.5")), 0))
        return false;
      const QHostAddress to(QStringLiteral("10.213.0.1"));
      auto burst = [&] {
        for (int i = 0; i < kBurst; ++i)
          if (flood.writeDatagram(junk, to, 42424) != junk.size()) return false;
        return true;
      };
      return burst() && honest.writeDatagram(b, to, 42424) == b.size() && burst();
    });
    ASSERT_TRUE(sent.get()) << why;
    EXPECT_TRUE(wait_until([&] { return lists(s, "honest"); }, 5s)) << why;
    EXPECT_EQ(s.peers()->count(), 1) << why;
    service.reset();
  }
}

// 64 made-up devices, each refreshed every 20 s (one datagram per 50 ms
// between them), and an honest device that beacons every 2 s: the honest
// one is listed from its first beacon on.
TEST(NearbyList, HonestDeviceIsListedBesideRefreshedSpoofs) {
  NearbyPeerModel model;
  using Clock = NearbyPeerModel::Clock;
  const Clock::time_point start = Clock::now();
  auto peer = [](const QString& node, const QString& address) {
    NearbyPeer p;
    p.peerNodeId = node;
    p.address = address;
    p.displayName = node;
    return p;
  };
  auto listed = [&](const QString& node) {
    for (const NearbyPeer& p : model.peers())
      if (p.peerNodeId == node) return true;
    return false;
  };
  int honest_beacons = 0;
  for (int step = 0; step < 64 * 4; ++step) {
    const auto now = start + std::chrono::milliseconds(50 * step);
    const int spoof = step % 64;
    model.replaceOrAppend(peer(QStringLiteral("spoof-%1").arg(spoof), QStringLiteral("10.213.2.%1").arg(spoof)), now);
    if (step >= 64 && step % 40 == 0) {
      model.replaceOrAppend(peer("honest", "10.213.0.9"), now);
      ++honest_beacons;
    }
    if (honest_beacons > 0) {
      ASSERT_TRUE(listed("honest")) << "step " << step;
    }
    ASSERT_LE(model.count(), 64);
  }
  EXPECT_EQ(model.count(), 64);
}

// Which entry a newcomer displaces from a full list: the one heard least
// recently among those neither paired nor found by the user's scan; those
// only when every entry is one of them.
TEST(NearbyList, FullListDisplacesTheEntryLeastWorthKeeping) {
  using Clock = NearbyPeerModel::Clock;
  struct Entry {
    const char* node;
    int heard_ms;
    bool paired;
    bool scanned;
  };
  struct Case {
    const char* why;
    std::vector<Entry> entries;  // a full list of four
    const char* displaced;
  };
  const std::vector<Case> cases = {
      {"least recently heard", {{"a", 30, false, false}, {"b", 10, false, false}, {"c", 20, false, false},
                                {"d", 40, false, false}}, "b"},
      {"a paired entry heard longest ago stays", {{"a", 0, true, false}, {"b", 10, false, false},
                                                  {"c", 5, false, false}, {"d", 40, false, false}}, "c"},
      {"a scanned entry heard longest ago stays", {{"a", 0, false, true}, {"b", 10, false, false},
                                                   {"c", 20, false, false}, {"d", 1, true, false}}, "b"},
      {"only paired and scanned: least recently heard of them", {{"a", 30, true, false}, {"b", 20, false, true},
                                                                 {"c", 25, true, true}, {"d", 40, true, false}}, "b"},
  };
  for (const auto& c : cases) {
    NearbyPeerModel model(nullptr, 4);
    const Clock::time_point start = Clock::now();
    for (const Entry& e : c.entries) {
      NearbyPeer p;
      p.peerNodeId = e.node;
      p.address = QStringLiteral("10.213.3.") + e.node;
      const int row = model.replaceOrAppend(p, start + std::chrono::milliseconds(e.heard_ms), e.scanned);
      if (e.paired) model.setPaired(row);
    }
    NearbyPeer newcomer;
    newcomer.peerNodeId = "new";
    newcomer.address = "10.213.3.99";
    const int row = model.replaceOrAppend(newcomer, start + std::chrono::milliseconds(100));
    ASSERT_EQ(model.count(), 4) << c.why;
    EXPECT_EQ(model.at(row).peerNodeId, "new") << c.why;
    std::vector<std::string> left;
    for (const NearbyPeer& p : model.peers()) left.push_back(p.peerNodeId.toStdString());
    EXPECT_EQ(std::count(left.begin(), left.end(), std::string(c.displaced)), 0) << c.why;
    for (const Entry& e : c.entries) {
      if (std::string(e.node) == c.displaced) continue;
      EXPECT_EQ(std::count(left.begin(), left.end(), std::string(e.node)), 1) << c.why << " " << e.node;
    }
  }
}

// A paired device stays while made-up devices fill the list; once it has
// left (gone quiet) and comes back, it is listed again.
TEST_F(Nearby, PairedDeviceComesBackToAFullList) {
  options.peer_expiry = 800ms;
  NearbyService& s = make();
  s.handleIncomingBeacon(beacon_of("paired"), "10.213.0.9");
  s.peers()->setPaired(0);
  auto spoofs = [&](int from, int to) {
    for (int i = from; i < to; ++i) s.handleIncomingBeacon(beacon_of(QStringLiteral("spoof-%1").arg(i)),
                                                           QStringLiteral("10.213.4.%1").arg(i));
  };
  spoofs(0, 100);
  ASSERT_EQ(s.peers()->count(), 64);
  EXPECT_TRUE(lists(s, "paired"));
  // The spoofs are refreshed; the paired device is quiet and leaves.
  ASSERT_TRUE(wait_until([&] {
    spoofs(37, 100);
    return !lists(s, "paired");
  }));
  spoofs(36, 100);
  ASSERT_EQ(s.peers()->count(), 64);
  s.handleIncomingBeacon(beacon_of("paired"), "10.213.0.9");
  EXPECT_TRUE(lists(s, "paired"));
  EXPECT_EQ(s.peers()->count(), 64);
}

// The other device: a real browser drop server on port 45460 of this
// namespace, whose user answers at once or when the test says so.
class NearbyAskedPeer : public Nearby {
 protected:
  void SetUp() override {
    Nearby::SetUp();
    host.lan_address = QStringLiteral("10.213.0.50");
    WebDropOptions o;
    o.port = 45460;
    peer_host.on_question = [this](const PairingQuestion& q) {
      asked.push_back(q.id);
      if (answer_at_once)
        QTimer::singleShot(0, peer.get(), [this, id = q.id] { peer->answerPairing(id, peer_accepts); });
    };
    peer = std::make_unique<WebDropServer>(peer_host, o);
    peer->start();
    ASSERT_TRUE(peer->running());
  }
  FakeHost peer_host;
  bool answer_at_once = false;
  bool peer_accepts = true;
  std::vector<quint64> asked;
  std::unique_ptr<WebDropServer> peer;
};

TEST_F(NearbyAskedPeer, PairingMarksTheDeviceEvenWhenOthersLeftMeanwhile) {
  options.peer_expiry = 600ms;
  // The other device's user answers once the first entry has left.
  NearbyService& s = make();
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"node_id":"quiet"})", "10.213.0.77");
  const QByteArray other = R"({"kavri_beacon":true,"device_name":"Other PC","quic_port":45460,"node_id":"other"})";
  s.handleIncomingBeacon(other, "10.213.0.1");
  s.pairWithPeer(row(1).peerNodeId, row(1).address);
  ASSERT_TRUE(wait_until([&] {
    s.handleIncomingBeacon(other, "10.213.0.1");
    return !asked.empty() && s.peers()->count() == 1;
  }));
  peer->answerPairing(asked[0], true);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_TRUE(row(0).isPaired);
}

// A paired device that left the list, by going quiet or by being displaced
// from a full list, comes back paired.
TEST_F(Nearby, PairedDeviceThatLeftComesBackPaired) {
  struct Case {
    const char* why;
    bool displaced;
  };
  for (const Case& c : {Case{"quiet past the expiry", false}, Case{"displaced from a full list", true}}) {
    options.peer_expiry = c.displaced ? 60000ms : 300ms;
    options.max_peers = 2;
    NearbyService& s = make();
    s.handleIncomingBeacon(beacon_of("paired"), "10.213.0.9");
    s.peers()->setPaired(0);
    if (c.displaced) {
      // Two paired devices fill the list; a newcomer displaces the one
      // heard longest ago.
      s.handleIncomingBeacon(beacon_of("other"), "10.213.0.10");
      s.peers()->setPaired(1);
      s.handleIncomingBeacon(beacon_of("new"), "10.213.0.11");
      ASSERT_FALSE(lists(s, "paired")) << c.why;
    } else {
      ASSERT_TRUE(wait_until([&] { return s.peers()->count() == 0; })) << c.why;
    }
    s.handleIncomingBeacon(beacon_of("paired"), "10.213.0.9");
    const int r = s.peers()->rowOf("paired", "10.213.0.9");
    ASSERT_GE(r, 0) << c.why;
    EXPECT_TRUE(row(r).isPaired) << c.why;
    EXPECT_TRUE(s.peers()->index(r).data(NearbyPeerModel::IsPairedRole).toBool()) << c.why;
    service.reset();
  }
}

// The other device's user answers after the entry of that device has left
// the list (it went quiet meanwhile): the answer still marks the device
// paired, and it is listed paired when it is heard again.
TEST_F(NearbyAskedPeer, LatePairingAnswerMarksTheDevicePaired) {
  options.peer_expiry = 300ms;
  NearbyService& s = make();
  const QByteArray other = R"({"kavri_beacon":true,"device_name":"Other PC","quic_port":45460,"node_id":"other"})";
  s.handleIncomingBeacon(other, "10.213.0.1");
  s.pairWithPeer(row(0).peerNodeId, row(0).address);
  ASSERT_TRUE(wait_until([&] { return !asked.empty() && s.peers()->count() == 0; }));
  peer->answerPairing(asked[0], true);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks[1].text, "✓ Successfully paired with Other PC! Photos syncing.");
  s.handleIncomingBeacon(other, "10.213.0.1");
  ASSERT_EQ(s.peers()->count(), 1);
  EXPECT_TRUE(row(0).isPaired);
}

// A press on an entry that has left the list (its row now holds another
// device) sends nothing, to anyone.
TEST_F(NearbyAskedPeer, PressOnAnEntryThatLeftSendsNothing) {
  options.max_peers = 2;
  NearbyService& s = make();
  s.handleIncomingBeacon(beacon_of("pressed"), "10.213.0.9");
  s.handleIncomingBeacon(beacon_of("kept"), "10.213.0.10");
  const NearbyPeer pressed = row(0);
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"device_name":"Newcomer","quic_port":45460,"node_id":"new"})",
                         "10.213.0.1");
  ASSERT_EQ(s.peers()->count(), 2);
  EXPECT_EQ(row(0).peerNodeId, "kept");
  EXPECT_EQ(row(1).peerNodeId, "new");
  s.pairWithPeer(pressed.peerNodeId, pressed.address);
  // A node id listed at another address is another entry, too.
  s.pairWithPeer(QStringLiteral("new"), pressed.address);
  EXPECT_TRUE(host.snacks.empty());
  EXPECT_EQ(host.ticket_requests, 0);
  // The ticket was asked for while the entry was listed; it left before
  // the ticket came.
  host.defer_ticket = true;
  s.pairWithPeer(row(0).peerNodeId, row(0).address);
  s.handleIncomingBeacon(R"({"kavri_beacon":true,"device_name":"Newcomer 2","quic_port":45460,"node_id":"new2"})",
                         "10.213.0.11");
  ASSERT_EQ(s.peers()->rowOf("kept", "10.213.0.10"), -1);
  host.release_ticket();
  EXPECT_TRUE(host.snacks.empty());
  // The newcomer's own entry is reached.
  s.pairWithPeer(QStringLiteral("new"), QStringLiteral("10.213.0.1"));
  ASSERT_TRUE(wait_until([&] { return asked.size() == 1; }));
  EXPECT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].text, "Connecting to Newcomer...");
}

// A host at one probed address that takes the request and never answers.
class NearbySilentHost : public Nearby {
 protected:
  void SetUp() override {
    Nearby::SetUp();
    add_address("192.168.1.26/24");
    add_address("192.168.1.35/24");
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("192.168.1.35")), 45455));
    QObject::connect(&silent, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* c = silent.nextPendingConnection()) {
        QObject::connect(c, &QTcpSocket::readyRead, [this, c] {
          if (c->property("seen").toBool() || !c->peek(4096).contains("\r\n\r\n")) return;
          c->setProperty("seen", true);
          ++requests;
        });
      }
    });
    host.lan_address = QStringLiteral("192.168.1.26");
    options.probe_timeout = 700ms;
  }
  QTcpServer silent;
  int requests = 0;
};

TEST_F(NearbySilentHost, ProbeEndsWithinItsTimeAndTheNextScanRuns) {
  NearbyService& s = make();
  for (int scan = 1; scan <= 2; ++scan) {
    s.scanNearby();
    EXPECT_TRUE(s.scanning());
    ASSERT_TRUE(wait_until([&] { return requests == scan; })) << scan;
    ASSERT_TRUE(wait_until([&] { return !s.scanning(); }, 10s)) << scan;
  }
  EXPECT_EQ(s.peers()->count(), 0);
}

// Pairing with the other device, whose user answers at once.
class NearbyPairing : public NearbyAskedPeer {
 protected:
  void SetUp() override {
    answer_at_once = true;
    NearbyAskedPeer::SetUp();
    make();
    service->handleIncomingBeacon(beacon(45460), "10.213.0.1");
  }
  static QByteArray beacon(int port) {
    return QByteArray(R"({"kavri_beacon":true,"device_name":"Other PC","quic_port":)") + QByteArray::number(port) +
           R"(,"node_id":"other"})";
  }
  std::vector<QString> snack_texts() const {
    std::vector<QString> out;
    for (const auto& s : host.snacks) out.push_back(s.text);
    return out;
  }
};

TEST_F(NearbyPairing, AcceptedPairingMarksTheDeviceAndSurvivesItsNextBeacon) {
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(snack_texts(), (std::vector<QString>{"Connecting to Other PC...",
                                                 "✓ Successfully paired with Other PC! Photos syncing."}));
  EXPECT_EQ(host.snacks[1].kind, SnackKind::Success);
  EXPECT_TRUE(row(0).isPaired);
  ASSERT_EQ(peer_host.questions.size(), 1u);
  EXPECT_EQ(peer_host.questions[0].ticket, "TICKET-1");
  EXPECT_EQ(peer_host.questions[0].folderName, "Camera & Photos");
  EXPECT_EQ(peer_host.questions[0].deviceName, "Windows PC");
  service->handleIncomingBeacon(beacon(45460), "10.213.0.1");
  EXPECT_TRUE(row(0).isPaired);
}

// The device's name in every snack text is cut short and flattened like
// any name from the network.
TEST_F(NearbyPairing, SnackTextsShowTheNameCutShort) {
  const QString name = QStringLiteral("Evil\u202E\nPC ") + QString(100, QLatin1Char('W'));
  const QString shown = app::text::shortName(name);
  ASSERT_EQ(shown, QStringLiteral("Evil  PC ") + QString(55, QLatin1Char('W')) + QStringLiteral("\u2026"));
  struct Case {
    const char* why;
    int port;
    QString last;
  };
  const std::vector<Case> cases = {
      {"paired", 45460, QStringLiteral("✓ Successfully paired with ") + shown + QStringLiteral("! Photos syncing.")},
      {"unreachable", 45461, QStringLiteral("Could not reach ") + shown + QStringLiteral(": Connection refused")},
  };
  for (const Case& c : cases) {
    host.snacks.clear();
    nlohmann::json b = {{"kavri_beacon", true}, {"device_name", name.toStdString()}, {"quic_port", c.port},
                        {"node_id", "other"}};
    service->handleIncomingBeacon(QByteArray::fromStdString(b.dump()), "10.213.0.1");
    ASSERT_EQ(row(0).displayName, name) << c.why;
    service->pairWithPeer(row(0).peerNodeId, row(0).address);
    ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; })) << c.why;
    EXPECT_EQ(host.snacks[0].text, QStringLiteral("Connecting to ") + shown + QStringLiteral("...")) << c.why;
    EXPECT_EQ(host.snacks[1].text, c.last) << c.why;
  }
}

TEST_F(NearbyPairing, DeclinedPairingShowsTheStatus) {
  peer_accepts = false;
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks[1].text, "Connection failed (code: 403)");
  EXPECT_FALSE(row(0).isPaired);
}

TEST_F(NearbyPairing, UnreachableDevice) {
  service->handleIncomingBeacon(beacon(45461), "10.213.0.1");  // nobody listens there
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks[1].text, "Could not reach Other PC: Connection refused");
  EXPECT_FALSE(row(0).isPaired);
}

TEST_F(NearbyPairing, ConnectTimeOut) {
  options.pair_connect_timeout = 300ms;
  make();
  service->handleIncomingBeacon(beacon(45460), "10.213.0.77");  // no such host on the LAN
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks[1].text, "Could not reach Other PC: Connection timed out");
}

TEST_F(NearbyPairing, NoFoldersOrNoTicketSendsNothing) {
  host.has_folders = false;
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  host.has_folders = true;
  host.ticket = QString();
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  host.ticket.reset();
  service->pairWithPeer(row(0).peerNodeId, row(0).address);
  EXPECT_EQ(snack_texts(), (std::vector<QString>{"No folders available to sync.", "Could not generate ticket.",
                                                 "Could not generate ticket."}));
  EXPECT_EQ(host.ticket_requests, 2);
  EXPECT_TRUE(peer_host.questions.empty());
}

}  // namespace
}  // namespace kavri::app_net::test
