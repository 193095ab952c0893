/*
 * Holds the list of paths picked for sending as a Qt list model. appendNew drops any path already
 * held or repeated within the same batch, then inserts the rest as one block; removePath drops the
 * first exact match; clear resets the model. Every change that alters the list emits countChanged
 * after the model's own end signal, and calls that change nothing emit neither.
 */
#include "app/models/send_files_model.h"

#include "app/display_text.h"

namespace kavri::app {

SendFilesModel::SendFilesModel(QObject* parent) : QAbstractListModel(parent) {}

int SendFilesModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QVariant SendFilesModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const QString& path = paths_.at(index.row());
  switch (role) {
    case PathRole:
      return path;
    case LabelRole:
      return text::lastPathPart(path);
    case IsImageRole:
      return text::isImageName(text::lastPathPart(path));
    default:
      return {};
  }
}

QHash<int, QByteArray> SendFilesModel::roleNames() const {
  return {{PathRole, "path"}, {LabelRole, "label"}, {IsImageRole, "isImage"}};
}

int SendFilesModel::appendNew(const QStringList& paths) {
  QStringList fresh;
  for (const QString& p : paths)
    if (!paths_.contains(p) && !fresh.contains(p)) fresh.push_back(p);
  // Returning early keeps beginInsertRows from getting an empty range whose last row is below its
  // first.
  if (fresh.isEmpty()) return 0;
  // New rows run from count() to count()+n-1: with 3 held and 2 fresh, rows 3 and 4.
  beginInsertRows({}, count(), count() + static_cast<int>(fresh.size()) - 1);
  paths_ += fresh;
  endInsertRows();
  emit countChanged();
  return static_cast<int>(fresh.size());
}

void SendFilesModel::removePath(const QString& path) {
  int row = static_cast<int>(paths_.indexOf(path));
  if (row < 0) return;
  beginRemoveRows({}, row, row);
  paths_.removeAt(row);
  endRemoveRows();
  emit countChanged();
}

void SendFilesModel::clear() {
  if (paths_.isEmpty()) return;
  beginResetModel();
  paths_.clear();
  endResetModel();
  emit countChanged();
}

}  // namespace kavri::app
