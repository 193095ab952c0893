#pragma once
// Devices found on the local network (`_nearbyPeers`). Entries are replaced
// or appended, never removed. The nearby service fills it.

#include <QAbstractListModel>
#include <QString>
#include <QVector>

namespace kavri::app {

struct NearbyPeer {
  QString peerNodeId;  // the sender's address text when none was given
  QString displayName;
  QString address;  // IPv4 address text
  int contactPort = 45455;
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
    KindIconRole,    // icon name chosen from the lower-cased device kind
    StatusLineRole,  // address + " • Online"
  };

  explicit NearbyPeerModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(peers_.size()); }
  const NearbyPeer& at(int row) const { return peers_.at(row); }

  // Puts `peer` in the place of the first entry with the same address or
  // node id, keeping that entry's paired state, or appends it. Returns its
  // row.
  int replaceOrAppend(NearbyPeer peer);
  void setPaired(int row, bool paired);

 signals:
  void countChanged();

 private:
  QVector<NearbyPeer> peers_;
};

}  // namespace kavri::app
