#pragma once
// Nearby discovery and pairing: listens on UDP port 42424 for presence
// beacons (other apps' and the engine's folder and drop beacons), announces
// this device every 3 s, asks a few fixed hosts of its /24 for /api/info
// every 6 s, and sends the first folder's pairing ticket to a device's
// /api/pair. Runs on the thread that creates it (the app's UI thread).
// Anyone on the LAN can send beacons: the list has a fixed size, a device
// leaves it when it has gone quiet, and each read of the socket handles a
// bounded batch of beacons in a bounded time and drops the rest. Against a
// flood of other datagrams the reader is quick (batched reads, a check of
// the bytes before any parse) and, on Linux, the kernel drops what cannot be
// a beacon before it takes room in the socket's receive queue.

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/net/nearby_peer_model.h"
#include "app/net/snack.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;
class QUdpSocket;

namespace kavri::app_net {

// What nearby discovery needs from the app.
class NearbyHost {
 public:
  virtual ~NearbyHost() = default;
  virtual std::optional<QString> lanAddress() const = 0;
  virtual std::optional<QString> localNodeId() const = 0;
  virtual bool hasFolders() const = 0;
  // The first folder entry's name, as shown.
  virtual QString firstFolderName() const = 0;
  // As WebDropHost::firstFolderTicket.
  virtual void firstFolderTicket(std::function<void(std::optional<QString>)> done) = 0;
  // A snack bar of 4 seconds.
  virtual void showSnack(const QString& text, SnackKind kind) = 0;
};

struct NearbyOptions {
  quint16 beacon_port = 42424;
  // The TCP port of /api/info on the probed hosts, and the port this
  // device announces.
  quint16 http_port = 45455;
  std::chrono::milliseconds beacon_interval{3000};
  std::chrono::milliseconds scan_interval{6000};
  std::chrono::milliseconds first_scan_delay{600};
  std::chrono::milliseconds probe_connect_timeout{300};
  // A probe ends after this long in all, answer included.
  std::chrono::milliseconds probe_timeout{4000};
  std::chrono::milliseconds pair_connect_timeout{4000};
  // A device not heard for this long leaves the list.
  std::chrono::milliseconds peer_expiry{30000};
  // At most this many devices are listed.
  int max_peers = NearbyPeerModel::kDefaultCapacity;
};

class NearbyService : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
  Q_PROPERTY(bool listening READ listening NOTIFY listeningChanged)

 public:
  explicit NearbyService(NearbyHost& host, NearbyOptions options = {}, QObject* parent = nullptr);
  ~NearbyService() override;

  NearbyPeerModel* peers() { return &peers_; }
  bool scanning() const { return scanning_; }
  // Whether the beacon socket is bound.
  bool listening() const { return socket_ != nullptr; }

  // Binds the beacon socket and starts the timers; one debug log line and
  // no timers when the port cannot be bound.
  void start();
  // Closes the socket and stops the timers.
  void stop();

  // Asks the fixed hosts of the /24 for /api/info, all at once; skipped
  // while a scan runs.
  Q_INVOKABLE void scanNearby();
  // Sends the first folder's ticket to the listed device with this node id
  // and address (the entry the user pressed); nothing when no entry with
  // both is listed, by the time of the press or once the ticket is there.
  Q_INVOKABLE void pairWithPeer(const QString& peerNodeId, const QString& address);
  // Announces this device once (the timer does it every 3 s).
  void broadcastSelfBeacon();
  // One datagram from `sender` (an IPv4 address as text); whether it was
  // a beacon of another device.
  bool handleIncomingBeacon(const QByteArray& payload, const QString& sender);

 signals:
  void scanningChanged(bool scanning);
  void listeningChanged(bool listening);

 private:
  void setScanning(bool on);
  void onReadyRead();
  // Reads on in batches straight from the socket, where the system has
  // them, until it is empty or `until`; false where it has none.
  bool readBatches(std::chrono::steady_clock::time_point until, int& beacons);
  void sendPairRequest(const NearbyPeer& peer, const QString& ticket);
  // Lists a device heard just now (`fromScan`: it answered a probe) and
  // keeps the expiry timer running.
  void heard(NearbyPeer peer, bool fromScan = false);
  // Removes the devices not heard for too long; runs again when the next
  // one is due.
  void expirePeers();
  // Starts a timer that aborts `reply` unless its request has been sent in
  // time; `on_timeout` runs first.
  void armConnectTimeout(QNetworkReply* reply, std::chrono::milliseconds timeout,
                         std::function<void()> on_timeout = {});

  NearbyHost& host_;
  NearbyOptions options_;
  NearbyPeerModel peers_;
  QUdpSocket* socket_ = nullptr;
  // Buffers of a batched read of the socket.
  struct ReadBatch;
  std::unique_ptr<ReadBatch> batch_;
  QTimer* beacon_timer_ = nullptr;
  QTimer* scan_timer_ = nullptr;
  QTimer* first_scan_ = nullptr;
  QTimer* expiry_timer_ = nullptr;
  QNetworkAccessManager* http_ = nullptr;
  bool scanning_ = false;
  int probes_running_ = 0;
};

}  // namespace kavri::app_net
