#pragma once
// The discovered devices (the app's `_nearbyPeers`) as a list model for the
// Nearby tab. Entries are replaced or appended, never removed.

#include <QAbstractListModel>
#include <QString>
#include <QVector>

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

  explicit NearbyPeerModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(peers_.size()); }
  const NearbyPeer& at(int row) const { return peers_.at(row); }
  const QVector<NearbyPeer>& peers() const { return peers_; }

  // Puts `peer` in the place of the first entry with the same address or
  // the same node id, keeping that entry's paired state, or appends it.
  // Answers the entry's row.
  int replaceOrAppend(NearbyPeer peer);
  void setPaired(int row, bool paired = true);

  // The icon of a device kind, by its lower-cased text: "laptop" when it
  // contains "pc" or "windows", else "phone_android" when it contains
  // "android" or "ios", else "devices_other".
  static QString iconFor(const QString& deviceKind);

 signals:
  void countChanged();

 private:
  QVector<NearbyPeer> peers_;
};

}  // namespace kavri::app_net
