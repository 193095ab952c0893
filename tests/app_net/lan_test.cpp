// Two devices on one LAN: this test's namespace (10.213.0.1) and a second
// namespace (10.213.0.2, tests/app_net/lan_peer.sh) running the test host
// program with its own drop server and nearby discovery. They find each
// other by beacon and by scan, and pair both ways of the other user's
// answer.
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/net/nearby_service.h"
#include "app/net/web_drop_server.h"
#include "tests/app_net/support.h"

namespace kavri::app_net::test {
namespace {

// The other device: its output lines as they come, its input for answers.
class Peer {
 public:
  Peer() {
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setReadChannel(QProcess::StandardOutput);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] {
      while (process.canReadLine()) lines << QString::fromUtf8(process.readLine()).trimmed();
    });
    process.start("bash", {KAVRI_SOURCE_DIR "/tests/app_net/lan_peer.sh", "10.213.0.2/24", KAVRI_TESTHOST,
                           "--token", "peer-token", "--node-id", "peer-node", "--nearby", "--pair", "ask"});
  }
  ~Peer() {
    process.terminate();
    if (!process.waitForFinished(10000)) process.kill();
  }
  // The first line matching `pattern` (from line `from` on), waiting for it.
  std::optional<QRegularExpressionMatch> wait_line(const QString& pattern, int from = 0) {
    const QRegularExpression re(pattern);
    std::optional<QRegularExpressionMatch> found;
    wait_until([&] {
      for (int i = from; i < lines.size(); ++i) {
        const auto m = re.match(lines[i]);
        if (m.hasMatch()) {
          found = m;
          return true;
        }
      }
      return false;
    }, 30s);
    return found;
  }
  void say(const QString& line) { process.write((line + "\n").toUtf8()); }

  QProcess process;
  QStringList lines;
};

TEST(Lan, TwoDevicesFindEachOtherAndPair) {
  FakeHost host;
  host.lan_address = QStringLiteral("10.213.0.1");
  host.node_id = QStringLiteral("node-A");
  host.ticket = QStringLiteral("TICKET-A");
  WebDropServer server(host);
  server.start();
  ASSERT_TRUE(server.running());
  NearbyService nearby(host);
  nearby.start();
  ASSERT_TRUE(nearby.listening());

  Peer peer;
  ASSERT_TRUE(peer.wait_line("^READY 10\\.213\\.0\\.2$")) << peer.process.readAllStandardError().toStdString();

  // This side hears the other's beacon.
  ASSERT_TRUE(wait_until([&] { return nearby.peers()->count() == 1; }, 30s));
  const NearbyPeer& other = nearby.peers()->at(0);
  EXPECT_EQ(other.address, "10.213.0.2");
  EXPECT_EQ(other.peerNodeId, "peer-node");
  EXPECT_EQ(other.displayName, "Kavri Windows PC");
  EXPECT_EQ(other.deviceKind, "pc");
  EXPECT_EQ(other.contactPort, 45455);

  // A scan alone finds it too (a service with no beacon socket).
  NearbyService scanner(host);
  scanner.scanNearby();
  ASSERT_TRUE(wait_until([&] { return !scanner.scanning(); }));
  ASSERT_EQ(scanner.peers()->count(), 1);
  EXPECT_EQ(scanner.peers()->at(0).address, "10.213.0.2");
  EXPECT_EQ(scanner.peers()->at(0).peerNodeId, "peer-node");

  // The other side lists this one (by beacon or by its own scan).
  EXPECT_TRUE(peer.wait_line("^PEER 10\\.213\\.0\\.1 node-A 45455 pc unpaired \\| Kavri Windows PC$"));

  // Pairing: the other user accepts.
  nearby.pairWithPeer(nearby.peers()->at(0).peerNodeId, nearby.peers()->at(0).address);
  auto ask = peer.wait_line("^ASK (\\d+) 10\\.213\\.0\\.1 \\| Windows PC \\| Camera & Photos$");
  ASSERT_TRUE(ask);
  peer.say("ACCEPT " + ask->captured(1));
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 2; }));
  EXPECT_EQ(host.snacks[1].text, "✓ Successfully paired with Kavri Windows PC! Photos syncing.");
  EXPECT_TRUE(nearby.peers()->at(0).isPaired);
  EXPECT_TRUE(peer.wait_line("^PAIRED TICKET-A \\| Camera & Photos \\| Windows PC$"));

  // Still paired after the other's next beacon refreshed the entry.
  QSignalSpy refreshed(nearby.peers(), &QAbstractItemModel::dataChanged);
  ASSERT_TRUE(wait_until([&] { return refreshed.count() > 0; }, 30s));
  EXPECT_TRUE(nearby.peers()->at(0).isPaired);
  EXPECT_EQ(nearby.peers()->count(), 1);

  // The other user declines the next request.
  const int from = static_cast<int>(peer.lines.size());
  nearby.pairWithPeer(nearby.peers()->at(0).peerNodeId, nearby.peers()->at(0).address);
  ask = peer.wait_line("^ASK (\\d+) ", from);
  ASSERT_TRUE(ask);
  peer.say("DECLINE " + ask->captured(1));
  ASSERT_TRUE(wait_until([&] { return host.snacks.size() == 4; }));
  EXPECT_EQ(host.snacks[3].text, "Connection failed (code: 403)");
}

}  // namespace
}  // namespace kavri::app_net::test
