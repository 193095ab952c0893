// The update check against an HTTPS site on 127.0.0.1 whose certificate a
// test authority signed; the authority is added to the checker's TLS
// settings. "Update" hands the address to a stand-in xdg-open.
#include <QGuiApplication>
#include <QSettings>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslServer>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>

#include <sys/stat.h>
#include <cstdio>
#include <sstream>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/net/update_checker.h"
#include "tests/app_net/support.h"
#include "tests/app_net/test_ca.h"

namespace kavri::app_net::test {
namespace {

// Built on first use and kept for the rest of the process in a function-local static, so every
// test and every UpdateSite share the same authority and server certificate.
const TestPki& pki() {
  static const TestPki p = make_test_pki();
  return p;
}

// An HTTPS update site: answers GET /version.json with `status` and `body`,
// or holds the answer while `hold` is set.
class UpdateSite {
 public:
  // Uses the test server certificate with its EC key and listens on loopback port 0, so the system
  // picks a free port, which origin() reads back.
  UpdateSite() {
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray::fromStdString(pki().server_cert_pem)));
    tls.setPrivateKey(QSslKey(QByteArray::fromStdString(pki().server_key_pem), QSsl::Ec));
    server.setSslConfiguration(tls);
    // Takes every socket that is ready at that moment, since one signal can stand for several
    // queued connections.
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, [this] {
      while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection())) {
        QObject::connect(socket, &QSslSocket::readyRead, [this, socket] {
          // readyRead can fire several times for one request. Nothing happens until the end of the
          // head is among the first 8192 buffered bytes; peek leaves those bytes in place. The
          // "seen" property makes each connection count once, so later bytes such as a body add no
          // path and no second answer.
          if (!socket->peek(8192).contains("\r\n\r\n") || socket->property("seen").toBool()) return;
          socket->setProperty("seen", true);
          // The request line "GET /version.json HTTP/1.1" splits on spaces, and its second word is
          // the path. value(1) gives an empty path when the line has no space.
          const QByteArray line = socket->readLine();
          paths << QString::fromUtf8(line.split(' ').value(1));
          // Held through QPointer, so a socket destroyed before release is skipped instead of
          // used.
          held.append(QPointer<QSslSocket>(socket));
          // With hold set, answers wait until the test calls release, which lets a test look at
          // the checker while a request is in flight.
          if (!hold) release();
        });
      }
    });
    listening = server.listen(QHostAddress::LocalHost, 0);
  }
  // Answers every held connection in the first mode that applies, in this order: endless head,
  // endless body, the raw answer, then the plain status-and-body answer. It then empties held.
  void release() {
    for (const QPointer<QSslSocket>& s : held) {
      if (!s) continue;
      if (endless_head) {
        // A status line, then header lines for as long as the client
        // reads; what the client took is counted until it closes.
        s->setSocketOption(QAbstractSocket::SendBufferSizeSocketOption, 64 * 1024);
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n");
        // Each call builds about 65 filler header lines of just over 1000 bytes each, roughly 64
        // KiB in all. It writes them only while less than 256 KiB is still queued, so the site's
        // memory grows no faster than the client reads.
        auto more = [this, s = s.data()] {
          QByteArray lines;
          while (lines.size() < 64 * 1024)
            lines += "X-Filler-" + QByteArray::number(++head_lines) + ": " + QByteArray(1000, 'a') + "\r\n";
          if (s->encryptedBytesToWrite() + s->bytesToWrite() < 256 * 1024) s->write(lines);
        };
        // Using the socket as the context ends these connections when the socket goes away. Each
        // batch of encrypted bytes written is counted and then triggers the next batch.
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, [this, more](qint64 n) {
          head_bytes_sent += n;
          more();
        });
        // Lets the test wait until the checker has dropped the connection.
        QObject::connect(s, &QSslSocket::disconnected, s, [this] { client_closed = true; });
        more();
        continue;
      }
      if (endless) {
        // A head that promises a large body, then body for as long as the
        // client reads.
        s->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n{\"version\":\"");
        auto more = [s = s.data()] {
          if (s->encryptedBytesToWrite() + s->bytesToWrite() < 256 * 1024) s->write(QByteArray(64 * 1024, 'x'));
        };
        QObject::connect(s, &QSslSocket::encryptedBytesWritten, s, more);
        more();
        continue;
      }
      if (!raw.isEmpty()) {
        // The whole answer as given, then the connection closed.
        s->write(raw);
        s->disconnectFromHost();
        continue;
      }
      // A Location header is added only when the test set one, for example a 302 status pointing
      // at another host. The reason phrase is always "X".
      const QByteArray redirect = location.isEmpty() ? QByteArray() : "Location: " + location + "\r\n";
      // Content-Length is the body's size and "Connection: close" is sent, matching the disconnect
      // that follows.
      s->write("HTTP/1.1 " + QByteArray::number(status) + " X\r\nContent-Type: application/json\r\n" + redirect +
               "Content-Length: " + QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      s->disconnectFromHost();
    }
    held.clear();
  }
  QString origin() const { return QStringLiteral("https://127.0.0.1:%1").arg(server.serverPort()); }

  QSslServer server;
  bool listening = false;
  bool hold = false;
  bool endless = false;
  bool endless_head = false;
  qint64 head_bytes_sent = 0;  // of the endless head, encrypted
  qint64 head_lines = 0;
  bool client_closed = false;
  QByteArray location;  // a Location header when set
  QByteArray raw;       // when set, the whole answer
  int status = 200;
  QByteArray body;
  QStringList paths;
  QList<QPointer<QSslSocket>> held;
};

// Each test gets its own site. SetUp points the update-site setting at it and trusts the test
// authority only through options.tls. TearDown removes the setting, so later tests start from the
// default.
class Update : public ::testing::Test {
 protected:
  void SetUp() override {
    // If listening failed, the test stops before any check is made.
    ASSERT_TRUE(site.listening);
    QSettings().setValue(UpdateChecker::kSettingKey, site.origin());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificate(QSslCertificate(QByteArray::fromStdString(pki().ca_pem)));
    options.tls = tls;
  }
  void TearDown() override { QSettings().remove(UpdateChecker::kSettingKey); }
  // Replaces any earlier checker with a new one built from the current options, so a test that
  // changes options must call this afterwards.
  UpdateChecker& make() {
    checker = std::make_unique<UpdateChecker>(host, options);
    return *checker;
  }
  // Needs a checker from make() or a direct construction. It returns once checking() is false, or
  // fails the test if that does not happen in time.
  void check(bool manual) {
    checker->checkForAppUpdates(manual);
    ASSERT_TRUE(wait_until([&] { return !checker->checking(); }));
  }

  UpdateSite site;
  FakeHost host;
  UpdateOptions options;
  std::unique_ptr<UpdateChecker> checker;
};

TEST_F(Update, SiteIsASettingWithAReservedDefault) {
  QSettings().remove(UpdateChecker::kSettingKey);
  EXPECT_EQ(UpdateChecker::updateSite(), "https://updates.kavri.invalid");
  QSettings().setValue(UpdateChecker::kSettingKey, "https://example.test/updates/");
  EXPECT_EQ(UpdateChecker::updateSite(), "https://example.test/updates");
}

// In these cases version_code 3 is offered and 2 is not, and a body without version_code is not
// offered even with version "9.9.9". The title uses the body's version, or v1.0.0 when it has
// none, even when nothing is offered. A missing or null windows_url falls back to the site's
// download path. Only manual checks with no offer show the up-to-date snack, which always names
// v1.0.1.
TEST_F(Update, Offers) {
  struct Case {
    QByteArray body;
    bool manual;
    bool available;
    QString title, notes, address;
    std::vector<QString> snacks;
  };
  // Built from this run's origin, so it carries the site's port.
  const QString fallback = site.origin() + "/downloads/Kavri-Windows.zip";
  const std::vector<Case> cases = {
      {R"({"version_code":3,"version":"1.2.0","release_notes":"Faster sync","windows_url":"https://dl.test/k.zip"})",
       false, true, "Update available: v1.2.0", "Faster sync", "https://dl.test/k.zip", {}},
      {R"({"version_code":2,"version":"1.0.1"})", true, false, "Update available: v1.0.1",
       "Tap to download the latest Kavri version.", fallback, {"✓ Kavri is up to date (v1.0.1)"}},
      {R"({"version_code":2})", false, false, "Update available: v1.0.0", "Tap to download the latest Kavri version.",
       fallback, {}},
      {R"({"version":"9.9.9"})", true, false, "Update available: v9.9.9", "Tap to download the latest Kavri version.",
       fallback, {"✓ Kavri is up to date (v1.0.1)"}},
      {R"({"version_code":3,"version":2,"windows_url":null,"release_notes":null})", false, true,
       "Update available: v2", "Tap to download the latest Kavri version.", fallback, {}},
  };
  // A fresh checker for each case, so no case inherits another's offer.
  for (const auto& c : cases) {
    site.body = c.body;
    host.snacks.clear();
    make();
    check(c.manual);
    EXPECT_EQ(checker->updateAvailable(), c.available) << c.body.toStdString();
    EXPECT_EQ(checker->bannerTitle(), c.title) << c.body.toStdString();
    EXPECT_EQ(checker->bannerNotes(), c.notes) << c.body.toStdString();
    EXPECT_EQ(checker->downloadAddress(), c.address) << c.body.toStdString();
    std::vector<QString> texts;
    for (const auto& s : host.snacks) texts.push_back(s.text);
    EXPECT_EQ(texts, c.snacks) << c.body.toStdString();
    for (const auto& s : host.snacks) EXPECT_EQ(s.kind, SnackKind::Success);
  }
  // The first request of the run asked for the update file.
  EXPECT_EQ(site.paths.first(), "/version.json");
}

// An offer of 1.2.0 comes first; each bad answer in a manual check must leave it in place. Answers
// that fail to parse as an offer (a string or fractional version_code, text that is not JSON, an
// array, invalid UTF-8) show the unreachable snack. The 404 and 500 answers show nothing.
TEST_F(Update, BadAnswersKeepTheOffer) {
  site.body = R"({"version_code":3,"version":"1.2.0"})";
  make();
  check(false);
  ASSERT_TRUE(checker->updateAvailable());
  struct Case {
    int status;
    QByteArray body;
    bool snack;  // after a manual check
  };
  const std::vector<Case> cases = {
      {200, R"({"version_code":"4"})", true}, {200, R"({"version_code":4.0})", true},
      {200, "garbage", true},                  {200, "[1]", true},
      {200, "{\"version\":\"\xff\"}", true},   {404, R"({"version_code":9})", false},
      {500, "", false},
  };
  for (const auto& c : cases) {
    site.status = c.status;
    site.body = c.body;
    host.snacks.clear();
    check(true);
    EXPECT_TRUE(checker->updateAvailable()) << c.body.toStdString();
    EXPECT_EQ(checker->offeredVersion(), "1.2.0");
    if (c.snack) {
      ASSERT_EQ(host.snacks.size(), 1u) << c.body.toStdString();
      EXPECT_EQ(host.snacks[0].text, "Could not reach update server.");
    } else {
      EXPECT_TRUE(host.snacks.empty()) << c.status;
    }
  }
  // Silent at start-up.
  site.status = 200;
  site.body = "garbage";
  host.snacks.clear();
  check(false);
  EXPECT_TRUE(host.snacks.empty());
}

// Closing hides the banner. A manual check finding the same offer shows it again with no snack,
// and a later answer offering only build 2 hides it.
TEST_F(Update, ClosedBannerComesBackWithTheSameOffer) {
  site.body = R"({"version_code":3,"version":"1.2.0"})";
  make();
  check(false);
  checker->closeBanner();
  EXPECT_FALSE(checker->updateAvailable());
  check(true);
  EXPECT_TRUE(checker->updateAvailable());
  EXPECT_TRUE(host.snacks.empty());
  // A later offer of build 2 hides it again.
  site.body = R"({"version_code":2})";
  check(false);
  EXPECT_FALSE(checker->updateAvailable());
}

// The site holds the first request, so the checker stays busy. The two calls made meanwhile send
// nothing: one path is recorded, and only the first manual check's snack appears.
TEST_F(Update, OneCheckAtATime) {
  site.body = R"({"version_code":2})";
  site.hold = true;
  make();
  checker->checkForAppUpdates(true);
  EXPECT_TRUE(checker->checking());
  ASSERT_TRUE(wait_until([&] { return site.paths.size() == 1; }));
  checker->checkForAppUpdates(true);
  checker->checkForAppUpdates(false);
  site.release();
  ASSERT_TRUE(wait_until([&] { return !checker->checking(); }));
  EXPECT_EQ(site.paths.size(), 1);
  EXPECT_EQ(host.snacks.size(), 1u);
}

TEST_F(Update, SiteThatNeverAnswersEndsTheCheckAndTheNextOneRuns) {
  site.hold = true;
  // The site never answers, so each round can only end through the 700 ms check time-out. The
  // second round making its own request shows the first one's busy state was cleared.
  options.check_timeout = 700ms;
  make();
  for (int round = 1; round <= 2; ++round) {
    host.snacks.clear();
    checker->checkForAppUpdates(true);
    ASSERT_TRUE(wait_until([&] { return site.paths.size() == round; })) << round;
    ASSERT_TRUE(wait_until([&] { return !checker->checking(); }, 15s)) << round;
    ASSERT_EQ(host.snacks.size(), 1u);
    EXPECT_EQ(host.snacks[0].text, "Could not reach update server.");
  }
  EXPECT_FALSE(checker->updateAvailable());
}

// A version.json is read up to 64 KiB; a longer body is a failed check.
TEST_F(Update, BodyIsReadUpToSixtyFourKibibytes) {
  // size is the whole body after padding with spaces. The 36-byte offer gets 65500 spaces to reach
  // exactly 65536 bytes, which is accepted; one byte more is refused.
  struct Case {
    const char* name;
    qsizetype size;  // of a valid offer padded with spaces; 0: endless
    bool offered;
  };
  const std::vector<Case> cases = {
      {"at the limit", 64 * 1024, true},
      {"one byte over", 64 * 1024 + 1, false},
      {"a megabyte", 1 << 20, false},
      {"without end", 0, false},
  };
  for (const auto& c : cases) {
    site.endless = c.size == 0;
    site.body = R"({"version_code":3,"version":"1.2.0"})";
    if (c.size > 0) site.body += QByteArray(c.size - site.body.size(), ' ');
    host.snacks.clear();
    make();
    check(true);
    EXPECT_EQ(checker->updateAvailable(), c.offered) << c.name;
    std::vector<QString> texts;
    for (const auto& s : host.snacks) texts.push_back(s.text);
    EXPECT_EQ(texts, c.offered ? std::vector<QString>{} : std::vector<QString>{"Could not reach update server."})
        << c.name;
  }
}

// This process's resident memory and its peak, in KiB.
std::pair<long, long> rss_kib() {
  // Values come from the VmRSS and VmHWM lines of /proc/self/status, which are given in kB. stol
  // skips the spaces after the 6-character prefix and stops at " kB". A missing line leaves 0.
  long rss = 0, peak = 0;
  std::istringstream status(read_file("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) peak = std::stol(line.substr(6));
  }
  return {rss, peak};
}

// A site that sends header lines without end: the check takes a bounded
// part of the head, ends as unreachable (not at its time-out), and keeps
// nothing of it.
TEST_F(Update, EndlessHeadEndsTheCheckWithBoundedReading) {
  site.endless_head = true;
  // With 120 s, the 15 s wait below can only succeed if the head limit ends the check.
  options.check_timeout = 120s;  // only the head's limit may end the check
  make();
  const auto before = rss_kib();
  checker->checkForAppUpdates(true);
  const bool ended = wait_until([&] { return !checker->checking(); }, 15s);
  const auto after = rss_kib();
  // The counts and memory figures are printed for a reader. Only what follows is asserted.
  std::printf("endless head: %lld bytes sent before the check %s; RSS %ld -> %ld KiB, peak %ld -> %ld KiB\n",
              static_cast<long long>(site.head_bytes_sent), ended ? "ended" : "was still running", before.first,
              after.first, before.second, after.second);
  ASSERT_TRUE(ended);
  ASSERT_EQ(host.snacks.size(), 1u);
  EXPECT_EQ(host.snacks[0].text, "Could not reach update server.");
  // Waits for the client to close, so the count of bytes sent is final before it is compared.
  ASSERT_TRUE(wait_until([&] { return site.client_closed; }));
  // What the site got into the connection before the client closed: the
  // 64 KiB the client reads and what the two sockets' buffers hold.
  EXPECT_LT(site.head_bytes_sent, 8 * 1024 * 1024);
  EXPECT_FALSE(checker->updateAvailable());
}

// The ways an HTTP/1.1 answer can frame its body, and heads that are
// malformed or too long.
TEST_F(Update, AnswerFramings) {
  const QByteArray offer = R"({"version_code":3,"version":"1.2.0"})";
  const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  // Cuts the offer into pieces of ceil(size/pieces) bytes, each with a hex size and a chunk
  // extension, then sends a last chunk followed by a trailer. For 7 pieces of the 36-byte offer,
  // the step is 6, giving six chunks headed "6;ext=1".
  auto chunked = [&](int pieces) {
    QByteArray out = ok + "Transfer-Encoding: chunked\r\n\r\n";
    const qsizetype step = (offer.size() + pieces - 1) / pieces;
    for (qsizetype at = 0; at < offer.size(); at += step) {
      const QByteArray piece = offer.mid(at, step);
      out += QByteArray::number(piece.size(), 16) + ";ext=1\r\n" + piece + "\r\n";
    }
    return out + "0\r\nX-Trailer: t\r\n\r\n";
  };
  struct Case {
    const char* why;
    QByteArray answer;
    bool offered;
    bool snack;  // "Could not reach update server."
  };
  const QByteArray filler = QByteArray(1000, 'a');
  // Grows by filler lines of about 1012 bytes until the head is just over 64 KiB.
  QByteArray long_head = ok;
  while (long_head.size() <= 64 * 1024) long_head += "X-Filler: " + filler + "\r\n";
  // Seventy chunks of 0x400 bytes, 71680 body bytes in all, which passes 64 KiB even though each
  // chunk is small.
  QByteArray big_chunks = ok + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 70; ++i) big_chunks += "400\r\n" + QByteArray(1024, ' ') + "\r\n";
  big_chunks += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"content length", ok + "Content-Length: " + QByteArray::number(offer.size()) + "\r\n\r\n" + offer, true, false},
      {"one chunk", chunked(1), true, false},
      {"many chunks", chunked(7), true, false},
      {"until the site closes", ok + "\r\n" + offer, true, false},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + offer, true, false},
      {"lines ending in LF only", "HTTP/1.1 200 OK\nContent-Length: " + QByteArray::number(offer.size()) + "\n\n" + offer,
       true, false},
      {"an interim answer first", "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: " +
                                      QByteArray::number(offer.size()) + "\r\n\r\n" + offer, true, false},
      {"closed before the length", ok + "Content-Length: 100\r\n\r\n" + offer, false, true},
      {"closed inside a chunk", chunked(1).left(ok.size() + 40), false, true},
      {"chunks past 64 KiB", big_chunks, false, true},
      {"a bad chunk size", ok + "Transfer-Encoding: chunked\r\n\r\nzz\r\n" + offer + "\r\n0\r\n\r\n", false, true},
      {"two lengths that differ", ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n" + offer, false, true},
      {"an unknown transfer coding", ok + "Transfer-Encoding: gzip\r\n\r\n" + offer, false, true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false, true},
      {"a head over 64 KiB", long_head + "Content-Length: " + QByteArray::number(offer.size()) + "\r\n\r\n" + offer,
       false, true},
      {"another status, body unread", "HTTP/1.1 503 Busy\r\nContent-Length: 100000000\r\n\r\n", false, false},
  };
  for (const auto& c : cases) {
    // The raw answer overrides status and body, and the site closes after sending it.
    site.raw = c.answer;
    host.snacks.clear();
    make();
    check(true);
    EXPECT_EQ(checker->updateAvailable(), c.offered) << c.why;
    if (c.offered) {
      EXPECT_EQ(checker->offeredVersion(), "1.2.0") << c.why;
    }
    std::vector<QString> texts;
    for (const auto& snack : host.snacks) texts.push_back(snack.text);
    EXPECT_EQ(texts, c.snack ? std::vector<QString>{"Could not reach update server."} : std::vector<QString>{})
        << c.why;
  }
}

// A redirect ends the check (it is not followed): a manual check shows that
// the site could not be reached, whatever the redirect's kind; the target
// here is a host that takes connections and never answers.
TEST_F(Update, RedirectEndsAManualCheckWithItsSnackBar) {
  // The silent host accepts connections and never replies, so following the redirect could only
  // end at the 3 s check time-out.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  options.check_timeout = 3s;
  site.location = QStringLiteral("https://127.0.0.1:%1/version.json").arg(silent.serverPort()).toUtf8();
  site.body = R"({"version_code":9})";
  // Each redirect status is tried once at start-up and once manually: start-up stays silent and a
  // manual check shows one snack.
  for (int code : {301, 302, 303, 307, 308}) {
    site.status = code;
    for (bool manual : {false, true}) {
      host.snacks.clear();
      make();
      check(manual);
      EXPECT_FALSE(checker->updateAvailable()) << code;
      std::vector<QString> texts;
      for (const auto& snack : host.snacks) texts.push_back(snack.text);
      EXPECT_EQ(texts, manual ? std::vector<QString>{"Could not reach update server."} : std::vector<QString>{})
          << code << (manual ? " manual" : " at start-up");
    }
  }
}

TEST_F(Update, UnreachableSite) {
  struct Case {
    QString site;
    bool trusted;
  };
  QTcpServer silent;  // accepts, never speaks TLS
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  // Keeps the case that never finishes its handshake short.
  options.connect_timeout = 500ms;
  // The cases are a refused port, the test site without the test authority, a host that never
  // speaks TLS, and plain HTTP.
  const std::vector<Case> cases = {
      {"https://127.0.0.1:1", true},
      {site.origin(), false},  // a certificate the checker does not trust
      {QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()), true},
      {"http://127.0.0.1:1", true},  // never without TLS
  };
  site.body = R"({"version_code":9})";
  for (const auto& c : cases) {
    QSettings().setValue(UpdateChecker::kSettingKey, c.site);
    UpdateOptions o = options;
    // Drops the extra TLS settings, so the test authority is no longer trusted.
    if (!c.trusted) o.tls.reset();
    for (bool manual : {false, true}) {
      host.snacks.clear();
      // Built directly with o instead of make(), since o differs from the fixture's options.
      checker = std::make_unique<UpdateChecker>(host, o);
      check(manual);
      EXPECT_FALSE(checker->updateAvailable()) << c.site.toStdString();
      EXPECT_EQ(host.snacks.size(), manual ? 1u : 0u) << c.site.toStdString();
      if (manual && !host.snacks.empty()) {
        EXPECT_EQ(host.snacks[0].text, "Could not reach update server.");
      }
    }
  }
}

TEST_F(Update, UpdateHandsTheAddressToTheBrowser) {
  if (QGuiApplication::platformName() != QLatin1String("xcb"))
    GTEST_SKIP() << "opening a browser needs a desktop platform (ctest runs this group on Xvfb)";
  TempDir dir;
  const std::string record = dir / "opened.txt";
  write_file(dir / "bin/xdg-open",
             "#!/bin/sh\nprintf '%s|%s\\n' \"$#\" \"$1\" >> '" + record + "'\n");
  ::chmod((dir / "bin/xdg-open").c_str(), 0755);
  qputenv("PATH", QByteArray::fromStdString(dir / "bin") + ":" + qgetenv("PATH"));

  // A file address is not a web address, so opening it adds nothing to the record; that is why
  // exactly one line is expected later.
  site.body = R"({"version_code":3,"windows_url":"file:///etc/passwd"})";
  make();
  check(false);
  checker->openDownload();  // not a web address: ignored
  // The custom raw-string delimiter is needed because the address contains )". The record must
  // show it as a single argument, unchanged, with $(id) not expanded.
  site.body = R"j({"version_code":3,"windows_url":"https://dl.test/Kavri.zip?a=1&b=$(id)"})j";
  check(false);
  checker->openDownload();
  ASSERT_TRUE(wait_until([&] { return read_file(record).find('\n') != std::string::npos; }));
  EXPECT_EQ(read_file(record), "1|https://dl.test/Kavri.zip?a=1&b=$(id)\n");
}

}  // namespace
}  // namespace kavri::app_net::test
