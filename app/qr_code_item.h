#pragma once
// A QR code (error correction level M, the smallest version that holds the
// text) drawn on white with a quiet zone of four modules. Modules are whole
// device pixels, so the code scans from a screenshot.

#include <vector>

#include <QQuickPaintedItem>
#include <QString>

namespace kavri::app {

class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // Modules per side without the quiet zone; 0 when there is no code.
  Q_PROPERTY(int moduleCount READ moduleCount NOTIFY textChanged)

 public:
  static constexpr int kQuietZone = 4;

  explicit QrCodeItem(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  int moduleCount() const { return size_; }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString text_;
  int size_ = 0;
  std::vector<bool> modules_;
};

}  // namespace kavri::app
