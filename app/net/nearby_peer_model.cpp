/*
 * A Qt list model over three parallel vectors (peer, last heard time, found-by-scan flag) that
 * always share length and order, plus a set of paired node ids that outlives the rows. Rows arrive
 * only through replaceOrAppend. They leave through displacement or removeHeardBefore, both of
 * which go through dropRow so the vectors stay in step. The caller drives expiry with
 * removeHeardBefore and oldestHeard.
 */
#include "app/net/nearby_peer_model.h"

#include <algorithm>

namespace kavri::app_net {

NearbyPeerModel::NearbyPeerModel(QObject* parent, int capacity)
    : QAbstractListModel(parent), capacity_(capacity) {}

int NearbyPeerModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : count();
}

QVariant NearbyPeerModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const NearbyPeer& p = peers_.at(index.row());
  switch (role) {
    case PeerNodeIdRole: return p.peerNodeId;
    // Qt::DisplayRole falls through to the display name, so plain views show it too.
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

int NearbyPeerModel::replaceOrAppend(NearbyPeer peer, Clock::time_point heard, bool fromScan) {
  const bool paired_node = paired_nodes_.contains(peer.peerNodeId);
  for (int row = 0; row < count(); ++row) {
    NearbyPeer& existing = peers_[row];
    // Matching either field lets a device that changed address reuse its row, and the first match
    // wins. The entry is overwritten whole, so dataChanged names no roles.
    if (existing.address == peer.address || existing.peerNodeId == peer.peerNodeId) {
      peer.isPaired = existing.isPaired || paired_node;
      heard_[row] = heard;
      scanned_[row] = scanned_[row] || fromScan;
      existing = std::move(peer);
      emit dataChanged(index(row), index(row));
      return row;
    }
  }
  // With no room at all nothing is stored, and -1 tells the caller so.
  if (capacity_ <= 0) return -1;
  peer.isPaired = paired_node;
  const bool full = count() >= capacity_;
  // The displaced entry leaves and the newcomer joins at the end: a card
  // shows one device for as long as it exists.
  if (full) dropRow(displaceableRow());
  const int row = count();
  beginInsertRows(QModelIndex(), row, row);
  peers_.push_back(std::move(peer));
  heard_.push_back(heard);
  scanned_.push_back(fromScan);
  endInsertRows();
  // A displacement leaves the count unchanged, so only real growth signals countChanged.
  if (!full) emit countChanged();
  return row;
}

int NearbyPeerModel::displaceableRow() const {
  // Anyone on the LAN can make up devices, so a full list gives way to a
  // newcomer; the entries worth keeping (paired, or found by the user's own
  // scan) go only when every entry is one of them.
  int pick = -1;
  bool pick_kept = true;
  for (int row = 0; row < count(); ++row) {
    const bool kept = peers_[row].isPaired || scanned_[row];
    // A row wins over the pick when it is disposable and the pick is kept, or when it is of the
    // same kind and was heard earlier; ties keep the earlier row. For example, A (paired, t=1), B
    // (t=5) and C (t=3) give C.
    if (pick < 0 || (pick_kept && !kept) || (kept == pick_kept && heard_[row] < heard_[pick])) {
      pick = row;
      pick_kept = kept;
    }
  }
  return pick;
}

void NearbyPeerModel::dropRow(int row) {
  beginRemoveRows(QModelIndex(), row, row);
  peers_.remove(row);
  heard_.remove(row);
  scanned_.remove(row);
  endRemoveRows();
}

// Unlike replaceOrAppend, both fields must match, so a row reused by another device is not found.
int NearbyPeerModel::rowOf(const QString& peerNodeId, const QString& address) const {
  for (int row = 0; row < count(); ++row)
    if (peers_[row].peerNodeId == peerNodeId && peers_[row].address == address) return row;
  return -1;
}

void NearbyPeerModel::removeHeardBefore(Clock::time_point cutoff) {
  bool removed = false;
  // Walking from the end means a removal never shifts a row still to be checked.
  for (int row = count() - 1; row >= 0; --row) {
    if (heard_[row] >= cutoff) continue;
    dropRow(row);
    removed = true;
  }
  if (removed) emit countChanged();
}

std::optional<NearbyPeerModel::Clock::time_point> NearbyPeerModel::oldestHeard() const {
  if (heard_.isEmpty()) return std::nullopt;
  // Replacement refreshes times in place, so heard_ is unsorted and the minimum must be searched.
  return *std::min_element(heard_.cbegin(), heard_.cend());
}

void NearbyPeerModel::setPaired(int row, bool paired) {
  if (row < 0 || row >= count()) return;
  if (paired) {
    markPaired(peers_[row].peerNodeId);
    return;
  }
  // The id leaves the set even if this row was unmarked, and other rows of that id keep their
  // flag.
  paired_nodes_.remove(peers_[row].peerNodeId);
  if (!peers_[row].isPaired) return;
  peers_[row].isPaired = false;
  emit dataChanged(index(row), index(row), {IsPairedRole});
}

void NearbyPeerModel::markPaired(const QString& peerNodeId) {
  paired_nodes_.insert(peerNodeId);
  for (int row = 0; row < count(); ++row) {
    if (peers_[row].peerNodeId != peerNodeId || peers_[row].isPaired) continue;
    peers_[row].isPaired = true;
    emit dataChanged(index(row), index(row), {IsPairedRole});
  }
}

QString NearbyPeerModel::iconFor(const QString& deviceKind) {
  const QString kind = deviceKind.toLower();
  if (kind.contains(QLatin1String("pc")) || kind.contains(QLatin1String("windows"))) return QStringLiteral("laptop");
  if (kind.contains(QLatin1String("android")) || kind.contains(QLatin1String("ios"))) return QStringLiteral("phone_android");
  return QStringLiteral("devices_other");
}

}  // namespace kavri::app_net
