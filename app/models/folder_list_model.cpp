/*
 * Serves sync folders to QML as a flat, append-only list whose rows expose each field by a named
 * role, plus a size line computed on read; later only a row's pairing ticket changes, and views
 * hear of just that row and role.
 */
#include "app/models/folder_list_model.h"

#include "app/display_text.h"

namespace kavri::app {

FolderListModel::FolderListModel(QObject* parent) : QAbstractListModel(parent) {}

// Flat list: asking for a valid parent's children gives zero rows.
int FolderListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant FolderListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const SyncFolderItem& item = items_.at(index.row());
  switch (role) {
    case DisplayNameRole:
      return item.displayName;
    case LocalPathRole:
      return item.localPath;
    case ModeLabelRole:
      return item.modeLabel;
    case ShownFileCountRole:
      return item.shownFileCount;
    case ShownSizeMbRole:
      return item.shownSizeMb;
    case PairingTicketRole:
      return item.pairingTicket;
    case SizeLineRole:
      // Not stored: derived on each read from the shown file count and size.
      return text::folderSizeLine(item.shownFileCount, item.shownSizeMb);
    default:
      return {};
  }
}

QHash<int, QByteArray> FolderListModel::roleNames() const {
  return {{DisplayNameRole, "displayName"},       {LocalPathRole, "localPath"},
          {ModeLabelRole, "modeLabel"},           {ShownFileCountRole, "shownFileCount"},
          {ShownSizeMbRole, "shownSizeMb"},       {PairingTicketRole, "pairingTicket"},
          {SizeLineRole, "sizeLine"}};
}

void FolderListModel::append(SyncFolderItem item) {
  // The new row's index is count() before the push, which is the last row after it.
  beginInsertRows({}, count(), count());
  items_.push_back(std::move(item));
  endInsertRows();
  emit countChanged();
}

void FolderListModel::setPairingTicket(int row, const QString& ticket) {
  // An out-of-range row is ignored without notice.
  if (row < 0 || row >= count()) return;
  items_[row].pairingTicket = ticket;
  QModelIndex at = index(row);
  emit dataChanged(at, at, {PairingTicketRole});
}

}  // namespace kavri::app
