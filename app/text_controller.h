#pragma once
// The text of an input field, kept in the state object (the field binds it
// and writes back what the user types).

#include <QObject>
#include <QString>

namespace kavri::app {

class TextController : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)

 public:
  using QObject::QObject;
  QString text() const { return text_; }
  void setText(const QString& text) {
    if (text_ == text) return;
    text_ = text;
    emit textChanged();
  }
  void clear() { setText(QString()); }

 signals:
  void textChanged();

 private:
  QString text_;
};

}  // namespace kavri::app
