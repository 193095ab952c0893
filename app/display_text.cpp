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

}  // namespace kavri::app::text
