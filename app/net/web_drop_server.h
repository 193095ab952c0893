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
  // Heads longer than this are answered 431.
  std::size_t max_head_bytes = 16 * 1024;
  // Connections open at once; one more is closed at once.
  int max_connections = 64;
  // How long a pairing question waits for the user's answer.
  std::chrono::milliseconds pairing_timeout{120000};
  // Failed credential checks per client address within `attempt_window`
  // after which that address is answered 429 for `attempt_window`.
  int max_failed_attempts = 5;
  std::chrono::milliseconds attempt_window{60000};
  // Milliseconds of a monotonic clock; tests move it by hand.
  std::function<std::int64_t()> now_ms;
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
  struct Attempts;

  void onNewConnection();
  // The attempt limiter: whether `address` is answered 429 now, and one
  // more failed check.
  bool isLocked(const QString& address);
  void recordFailure(const QString& address);

  quint64 addQuestion(WebDropConnection* connection);
  void removeQuestion(quint64 id);

  WebDropHost& host_;
  WebDropOptions options_;
  QTcpServer* server_ = nullptr;
  QHash<QString, std::shared_ptr<Attempts>> attempts_;
  QHash<quint64, WebDropConnection*> questions_;
  quint64 next_question_ = 1;
  int connections_ = 0;
  // One buffer for every connection's reads and file chunks: the server runs
  // on one thread and never keeps a chunk across calls.
  std::vector<char> io_buffer_;
};

}  // namespace kavri::app_net
