#include "app/net/nearby_service.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkDatagram>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTimer>
#include <QUdpSocket>
#include <QUrl>

#include <algorithm>
#include <array>
#include <climits>

#if defined(__linux__)
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#endif

#include <nlohmann/json.hpp>

#include "app/display_text.h"
#include "app/net/http/presence.h"
#include "app/net/http/web_rules.h"
#include "app/net/web_drop_server.h"

Q_LOGGING_CATEGORY(lcNearby, "kavri.app.nearby")

namespace kavri::app_net {

namespace {

// An /api/info answer is a few hundred bytes; a device that sends more is
// not one of ours.
constexpr qint64 kInfoBodyLimit = 64 * 1024;
// Beacons handled per turn of the event loop; more waiting datagrams are
// dropped.
constexpr int kBeaconsPerTurn = 16;
// The longest a turn of the event loop reads datagrams.
constexpr std::chrono::milliseconds kReadTurn{5};
// The bytes of a datagram that are read: a beacon is a few hundred; a
// longer datagram arrives cut short and is dropped as malformed JSON.
constexpr qint64 kBeaconReadLimit = 4096;
// The receive queue asked for: what waits while the thread is busy
// elsewhere. Beacons that arrive when it is full are lost.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;

#if defined(__linux__)
// Datagrams taken by one call of a batched read.
constexpr int kBatch = 64;

// A filter the kernel runs on each datagram before it is queued on the
// socket: it keeps only those whose first byte can start a JSON object text
// (an opening brace, whitespace, a byte order mark) and whose last byte read
// can end one (a closing brace, whitespace). Everything else is refused by
// read_beacon anyway; dropped here, it never takes room in the receive
// queue, so a flood of it cannot crowd out an honest beacon however fast it
// comes. The filter sees the datagram from its UDP header on.
constexpr std::uint32_t kUdpHeader = 8;
constexpr std::uint32_t kLastReadAt = kUdpHeader + static_cast<std::uint32_t>(kBeaconReadLimit) - 1;
constexpr std::uint8_t kAccept = 20;  // the index of the accepting return
constexpr std::uint8_t kRefuse = 21;
// From the instruction at `at`: on to `yes` when A equals `k`, else on to
// `no` (both indices of later instructions).
constexpr sock_filter jump_eq(std::uint32_t k, std::uint8_t at, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, static_cast<std::uint8_t>(yes - at - 1),
                  static_cast<std::uint8_t>(no - at - 1));
}
constexpr std::array<sock_filter, 22> kBeaconFilter = {{
    /* 0 */ BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    /* 1 */ BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, kUdpHeader + 2, 0, kRefuse - 1 - 1),
    // The first byte.
    /* 2 */ BPF_STMT(BPF_LD | BPF_B | BPF_ABS, kUdpHeader),
    /* 3 */ jump_eq('{', 3, 9, 4),
    /* 4 */ jump_eq(' ', 4, 9, 5),
    /* 5 */ jump_eq('\t', 5, 9, 6),
    /* 6 */ jump_eq('\n', 6, 9, 7),
    /* 7 */ jump_eq('\r', 7, 9, 8),
    /* 8 */ jump_eq(0xEF, 8, 9, kRefuse),
    // The last byte read: the datagram's, or the last of the first 4096.
    /* 9 */ BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
    /* 10 */ BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLastReadAt + 1, 0, 1),
    /* 11 */ BPF_STMT(BPF_LD | BPF_IMM, kLastReadAt + 1),
    /* 12 */ BPF_STMT(BPF_ALU | BPF_SUB | BPF_K, 1),
    /* 13 */ BPF_STMT(BPF_MISC | BPF_TAX, 0),
    /* 14 */ BPF_STMT(BPF_LD | BPF_B | BPF_IND, 0),
    /* 15 */ jump_eq('}', 15, kAccept, 16),
    /* 16 */ jump_eq(' ', 16, kAccept, 17),
    /* 17 */ jump_eq('\t', 17, kAccept, 18),
    /* 18 */ jump_eq('\n', 18, kAccept, 19),
    /* 19 */ jump_eq('\r', 19, kAccept, kRefuse),
    /* 20 */ BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
    /* 21 */ BPF_STMT(BPF_RET | BPF_K, 0),
}};
#endif

// A datagram's sender as text, an IPv4 address mapped into IPv6 as the
// IPv4 address itself.
QString sender_text(QHostAddress sender) {
  bool mapped = false;
  const quint32 v4 = sender.toIPv4Address(&mapped);
  if (mapped) sender = QHostAddress(v4);
  return sender.toString();
}

QString qs(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

NearbyPeer peer_from(const PresenceValues& v, const QString& address) {
  NearbyPeer p;
  p.peerNodeId = qs(v.node_id);
  p.displayName = qs(v.name);
  p.address = address;
  p.contactPort = static_cast<int>(v.port);
  p.deviceKind = qs(v.kind);
  return p;
}

}  // namespace

#if defined(__linux__)
struct NearbyService::ReadBatch {
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> parts{};
  std::array<sockaddr_storage, kBatch> senders{};
  std::array<std::array<char, kBeaconReadLimit>, kBatch> payloads{};
};
#else
struct NearbyService::ReadBatch {};
#endif

NearbyService::NearbyService(NearbyHost& host, NearbyOptions options, QObject* parent)
    : QObject(parent), host_(host), options_(options), peers_(this, options.max_peers) {
  http_ = new QNetworkAccessManager(this);
  // Devices on the LAN are never reached through a proxy.
  http_->setProxy(QNetworkProxy::NoProxy);
  expiry_timer_ = new QTimer(this);
  expiry_timer_->setSingleShot(true);
  connect(expiry_timer_, &QTimer::timeout, this, &NearbyService::expirePeers);
}

NearbyService::~NearbyService() { stop(); }

void NearbyService::start() {
  if (socket_ != nullptr) return;
  auto* socket = new QUdpSocket(this);
  if (!socket->bind(QHostAddress::AnyIPv4, options_.beacon_port,
                    QUdpSocket::ShareAddress | QUdpSocket::ReuseAddressHint)) {
    qCDebug(lcNearby).noquote() << "Beacon socket bind error: " + socket->errorString();
    delete socket;
    return;
  }
  socket_ = socket;
  // Room for bursts: the system caps what is asked (and a queue takes
  // memory only while datagrams wait in it).
  socket_->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBuffer);
#if defined(__linux__)
  const sock_fprog program{static_cast<unsigned short>(kBeaconFilter.size()), const_cast<sock_filter*>(kBeaconFilter.data())};
  if (::setsockopt(static_cast<int>(socket_->socketDescriptor()), SOL_SOCKET, SO_ATTACH_FILTER, &program,
                   sizeof program) != 0)
    qCDebug(lcNearby) << "Beacon socket filter error:" << errno;
  batch_ = std::make_unique<ReadBatch>();
#endif
  connect(socket_, &QUdpSocket::readyRead, this, &NearbyService::onReadyRead);

  beacon_timer_ = new QTimer(this);
  connect(beacon_timer_, &QTimer::timeout, this, &NearbyService::broadcastSelfBeacon);
  beacon_timer_->start(options_.beacon_interval);
  scan_timer_ = new QTimer(this);
  connect(scan_timer_, &QTimer::timeout, this, &NearbyService::scanNearby);
  scan_timer_->start(options_.scan_interval);
  first_scan_ = new QTimer(this);
  first_scan_->setSingleShot(true);
  connect(first_scan_, &QTimer::timeout, this, &NearbyService::scanNearby);
  first_scan_->start(options_.first_scan_delay);
  emit listeningChanged(true);
}

void NearbyService::stop() {
  for (QTimer** timer : {&beacon_timer_, &scan_timer_, &first_scan_}) {
    delete *timer;
    *timer = nullptr;
  }
  if (socket_ != nullptr) {
    socket_->close();
    delete socket_;
    socket_ = nullptr;
    emit listeningChanged(false);
  }
}

void NearbyService::onReadyRead() {
  // The waiting datagrams are taken, up to a turn's time: a beacon is a
  // few hundred bytes, so only the start of a datagram is read, and a
  // datagram that is no beacon is dropped as soon as it fails to read as
  // one. Past a batch of beacons per turn the rest are dropped unread
  // (beacons repeat every few seconds). Only beacons count toward the
  // batch, so a flood of junk cannot use it up before an honest beacon is
  // read; what bounds the work of a flood of any kind is the time. Once a
  // datagram has been read the socket signals again while it holds more,
  // so what is left when the time is up waits for the next turn.
  //
  // The reader must keep up with a flood, or the receive queue fills and
  // honest beacons are dropped on arrival: the first datagram of a turn is
  // read through the socket (which also has it signal again), the rest in
  // batches of a system call each where the system allows.
  const auto until = std::chrono::steady_clock::now() + kReadTurn;
  int beacons = 0;
  while (socket_ != nullptr && socket_->hasPendingDatagrams()) {
    if (beacons == kBeaconsPerTurn) {
      socket_->readDatagram(nullptr, 0);
    } else {
      const QNetworkDatagram datagram = socket_->receiveDatagram(kBeaconReadLimit);
      if (!datagram.isValid()) return;  // a socket error, reported once
      const QByteArray& payload = datagram.data();
      if (may_be_beacon(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())))) {
        if (handleIncomingBeacon(payload, sender_text(datagram.senderAddress()))) ++beacons;
      }
    }
    if (std::chrono::steady_clock::now() >= until || readBatches(until, beacons)) return;
  }
}

bool NearbyService::readBatches(std::chrono::steady_clock::time_point until, int& beacons) {
#if defined(__linux__)
  if (batch_ == nullptr || socket_ == nullptr) return false;
  const int fd = static_cast<int>(socket_->socketDescriptor());
  ReadBatch& b = *batch_;
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      b.parts[i] = {b.payloads[i].data(), b.payloads[i].size()};
      b.messages[i].msg_hdr = {};
      b.messages[i].msg_hdr.msg_name = &b.senders[i];
      b.messages[i].msg_hdr.msg_namelen = sizeof b.senders[i];
      b.messages[i].msg_hdr.msg_iov = &b.parts[i];
      b.messages[i].msg_hdr.msg_iovlen = 1;
    }
    // Empty (or an error, which the socket's own next read reports).
    const int n = ::recvmmsg(fd, b.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return true;
    for (int i = 0; i < n && beacons < kBeaconsPerTurn; ++i) {
      const std::string_view payload(b.payloads[i].data(), b.messages[i].msg_len);
      if (!may_be_beacon(payload)) continue;
      if (handleIncomingBeacon(QByteArray(payload.data(), static_cast<qsizetype>(payload.size())),
                               sender_text(QHostAddress(reinterpret_cast<const sockaddr*>(&b.senders[i])))))
        ++beacons;
    }
    if (std::chrono::steady_clock::now() >= until) return true;
  }
#else
  (void)until;
  (void)beacons;
  return false;
#endif
}

bool NearbyService::handleIncomingBeacon(const QByteArray& payload, const QString& sender) {
  if (sender == QLatin1String("127.0.0.1")) return false;
  if (const auto own = host_.lanAddress(); own && *own == sender) return false;
  const auto values = read_beacon(std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())),
                                  sender.toStdString());
  if (!values || values->port < INT_MIN || values->port > INT_MAX) return false;
  heard(peer_from(*values, sender));
  return true;
}

void NearbyService::heard(NearbyPeer peer, bool fromScan) {
  if (peers_.replaceOrAppend(std::move(peer), NearbyPeerModel::Clock::now(), fromScan) >= 0 &&
      !expiry_timer_->isActive())
    expirePeers();
}

void NearbyService::expirePeers() {
  const auto now = NearbyPeerModel::Clock::now();
  peers_.removeHeardBefore(now - options_.peer_expiry);
  if (const auto oldest = peers_.oldestHeard()) {
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(*oldest + options_.peer_expiry - now);
    expiry_timer_->start(std::max(due, std::chrono::milliseconds(1)));
  }
}

void NearbyService::broadcastSelfBeacon() {
  const auto lan = host_.lanAddress();
  if (socket_ == nullptr || !lan) return;
  std::optional<std::string> node;
  if (const auto id = host_.localNodeId()) node = id->toStdString();
  const std::string payload = presence_beacon(kDeviceName, lan->toStdString(), options_.http_port, node);
  const QByteArray bytes = QByteArray::fromStdString(payload);
  for (const std::string& destination : beacon_destinations(lan->toStdString()))
    socket_->writeDatagram(bytes, QHostAddress(qs(destination)), options_.beacon_port);
}

void NearbyService::setScanning(bool on) {
  if (scanning_ == on) return;
  scanning_ = on;
  emit scanningChanged(on);
}

void NearbyService::armConnectTimeout(QNetworkReply* reply, std::chrono::milliseconds timeout,
                                      std::function<void()> on_timeout) {
  auto* timer = new QTimer(reply);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, reply, [reply, on_timeout = std::move(on_timeout)] {
    if (on_timeout) on_timeout();
    reply->abort();
  });
  // The time-out covers connecting only: once the request is out, the
  // answer may take as long as the other side needs.
  connect(reply, &QNetworkReply::requestSent, timer, &QTimer::stop);
  timer->start(timeout);
}

void NearbyService::scanNearby() {
  if (scanning_) return;
  setScanning(true);
  broadcastSelfBeacon();
  const auto lan = host_.lanAddress();
  const std::vector<std::string> targets = lan ? scan_targets(lan->toStdString()) : std::vector<std::string>{};
  if (targets.empty()) {
    setScanning(false);
    return;
  }
  probes_running_ = static_cast<int>(targets.size());
  for (const std::string& target : targets) {
    const QString address = qs(target);
    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(address);
    url.setPort(options_.http_port);
    url.setPath(QStringLiteral("/api/info"));
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    QNetworkReply* reply = http_->get(request);
    armConnectTimeout(reply, options_.probe_connect_timeout);
    // A host that takes the request and never answers must not hold up
    // the scan (and with it every later one).
    QTimer::singleShot(options_.probe_timeout, reply, &QNetworkReply::abort);
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64) {
      if (received > kInfoBodyLimit) reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply, address] {
      reply->deleteLater();
      const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (reply->error() == QNetworkReply::NoError && status == 200) {
        const QByteArray body = reply->readAll();
        const auto values = read_info(std::string_view(body.constData(), static_cast<std::size_t>(body.size())),
                                      address.toStdString());
        if (values && values->port >= INT_MIN && values->port <= INT_MAX) heard(peer_from(*values, address), true);
      }
      if (--probes_running_ == 0) setScanning(false);
    });
  }
}

void NearbyService::pairWithPeer(const QString& peerNodeId, const QString& address) {
  // The entry the card showed, by its node id and address: a row may hold
  // another device by the time of the press.
  if (peers_.rowOf(peerNodeId, address) < 0) return;
  if (!host_.hasFolders()) {
    host_.showSnack(QStringLiteral("No folders available to sync."), SnackKind::Plain);
    return;
  }
  QPointer<NearbyService> self(this);
  host_.firstFolderTicket([self, peerNodeId, address](std::optional<QString> ticket) {
    if (!self) return;
    if (!ticket || ticket->isEmpty()) {
      self->host_.showSnack(QStringLiteral("Could not generate ticket."), SnackKind::Plain);
      return;
    }
    // The device may have left the list while the ticket was made.
    const int row = self->peers_.rowOf(peerNodeId, address);
    if (row < 0) return;
    self->sendPairRequest(self->peers_.at(row), *ticket);
  });
}

void NearbyService::sendPairRequest(const NearbyPeer& peer, const QString& ticket) {
  host_.showSnack(QStringLiteral("Connecting to ") + app::text::shortName(peer.displayName) + QStringLiteral("..."),
                  SnackKind::Plain);

  nlohmann::ordered_json body;
  body["ticket"] = ticket.toStdString();
  body["folder_name"] = host_.firstFolderName().toStdString();
  body["device_name"] = "Windows PC";

  QUrl url;
  url.setScheme(QStringLiteral("http"));
  url.setHost(peer.address);
  url.setPort(peer.contactPort);
  url.setPath(QStringLiteral("/api/pair"));
  QNetworkRequest request(url);
  request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  // The answer may come only after the other device's user has decided.
  request.setTransferTimeout(0);
  QNetworkReply* reply = http_->post(request, QByteArray::fromStdString(body.dump()));
  auto timed_out = std::make_shared<bool>(false);
  armConnectTimeout(reply, options_.pair_connect_timeout, [timed_out] { *timed_out = true; });
  connect(reply, &QNetworkReply::finished, this, [this, reply, peer, timed_out] {
    reply->deleteLater();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid()) {
      if (status.toInt() == 200) {
        // The device of that node id is paired, whether it is still listed
        // or comes back later.
        peers_.markPaired(peer.peerNodeId);
        host_.showSnack(QStringLiteral("✓ Successfully paired with ") + app::text::shortName(peer.displayName) +
                            QStringLiteral("! Photos syncing."),
                        SnackKind::Success);
      } else {
        host_.showSnack(QStringLiteral("Connection failed (code: ") + QString::number(status.toInt()) +
                            QStringLiteral(")"),
                        SnackKind::Plain);
      }
      return;
    }
    const QString why = *timed_out ? QStringLiteral("Connection timed out") : reply->errorString();
    host_.showSnack(QStringLiteral("Could not reach ") + app::text::shortName(peer.displayName) + QStringLiteral(": ") + why,
                    SnackKind::Plain);
  });
}

}  // namespace kavri::app_net
