#include "app/display_text.h"

namespace kavri::app::text {

QString lastPathPart(const QString& path) {
  qsizetype cut = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
  return path.mid(cut + 1);
}

bool isImageName(const QString& name) {
  return name.endsWith(QLatin1String(".jpg"), Qt::CaseSensitive) ||
         name.endsWith(QLatin1String(".png"), Qt::CaseSensitive);
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

QString kilobytes(double bytes) { return oneDecimal(bytes / 1024.0); }

QString folderSizeLine(int files, double megabytes) {
  return QString::number(files) + QStringLiteral(" files \u2022 ") + oneDecimal(megabytes) + QStringLiteral(" MB");
}

QString shortName(const QString& name, int limit) {
  QString out;
  int kept = 0;
  for (auto it = name.cbegin(); it != name.cend(); ++it) {
    if (kept == limit) return out + QStringLiteral("\u2026");
    const bool pair = it->isHighSurrogate() && it + 1 != name.cend() && (it + 1)->isLowSurrogate();
    if (pair) {
      out += *it;
      out += *++it;
    } else {
      const char32_t c = it->unicode();
      out += (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) ? QChar(u' ') : *it;
    }
    ++kept;
  }
  return out;
}

}  // namespace kavri::app::text
