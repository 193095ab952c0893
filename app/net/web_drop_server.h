#pragma once
// The browser drop server: HTTP on TCP port 45455 of every IPv4 address,
// run on the thread that creates it (the app's UI thread). A browser on the
// LAN uploads files to this device with the session token and downloads
// the offered drop with its PIN; other devices read /api/info and hand a
// folder ticket to /api/pair. One request per connection, answered and
// closed; file bodies are streamed to and from disk.

#include <QHash>
#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/net/http/admission.h"
#include "app/net/web_drop_host.h"

class QTcpServer;

namespace kavri::app_net {

class WebDropConnection;

inline constexpr quint16 kWebDropPort = 45455;
// The fixed name of this device in /api/info and in the presence beacon.
inline constexpr char kDeviceName[] = "Kavri Windows PC";

struct WebDropOptions {
  quint16 port = kWebDropPort;
  // A connection that has not sent its whole head by then is closed.
  std::chrono::milliseconds head_timeout{15000};
  // A body that sends no byte for this long ends its connection; a body
  // that keeps coming may take as long as it needs.
  std::chrono::milliseconds body_timeout{15000};
  // Heads longer than this are answered 431.
  std::size_t max_head_bytes = 16 * 1024;
  // Connections open at once, in all and from one address. A connection
  // beyond the address's share is closed at once; one beyond the total takes
  // the place of a connection still sending its head (the oldest of the
  // address that has the most of them), or is closed at once when there is
  // none.
  int max_connections = 64;
  int max_connections_per_address = 8;
  // After an answer sent before its request was read whole (a refusal from
  // the head while the client still sends its body), the sending side is
  // shut and what the client still sends is read and dropped, for at most
  // this long and this much, so that the client reads the answer rather
  // than a reset; then the connection closes. A client that stops sending
  // once it has the answer ends it sooner.
  std::chrono::milliseconds linger_time{2000};
  qint64 linger_bytes = 32 * 1024 * 1024;
  // A pairing request's body (at most 64 KiB of JSON) must be whole this
  // long after its head, whatever the pace of its bytes: past it the
  // connection is closed and gives its pairing place back.
  std::chrono::milliseconds pairing_body_timeout{5000};
  // How long a pairing question waits for the user's answer.
  std::chrono::milliseconds pairing_timeout{120000};
  // Pairing requests waiting at once (from their head until their answer),
  // from one address and in all; more are answered 429 at once, but when
  // all places are held a request whose body is still not whole gives its
  // place to a new one (WaitingLimit).
  int max_pairing_per_address = 1;
  int max_pairing_total = 4;
  // After a pairing question is declined, left unanswered or withdrawn by
  // its requester leaving, that address is answered 429 for this long.
  std::chrono::milliseconds pairing_cooldown{60000};
  // Questions from all addresses together that ended so within one
  // `pairing_cooldown` after which no new question is asked (429) for a
  // `pairing_cooldown`: many addresses would otherwise raise a dialog each.
  int pairing_unanswered_limit = 3;
  // Failed credential checks within `attempt_window` after which that
  // address, or (`max_failed_attempts_total` failed PIN checks, from all
  // addresses together) every address, is answered 429 for
  // `attempt_window`. A request with the right session token is always
  // served.
  int max_failed_attempts = 5;
  int max_failed_attempts_total = 20;
  std::chrono::milliseconds attempt_window{60000};
  // Milliseconds of a monotonic clock; tests move it by hand.
  std::function<std::int64_t()> now_ms;
  // Milliseconds since the Unix epoch, for the names of nameless uploads;
  // tests fix it.
  std::function<std::int64_t()> wall_ms;
};

class WebDropServer : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool running READ running NOTIFY runningChanged)

 public:
  explicit WebDropServer(WebDropHost& host, WebDropOptions options = {},
                         QObject* parent = nullptr);
  ~WebDropServer() override;

  bool running() const;

  // Finds the LAN address (lanAddressFound), then binds. Does nothing when
  // the server runs; a port that cannot be bound leaves it stopped with one
  // debug log line.
  void start();
  // Closes the server and every open connection at once.
  void stop();

  // The user's answer to a pairing question (WebDropHost::askPairing).
  void answerPairing(quint64 id, bool accepted);

  int openConnections() const;
  // Open connections that have not sent their whole head yet.
  int connectionsInHead() const { return static_cast<int>(admission_.in_head()); }
  const WebDropOptions& options() const { return options_; }
  WebDropHost& host() const { return host_; }

  // The first IPv4 address of the system's interfaces, in their order, that
  // is neither loopback nor link-local and does not begin with "10.0.2.".
  static std::optional<QString> findLanAddress();
  // 16 bytes of the secure random source as 32 lowercase hex digits.
  static QString generateSessionToken();

 signals:
  void runningChanged(bool running);
  void lanAddressFound(const QString& address);

 private:
  friend class WebDropConnection;

  void onNewConnection();
  // Takes the connections the listener accepted in this turn of the event
  // loop and admits them.
  void takePendingConnections();
  // A connection that is closing gives its place back.
  void connectionLeft(quint64 id);
  std::int64_t now() const { return options_.now_ms(); }

  quint64 addQuestion(WebDropConnection* connection);
  void removeQuestion(quint64 id);

  WebDropHost& host_;
  WebDropOptions options_;
  QTcpServer* server_ = nullptr;
  bool taking_scheduled_ = false;
  ConnectionAdmission admission_;
  AttemptLimiter attempts_;
  WaitingLimit pairing_;
  AddressCooldown pairing_cooldown_;
  FailureWindow pairing_unanswered_;
  QHash<quint64, WebDropConnection*> admitted_;
  quint64 next_connection_ = 1;
  QHash<quint64, WebDropConnection*> questions_;
  quint64 next_question_ = 1;
  int connections_ = 0;
  // One buffer for every connection's reads and file chunks: the server runs
  // on one thread and never keeps a chunk across calls.
  std::vector<char> io_buffer_;
};

}  // namespace kavri::app_net
