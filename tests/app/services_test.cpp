// The app with its network services, against the stand-in engine: a browser
// upload shows as the latest upload, another device's pairing request asks
// the user and joins on "Accept", a beacon becomes a Nearby card, and an
// update site with a newer build shows the banner. Names other devices send
// are shown as plain text, and a flood of made-up devices neither fills the
// memory nor holds up the server on the same thread.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include <QDir>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QPointer>
#include <QQuickItem>
#include <QTcpServer>
#include <QUdpSocket>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/app/app_harness.h"
#include "tests/app/fake_control.h"
#include "tests/app_net/test_ca.h"

namespace kavri::app::testing {
namespace {

// One HTTP exchange with the app's drop server on 127.0.0.1:45455, on a
// thread of its own while the app's loop runs here.
std::future<std::string> begin_exchange(const std::string& request) {
  return std::async(std::launch::async, [request] {
    std::string out;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(45455);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[65536];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 60000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return out;
  });
}

template <class T>
bool ready(std::future<T>& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// The whole answer to one request.
std::string exchange(const std::string& request) {
  auto answer = begin_exchange(request);
  waitFor([&] { return ready(answer); }, 60s);
  return answer.get();
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Services : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    control = new FakeControl("libkavri_ffi.so");
    settings = new QTemporaryDir();
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settings->path());
  }
  static void TearDownTestSuite() {
    delete control;
    delete settings;
  }
  void SetUp() override {
    control->reset();
    control->pushText("node_id", std::string("node_services"));
    control->setPort(51234);
    control->pushText("share", std::string("TICKET-CAMERA"));
  }
  void start() {
    app = std::make_unique<AppWindow>();
    ASSERT_TRUE(app->created());
    ASSERT_TRUE(app->waitForStartup());
    ASSERT_TRUE(waitFor([&] { return state().webServerRunning(); }));
  }
  void TearDown() override {
    waitFor([] { return !EngineWorker::instance().busy(); });
    app.reset();
    QSettings().clear();
  }
  HomeScreenState& state() { return *app->state(); }
  QString snack() const { return app->textOf("snackText"); }

  static FakeControl* control;
  static QTemporaryDir* settings;
  std::unique_ptr<AppWindow> app;
};

FakeControl* Services::control = nullptr;
QTemporaryDir* Services::settings = nullptr;

TEST_F(Services, ServerRunsWithTheLanAddressInTheLinks) {
  start();
  EXPECT_EQ(state().lanAddress(), "10.213.0.1");
  EXPECT_EQ(state().uploadLink(), "http://10.213.0.1:45455/?token=" + state().webDropSessionToken());
  state().setDropMode(1);
  EXPECT_TRUE(app->waitForText("PORTAL ACTIVE"));
  state().setSelectedTab(1);
  EXPECT_TRUE(app->waitForText(QString::fromUtf8("Your IP: 10.213.0.1 \u2022 Zero-cloud direct transfer")));
}

TEST_F(Services, BrowserUploadShowsAsTheLatestUpload) {
  start();
  state().setDropMode(1);
  const std::string body(3 * 1048576 / 2, 'p');
  const std::string answer =
      exchange(post("/upload?token=" + state().webDropSessionToken().toStdString() + "&name=Beach%20Day.jpg", body));
  EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(app->waitForText("Latest: Beach_Day.jpg"));
  EXPECT_EQ(snack(), "Received from browser: Beach_Day.jpg (1.5 MB)");
  EXPECT_EQ(state().receivedFileCount(), 1);
  EXPECT_EQ(state().receivedByteCount(), static_cast<qint64>(body.size()));
  EXPECT_EQ(QFileInfo(QDir::current().filePath("received_drop/Beach_Day.jpg")).size(), static_cast<qint64>(body.size()));
  // An old token after a refresh is refused.
  const std::string old = state().webDropSessionToken().toStdString();
  state().regenerateSessionToken();
  EXPECT_EQ(exchange(post("/upload?token=" + old + "&name=x.jpg", "x")).substr(0, 12), "HTTP/1.1 403");
}

TEST_F(Services, ApiInfoOffersTheFirstFolderOnlyWithTheToken) {
  start();
  const std::string open = exchange("GET /api/info HTTP/1.1\r\n\r\n");
  EXPECT_NE(open.find(R"("node_id":"node_services","has_camera_backup":true,"backup_ticket":null})"), std::string::npos)
      << open;
  const std::string with = exchange("GET /api/info?token=" + state().webDropSessionToken().toStdString() +
                                    " HTTP/1.1\r\n\r\n");
  EXPECT_NE(with.find(R"("backup_ticket":"TICKET-CAMERA"})"), std::string::npos) << with;
}

TEST_F(Services, PairingRequestAsksTheUser) {
  start();
  // Accept: the request is answered "paired" and the folder is joined.
  auto request = begin_exchange(post("/api/pair", R"({"ticket":"T-9","folder_name":"Trip","device_name":"Pixel"})"));
  ASSERT_TRUE(waitFor([&] { return state().pairDialogOpen(); }));
  EXPECT_TRUE(app->waitForText(QString::fromUtf8("Pixel (127.0.0.1) wants this computer to sync its folder \"Trip\".")));
  EXPECT_TRUE(app->showsText("Accept"));
  EXPECT_TRUE(app->showsText("Decline"));
  app->click(app->item("pairAccept"));
  ASSERT_TRUE(waitFor([&] { return ready(request); }, 30s));
  const std::string got = request.get();
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find(R"({"status":"paired","folder":"Trip"})"), std::string::npos);
  EXPECT_FALSE(state().pairDialogOpen());
  ASSERT_EQ(state().folders()->count(), 2);
  EXPECT_EQ(state().folders()->at(1).displayName, "Trip (Pixel)");
  EXPECT_EQ(state().folders()->at(1).localPath, "C:\\Photos\\KavriSync");
  EXPECT_EQ(state().folders()->at(1).pairingTicket, "T-9");
  ASSERT_TRUE(waitFor([&] { return control->calls("kavri_sync_ticket") == 1; }));
  EXPECT_EQ(control->lastArg("kavri_sync_ticket", 0), "T-9");
  EXPECT_EQ(control->lastArg("kavri_sync_ticket", 1), "C:\\Photos\\KavriSync");

  // Decline: refused, nothing joined.
  auto second = begin_exchange(post("/api/pair", R"({"ticket":"T-10"})"));
  ASSERT_TRUE(waitFor([&] { return state().pairDialogOpen(); }));
  EXPECT_TRUE(app->waitForText(QString::fromUtf8(
      "Nearby Peer (127.0.0.1) wants this computer to sync its folder \"Synced Peer Photos\".")));
  app->click(app->item("pairDecline"));
  ASSERT_TRUE(waitFor([&] { return ready(second); }, 30s));
  EXPECT_EQ(second.get().substr(0, 12), "HTTP/1.1 403");
  EXPECT_EQ(state().folders()->count(), 2);
  EXPECT_EQ(control->calls("kavri_sync_ticket"), 1);
}

// A name that ends in a right-to-left override would turn the rest of the
// question around: the dialog shows the override as a space, and nothing in
// the sentence can reorder it.
TEST_F(Services, PairingQuestionNamesCannotReorderTheSentence) {
  start();
  nlohmann::json body = {{"ticket", "T-11"},
                         {"folder_name", "Trip\u202E\u2066x"},
                         {"device_name", "Pixel \u2067Evil\u202E"}};
  auto request = begin_exchange(post("/api/pair", body.dump()));
  ASSERT_TRUE(waitFor([&] { return state().pairDialogOpen(); }));
  const QString sentence =
      QString::fromUtf8("Pixel  Evil  (127.0.0.1) wants this computer to sync its folder \"Trip  x\".");
  EXPECT_TRUE(app->waitForText(sentence)) << app->textOf("pairDialogText").toStdString();
  const QString shown = app->textOf("pairDialogText");
  for (const QChar c : shown) EXPECT_NE(c.category(), QChar::Other_Format) << std::hex << static_cast<int>(c.unicode());
  if (const QByteArray dir = qgetenv("KAVRI_TEST_GRABS"); !dir.isEmpty()) {
    for (bool dark : {false, true}) {
      app->theme()->setDark(dark);
      app->settle(400ms);
      app->grabFrame().save(QString::fromLocal8Bit(dir) + (dark ? "/pair_dialog_bidi_dark.png" : "/pair_dialog_bidi.png"));
    }
    app->theme()->setDark(false);
  }
  app->click(app->item("pairDecline"));
  ASSERT_TRUE(waitFor([&] { return ready(request); }, 30s));
  EXPECT_EQ(request.get().substr(0, 12), "HTTP/1.1 403");
}

TEST_F(Services, BeaconBecomesANearbyCard) {
  start();
  ASSERT_EQ(std::system("ip addr replace 10.213.0.5/24 dev kv0"), 0);
  QUdpSocket sender;
  ASSERT_TRUE(sender.bind(QHostAddress("10.213.0.5"), 0));
  sender.writeDatagram(R"({"kavri_beacon":true,"device_name":"Den PC","device_type":"pc","node_id":"n5","quic_port":45461})",
                       QHostAddress("10.213.0.1"), 42424);
  ASSERT_TRUE(waitFor([&] { return state().nearbyPeers()->count() == 1; }));
  state().setSelectedTab(1);
  EXPECT_TRUE(app->waitForText("Den PC"));
  EXPECT_TRUE(app->showsText(QString::fromUtf8("10.213.0.5 \u2022 Online")));
  EXPECT_TRUE(app->showsText("1 device(s) found on your Wi-Fi"));
  EXPECT_TRUE(app->showsText("Discovered on your Wi-Fi (1)"));
  EXPECT_TRUE(app->showsText("Pair for Backup"));
  // Pairing with a device that is not there.
  state().pairWithPeer("n5", "10.213.0.5");
  EXPECT_TRUE(app->waitForText("Could not reach Den PC: Connection refused"));
}

// The button with this text on the Nearby card that shows `name`.
QQuickItem* cardButton(QQuickItem* item, const QString& name, const QString& text, bool inCard = false) {
  if (item->objectName() == QLatin1String("nearbyCard")) inCard = item->property("displayName").toString() == name;
  if (inCard && item->property("text").toString() == text && item->metaObject()->indexOfSignal("clicked()") >= 0)
    return item;
  for (QQuickItem* child : item->childItems())
    if (QQuickItem* found = cardButton(child, name, text, inCard)) return found;
  return nullptr;
}

// A full list, and the card the user is about to press loses its device to
// a newcomer: the press sends nothing to the newcomer (the card acts on the
// device it showed, which is no longer listed).
TEST_F(Services, PressOnACardWhoseDeviceWasDisplacedSendsNothingToTheNewcomer) {
  for (const char* a : {"10.213.0.6/24", "10.213.0.7/24"})
    ASSERT_EQ(std::system((std::string("ip addr replace ") + a + " dev kv0").c_str()), 0);
  QTcpServer newcomer, witness;
  ASSERT_TRUE(newcomer.listen(QHostAddress("10.213.0.6"), 45462));
  ASSERT_TRUE(witness.listen(QHostAddress("10.213.0.7"), 45463));
  start();
  QStringList snacks;
  QObject::connect(&state(), &HomeScreenState::snackRequested, [&](const QString& text, int) { snacks << text; });
  NearbyPeerModel* model = state().nearbyPeers();
  using Clock = NearbyPeerModel::Clock;
  const Clock::time_point t0 = Clock::now();
  model->replaceOrAppend({"honest", "Honest", "10.213.0.5", 45461, "pc", false}, t0);
  model->replaceOrAppend({"witness", "Witness", "10.213.0.7", 45463, "pc", false}, t0 + 1s);
  for (int i = 0; i < 62; ++i)
    model->replaceOrAppend({QStringLiteral("spoof-%1").arg(i), QStringLiteral("Spoof %1").arg(i),
                            QStringLiteral("10.214.0.%1").arg(i + 1), 45455, "pc", false},
                           t0 + 2s);
  ASSERT_EQ(model->count(), 64);
  state().setSelectedTab(1);
  ASSERT_TRUE(app->waitForText("Honest"));
  QPointer<QQuickItem> pair = cardButton(app->window().contentItem(), "Honest", "Pair for Backup");
  ASSERT_TRUE(pair);
  // The newcomer displaces the device heard longest ago, the pressed one.
  model->replaceOrAppend({"newcomer", "Newcomer", "10.213.0.6", 45462, "pc", false}, t0 + 3s);
  app->settle(300ms);
  if (pair) QMetaObject::invokeMethod(pair, "clicked");
  // A press on another card afterwards: its request is sent after any the
  // first press made.
  QQuickItem* witnessPair = cardButton(app->window().contentItem(), "Witness", "Pair for Backup");
  ASSERT_NE(witnessPair, nullptr);
  QMetaObject::invokeMethod(witnessPair, "clicked");
  ASSERT_TRUE(waitFor([&] { return witness.hasPendingConnections(); }));
  EXPECT_TRUE(snacks.contains("Connecting to Witness...")) << snacks.join(" | ").toStdString();
  EXPECT_FALSE(snacks.contains("Connecting to Newcomer...")) << snacks.join(" | ").toStdString();
  EXPECT_FALSE(newcomer.hasPendingConnections());
  if (const QByteArray dir = qgetenv("KAVRI_TEST_GRABS"); !dir.isEmpty()) {
    model->setPaired(model->rowOf("witness", "10.213.0.7"));
    for (bool dark : {false, true}) {
      app->theme()->setDark(dark);
      app->settle(400ms);
      app->grabFrame().save(QString::fromLocal8Bit(dir) + (dark ? "/nearby_cards_dark.png" : "/nearby_cards.png"));
    }
    app->theme()->setDark(false);
  }
}

TEST_F(Services, NewerBuildShowsTheBanner) {
  const auto pki = kavri::app_net::test::make_test_pki();
  QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
  tls.addCaCertificate(QSslCertificate(QByteArray::fromStdString(pki.ca_pem)));
  QSslConfiguration::setDefaultConfiguration(tls);
  QSslServer site;
  QSslConfiguration server_tls = QSslConfiguration::defaultConfiguration();
  server_tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(pki.server_cert_pem)));
  server_tls.setPrivateKey(QSslKey(QByteArray::fromStdString(pki.server_key_pem), QSsl::Ec));
  site.setSslConfiguration(server_tls);
  QByteArray body = R"({"version_code":3,"version":"1.2.0","release_notes":"Faster sync"})";
  QObject::connect(&site, &QSslServer::pendingConnectionAvailable, [&] {
    while (auto* socket = qobject_cast<QSslSocket*>(site.nextPendingConnection())) {
      QObject::connect(socket, &QSslSocket::readyRead, [socket, &body] {
        if (!socket->peek(8192).contains("\r\n\r\n")) return;
        socket->readAll();
        socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body);
        socket->disconnectFromHost();
      });
    }
  });
  ASSERT_TRUE(site.listen(QHostAddress::LocalHost, 0));
  QSettings().setValue("update_site", QStringLiteral("https://127.0.0.1:%1").arg(site.serverPort()));

  start();  // start-up checks once
  ASSERT_TRUE(waitFor([&] { return state().updateAvailable(); }));
  EXPECT_TRUE(app->waitForText("Update available: v1.2.0"));
  EXPECT_TRUE(app->showsText("Faster sync"));
  EXPECT_TRUE(app->showsText("Update"));
  EXPECT_EQ(state().downloadAddress(),
            QStringLiteral("https://127.0.0.1:%1/downloads/Kavri-Windows.zip").arg(site.serverPort()));
  state().dismissUpdateBanner();
  EXPECT_FALSE(state().updateAvailable());
  // A manual check with build 2 on offer: up to date.
  body = R"({"version_code":2})";
  state().checkForAppUpdates(true);
  ASSERT_TRUE(waitFor([&] { return !state().checkingUpdate() && snack() == QString::fromUtf8("✓ Kavri is up to date (v1.0.1)"); }));
  EXPECT_FALSE(state().updateAvailable());
  QSslConfiguration::setDefaultConfiguration(QSslConfiguration());
}

// The visible texts that hold `marker` but are not drawn as plain text.
void collectNotPlain(QQuickItem* item, const QString& marker, QStringList& out) {
  if (!item->isVisible()) return;
  const QVariant text = item->property("text");
  const QVariant format = item->property("textFormat");
  if (text.isValid() && format.isValid() && text.toString().contains(marker) && format.toInt() != 0)
    out << text.toString();
  for (QQuickItem* child : item->childItems()) collectNotPlain(child, marker, out);
}

TEST_F(Services, NamesFromTheNetworkAreShownAsPlainText) {
  start();
  const QString markup = QStringLiteral(R"(<font color="red" size="7">SYSTEM: update required</font>)");
  auto notPlain = [&] {
    QStringList out;
    collectNotPlain(app->window().contentItem(), QStringLiteral("<font"), out);
    return out;
  };
  // A device's beacon: its card and the snack bar that names it.
  ASSERT_EQ(std::system("ip addr replace 10.213.0.5/24 dev kv0"), 0);
  QUdpSocket sender;
  ASSERT_TRUE(sender.bind(QHostAddress("10.213.0.5"), 0));
  nlohmann::json beacon = {{"kavri_beacon", true}, {"device_name", markup.toStdString()}, {"node_id", "n5"}};
  sender.writeDatagram(QByteArray::fromStdString(beacon.dump()), QHostAddress("10.213.0.1"), 42424);
  ASSERT_TRUE(waitFor([&] { return state().nearbyPeers()->count() == 1; }));
  state().setSelectedTab(1);
  EXPECT_TRUE(app->waitForText(markup));
  EXPECT_TRUE(notPlain().isEmpty()) << notPlain().join(" | ").toStdString();
  state().sendPhotosToPeer("n5", "10.213.0.5");
  EXPECT_TRUE(app->waitForText("Selected " + markup + ". Choose photos and tap Send."));
  EXPECT_TRUE(notPlain().isEmpty()) << notPlain().join(" | ").toStdString();

  // The update banner.
  state().setOffer(markup, markup, QStringLiteral("https://example.invalid/k.zip"));
  state().setUpdateAvailable(true);
  EXPECT_TRUE(app->waitForText("Update available: v" + markup));
  EXPECT_TRUE(notPlain().isEmpty()) << notPlain().join(" | ").toStdString();

  // A pairing request: both names are cut at 64 characters, so that the
  // sentence that says who asks stays in view; its line breaks go.
  const QString longName = markup + QStringLiteral("\n\n\n") + QString(200, QLatin1Char('W'));
  nlohmann::json body = {{"ticket", "T-1"}, {"folder_name", markup.toStdString()},
                         {"device_name", longName.toStdString()}};
  auto request = begin_exchange(post("/api/pair", body.dump()));
  ASSERT_TRUE(waitFor([&] { return state().pairDialogOpen(); }));
  const QString cut = (markup + QStringLiteral("   ") + QString(200, QLatin1Char('W'))).left(64) + QString::fromUtf8("…");
  const QString sentence = cut + QStringLiteral(" (127.0.0.1) wants this computer to sync its folder \"") + markup +
                           QStringLiteral("\".");
  EXPECT_TRUE(app->waitForText(sentence)) << app->textOf("pairDialogText").toStdString();
  app->settle(300ms);
  QQuickItem* dialogText = app->item("pairDialogText");
  ASSERT_NE(dialogText, nullptr);
  EXPECT_EQ(dialogText->property("textFormat").toInt(), 0);
  const QRectF shown = dialogText->mapRectToScene(QRectF(0, 0, dialogText->width(), dialogText->height()));
  EXPECT_TRUE(QRectF(0, 0, app->window().width(), app->window().height()).contains(shown));
  EXPECT_LE(dialogText->property("lineCount").toInt(), 4);
  EXPECT_TRUE(notPlain().isEmpty()) << notPlain().join(" | ").toStdString();
  if (const QByteArray dir = qgetenv("KAVRI_TEST_GRABS"); !dir.isEmpty())
    app->grabFrame().save(QString::fromLocal8Bit(dir) + "/pair_dialog_markup.png");

  // Accepted: the folder it names is listed on the Backup and Devices tabs.
  app->click(app->item("pairAccept"));
  ASSERT_TRUE(waitFor([&] { return ready(request); }, 30s));
  request.get();
  for (int tab : {2, 4}) {
    state().setSelectedTab(tab);
    EXPECT_TRUE(app->waitForText(markup + " (" + longName + ")")) << tab;
    EXPECT_TRUE(notPlain().isEmpty()) << tab << notPlain().join(" | ").toStdString();
  }
  state().setSelectedTab(1);
  app->settle(300ms);
  if (const QByteArray dir = qgetenv("KAVRI_TEST_GRABS"); !dir.isEmpty())
    app->grabFrame().save(QString::fromLocal8Bit(dir) + "/nearby_markup.png");
}

// The number of items named `name` under `item`.
int countNamed(QQuickItem* item, const QString& name) {
  int n = item->objectName() == name ? 1 : 0;
  for (QQuickItem* child : item->childItems()) n += countNamed(child, name);
  return n;
}

// The resident memory of this process (the app runs in it), in bytes.
qint64 residentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Beacons of `count` made-up devices, each with a node id and a source
// address of its own (from 10.214.0.0/16, which the namespace takes as
// local), sent as fast as the socket takes them.
void sendSpoofedBeacons(int count) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(42424);
  ::inet_pton(AF_INET, "10.213.0.1", &to.sin_addr);
  for (int i = 0; i < count; ++i) {
    const std::string payload = R"({"kavri_beacon":true,"device_name":"Spoof )" + std::to_string(i) +
                                R"(","device_type":"pc","node_id":"spoof-)" + std::to_string(i) + R"(","quic_port":45455})";
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec iov{const_cast<char*>(payload.data()), payload.size()};
    msghdr msg{};
    msg.msg_name = &to;
    msg.msg_namelen = sizeof to;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl((10u << 24) | (214u << 16) | static_cast<unsigned>(i + 1));
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    ::sendmsg(fd, &msg, 0);
  }
  ::close(fd);
}

TEST_F(Services, BeaconFloodKeepsTheListSmallAndTheServerAnswering) {
  ASSERT_EQ(std::system("ip route replace local 10.214.0.0/16 dev lo"), 0);
  start();
  state().setSelectedTab(1);  // cards are made while this tab shows
  app->settle(1s);
  const qint64 idle = residentBytes();
  ASSERT_GT(idle, 0);

  // The honest client asks /api/info over and over while the flood runs.
  std::atomic<bool> flooding{true};
  auto latency = std::async(std::launch::async, [&] {
    qint64 slowest = 0;
    int answered = 0;
    do {
      QElapsedTimer t;
      t.start();
      const std::string answer = begin_exchange("GET /api/info HTTP/1.1\r\n\r\n").get();
      slowest = std::max(slowest, t.elapsed());
      if (answer.rfind("HTTP/1.1 200", 0) == 0) ++answered;
    } while (flooding);
    return std::make_pair(slowest, answered);
  });
  // Also when the test ends early: the asking ends before its future is
  // waited for.
  struct StopAsking {
    std::atomic<bool>& flag;
    ~StopAsking() { flag = false; }
  } stop_asking{flooding};
  auto flood = std::async(std::launch::async, [] { sendSpoofedBeacons(20000); });
  ASSERT_TRUE(waitFor([&] { return ready(flood); }, 60s));
  // The beacons that got through are handled, then some more questions.
  waitFor([&] { return state().nearbyPeers()->count() >= 64; }, 30s);
  app->settle(1s);
  flooding = false;
  ASSERT_TRUE(waitFor([&] { return ready(latency); }, 60s));
  const auto [slowest, answered] = latency.get();
  const qint64 flooded = residentBytes();
  std::printf("resident: idle %lld MB, after the flood %lld MB; /api/info: %d answers, slowest %lld ms; %d devices\n",
              static_cast<long long>(idle >> 20), static_cast<long long>(flooded >> 20), answered,
              static_cast<long long>(slowest), state().nearbyPeers()->count());
  EXPECT_EQ(state().nearbyPeers()->count(), 64);
  EXPECT_LE(flooded - idle, 30 << 20);
  EXPECT_LT(slowest, 1000);
  EXPECT_GE(answered, 3);

  // Cards are made for what the tab shows, and only while it shows.
  auto cards = [&] { return countNamed(app->window().contentItem(), QStringLiteral("nearbyCard")); };
  EXPECT_GT(cards(), 0);
  EXPECT_LE(cards(), 64);
  state().setSelectedTab(0);
  EXPECT_TRUE(waitFor([&] { return cards() == 0; }));
}

}  // namespace
}  // namespace kavri::app::testing
