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

namespace {

// Characters that must not act inside a sentence: controls, line and
// paragraph separators, and invisible format characters (among them the
// bidirectional marks, embeddings, overrides and isolates, which would
// reorder the text around the name). The two joiners stay: they only join
// letters or emoji within the name.
bool flattened(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c < 0xA0) || c == 0x2028 || c == 0x2029) return true;
  if (c == 0x200C || c == 0x200D) return false;
  return QChar::category(c) == QChar::Other_Format;
}

}  // namespace

QString shortName(const QString& name, int limit) {
  QString out;
  int kept = 0;
  for (auto it = name.cbegin(); it != name.cend(); ++it) {
    if (kept == limit) return out + QStringLiteral("\u2026");
    const bool pair = it->isHighSurrogate() && it + 1 != name.cend() && (it + 1)->isLowSurrogate();
    const char32_t c = pair ? QChar::surrogateToUcs4(*it, *(it + 1)) : it->unicode();
    if (flattened(c)) {
      out += QChar(u' ');
    } else if (pair) {
      out += *it;
      out += *(it + 1);
    } else {
      out += *it;
    }
    if (pair) ++it;
    ++kept;
  }
  return out;
}

}  // namespace kavri::app::text
