// The browser drop server through real sockets on port 45455 of the
// private namespace: routes, access, uploads, downloads, pairing and the
// connection limits.
#include <QDateTime>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <atomic>
#include <csignal>
#include <cstring>
#include <deque>
#include <filesystem>
#include <iostream>
#include <regex>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/net/web_drop_server.h"
#include "tests/app_net/support.h"

namespace kavri::app_net::test {
namespace {

const std::string kToken = "0123456789abcdef0123456789abcdef";

// An address of its own on the namespace's LAN (10.213.0.n), for a client
// that is to look like another host.
std::string lan_host(int n) {
  static std::set<int> added;
  const std::string address = "10.213.0." + std::to_string(n);
  if (added.insert(n).second) {
    EXPECT_EQ(run("ip", {"addr", "replace", QString::fromStdString(address + "/24"), "dev", "kv0"}), 0) << address;
  }
  return address;
}

// Whether the server still holds the connection of `c`, looked at now.
bool still_open(Client& c) {
  pollfd p{c.fd(), POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  char byte;
  return ::recv(c.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// One raw request from `source` to the server's LAN address; the whole answer.
HttpAnswer exchange_from(const std::string& source, const std::string& raw_request) {
  return exchange(raw_request, "10.213.0.1", 45455, source);
}

// `tries` requests from `source`, each sending its head `pace` after it
// connected (the client's pace); each must be served.
void expect_late_heads_served(const std::string& source, std::chrono::milliseconds pace, int tries) {
  for (int i = 0; i < tries; ++i) {
    const HttpAnswer a = beside_loop([&] {
      Client c("10.213.0.1", 45455, source);
      std::this_thread::sleep_for(pace);
      c.send("GET /api/info HTTP/1.1\r\n\r\n");
      return parse_answer(c.read_all());
    });
    EXPECT_EQ(a.status, 200) << "try " << i << " from " << source;
  }
}

// Connections that keep the server's slots busy, run on a thread of their
// own until destroyed. Each slot connects from its source, sends `opening`
// (when there is one) at once or after a pause, then, with `trickle`, one
// more byte at that pace; with `hold` it closes itself that long after
// connecting. A slot that is closed (by the server or by itself) connects
// again after `reopen`. With `spares`, a slot whose connection the server
// closed before answering it (displaced it) retires its address for `rest`
// and goes on from a fresh one, so that no address carries the record of
// having been displaced.
class Storm {
 public:
  struct Plan {
    std::vector<std::string> sources;  // one slot each
    std::string opening;
    std::chrono::milliseconds trickle{0};
    std::chrono::milliseconds hold{0};
    std::chrono::milliseconds reopen{0};
    // The opening goes this long after the connection is made, drawn for
    // each connection between the two; none: at once.
    std::chrono::milliseconds opening_after{0};
    std::chrono::milliseconds opening_after_most{0};
    // Addresses a displaced slot goes on from, the first that is neither in
    // use nor resting; with none, the slot waits for one.
    std::vector<std::string> spares;
    std::chrono::milliseconds rest{0};
  };
  // `count` connections from `source` that send `opening` and nothing more.
  Storm(const std::string& source, int count, std::string opening) : Storm(half_heads(source, count, std::move(opening))) {}
  explicit Storm(Plan plan) : plan_(std::move(plan)), slots_(plan_.sources.size()) {
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i].source = plan_.sources[i];
    for (const std::string& spare : plan_.spares) resting_.push_back({spare, Clock::time_point{}});
    thread_ = std::thread([this] { run(); });
  }
  ~Storm() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
  }
  // Connections opened, openings sent, and connections that got an answer.
  int opened() const { return opened_; }
  int sent() const { return sent_; }
  int answered() const { return answered_; }
  // Connections closed by the server before any answer.
  int displaced() const { return displaced_; }
  // The fewest connections a slot opened from the address it uses now
  // (slots waiting for an address aside): at 2, every address in use has
  // ended a connection and opened another, so the server has seen what
  // each does.
  int least_opened() const {
    int least = std::numeric_limits<int>::max();
    for (const Slot& s : slots_)
      if (s.opens >= 0) least = std::min(least, s.opens.load());
    return least == std::numeric_limits<int>::max() ? 0 : least;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static Plan half_heads(const std::string& source, int count, std::string opening) {
    Plan plan;
    plan.sources.assign(static_cast<std::size_t>(count), source);
    plan.opening = std::move(opening);
    return plan;
  }
  struct Slot {
    std::string source;
    int fd = -1;
    bool connected = false;
    bool sent = false;
    bool answered = false;
    Clock::time_point opened_at, send_at, next_byte, reopen_at;
    std::atomic<int> opens{0};  // from `source`; -1 while it has none
  };
  // A fresh address for a displaced slot (empty: none yet), and the old one
  // resting.
  void retire(Slot& s, Clock::time_point now) {
    resting_.push_back({s.source, now + plan_.rest});
    s.source.clear();
    s.opens = -1;
    take_spare(s, now);
  }
  void take_spare(Slot& s, Clock::time_point now) {
    if (resting_.empty() || resting_.front().second > now) return;
    s.source = resting_.front().first;
    s.opens = 0;
    resting_.pop_front();
  }
  void send_opening(Slot& s, Clock::time_point now, bool& gone) {
    gone = !plan_.opening.empty() &&
           ::send(s.fd, plan_.opening.data(), plan_.opening.size(), MSG_NOSIGNAL) !=
               static_cast<ssize_t>(plan_.opening.size());
    s.sent = true;
    s.next_byte = now + plan_.trickle;
    if (!gone) ++sent_;
  }
  void open(Slot& s, Clock::time_point now) {
    s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    s.connected = s.sent = s.answered = false;
    s.opened_at = now;
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, s.source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "10.213.0.1", &to.sin_addr);
    to.sin_port = htons(45455);
    if (::bind(s.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(s.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      close(s, now);
      return;
    }
    ++opened_;
    ++s.opens;
  }
  void close(Slot& s, Clock::time_point now) {
    ::close(s.fd);
    s.fd = -1;
    s.reopen_at = now + plan_.reopen;
  }
  void run() {
    std::vector<pollfd> polled(slots_.size());
    while (!stop_) {
      auto now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd >= 0 && plan_.hold.count() > 0 && now - s.opened_at >= plan_.hold) close(s, now);
        if (s.fd < 0 && s.source.empty()) take_spare(s, now);
        if (s.fd < 0 && !s.source.empty() && now >= s.reopen_at) open(s, now);
        if (s.fd >= 0 && s.connected && !s.sent && now >= s.send_at) {
          bool gone = false;
          send_opening(s, now, gone);
          if (gone) close(s, now);
        }
        if (s.fd >= 0 && s.sent && plan_.trickle.count() > 0 && now >= s.next_byte) {
          s.next_byte = now + plan_.trickle;
          if (::send(s.fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN) close(s, now);
        }
        polled[i] = {s.fd, static_cast<short>(POLLIN | (s.connected ? 0 : POLLOUT)), 0};
      }
      if (::poll(polled.data(), polled.size(), 5) <= 0) continue;
      now = Clock::now();
      for (std::size_t i = 0; i < slots_.size(); ++i) {
        Slot& s = slots_[i];
        if (s.fd < 0 || polled[i].revents == 0) continue;
        bool gone = (polled[i].revents & (POLLERR | POLLHUP)) != 0;
        if (!gone && !s.connected && (polled[i].revents & POLLOUT) != 0) {
          int err = 0;
          socklen_t len = sizeof err;
          gone = ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0;
          s.connected = true;
          const auto pause = plan_.opening_after +
                             std::chrono::milliseconds(random_.bounded(static_cast<int>(
                                 std::max(plan_.opening_after_most - plan_.opening_after, 0ms).count() + 1)));
          s.send_at = now + pause;
          if (!gone && pause.count() == 0) send_opening(s, now, gone);
        }
        if (!gone && (polled[i].revents & POLLIN) != 0) {
          char buf[4096];
          const ssize_t n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0 && !s.answered) {
            s.answered = true;
            ++answered_;
          }
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        if (gone) {
          const bool displaced = !s.answered;
          close(s, now);
          if (displaced) ++displaced_;
          if (displaced && !plan_.spares.empty()) retire(s, now);
        }
      }
    }
  }

  Plan plan_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::atomic<int> opened_{0}, sent_{0}, answered_{0}, displaced_{0};
  // Spare addresses and displaced ones, each usable from its time on.
  std::deque<std::pair<std::string, Clock::time_point>> resting_;
  QRandomGenerator random_{7};
  std::thread thread_;
};

class WebDrop : public ::testing::Test {
 protected:
  void SetUp() override {
    host.destination = QString::fromStdString(dir / "inbox");
    host.node_id = QStringLiteral("node-A");
    host.lan_address = QStringLiteral("10.213.0.1");
    options.now_ms = [this] { return now; };
    options.head_timeout = 2s;
    options.pairing_timeout = 120s;
  }
  // The server's clock is the real one: for attacks, whose weight is the
  // time they hold their places and whose newcomers are counted by the
  // second.
  void use_real_clock() {
    options.now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
  void start() {
    server = std::make_unique<WebDropServer>(host, options);
    server->start();
    ASSERT_TRUE(server->running());
  }
  void offer_drop(const std::vector<std::pair<std::string, std::string>>& files, const QString& pin = "123456") {
    host.pin = pin;
    host.send_files.clear();
    for (const auto& [name, bytes] : files) {
      write_file(dir / ("outbox/" + name), bytes);
      host.send_files << QString::fromStdString(dir / ("outbox/" + name));
    }
  }
  static void expect_cors(const HttpAnswer& a) {
    EXPECT_EQ(a.header("access-control-allow-origin"), "*");
    EXPECT_EQ(a.header("access-control-allow-methods"), "GET, POST, OPTIONS");
    EXPECT_EQ(a.header("access-control-allow-headers"), "*");
  }
  static void expect_forbidden(const HttpAnswer& a) {
    EXPECT_EQ(a.status, 403);
    EXPECT_NE(a.body.find("403 Forbidden"), std::string::npos);
    EXPECT_NE(a.body.find("Please check the PIN on the sender phone."), std::string::npos);
    EXPECT_EQ(a.header("content-type"), "text/html; charset=utf-8");
  }

  TempDir dir;
  FakeHost host;
  WebDropOptions options;
  std::int64_t now = 1000000;
  std::unique_ptr<WebDropServer> server;
};

TEST_F(WebDrop, StartsOnceFindsTheLanAddressAndStops) {
  server = std::make_unique<WebDropServer>(host, options);
  QString found;
  QObject::connect(server.get(), &WebDropServer::lanAddressFound, [&](const QString& a) { found = a; });
  server->start();
  EXPECT_TRUE(server->running());
  EXPECT_EQ(found, "10.213.0.1");  // the namespace's LAN, not loopback
  server->start();
  EXPECT_TRUE(server->running());
  EXPECT_EQ(WebDropServer::findLanAddress(), "10.213.0.1");

  Client idle("127.0.0.1", 45455);
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 1; }));
  server->stop();
  EXPECT_FALSE(server->running());
  EXPECT_TRUE(beside_loop([&] { return idle.closed_by_peer(); }));
  EXPECT_EQ(get("/").status, 0);
}

TEST_F(WebDrop, PortTakenLeavesItStopped) {
  QTcpServer other;
  ASSERT_TRUE(other.listen(QHostAddress::AnyIPv4, 45455));
  server = std::make_unique<WebDropServer>(host, options);
  server->start();
  EXPECT_FALSE(server->running());
}

TEST_F(WebDrop, SessionTokensAre32LowercaseHexDigitsAndFresh) {
  const QString a = WebDropServer::generateSessionToken();
  const QString b = WebDropServer::generateSessionToken();
  EXPECT_TRUE(std::regex_match(a.toStdString(), std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, b);
}

TEST_F(WebDrop, OptionsIsAlwaysAllowed) {
  start();
  offer_drop({{"a.jpg", "A"}});
  for (const std::string& target : std::vector<std::string>{"/", "/api/info", "/nothing", "/upload?token=" + kToken, "/drop?pin=000000"}) {
    for (bool with_credentials : {false, true}) {
      std::vector<std::string> headers;
      if (with_credentials) headers.push_back("x-kavri-token: " + kToken);
      const HttpAnswer a = exchange("OPTIONS " + target + " HTTP/1.1\r\n" +
                                    (with_credentials ? "x-kavri-token: " + kToken + "\r\n" : std::string{}) + "\r\n");
      EXPECT_EQ(a.status, 200) << target;
      EXPECT_EQ(a.body, "") << target;
      expect_cors(a);
    }
  }
}

TEST_F(WebDrop, ApiInfoDescribesTheDeviceAndGivesTheTicketOnlyWithTheToken) {
  start();
  struct Case {
    std::string target;
    std::vector<std::string> headers;
    bool ticket;
  };
  const std::vector<Case> cases = {
      {"/api/info", {}, false},
      {"/api/info?token=" + kToken, {}, true},
      {"/api/info", {"X-Kavri-Token: " + kToken}, true},
      {"/api/info?token=wrong", {"X-Kavri-Token: " + kToken}, false},
      {"/api/info?token=" + kToken.substr(0, 31), {}, false},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get(c.target, c.headers);
    ASSERT_EQ(a.status, 200) << c.target;
    expect_cors(a);
    EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
    const std::string ticket = c.ticket ? "\"TICKET-1\"" : "null";
    EXPECT_EQ(a.body, R"({"kavri":true,"device_name":"Kavri Windows PC","device_type":"pc","ip":"10.213.0.1","port":45455,"node_id":"node-A","has_camera_backup":true,"backup_ticket":)" + ticket + "}")
        << c.target;
  }
  EXPECT_EQ(host.ticket_requests, 2);

  host.has_folders = false;
  host.lan_address.reset();
  host.node_id.reset();
  EXPECT_EQ(get("/api/info?token=" + kToken).body,
            R"({"kavri":true,"device_name":"Kavri Windows PC","device_type":"pc","ip":"","port":45455,"node_id":"","has_camera_backup":false,"backup_ticket":null})");
  host.has_folders = true;
  host.ticket.reset();
  EXPECT_NE(get("/api/info?token=" + kToken).body.find(R"("has_camera_backup":true,"backup_ticket":null})"), std::string::npos);
}

TEST_F(WebDrop, UploadPageNeedsTheToken) {
  start();
  for (const std::string path : {"/", "/upload", "/drop"}) {
    const HttpAnswer ok = get(path + "?token=" + kToken);
    EXPECT_EQ(ok.status, 200) << path;
    EXPECT_EQ(ok.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(ok.body.find("const TOKEN = \"" + kToken + "\";"), std::string::npos) << path;
    expect_cors(ok);
    EXPECT_EQ(get(path, {"X-Kavri-Token: " + kToken}).status, 200) << path;
    expect_forbidden(get(path));
    expect_forbidden(get(path + "?token=" + kToken + "0"));
    now += 61000;  // keep the attempt limiter out of this case
  }
}

TEST_F(WebDrop, OldTokenIsForbiddenAfterARefresh) {
  start();
  EXPECT_EQ(get("/?token=" + kToken).status, 200);
  host.token = WebDropServer::generateSessionToken();
  expect_forbidden(get("/?token=" + kToken));
  EXPECT_EQ(get("/?token=" + host.token.toStdString()).status, 200);
}

TEST_F(WebDrop, DropPagesFollowThePinAndTheOffer) {
  start();
  offer_drop({{"a <b>.jpg", std::string(3000, 'a')}, {"b.png", "bb"}});
  const HttpAnswer page = get("/drop?pin=123456");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Files from Android Phone"), std::string::npos);
  EXPECT_NE(page.body.find("a &lt;b&gt;.jpg"), std::string::npos);
  EXPECT_NE(page.body.find("2.9 KB"), std::string::npos);
  EXPECT_NE(page.body.find("/download?pin=123456&amp;file=1"), std::string::npos);
  // While a drop is offered "/" shows it too, to the PIN and to the token.
  EXPECT_NE(get("/?pin=123456").body.find("Files from Android Phone"), std::string::npos);
  EXPECT_NE(get("/upload?token=" + kToken).body.find("Files from Android Phone"), std::string::npos);
  expect_forbidden(get("/drop?pin=654321"));
  expect_forbidden(get("/drop"));

  // A PIN without files is no offer: "/" wants the token, "/drop" still
  // shows the (empty) download page.
  host.send_files.clear();
  expect_forbidden(get("/?pin=123456"));
  EXPECT_NE(get("/drop?pin=123456").body.find("Files from Android Phone"), std::string::npos);
  // No PIN at all: a PIN in the request matches nothing.
  host.pin.reset();
  now += 61000;
  expect_forbidden(get("/drop?pin=123456"));
  EXPECT_NE(get("/drop?token=" + kToken).body.find("Send to Android Phone"), std::string::npos);
}

TEST_F(WebDrop, Downloads) {
  start();
  const std::string first(200000, 'x');
  offer_drop({{"first.JPG", first}, {"two.txt", "second file"}, {"say \"hi\".bin", "q"}});

  struct Case {
    std::string target;
    int status;
    std::string body, type, disposition;
  };
  const std::vector<Case> cases = {
      {"/download?pin=123456", 200, first, "image/jpeg", "attachment; filename=\"first.JPG\""},
      {"/download?pin=123456&file=abc", 200, first, "image/jpeg", "attachment; filename=\"first.JPG\""},
      {"/download?pin=123456&file=1", 200, "second file", "text/plain", "attachment; filename=\"two.txt\""},
      {"/download?token=" + kToken + "&file=1", 200, "second file", "text/plain", "attachment; filename=\"two.txt\""},
      {"/download?pin=123456&file=2", 200, "q", "application/octet-stream", "attachment; filename=\"say \\\"hi\\\".bin\""},
      {"/download?pin=123456&file=3", 404, "File not found in active drop", "text/plain; charset=utf-8", ""},
      {"/download?pin=123456&file=-1", 404, "File not found in active drop", "text/plain; charset=utf-8", ""},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = get(c.target);
    EXPECT_EQ(a.status, c.status) << c.target;
    EXPECT_TRUE(a.body == c.body) << c.target;
    EXPECT_EQ(a.header("content-type"), c.type) << c.target;
    EXPECT_EQ(a.header("content-disposition"), c.disposition) << c.target;
    EXPECT_EQ(a.header("content-length"), std::to_string(c.body.size())) << c.target;
    expect_cors(a);
  }
  ASSERT_TRUE(wait_until([&] { return host.delivered.size() == 5; }));
  EXPECT_EQ(host.delivered[0], "first.JPG");
  EXPECT_EQ(host.delivered[2], "two.txt");

  std::filesystem::remove(host.send_files[1].toStdString());
  const HttpAnswer gone = get("/download?pin=123456&file=1");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "File not found on device storage");
  expect_forbidden(get("/download?pin=000000&file=0"));
}

TEST_F(WebDrop, DropDescription) {
  start();
  offer_drop({{"a.jpg", "12345"}});
  host.send_files << QString::fromStdString(dir / "missing.png");
  const HttpAnswer a = get("/info?pin=123456");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({"success":true,"pin":"123456","fileCount":2,"files":[{"name":"a.jpg","size":5},{"name":"missing.png","size":0}]})");
  expect_forbidden(get("/info"));
}

TEST_F(WebDrop, UploadsStoreCleanedNames) {
  start();
  struct Case {
    std::string query;  // after "/upload?token=..."
    int status;
    std::string answer, stored;
  };
  const std::vector<Case> cases = {
      {"&name=Holiday%20Photo%20(1).JPG", 200, "OK", "Holiday_Photo__1_.JPG"},
      {"&name=setup.EXE", 400, "Executable file types are restricted for security", ""},
      {"&name=..", 400, "Invalid file name", ""},
      {"&name=..%2F..%2Fescape.txt", 200, "OK", "escape.txt"},
      {"&name=C:%5Cdir%5Cpic.png", 200, "OK", "pic.png"},
  };
  for (const auto& c : cases) {
    const std::string body = "bytes of " + c.query;
    const HttpAnswer a = post("/upload?token=" + kToken + c.query, body);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(a.body, c.answer) << c.query;
    expect_cors(a);
    if (!c.stored.empty()) {
      EXPECT_EQ(read_file(dir / ("inbox/" + c.stored)), body) << c.query;
    }
  }
  EXPECT_EQ(list_dir(dir / "inbox"), (std::vector<std::string>{"Holiday_Photo__1_.JPG", "escape.txt", "pic.png"}));
  ASSERT_EQ(host.uploads.size(), 3u);
  EXPECT_EQ(host.uploads[0].first, "Holiday_Photo__1_.JPG");
  EXPECT_EQ(host.uploads[0].second, static_cast<qint64>(std::string("bytes of &name=Holiday%20Photo%20(1).JPG").size()));

  // No name: "received_" and the time in milliseconds.
  const qint64 before = QDateTime::currentMSecsSinceEpoch();
  EXPECT_EQ(post("/upload?token=" + kToken, "anonymous").status, 200);
  const qint64 after = QDateTime::currentMSecsSinceEpoch();
  ASSERT_EQ(host.uploads.size(), 4u);
  const std::string name = host.uploads.back().first.toStdString();
  ASSERT_EQ(name.rfind("received_", 0), 0u) << name;
  const long long ms = std::stoll(name.substr(9));
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  EXPECT_EQ(read_file(dir / ("inbox/" + name)), "anonymous");

  // A taken name is never replaced.
  EXPECT_EQ(post("/upload?token=" + kToken + "&name=pic.png", "new").status, 200);
  EXPECT_EQ(read_file(dir / "inbox/pic.png"), "bytes of &name=C:%5Cdir%5Cpic.png");
  EXPECT_EQ(read_file(dir / "inbox/pic (1).png"), "new");
}

TEST_F(WebDrop, UploadsNeverReplaceAFileAndNameTheStoredOne) {
  start();
  write_file(dir / "inbox/old.txt", "already here");
  const std::string a251(251, 'a'), a300(300, 'a');
  struct Case {
    std::string name;  // as sent in the query
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"%D0%BA%D0%BE%D1%82%D0%B8%D0%BA.jpg", "_____.jpg"},      // котик
      {"%D1%81%D0%BE%D0%B1%D0%B0%D0%BA.jpg", "_____ (1).jpg"},  // собак
      {"Photo%20(1).jpg", "Photo__1_.jpg"},
      {"Photo%20%5B1%5D.jpg", "Photo__1_ (1).jpg"},
      {"Photo%20%7B1%7D.jpg", "Photo__1_ (2).jpg"},
      {"old.txt", "old (1).txt"},
      {"old%20(1).txt", "old__1_.txt"},
      {".profile", ".profile"},
      {".profile", ".profile (1)"},
      // Too long for the file system: cut, keeping the extension.
      {a300 + ".jpg", a251 + ".jpg"},
      {a300 + ".jpg", std::string(247, 'a') + " (1).jpg"},
  };
  std::set<std::string> expected = {"old.txt"};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string body = "upload " + std::to_string(i);
    const HttpAnswer a = post("/upload?token=" + kToken + "&name=" + c.name, body);
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.body, "OK") << c.name;
    EXPECT_EQ(read_file(dir / ("inbox/" + c.stored)), body) << c.name;
    ASSERT_EQ(host.uploads.size(), i + 1);
    EXPECT_EQ(host.uploads[i].first.toStdString(), c.stored);  // what the snack bar names
    expected.insert(c.stored);
  }
  EXPECT_EQ(read_file(dir / "inbox/old.txt"), "already here");
  const std::vector<std::string> listed = list_dir(dir / "inbox");
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), expected);
}

TEST_F(WebDrop, NamelessUploadsInOneMillisecondAreAllKept) {
  options.wall_ms = [] { return std::int64_t{1700000000123}; };
  start();
  const int count = 30;
  std::vector<std::unique_ptr<Client>> clients;
  // All sent before the server reads any, so that they all arrive together;
  // from four hosts, since one host gets eight connections at most.
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>("10.213.0.1", 45455, lan_host(60 + i / 8)));
    ASSERT_TRUE(clients.back()->send("POST /upload?token=" + kToken + " HTTP/1.1\r\nContent-Length: 2\r\n\r\n" +
                                     (i < 10 ? "0" : "") + std::to_string(i)));
  }
  const int ok = beside_loop([&] {
    int n = 0;
    for (auto& c : clients) n += parse_answer(c->read_all()).status == 200 ? 1 : 0;
    return n;
  });
  EXPECT_EQ(ok, count);
  std::set<std::string> contents;
  const std::vector<std::string> names = list_dir(dir / "inbox");
  EXPECT_EQ(names.size(), static_cast<std::size_t>(count));
  for (const std::string& name : names) {
    EXPECT_EQ(name.rfind("received_1700000000123", 0), 0u) << name;
    contents.insert(read_file(dir / ("inbox/" + name)));
  }
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(count));
  ASSERT_EQ(host.uploads.size(), static_cast<std::size_t>(count));
  std::set<QString> stored;
  for (const auto& u : host.uploads) stored.insert(u.first);
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(count));
}

TEST_F(WebDrop, UploadNeedsTheTokenNotThePin) {
  start();
  offer_drop({{"a.jpg", "a"}});
  expect_forbidden(post("/upload?pin=123456&name=x.jpg", "x"));
  expect_forbidden(post("/upload?name=x.jpg", "x"));
  EXPECT_TRUE(list_dir(dir / "inbox").empty());
  EXPECT_TRUE(host.uploads.empty());
}

TEST_F(WebDrop, UploadWithExpectContinue) {
  start();
  const std::string body(300000, 'e');
  const HttpAnswer a = beside_loop([&] {
    Client c("127.0.0.1", 45455);
    c.send("POST /upload?token=" + kToken + "&name=big.bin HTTP/1.1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nExpect: 100-continue\r\n\r\n");
    char buf[64] = {};
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf - 1, 0);
    if (n <= 0 || std::string(buf).rfind("HTTP/1.1 100 Continue\r\n\r\n", 0) != 0) return HttpAnswer{};
    c.send(body);
    return parse_answer(c.read_all());
  });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(read_file(dir / "inbox/big.bin"), body);
}

TEST_F(WebDrop, AbortedUploadLeavesTheOldFileAndNoTrace) {
  start();
  write_file(dir / "inbox/photo.jpg", "the old photo");
  beside_loop([&] {
    Client c("127.0.0.1", 45455);
    c.send("POST /upload?token=" + kToken + "&name=photo.jpg HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n");
    c.send(std::string(400000, 'n'));
    return 0;
  });
  // The server notices the end of the connection and cleans up.
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 0; }));
  EXPECT_EQ(read_file(dir / "inbox/photo.jpg"), "the old photo");
  EXPECT_EQ(list_dir(dir / "inbox"), std::vector<std::string>{"photo.jpg"});
  EXPECT_TRUE(host.uploads.empty());
}

TEST_F(WebDrop, WriteFailureAnswers500AndLeavesNothing) {
  start();
  write_file(dir / "inbox/big.bin", "keep me");
  // A file size limit makes the write fail as a full disk would.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 64 * 1024;
  ::setrlimit(RLIMIT_FSIZE, &small);
  const HttpAnswer a = post("/upload?token=" + kToken + "&name=big.bin", std::string(500000, 'z'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "File too large");
  EXPECT_EQ(read_file(dir / "inbox/big.bin"), "keep me");
  EXPECT_EQ(list_dir(dir / "inbox"), std::vector<std::string>{"big.bin"});
  EXPECT_TRUE(host.uploads.empty());
}

TEST_F(WebDrop, DestinationThatIsALinkIsNotFollowed) {
  start();
  std::filesystem::create_directories(dir / "elsewhere");
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "inbox");
  const HttpAnswer a = post("/upload?token=" + kToken + "&name=x.jpg", "x");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "Not a directory");  // what O_NOFOLLOW | O_DIRECTORY says of a link
  EXPECT_TRUE(list_dir(dir / "elsewhere").empty());
}

TEST_F(WebDrop, DestinationIsCreatedWithItsParents) {
  host.destination = QString::fromStdString(dir / "a/b/c");
  start();
  EXPECT_EQ(post("/upload?token=" + kToken + "&name=x.jpg", "x").status, 200);
  EXPECT_EQ(read_file(dir / "a/b/c/x.jpg"), "x");
}

TEST_F(WebDrop, PairingAsksTheUser) {
  start();
  // Answered as the user's dialog would, once the question is there.
  bool accept = true;
  host.on_question = [&](const PairingQuestion& q) {
    QTimer::singleShot(0, server.get(), [&, id = q.id] { server->answerPairing(id, accept); });
  };
  const std::string body = R"({"ticket":"T-123","folder_name":"Trip","device_name":"Pixel"})";
  const HttpAnswer ok = post("/api/pair", body, {"Content-Type: application/json"});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(ok.body, R"({"status":"paired","folder":"Trip"})");
  expect_cors(ok);
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.questions[0].ticket, "T-123");
  EXPECT_EQ(host.questions[0].folderName, "Trip");
  EXPECT_EQ(host.questions[0].deviceName, "Pixel");
  EXPECT_EQ(host.questions[0].requesterAddress, "127.0.0.1");
  ASSERT_EQ(host.accepted.size(), 1u);
  EXPECT_EQ(host.accepted[0].ticket, "T-123");

  accept = false;
  expect_forbidden(post("/api/pair", R"({"ticket":5,"folder_name":null})"));
  ASSERT_EQ(host.questions.size(), 2u);
  EXPECT_EQ(host.questions[1].ticket, "5");
  EXPECT_EQ(host.questions[1].folderName, "Synced Peer Photos");
  EXPECT_EQ(host.questions[1].deviceName, "Nearby Peer");
  EXPECT_EQ(host.accepted.size(), 1u);
}

TEST_F(WebDrop, PairingWithoutAnAnswerTimesOut) {
  options.pairing_timeout = 300ms;
  start();
  expect_forbidden(post("/api/pair", R"({"ticket":"T"})"));
  ASSERT_EQ(host.questions.size(), 1u);
  EXPECT_EQ(host.withdrawn, std::vector<quint64>{host.questions[0].id});
  // A late answer changes nothing.
  server->answerPairing(host.questions[0].id, true);
  EXPECT_TRUE(host.accepted.empty());
}

TEST_F(WebDrop, PairingRequesterThatLeavesWithdrawsTheQuestion) {
  start();
  beside_loop([&] {
    Client c("127.0.0.1", 45455);
    const std::string body = R"({"ticket":"T"})";
    c.send("POST /api/pair HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return host.withdrawn.size() == 1; }));
  EXPECT_EQ(host.questions.size(), 1u);
}

TEST_F(WebDrop, PairingFromAWebPageIsRefusedWithoutAsking) {
  start();
  host.on_question = [&](const PairingQuestion& q) {
    QTimer::singleShot(0, server.get(), [&, id = q.id] { server->answerPairing(id, true); });
  };
  const std::string body = R"({"ticket":"T-evil","folder_name":"Trip"})";
  // What a script's fetch with a text body and a plain form send: both
  // carry the page's origin, which a device pairing never sends.
  const std::vector<std::vector<std::string>> cases = {
      {"Origin: http://192.168.1.50:8000", "Content-Type: text/plain;charset=UTF-8"},
      {"Origin: null", "Content-Type: text/plain"},
      {"Origin: http://10.213.0.1:45455", "Content-Type: application/json"},
  };
  for (const auto& headers : cases) {
    const HttpAnswer a = post("/api/pair", body, headers);
    expect_forbidden(a);
    expect_cors(a);
  }
  EXPECT_TRUE(host.questions.empty());
  EXPECT_TRUE(host.accepted.empty());
  EXPECT_EQ(post("/api/pair", body).status, 200);
  EXPECT_EQ(host.questions.size(), 1u);
}

TEST_F(WebDrop, PairingQuestionsWaitingAreLimitedPerAddressAndInAll) {
  // The bound on questions that ended without a yes, from all addresses
  // together, is another test's: here it stays out of the way.
  options.pairing_unanswered_limit = 100;
  start();  // nobody answers: every question waits
  auto ask = [&](const std::string& source) {
    auto c = std::make_unique<Client>("10.213.0.1", 45455, source);
    const std::string body = R"({"ticket":"T-)" + source + R"("})";
    c->send("POST /api/pair HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    return c;
  };
  auto refused_at_once = [&](const std::string& source) {
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer a = exchange_from(source, "POST /api/pair HTTP/1.1\r\nContent-Length: 14\r\n\r\n{\"ticket\":\"T\"}");
    EXPECT_EQ(a.status, 429) << source;
    EXPECT_EQ(a.body, "Too many pairing requests, try again later") << source;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << source;
  };
  std::vector<std::unique_ptr<Client>> waiting;
  waiting.push_back(ask(lan_host(2)));
  ASSERT_TRUE(wait_until([&] { return host.questions.size() == 1; }));
  refused_at_once(lan_host(2));  // one per address
  for (int h = 3; h <= 5; ++h) waiting.push_back(ask(lan_host(h)));
  ASSERT_TRUE(wait_until([&] { return host.questions.size() == 4; }));
  refused_at_once(lan_host(6));  // four in all
  EXPECT_EQ(host.questions.size(), 4u);
  EXPECT_EQ(exchange_from(lan_host(7), "GET /api/info HTTP/1.1\r\n\r\n").status, 200);

  // A requester that leaves gives its place back.
  waiting.front()->close();
  ASSERT_TRUE(wait_until([&] { return host.withdrawn.size() == 1; }));
  waiting.push_back(ask(lan_host(6)));
  ASSERT_TRUE(wait_until([&] { return host.questions.size() == 5; }));
  EXPECT_EQ(host.questions.back().requesterAddress, "10.213.0.6");
  // An answered question too.
  server->answerPairing(host.questions[1].id, false);
  EXPECT_TRUE(beside_loop([&] { return waiting[1]->closed_by_peer(20s); }));
  waiting.push_back(ask(lan_host(8)));
  ASSERT_TRUE(wait_until([&] { return host.questions.size() == 6; }));
  // With a place free again, the addresses whose questions ended without a
  // yes still wait their minute; another is asked about.
  waiting[2]->close();
  ASSERT_TRUE(wait_until([&] { return host.withdrawn.size() == 2; }));
  for (int h = 2; h <= 4; ++h) refused_at_once(lan_host(h));
  EXPECT_EQ(host.questions.size(), 6u);
  waiting.push_back(ask(lan_host(9)));
  ASSERT_TRUE(wait_until([&] { return host.questions.size() == 7; }));
}

TEST_F(WebDrop, PairingRequestsWithoutAUsableTicket) {
  start();
  struct Case {
    std::string body;
    int status;
    std::string answer_prefix;
  };
  const std::vector<Case> cases = {
      {R"({"ticket": ""})", 404, ""},
      {R"({"ticket": null})", 404, ""},
      {R"({"folder_name": "x"})", 404, ""},
      {"not json", 400, "Error: "},
      {"[1,2]", 400, "Error: "},
      {"{\"ticket\":\"\xff\"}", 400, "Error: "},
      {"", 400, "Error: "},
  };
  for (const auto& c : cases) {
    const HttpAnswer a = post("/api/pair", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body.substr(0, c.answer_prefix.size()), c.answer_prefix) << c.body;
    if (c.status == 404) {
      EXPECT_EQ(a.body, "");
    }
    expect_cors(a);
  }
  EXPECT_TRUE(host.questions.empty());
  EXPECT_EQ(post("/api/pair", std::string(70000, ' ')).status, 413);
  // Without a length in the head: refused once the body passes the limit.
  const std::string chunk(40000, ' ');
  EXPECT_EQ(exchange("POST /api/pair HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n9c40\r\n" + chunk + "\r\n9c40\r\n" +
                     chunk + "\r\n0\r\n\r\n")
                .status,
            413);
  EXPECT_TRUE(host.questions.empty());
}

TEST_F(WebDrop, OtherRoutesAre404) {
  start();
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/favicon.ico"}, {"POST", "/api/info"}, {"GET", "/api/pair"}, {"PUT", "/upload"},
           {"DELETE", "/"}, {"GET", "/info/"}, {"GET", "/%2F"}}) {
    const HttpAnswer a = exchange(method + " " + target + " HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(a.status, 404) << method << " " << target;
    EXPECT_EQ(a.body, "");
    expect_cors(a);
  }
}

TEST_F(WebDrop, FailedChecksLockTheAddressForAMinute) {
  start();
  offer_drop({{"a.jpg", "A"}});
  for (int i = 0; i < 5; ++i) expect_forbidden(get("/drop?pin=00000" + std::to_string(i)));
  const HttpAnswer sixth = get("/drop?pin=000009");
  EXPECT_EQ(sixth.status, 429);
  EXPECT_EQ(sixth.body, "Too many attempts, wait a minute");
  expect_cors(sixth);
  // Locked for every PIN and token check, the right PIN included...
  EXPECT_EQ(get("/drop?pin=123456").status, 429);
  EXPECT_EQ(get("/?token=wrong").status, 429);
  EXPECT_EQ(get("/api/info?token=wrong").status, 429);
  // ...but never for the right token...
  EXPECT_EQ(get("/?token=" + kToken).status, 200);
  EXPECT_EQ(post("/upload?token=" + kToken + "&name=x.jpg", "x").status, 200);
  EXPECT_NE(get("/api/info?token=" + kToken).body.find("\"backup_ticket\":\"TICKET-1\""), std::string::npos);
  // ...nor for what needs none.
  EXPECT_EQ(get("/api/info").status, 200);
  EXPECT_EQ(exchange("OPTIONS / HTTP/1.1\r\n\r\n").status, 200);
  // Another address is not locked.
  EXPECT_EQ(exchange("GET /drop?pin=123456 HTTP/1.1\r\n\r\n", "10.213.0.1", 45455, "10.213.0.1").status, 200);

  now += 59999;
  EXPECT_EQ(get("/drop?pin=123456").status, 429);
  now += 1;
  EXPECT_EQ(get("/drop?pin=123456").status, 200);
}

TEST_F(WebDrop, FailuresOutsideTheWindowDoNotAddUp) {
  start();
  offer_drop({{"a.jpg", "A"}});
  for (int i = 0; i < 4; ++i) expect_forbidden(get("/drop?pin=000000"));
  now += 60000;
  for (int i = 0; i < 4; ++i) expect_forbidden(get("/drop?pin=000000"));
  EXPECT_EQ(get("/drop?pin=123456").status, 200);
  // A wrong token on /api/info counts too.
  get("/api/info?token=x");
  EXPECT_EQ(get("/drop?pin=123456").status, 429);
}

TEST_F(WebDrop, FailedChecksFromAllAddressesTogetherLockEveryAddressForAMinute) {
  start();
  offer_drop({{"a.jpg", "A"}});
  // Four wrong PINs from each of five hosts: no host reaches its own limit,
  // together they reach the one of all addresses.
  for (int h = 0; h < 5; ++h) {
    const std::string source = lan_host(40 + h);
    for (int i = 0; i < 4; ++i) expect_forbidden(exchange_from(source, "GET /drop?pin=00000" + std::to_string(i) + " HTTP/1.1\r\n\r\n"));
  }
  const std::string honest = lan_host(50);
  for (const std::string& target : {std::string("/drop?pin=123456"), std::string("/?token=wrong")}) {
    const HttpAnswer a = exchange_from(honest, "GET " + target + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status, 429) << target;
    EXPECT_EQ(a.body, "Too many attempts, wait a minute") << target;
  }
  EXPECT_EQ(get("/drop?pin=123456").status, 429);
  // The right token is served all the same.
  EXPECT_EQ(exchange_from(honest, "GET /?token=" + kToken + " HTTP/1.1\r\n\r\n").status, 200);
  // What needs no credential is answered.
  EXPECT_EQ(exchange_from(honest, "GET /api/info HTTP/1.1\r\n\r\n").status, 200);

  now += 59999;
  EXPECT_EQ(exchange_from(honest, "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 429);
  now += 1;
  EXPECT_EQ(exchange_from(honest, "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_EQ(get("/?token=" + kToken).status, 200);
}

TEST_F(WebDrop, AnswersThatNeedNoBodyComeAtOnceAndTheBodyIsNotWaitedFor) {
  options.head_timeout = 60s;
  options.body_timeout = 60s;
  start();
  offer_drop({{"a.jpg", "A"}});
  const std::string hostile = lan_host(2);
  struct Case {
    std::string head;  // each declares a body that never comes
    int status;
  };
  const std::vector<Case> cases = {
      // Only an upload with the token and a pairing request read a body:
      // every other request is answered from its head, whatever it declares.
      {"GET /api/info HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n", 200},
      {"GET /api/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
      {"GET /api/info?token=" + kToken + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 200},
      {"GET /?token=" + kToken + " HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 200},
      {"GET /info?pin=123456 HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 200},
      {"GET /download?pin=123456 HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 200},
      {"GET /drop?pin=000000 HTTP/1.1\r\nContent-Length: 10\r\n\r\n", 403},
      {"POST /api/info HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 404},
      {"POST /nothing HTTP/1.1\r\nContent-Length: 1\r\n\r\n", 404},
      {"POST /api/pair HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413},
      {"POST /api/pair HTTP/1.1\r\nOrigin: http://page.test\r\nContent-Length: 20\r\n\r\n", 403},
      {"POST /upload?name=x.jpg HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 403},
      {"POST /upload?token=" + kToken + "&name=x.exe HTTP/1.1\r\nContent-Length: 1000\r\n\r\n", 400},
      {"OPTIONS / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const auto [answer, closed] = beside_loop([&] {
      Client client("10.213.0.1", 45455, hostile);
      client.send(c.head);
      const HttpAnswer a = parse_answer(client.read_all(10s));
      return std::make_pair(a, client.closed_by_peer(5s));
    });
    EXPECT_EQ(answer.status, c.status) << c.head;
    EXPECT_TRUE(closed) << c.head;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.head;
  }
  EXPECT_TRUE(host.questions.empty());
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 0; }));

  // 64 such heads from one host leave another host served.
  std::vector<std::unique_ptr<Client>> held;
  beside_loop([&] {
    for (int i = 0; i < 64; ++i) {
      held.push_back(std::make_unique<Client>("10.213.0.1", 45455, hostile));
      held.back()->send("POST /nothing HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
    }
    return 0;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange_from(lan_host(3), "GET /api/info HTTP/1.1\r\n\r\n").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(WebDrop, BodyThatStopsArrivingEndsTheConnection) {
  options.body_timeout = 500ms;
  start();
  // The answer to a pairing request or an upload waits for its body; a body
  // that stops coming does not keep the connection.
  const std::vector<std::string> heads = {
      "POST /upload?token=" + kToken + "&name=slow.bin HTTP/1.1\r\nContent-Length: 100\r\n\r\nstarted",
      "POST /api/pair HTTP/1.1\r\nContent-Length: 100\r\n\r\n{\"ticket\":",
      "GET /api/info HTTP/1.1\r\nContent-Length: 1\r\n\r\n",
  };
  for (const std::string& head : heads) {
    EXPECT_TRUE(beside_loop([&] {
      Client c("127.0.0.1", 45455);
      c.send(head);
      return c.closed_by_peer(20s);
    })) << head;
  }
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 0; }));
  EXPECT_TRUE(list_dir(dir / "inbox").empty());
  EXPECT_TRUE(host.uploads.empty());
  EXPECT_TRUE(host.questions.empty());

  // A body that keeps coming, however slowly, takes as long as it needs:
  // here three times the body time-out in all, with each pause a fifth of it
  // (a wide margin for a busy machine).
  server.reset();
  options.body_timeout = 1500ms;
  start();
  const std::string body = "twelve bytes";
  const HttpAnswer a = beside_loop([&] {
    Client c("127.0.0.1", 45455);
    c.send("POST /upload?token=" + kToken + "&name=slow.bin HTTP/1.1\r\nContent-Length: 12\r\n\r\n");
    for (char byte : body) {
      std::this_thread::sleep_for(300ms);  // the sender's pace: 3.6 s in all
      c.send(std::string(1, byte));
    }
    return parse_answer(c.read_all());
  });
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(read_file(dir / "inbox/slow.bin"), body);
}

// A pairing body that keeps coming a byte at a time, under the pause a
// body may take, still has to be whole within its deadline from the head:
// past it the connection is closed, and the place it held is free.
TEST_F(WebDrop, TrickledPairingBodyEndsItsConnectionAtItsDeadline) {
  options.head_timeout = 15s;
  options.body_timeout = 15s;
  options.pairing_body_timeout = 1s;
  start();
  const auto ended_after = beside_loop([&] {
    std::vector<std::unique_ptr<Client>> trickled;
    for (int h = 0; h < 4; ++h) {
      trickled.push_back(std::make_unique<Client>("10.213.0.1", 45455, lan_host(130 + h)));
      trickled.back()->send("POST /api/pair HTTP/1.1\r\nContent-Length: 60000\r\n\r\n{");
    }
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::optional<std::chrono::milliseconds>> ended(trickled.size());
    // A byte each 200 ms, for at most ten times the deadline.
    while (std::chrono::steady_clock::now() - started < 10s &&
           std::any_of(ended.begin(), ended.end(), [](const auto& e) { return !e; })) {
      std::this_thread::sleep_for(200ms);  // the trickler's pace
      for (std::size_t i = 0; i < trickled.size(); ++i) {
        if (ended[i]) continue;
        if (still_open(*trickled[i]) && trickled[i]->send(" ")) continue;
        ended[i] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
      }
    }
    return ended;
  });
  for (std::size_t i = 0; i < ended_after.size(); ++i) {
    ASSERT_TRUE(ended_after[i].has_value()) << "connection " << i << " still open after 10 s";
    EXPECT_GE(*ended_after[i], 1s) << "connection " << i;
  }
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 0; }));
  EXPECT_TRUE(host.questions.empty());
  // The places are free: a device is asked about.
  host.on_question = [&](const PairingQuestion& q) {
    QTimer::singleShot(0, server.get(), [&, id = q.id] { server->answerPairing(id, true); });
  };
  EXPECT_EQ(exchange_from(lan_host(130), "POST /api/pair HTTP/1.1\r\nContent-Length: 14\r\n\r\n{\"ticket\":\"T\"}").status,
            200);
}

// Addresses whose connections each declare a pairing body of 60000 bytes
// and trickle it, connecting again as soon as the server ends one (and so
// displacing each other), do not keep a device that sends its request whole
// from being asked about and answered.
TEST_F(WebDrop, TrickledPairingBodiesDoNotKeepAnHonestDeviceFromBeingAsked) {
  options.head_timeout = 15s;
  options.body_timeout = 15s;
  options.pairing_body_timeout = 1s;
  struct Case {
    int addresses;
    int first_host;
  };
  for (const Case& c : {Case{4, 140}, Case{64, 150}}) {
    start();
    host.questions.clear();
    host.on_question = [&](const PairingQuestion& q) {
      QTimer::singleShot(0, server.get(), [&, id = q.id] { server->answerPairing(id, true); });
    };
    Storm::Plan plan;
    for (int h = 0; h < c.addresses; ++h) plan.sources.push_back(lan_host(c.first_host + h));
    plan.opening = "POST /api/pair HTTP/1.1\r\nContent-Length: 60000\r\n\r\n{";
    plan.trickle = 300ms;
    plan.reopen = 20ms;
    {
      Storm storm(plan);
      // The device comes while the storm has run a while: its connections
      // have been ended and opened again, on average twice each.
      ASSERT_TRUE(wait_until([&] { return storm.opened() >= 3 * c.addresses; })) << c.addresses;
      // The device's body comes 20 ms after its head, as from a client
      // that waits for the head's acknowledgement on a slow link.
      for (int i = 0; i < 3; ++i) {
        const HttpAnswer a = beside_loop([&] {
          Client device("10.213.0.1", 45455, lan_host(139));
          device.send("POST /api/pair HTTP/1.1\r\nContent-Length: 32\r\n\r\n");
          std::this_thread::sleep_for(20ms);  // the device's pace
          device.send(R"({"ticket":"T","device_name":"H"})");
          return parse_answer(device.read_all());
        });
        EXPECT_EQ(a.status, 200) << c.addresses << " addresses, try " << i;
      }
    }
    ASSERT_EQ(host.questions.size(), 3u) << c.addresses;
    for (const PairingQuestion& q : host.questions) EXPECT_EQ(q.requesterAddress, "10.213.0.139");
    EXPECT_EQ(host.accepted.size(), 3u);
    host.accepted.clear();
    server.reset();
  }
}

TEST_F(WebDrop, DownloadServesRegularFilesOnlyAndNeverWaitsToOpen) {
  start();
  offer_drop({{"a.jpg", "A"}});
  const std::string fifo = dir / "outbox/pipe.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::filesystem::create_directories(dir / "outbox/folder.jpg");
  host.send_files << QString::fromStdString(fifo) << QString::fromStdString(dir / "outbox/folder.jpg");
  // Should the server wait in open, a writer comes after 8 s and lets it go
  // on, so that the test fails rather than hangs.
  std::atomic<bool> answered{false};
  std::thread rescue([&] {
    const auto end = std::chrono::steady_clock::now() + 8s;
    while (!answered && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    if (answered) return;
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
  for (const std::string file : {"1", "2"}) {
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer a = get("/download?pin=123456&file=" + file);
    EXPECT_EQ(a.status, 404) << file;
    EXPECT_EQ(a.body, "File not found on device storage") << file;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << file;
  }
  answered = true;
  rescue.join();
  EXPECT_EQ(get("/download?pin=123456&file=0").body, "A");
}

TEST_F(WebDrop, HeadLimits) {
  start();
  const HttpAnswer big = get("/?token=" + kToken, {"X-Filler: " + std::string(17 * 1024, 'f')});
  EXPECT_EQ(big.status, 431);
  expect_cors(big);
  EXPECT_EQ(exchange("BROKEN\r\n\r\n").status, 400);
}

TEST_F(WebDrop, IdleConnectionsAreClosedAfterTheHeadTimeout) {
  options.head_timeout = 300ms;
  start();
  const bool closed = beside_loop([&] {
    Client silent("127.0.0.1", 45455);
    Client partial("127.0.0.1", 45455);
    partial.send("GET / HTTP/1.1\r\nHost: x\r\n");
    return silent.closed_by_peer(20s) && partial.closed_by_peer(20s);
  });
  EXPECT_TRUE(closed);
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 0; }));
}

// 64 connections from eight hosts of eight connections each, each having
// sent `opening`; connected beside the loop, since the server must accept
// while they queue.
std::vector<std::unique_ptr<Client>> fill_from_eight_hosts(const std::string& opening) {
  std::vector<std::string> hosts;
  for (int h = 0; h < 8; ++h) hosts.push_back(lan_host(20 + h));
  std::vector<std::unique_ptr<Client>> open;
  beside_loop([&] {
    for (int i = 0; i < 64; ++i) {
      open.push_back(std::make_unique<Client>("10.213.0.1", 45455, hosts[static_cast<std::size_t>(i / 8)]));
      open.back()->send(opening);
    }
    return 0;
  });
  return open;
}

TEST_F(WebDrop, AtMost64ConnectionsAtOnce) {
  options.head_timeout = 60s;
  options.body_timeout = 60s;
  start();
  // Past their heads (uploads with the token, each waiting for its body):
  // none gives way.
  std::vector<std::unique_ptr<Client>> open =
      fill_from_eight_hosts("POST /upload?token=" + kToken + "&name=held.bin HTTP/1.1\r\nContent-Length: 1\r\n\r\n");
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 64 && server->connectionsInHead() == 0; }));
  const std::string other = lan_host(30);
  EXPECT_TRUE(beside_loop([&] {
    Client extra("10.213.0.1", 45455, other);
    return extra.connected() && extra.closed_by_peer(20s);
  }));
  EXPECT_EQ(server->openConnections(), 64);
  for (const auto& c : open) EXPECT_TRUE(still_open(*c));
  open.pop_back();
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 63; }));
  EXPECT_EQ(exchange_from(other, "GET /api/info HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(WebDrop, FullServerEvictsTheOldestConnectionStillSendingItsHead) {
  options.head_timeout = 60s;
  start();
  std::vector<std::unique_ptr<Client>> open = fill_from_eight_hosts("GET / HTTP/1.1\r\n");
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 64; }));
  const auto started = std::chrono::steady_clock::now();
  const HttpAnswer a = exchange_from(lan_host(30), "GET /api/info HTTP/1.1\r\n\r\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The first connection gave way, the others stay.
  EXPECT_TRUE(beside_loop([&] { return open.front()->closed_by_peer(20s); }));
  for (std::size_t i = 1; i < open.size(); ++i) EXPECT_TRUE(still_open(*open[i])) << i;
}

TEST_F(WebDrop, EachAddressHoldsAtMostEightConnections) {
  options.head_timeout = 60s;
  start();
  const std::string hostile = lan_host(2);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(std::make_unique<Client>("10.213.0.1", 45455, hostile));
    ASSERT_TRUE(open.back()->connected());
  }
  ASSERT_TRUE(wait_until([&] { return server->openConnections() == 8; }));
  EXPECT_TRUE(beside_loop([&] {
    Client ninth("10.213.0.1", 45455, hostile);
    return ninth.connected() && ninth.closed_by_peer(20s);
  }));
  for (const auto& c : open) EXPECT_TRUE(still_open(*c));
  EXPECT_EQ(exchange_from(lan_host(3), "GET /api/info HTTP/1.1\r\n\r\n").status, 200);
}

TEST_F(WebDrop, HostThatKeepsReconnectingHalfHeadsDoesNotStarveAnother) {
  // More than the server holds, each opened again as soon as it is closed;
  // the head time-out as it is outside the tests.
  options.head_timeout = 15s;
  start();
  const std::string honest = lan_host(3);
  Storm storm(lan_host(2), 70, "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(wait_until([&] { return storm.opened() >= 140 && server->openConnections() >= 8; }));
  for (int i = 0; i < 10; ++i) {
    const auto started = std::chrono::steady_clock::now();
    const HttpAnswer a = exchange_from(honest, "GET /api/info HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status, 200) << "try " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "try " << i;
  }
}

TEST_F(WebDrop, TricklingBodiesOfRequestsThatReadNoneHoldNoSlot) {
  // The time-outs as they are outside the tests: a byte every second would
  // keep a body's connection for good.
  options.head_timeout = 15s;
  options.body_timeout = 15s;
  start();
  // Eight connections from each of eight hosts, each declaring a body of a
  // megabyte that comes one byte a second; a connection the server ends is
  // opened again.
  Storm::Plan plan;
  for (int h = 0; h < 8; ++h) plan.sources.insert(plan.sources.end(), 8, lan_host(70 + h));
  plan.opening = "GET /api/info HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n";
  plan.trickle = 1s;
  plan.reopen = 20ms;
  Storm storm(plan);
  ASSERT_TRUE(wait_until([&] { return storm.sent() >= 64; }));
  // Each is answered from its head, without its body.
  EXPECT_TRUE(wait_until([&] { return storm.answered() >= 64; }));
  // A ninth host is served, again and again.
  const std::string honest = lan_host(80);
  for (int i = 0; i < 5; ++i) {
    const HttpAnswer a = exchange_from(honest, "GET /api/info HTTP/1.1\r\n\r\n");
    EXPECT_EQ(a.status, 200) << "try " << i;
  }
  // So is an upload with the token.
  const HttpAnswer upload = exchange_from(
      honest, "POST /upload?token=" + kToken + "&name=during.bin HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(read_file(dir / "inbox/during.bin"), "hello");
}

TEST_F(WebDrop, ChurningHostsDoNotEvictAClientStillSendingItsHead) {
  use_real_clock();
  start();
  // Sixteen hosts, each with as many connections as it may have, that
  // connect, send nothing, close after 50 ms and connect again: together
  // they want twice the server's places.
  Storm::Plan plan;
  for (int h = 0; h < 16; ++h) plan.sources.insert(plan.sources.end(), 8, lan_host(100 + h));
  plan.hold = 50ms;
  // Each host waits as long before it connects again, so that the storm
  // stays within what a busy machine's accept queue takes: the kernel
  // dropping a handshake is not what this test is about.
  plan.reopen = 50ms;
  Storm storm(plan);
  ASSERT_TRUE(wait_until([&] { return storm.opened() >= 256; }));
  // A client whose head comes 50 ms after it connected is served every time:
  // a newcomer takes the place of a connection of a host that holds more.
  expect_late_heads_served(lan_host(120), 50ms, 5);
}

TEST_F(WebDrop, PairingQuestionThatEndsWithoutAYesPausesItsAddressForAMinute) {
  options.pairing_timeout = 1s;
  options.pairing_unanswered_limit = 100;  // the bound in all is another test's
  start();
  // By address, what the user does: decline at once, answer nothing, or
  // accept; another requester leaves before any answer.
  const std::string declined = lan_host(90), unanswered = lan_host(91), accepted = lan_host(92),
                    withdrawn = lan_host(93), other = lan_host(94);
  host.on_question = [&](const PairingQuestion& q) {
    const std::string from = q.requesterAddress.toStdString();
    if (from == declined || from == accepted || from == other)
      QTimer::singleShot(0, server.get(), [&, id = q.id, yes = from != declined] { server->answerPairing(id, yes); });
  };
  const std::string ask = "POST /api/pair HTTP/1.1\r\nContent-Length: 14\r\n\r\n{\"ticket\":\"T\"}";
  expect_forbidden(exchange_from(declined, ask));
  expect_forbidden(exchange_from(unanswered, ask));
  EXPECT_EQ(exchange_from(accepted, ask).status, 200);
  beside_loop([&] {
    Client c("10.213.0.1", 45455, withdrawn);
    c.send(ask);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return host.withdrawn.size() == 2; }));
  ASSERT_EQ(host.questions.size(), 4u);

  // Asked again: refused at once, and no dialog.
  for (const std::string& source : {declined, unanswered, withdrawn}) {
    const HttpAnswer a = exchange_from(source, ask);
    EXPECT_EQ(a.status, 429) << source;
    EXPECT_EQ(a.body, "Too many pairing requests, try again later") << source;
    expect_cors(a);
  }
  EXPECT_EQ(host.questions.size(), 4u);
  // An accepted requester, and any other address, is asked about as before.
  EXPECT_EQ(exchange_from(accepted, ask).status, 200);
  EXPECT_EQ(exchange_from(other, ask).status, 200);
  EXPECT_EQ(host.questions.size(), 6u);

  // A minute later the paused addresses are asked about again.
  now += 59999;
  EXPECT_EQ(exchange_from(declined, ask).status, 429);
  now += 1;
  expect_forbidden(exchange_from(declined, ask));
  EXPECT_EQ(host.questions.size(), 7u);
  EXPECT_EQ(host.questions.back().requesterAddress.toStdString(), declined);
}

TEST_F(WebDrop, PairingQuestionsFromManyAddressesAreBoundedInSum) {
  options.pairing_timeout = 1s;
  start();
  // Three addresses whose questions end without a yes, one each way: the
  // user declines, the user does not answer, the requester leaves.
  const std::string declined = lan_host(230), unanswered = lan_host(231), withdrawn = lan_host(232);
  std::set<std::string> accept;
  host.on_question = [&](const PairingQuestion& q) {
    const std::string from = q.requesterAddress.toStdString();
    if (from == declined || accept.count(from) != 0)
      QTimer::singleShot(0, server.get(), [&, id = q.id, yes = from != declined] { server->answerPairing(id, yes); });
  };
  const std::string ask = "POST /api/pair HTTP/1.1\r\nContent-Length: 14\r\n\r\n{\"ticket\":\"T\"}";
  expect_forbidden(exchange_from(declined, ask));
  expect_forbidden(exchange_from(unanswered, ask));
  beside_loop([&] {
    Client c("10.213.0.1", 45455, withdrawn);
    c.send(ask);
    return 0;
  });
  ASSERT_TRUE(wait_until([&] { return host.withdrawn.size() == 2; }));
  ASSERT_EQ(host.questions.size(), 3u);

  // Every other address is answered 429 at once for a minute, and no dialog
  // comes up, whatever its user would have said.
  for (int h = 233; h < 241; ++h) {
    const std::string source = lan_host(h);
    accept.insert(source);
    const HttpAnswer a = exchange_from(source, ask);
    EXPECT_EQ(a.status, 429) << source;
    EXPECT_EQ(a.body, "Too many pairing requests, try again later") << source;
  }
  EXPECT_EQ(host.questions.size(), 3u);
  now += 59999;
  EXPECT_EQ(exchange_from(lan_host(241), ask).status, 429);
  // A minute after the third: questions are asked again.
  now += 1;
  accept.insert(lan_host(241));
  EXPECT_EQ(exchange_from(lan_host(241), ask).status, 200);
  EXPECT_EQ(host.questions.size(), 4u);
}

// A client that sends its body while it watches for an answer, as curl and
// browsers do: it sends whenever it can (before it reads, as a client busy
// with a large body does), reads whatever comes, and stops sending once it
// has the whole answer. A failed send before that loses the answer.
struct EarlyAnswer {
  HttpAnswer answer;
  bool whole = false;
  std::string failure;  // what ended the exchange before the answer was whole
};

EarlyAnswer send_body_watching_for_the_answer(const std::string& source, const std::string& head,
                                              std::size_t body_bytes) {
  EarlyAnswer out;
  Client c("10.213.0.1", 45455, source);
  if (!c.connected()) {
    out.failure = "connect";
    return out;
  }
  ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
  std::string pending = head;
  std::size_t left = body_bytes;
  const std::string piece(64 * 1024, 'b');
  std::string got;
  auto whole = [&] {
    const HttpAnswer a = parse_answer(got);
    if (a.status == 0) return false;
    const std::string length = a.header("content-length");
    return !length.empty() && a.body.size() >= std::stoul(length);
  };
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (!whole() && out.failure.empty()) {
    if (std::chrono::steady_clock::now() > end) {
      out.failure = "deadline";
      break;
    }
    const bool sending = !pending.empty() || left > 0;
    pollfd p{c.fd(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (sending && (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      if (pending.empty()) {
        pending = piece.substr(0, std::min(left, piece.size()));
        left -= pending.size();
      }
      const ssize_t n = ::send(c.fd(), pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) pending.erase(0, static_cast<std::size_t>(n));
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) out.failure = std::string("send: ") + std::strerror(errno);
    }
    if (out.failure.empty() && (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buf[65536];
      const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
      else if (n == 0) out.failure = "closed";
      else if (errno != EAGAIN && errno != EWOULDBLOCK) out.failure = std::string("recv: ") + std::strerror(errno);
    }
  }
  out.whole = whole();
  out.answer = parse_answer(got);
  return out;
}

TEST_F(WebDrop, AnswerFromTheHeadIsReadWholeByAClientStillSendingItsBody) {
  // Room for a busy machine's client to get to its answer; it stops sending
  // as soon as it has read it, which ends the connection sooner.
  options.linger_time = 10s;
  start();
  offer_drop({{"a.jpg", "A"}});
  const std::string client = lan_host(242);
  const std::size_t body = 20 * 1000 * 1000;
  const std::string length = "Content-Length: " + std::to_string(body) + "\r\n\r\n";
  struct Case {
    std::string head;
    int status;
  };
  const std::vector<Case> cases = {
      {"POST /upload?name=x.jpg HTTP/1.1\r\n" + length, 403},
      {"POST /upload?token=" + kToken + "&name=x.exe HTTP/1.1\r\n" + length, 400},
      {"POST /api/pair HTTP/1.1\r\nOrigin: http://page.test\r\n" + length, 403},
      {"GET /drop?pin=000000 HTTP/1.1\r\n" + length, 403},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 5; ++i) {
      const EarlyAnswer a = beside_loop([&] { return send_body_watching_for_the_answer(client, c.head, body); });
      EXPECT_TRUE(a.whole) << c.head << " try " << i << ": " << a.failure;
      EXPECT_EQ(a.answer.status, c.status) << c.head << " try " << i;
      // Each wrong PIN counts: the address is never locked here.
      now += 60001;
    }
  }
  // Every connection ends once its client has gone.
  EXPECT_TRUE(wait_until([&] { return server->openConnections() == 0; }));
  EXPECT_TRUE(list_dir(dir / "inbox").empty());
  EXPECT_TRUE(host.questions.empty());
}

TEST_F(WebDrop, ManyAddressesOfOneChurningConnectionEachDoNotEvictALateHead) {
  // The head time-out as it is outside the tests.
  options.head_timeout = 15s;
  use_real_clock();
  start();
  offer_drop({{"a.jpg", std::string(3 * 1024 * 1024, 'a')}});
  // Sixty-four hosts, one connection each that sends nothing, opened again
  // as soon as the server closes it: with a client beside them the server
  // is full, and each newcomer takes someone's place.
  Storm::Plan plan;
  for (int h = 0; h < 64; ++h) plan.sources.push_back(lan_host(161 + h));
  Storm storm(plan);
  ASSERT_TRUE(wait_until([&] { return storm.opened() >= 64 && server->openConnections() == 64; }));
  const std::string honest = lan_host(225);
  // A client whose head comes a second after it connected, as a slow
  // phone's browser may send it, is served every time.
  expect_late_heads_served(honest, 1s, 5);
  EXPECT_GT(storm.opened(), 64 + 5);  // the churn went on meanwhile
  // An upload with the token and a download with the PIN, each sent at
  // once, go through whole.
  const std::string photo(2 * 1024 * 1024, 'p');
  const HttpAnswer upload = exchange_from(
      honest, "POST /upload?token=" + kToken + "&name=during.bin HTTP/1.1\r\nContent-Length: " +
                  std::to_string(photo.size()) + "\r\n\r\n" + photo);
  EXPECT_EQ(upload.status, 200);
  EXPECT_EQ(read_file(dir / "inbox/during.bin"), photo);
  const HttpAnswer download = exchange_from(honest, "GET /download?pin=123456 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(download.status, 200);
  EXPECT_EQ(download.body.size(), 3u * 1024 * 1024);
}

// The long runs through the server under attack, a group of their own, on
// the real clock.
class WebDropChurn : public WebDrop {
 protected:
  void SetUp() override {
    WebDrop::SetUp();
    use_real_clock();
  }
};

TEST_F(WebDropChurn, LateHeadsAreServedBesideChurningHostsAndHostsThatFinishTheirHeadsAtOnce) {
  // The head time-out as it is outside the tests.
  options.head_timeout = 15s;
  const std::string photo(1024 * 1024, 'p');
  struct Attack {
    const char* what;
    Storm::Plan plan;
    // Connections each slot has opened before the client comes: the server
    // has seen what the attacking addresses do for a while.
    int settled;
  };
  auto silent = [](int addresses) {
    // One connection per address that sends nothing: closed by the server,
    // it connects again at once, and it closes itself after a second.
    Storm::Plan plan;
    for (int h = 0; h < addresses; ++h) plan.sources.push_back(lan_host(2 + h));
    plan.hold = 1s;
    return plan;
  };
  Storm::Plan heads;
  // Sixty-four streams that connect, send a whole request 15 to 30 ms
  // later, read the answer and connect again; an address whose connection
  // was displaced rests for a minute and a fresh one of 190 takes its place.
  for (int h = 0; h < 190; ++h) (h < 64 ? heads.sources : heads.spares).push_back(lan_host(2 + h));
  heads.opening = "GET /api/info HTTP/1.1\r\n\r\n";
  heads.opening_after = 15ms;
  heads.opening_after_most = 30ms;
  heads.rest = 60s;
  // A silent slot has ended a connection once it opened two (it closes its
  // own after a second); a stream opens one every few tens of ms, and its
  // address has been at it for a second or two by its fiftieth.
  const std::vector<Attack> attacks = {{"64 silent churning addresses", silent(64), 2},
                                       {"120 silent churning addresses", silent(120), 2},
                                       {"64 streams finishing their heads at 15-30 ms", heads, 50}};
  const std::string honest = lan_host(250);
  std::string shares;
  for (const Attack& attack : attacks) {
    SCOPED_TRACE(attack.what);
    server.reset();
    start();
    offer_drop({{"a.jpg", std::string(1024 * 1024, 'a')}});
    Storm storm(attack.plan);
    const int wanted = 2 * static_cast<int>(attack.plan.sources.size());
    ASSERT_TRUE(wait_until([&] {
      return storm.opened() >= wanted && storm.least_opened() >= attack.settled && server->openConnections() >= 60;
    }, 60s));
    // A client whose head comes late (a lost segment on Wi-Fi, a slow
    // phone) is served, whatever became of its earlier connections.
    for (const auto pace : {50ms, 200ms, 1000ms}) {
      int served = 0;
      for (int i = 0; i < 10; ++i) {
        const HttpAnswer a = beside_loop([&] {
          Client c("10.213.0.1", 45455, honest);
          std::this_thread::sleep_for(pace);
          c.send("GET /api/info HTTP/1.1\r\n\r\n");
          return parse_answer(c.read_all());
        });
        served += a.status == 200 ? 1 : 0;
      }
      shares += std::string("\n  ") + attack.what + ", head after " + std::to_string(pace.count()) +
                " ms: " + std::to_string(served) + " of 10";
      // Streams displaced come back from fresh addresses, which would
      // displace another each and sweep out the client too: served all the
      // same.
      EXPECT_GE(served, 9) << "head after " << pace.count() << " ms";
    }
    // Uploads with the token and downloads with the PIN, sent at once, are
    // never cut off.
    for (int i = 0; i < 3; ++i) {
      const std::string name = "during" + std::to_string(i) + ".bin";
      const HttpAnswer upload = beside_loop([&] {
        return exchange_from(honest, "POST /upload?token=" + kToken + "&name=" + name +
                                         " HTTP/1.1\r\nContent-Length: " + std::to_string(photo.size()) +
                                         "\r\n\r\n" + photo);
      });
      EXPECT_EQ(upload.status, 200) << name;
      EXPECT_EQ(read_file(dir / ("inbox/" + name)), photo) << name;
      std::filesystem::remove(dir / ("inbox/" + name));
      const HttpAnswer download =
          beside_loop([&] { return exchange_from(honest, "GET /download?pin=123456 HTTP/1.1\r\n\r\n"); });
      EXPECT_EQ(download.status, 200);
      EXPECT_EQ(download.body.size(), 1024u * 1024);
    }
    EXPECT_GT(storm.opened(), wanted + 100);  // the storm went on meanwhile
  }
  std::cout << "late heads served:" << shares << std::endl;
}

TEST_F(WebDropChurn, HostsReconnectingAsFastAsTheyAreDisplacedDoNotKeepTheListenerFromReadingRequests) {
  options.head_timeout = 15s;
  start();
  // 120 addresses, one connection each that sends nothing and connects
  // again the moment the server closes it, driven by four threads so that
  // they come back faster than the server takes them.
  std::vector<std::unique_ptr<Storm>> storms;
  for (int t = 0; t < 4; ++t) {
    Storm::Plan plan;
    for (int h = 0; h < 30; ++h) plan.sources.push_back(lan_host(2 + 30 * t + h));
    plan.hold = 1s;
    storms.push_back(std::make_unique<Storm>(plan));
  }
  auto opened = [&] {
    int n = 0;
    for (const auto& s : storms) n += s->opened();
    return n;
  };
  ASSERT_TRUE(wait_until([&] {
    return opened() >= 2000 && server->openConnections() >= 60 &&
           std::all_of(storms.begin(), storms.end(), [](const auto& s) { return s->least_opened() >= 2; });
  }));
  // A client whose head comes 50 ms after it connected is answered within
  // seconds each time: the server goes on reading the connections it
  // admitted while the storm's come back.
  const std::string honest = lan_host(250);
  int served = 0;
  for (int i = 0; i < 10; ++i) {
    const HttpAnswer a = beside_loop([&] {
      Client c("10.213.0.1", 45455, honest);
      std::this_thread::sleep_for(50ms);
      c.send("GET /api/info HTTP/1.1\r\n\r\n");
      return parse_answer(c.read_all(5s));
    });
    served += a.status == 200 ? 1 : 0;
  }
  EXPECT_GE(served, 9);
  const int before = opened();
  EXPECT_TRUE(wait_until([&] { return opened() > before + 1000; }));  // the storm went on
}

TEST_F(WebDrop, TheTokenHolderIsServedWhateverOthersGuessed) {
  start();
  offer_drop({{"a.jpg", "A"}});
  // Six wrong PINs from each of six hosts: each host is locked, and so is
  // every address for PIN checks.
  for (int h = 0; h < 6; ++h) {
    const std::string source = lan_host(130 + h);
    for (int i = 0; i < 6; ++i) exchange_from(source, "GET /drop?pin=00000" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  }
  const std::string browser = lan_host(140);
  EXPECT_EQ(exchange_from(browser, "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 429);
  EXPECT_EQ(exchange_from(lan_host(130), "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 429);

  // The browser with the token: its page, the device description with the
  // ticket, and an upload; from a locked host too.
  for (const std::string& source : {browser, lan_host(130)}) {
    const HttpAnswer page = exchange_from(source, "GET /?token=" + kToken + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(page.status, 200) << source;
    EXPECT_NE(page.body.find("Files from Android Phone"), std::string::npos) << source;
    const HttpAnswer info = exchange_from(source, "GET /api/info HTTP/1.1\r\nX-Kavri-Token: " + kToken + "\r\n\r\n");
    EXPECT_NE(info.body.find("\"backup_ticket\":\"TICKET-1\""), std::string::npos) << source;
    const HttpAnswer upload = exchange_from(
        source, "POST /upload?token=" + kToken + "&name=from.jpg HTTP/1.1\r\nContent-Length: 4\r\n\r\njpeg");
    EXPECT_EQ(upload.status, 200) << source;
  }
  EXPECT_EQ(host.uploads.size(), 2u);
}

TEST_F(WebDrop, WrongTokensCountForTheirAddressOnly) {
  start();
  offer_drop({{"a.jpg", "A"}});
  // Four wrong tokens from each of six hosts: more than all addresses
  // together may fail PIN checks, yet nobody else is locked.
  for (int h = 0; h < 6; ++h) {
    const std::string source = lan_host(150 + h);
    for (int i = 0; i < 4; ++i) {
      const std::string target = i % 2 == 0 ? "/?token=wrong" : "/api/info?token=wrong";
      const HttpAnswer a = exchange_from(source, "GET " + target + " HTTP/1.1\r\n\r\n");
      EXPECT_NE(a.status, 429) << source << " " << target;
    }
  }
  EXPECT_EQ(exchange_from(lan_host(160), "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 200);
  // A fifth wrong token locks its own address.
  EXPECT_EQ(exchange_from(lan_host(150), "GET /?token=wrong HTTP/1.1\r\n\r\n").status, 403);
  EXPECT_EQ(exchange_from(lan_host(150), "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 429);
  EXPECT_EQ(exchange_from(lan_host(151), "GET /drop?pin=123456 HTTP/1.1\r\n\r\n").status, 200);
}

}  // namespace
}  // namespace kavri::app_net::test
