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
    case KindIconRole: return iconFor(p.deviceKind);
    case StatusLineRole: return p.address + QStringLiteral(" \u2022 Online");
    default: return {};
  }
}

QHash<int, QByteArray> NearbyPeerModel::roleNames() const {
  return {{PeerNodeIdRole, "peerNodeId"}, {DisplayNameRole, "displayName"},
          {AddressRole, "address"},       {ContactPortRole, "contactPort"},
          {DeviceKindRole, "deviceKind"}, {IsPairedRole, "isPaired"},
          {KindIconRole, "kindIcon"},     {StatusLineRole, "statusLine"}};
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

void NearbyPeerModel::setPaired(int row, bool paired) {
  if (row < 0 || row >= count() || peers_[row].isPaired == paired) return;
  peers_[row].isPaired = paired;
  emit dataChanged(index(row), index(row), {IsPairedRole});
}

QString NearbyPeerModel::iconFor(const QString& deviceKind) {
  const QString kind = deviceKind.toLower();
  if (kind.contains(QLatin1String("pc")) || kind.contains(QLatin1String("windows"))) return QStringLiteral("laptop");
  if (kind.contains(QLatin1String("android")) || kind.contains(QLatin1String("ios"))) return QStringLiteral("phone_android");
  return QStringLiteral("devices_other");
}

}  // namespace kavri::app_net
