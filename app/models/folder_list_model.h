#pragma once
// The app's shared and joined folders (`_folders`): entries are appended and
// never removed; the first is the one start-up shares.

#include <QAbstractListModel>
#include <QString>
#include <QVector>

namespace kavri::app {

struct SyncFolderItem {
  QString displayName;  // shown, and the folder id given to the engine
  QString localPath;
  QString modeLabel = QStringLiteral("ARCHIVE (STORAGE SAVER)");
  int shownFileCount = 0;  // fixed display values, never measured
  double shownSizeMb = 0;
  QString pairingTicket;  // null until known
};

class FolderListModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    DisplayNameRole = Qt::UserRole + 1,
    LocalPathRole,
    ModeLabelRole,
    ShownFileCountRole,
    ShownSizeMbRole,
    PairingTicketRole,
    SizeLineRole,  // "342 files • 1420.5 MB"
  };

  explicit FolderListModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(items_.size()); }
  bool isEmpty() const { return items_.isEmpty(); }
  const SyncFolderItem& at(int row) const { return items_.at(row); }
  void append(SyncFolderItem item);
  void setPairingTicket(int row, const QString& ticket);

 signals:
  void countChanged();

 private:
  QVector<SyncFolderItem> items_;
};

}  // namespace kavri::app
