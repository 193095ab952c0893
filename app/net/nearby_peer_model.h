#pragma once
// The discovered devices (the app's `_nearbyPeers`) as a list model for the
// Nearby tab. Entries are replaced or appended up to a fixed number (a
// newcomer then displaces the entry least worth keeping), and leave when
// their device has not been heard for a while (the service decides when;
// the model keeps the time each entry was last heard). Which devices are
// paired is kept by node id for the model's life, so that a device that
// left the list comes back paired.

#include <QAbstractListModel>
#include <QSet>
#include <QString>
#include <QVector>

#include <chrono>
#include <optional>

namespace kavri::app_net {

struct NearbyPeer {
  QString peerNodeId;
  QString displayName;
  QString address;
  int contactPort = 0;
  QString deviceKind;
  bool isPaired = false;
};

class NearbyPeerModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    PeerNodeIdRole = Qt::UserRole + 1,
    DisplayNameRole,
    AddressRole,
    ContactPortRole,
    DeviceKindRole,
    IsPairedRole,
    KindIconRole,    // the card's icon name (Material icons) from the device kind
    StatusLineRole,  // address + " • Online"
  };

  using Clock = std::chrono::steady_clock;
  // Anyone on the LAN can make up devices: the list holds this many.
  static constexpr int kDefaultCapacity = 64;

  explicit NearbyPeerModel(QObject* parent = nullptr, int capacity = kDefaultCapacity);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(peers_.size()); }
  const NearbyPeer& at(int row) const { return peers_.at(row); }
  const QVector<NearbyPeer>& peers() const { return peers_; }

  // Puts `peer` in the place of the first entry with the same address or
  // the same node id, keeping that entry's paired state, or appends it; an
  // entry whose node id was paired is paired. The entry counts as heard at
  // `heard`, and `fromScan` marks a device that answered this device's own
  // scan (the mark stays). When the list is full, a new device displaces
  // the entry heard least recently among those neither paired nor found by
  // a scan, and only when there is none such, the entry heard least
  // recently: that entry's row is removed and the new device appended, so
  // that a row never changes device in place. Answers the entry's row.
  int replaceOrAppend(NearbyPeer peer, Clock::time_point heard = Clock::now(), bool fromScan = false);
  // Sets the paired state of the entry of that row, and of its node id.
  void setPaired(int row, bool paired = true);
  // Marks the device of that node id paired: its entries now, and any
  // entry of it later.
  void markPaired(const QString& peerNodeId);
  // The row of the entry with this node id and address; -1 when none.
  int rowOf(const QString& peerNodeId, const QString& address) const;
  // Removes the entries last heard before `cutoff`.
  void removeHeardBefore(Clock::time_point cutoff);
  // When the entry heard longest ago was heard; none when the list is empty.
  std::optional<Clock::time_point> oldestHeard() const;

  // The icon of a device kind, by its lower-cased text: "laptop" when it
  // contains "pc" or "windows", else "phone_android" when it contains
  // "android" or "ios", else "devices_other".
  static QString iconFor(const QString& deviceKind);

 signals:
  void countChanged();

 private:
  // The row a new device displaces when the list is full.
  int displaceableRow() const;
  void dropRow(int row);

  QVector<NearbyPeer> peers_;
  QVector<Clock::time_point> heard_;  // per entry, in the same order
  QVector<bool> scanned_;             // per entry: found by a scan
  // The node ids paired with: only a pairing the user started adds one.
  QSet<QString> paired_nodes_;
  int capacity_;
};

}  // namespace kavri::app_net
