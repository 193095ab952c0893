#pragma once
// The app's light and dark colours. The theme follows the desktop's colour
// scheme (color_scheme_portal.h) unless set explicitly.

#include <QColor>
#include <QObject>

namespace kavri::app {

class ColorSchemePortal;

class AppTheme : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool dark READ dark WRITE setDark NOTIFY darkChanged)
  // The seed colour, which is also the primary colour.
  Q_PROPERTY(QColor primary READ primary NOTIFY darkChanged)
  Q_PROPERTY(QColor onPrimary READ onPrimary NOTIFY darkChanged)
  Q_PROPERTY(QColor surface READ surface NOTIFY darkChanged)
  Q_PROPERTY(QColor surfaceContainerHighest READ surfaceContainerHighest NOTIFY darkChanged)
  Q_PROPERTY(QColor outlineVariant READ outlineVariant NOTIFY darkChanged)
  Q_PROPERTY(QColor background READ background NOTIFY darkChanged)
  Q_PROPERTY(QColor appBar READ appBar NOTIFY darkChanged)
  Q_PROPERTY(QColor primaryContainer READ primaryContainer NOTIFY darkChanged)
  Q_PROPERTY(QColor onSurface READ onSurface NOTIFY darkChanged)
  Q_PROPERTY(QColor onSurfaceVariant READ onSurfaceVariant NOTIFY darkChanged)
  Q_PROPERTY(QColor success READ success NOTIFY darkChanged)
  Q_PROPERTY(QColor successContainer READ successContainer NOTIFY darkChanged)
  Q_PROPERTY(QColor warning READ warning NOTIFY darkChanged)
  Q_PROPERTY(QColor error READ error NOTIFY darkChanged)
  Q_PROPERTY(QColor errorContainer READ errorContainer NOTIFY darkChanged)
  Q_PROPERTY(QColor info READ info NOTIFY darkChanged)
  Q_PROPERTY(QColor folderIconBackground READ folderIconBackground NOTIFY darkChanged)
  Q_PROPERTY(QColor muted READ muted NOTIFY darkChanged)
  // The veil behind a modal sheet or dialog: it darkens the screen in both
  // themes (the toolkit's own veil lightens it in the dark theme).
  Q_PROPERTY(QColor scrim READ scrim NOTIFY darkChanged)
  // Colour changes animate for this long.
  Q_PROPERTY(int transitionMs READ transitionMs CONSTANT)

 public:
  // Follows the desktop's colour scheme from the session bus.
  explicit AppTheme(QObject* parent = nullptr);

  bool dark() const { return dark_; }
  void setDark(bool dark);

  QColor primary() const { return pick(0x1A73E8, 0x8AB4F8); }
  QColor onPrimary() const { return pick(0xFFFFFF, 0x062E6F); }
  QColor surface() const { return pick(0xFFFFFF, 0x202124); }
  QColor surfaceContainerHighest() const { return pick(0xF8F9FA, 0x303134); }
  QColor outlineVariant() const { return pick(0xDADCE0, 0x3C4043); }
  QColor background() const { return pick(0xFFFFFF, 0x202124); }
  QColor appBar() const { return pick(0xFFFFFF, 0x202124); }
  QColor primaryContainer() const { return pick(0xE8F0FE, 0x1F3A5F); }
  QColor onSurface() const { return pick(0x202124, 0xE8EAED); }
  QColor onSurfaceVariant() const { return pick(0x5F6368, 0x9AA0A6); }
  QColor success() const { return pick(0x1E8E3E, 0x81C995); }
  QColor successContainer() const { return pick(0xE6F4EA, 0x1E3A26); }
  QColor warning() const { return pick(0xE37400, 0xFDD663); }
  QColor error() const { return pick(0xD93025, 0xF28B82); }
  QColor errorContainer() const { return pick(0xFCE8E6, 0x3C1F1E); }
  QColor info() const { return pick(0x1A73E8, 0x8AB4F8); }
  QColor folderIconBackground() const { return pick(0xF3E8FD, 0x3A2E4D); }
  QColor muted() const { return pick(0x80868B, 0x80868B); }
  QColor scrim() const { return QColor::fromRgba(dark_ ? 0x99000000 : 0x99303030); }
  int transitionMs() const { return 200; }

 signals:
  void darkChanged();

 private:
  QColor pick(QRgb light, QRgb dark) const { return QColor::fromRgb(dark_ ? dark : light); }
  ColorSchemePortal* portal_;
  bool dark_ = false;
};

}  // namespace kavri::app
