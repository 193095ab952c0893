/*
 * Encodes the text once per change into a cached grid of dark and light modules, then paints that
 * grid as black squares on a white fill. setText does all the encoding and asks for a repaint, and
 * paint only reads the cache, so repaints do no encoding.
 */
#include "app/qr_code_item.h"

#include <cmath>

#include <QPainter>
#include <QQuickWindow>
#include <qrcodegen/qrcodegen.hpp>

namespace kavri::app {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setOpaquePainting(true);
}

void QrCodeItem::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // Reset before encoding so that an empty text or a failed encode paints no stale code.
  size_ = 0;
  modules_.clear();
  if (!text_.isEmpty()) {
    try {
      QByteArray utf8 = text_.toUtf8();
      auto qr = qrcodegen::QrCode::encodeText(utf8.constData(), qrcodegen::QrCode::Ecc::MEDIUM);
      size_ = qr.getSize();
      // Row-major: module (x, y) sits at index y * size_ + x, the layout paint reads back.
      modules_.resize(static_cast<std::size_t>(size_) * size_);
      for (int y = 0; y < size_; ++y)
        for (int x = 0; x < size_; ++x) modules_[static_cast<std::size_t>(y) * size_ + x] = qr.getModule(x, y);
    } catch (const qrcodegen::data_too_long&) {
      size_ = 0;  // too long for any version: the white box stays empty
    }
  }
  emit textChanged();
  update();
}

void QrCodeItem::paint(QPainter* painter) {
  const qreal w = width(), h = height();
  painter->fillRect(QRectF(0, 0, w, h), Qt::white);
  if (size_ == 0) return;
  // Whole device pixels per module, the code centred in the item.
  const qreal dpr = window() ? window()->effectiveDevicePixelRatio() : 1.0;
  const int total = size_ + 2 * kQuietZone;
  const qreal side = std::min(w, h) * dpr;
  // With 25 modules plus two quiet zones, total is 33; a 200 device-pixel side gives floor(200 /
  // 33) = 6 pixels per module, and a code 198 pixels wide.
  const int px = std::max(1, static_cast<int>(std::floor(side / total)));
  const qreal module = px / dpr;
  // Rounding puts the code's corner on a whole device pixel: here round((200 - 198) / 2) = 1, plus
  // 4 * 6 for the quiet zone, gives 25.
  const qreal originX = std::round((w * dpr - px * total) / 2) / dpr + kQuietZone * module;
  const qreal originY = std::round((h * dpr - px * total) / 2) / dpr + kQuietZone * module;
  painter->setRenderHint(QPainter::Antialiasing, false);
  for (int y = 0; y < size_; ++y)
    for (int x = 0; x < size_; ++x)
      if (modules_[static_cast<std::size_t>(y) * size_ + x])
        painter->fillRect(QRectF(originX + x * module, originY + y * module, module, module), Qt::black);
}

}  // namespace kavri::app
