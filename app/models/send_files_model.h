#pragma once
// The local paths chosen for sending (`_sendFiles`): each path at most once
// (exact text comparison), in the order added.

#include <QAbstractListModel>
#include <QStringList>

namespace kavri::app {

class SendFilesModel : public QAbstractListModel {
  Q_OBJECT
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    PathRole = Qt::UserRole + 1,
    LabelRole,    // the file's name: the path after its last separator
    IsImageRole,  // the name ends with ".jpg" or ".png", exact case
  };

  explicit SendFilesModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  int count() const { return static_cast<int>(paths_.size()); }
  const QStringList& paths() const { return paths_; }
  // Appends the paths not yet present, in the order given; returns how many.
  int appendNew(const QStringList& paths);
  void removePath(const QString& path);
  void clear();

 signals:
  void countChanged();

 private:
  QStringList paths_;
};

}  // namespace kavri::app
