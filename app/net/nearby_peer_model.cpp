#include "app/net/nearby_peer_model.h"

namespace kavri::app_net {

NearbyPeerModel::NearbyPeerModel(QObject* parent) : QAbstractListModel(parent) {}

int NearbyPeerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant NearbyPeerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const NearbyPeer& p = peers_.at(index.row());
  switch (role) {
    case PeerNodeIdRole: return p.peerNodeId;
    case Qt::DisplayRole:
    case DisplayNameRole: return p.displayName;
    case AddressRole: return p.address;
    case ContactPortRole: return p.contactPort;
    case DeviceKindRole: return p.deviceKind;
    case IsPairedRole: return p.isPaired;
    case IconRole: return iconFor(p.deviceKind);
    default: return {};
  }
}

QHash<int, QByteArray> NearbyPeerModel::roleNames() const {
  return {{PeerNodeIdRole, "peerNodeId"}, {DisplayNameRole, "displayName"},
          {AddressRole, "address"},       {ContactPortRole, "contactPort"},
          {DeviceKindRole, "deviceKind"}, {IsPairedRole, "isPaired"},
          {IconRole, "icon"}};
}

int NearbyPeerModel::replaceOrAppend(NearbyPeer peer) {
  for (int row = 0; row < count(); ++row) {
    NearbyPeer& existing = peers_[row];
    if (existing.address == peer.address || existing.peerNodeId == peer.peerNodeId) {
      peer.isPaired = existing.isPaired;
      existing = std::move(peer);
      emit dataChanged(index(row), index(row));
      return row;
    }
  }
  peer.isPaired = false;
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  peers_.push_back(std::move(peer));
  endInsertRows();
  emit countChanged();
  return row;
}

void NearbyPeerModel::setPaired(int row) {
  if (row < 0 || row >= count() || peers_[row].isPaired) return;
  peers_[row].isPaired = true;
  emit dataChanged(index(row), index(row), {IsPairedRole});
}

QString NearbyPeerModel::iconFor(const QString& deviceKind) {
  const QString kind = deviceKind.toLower();
  if (kind.contains(QLatin1String("pc")) || kind.contains(QLatin1String("windows"))) return QStringLiteral("laptop");
  if (kind.contains(QLatin1String("android")) || kind.contains(QLatin1String("ios"))) return QStringLiteral("phone");
  return QStringLiteral("device");
}

}  // namespace kavri::app_net
