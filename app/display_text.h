#pragma once
// The app's formatted texts, built in C++ so that the QML only binds them.

#include <QString>

namespace kavri::app::text {

// The part of a path after its last "/" or "\", whichever comes later (the
// whole path when it has neither).
QString lastPathPart(const QString& path);

// The chip's image test: the name ends with ".jpg" or ".png", exact case.
bool isImageName(const QString& name);

// `value` with one decimal ("1420.5", "0.0").
QString oneDecimal(double value);

// Bytes as kilobytes with one decimal: bytes / 1024.
QString kilobytes(double bytes);

// "342 files • 1420.5 MB"
QString folderSizeLine(int files, double megabytes);

// A name that came from another device, made fit for one sentence: line
// breaks, other control characters and invisible format characters (the
// bidirectional controls among them; the zero-width joiner and non-joiner
// stay) become spaces, and a name of more
// than `limit` characters (code points) keeps its first `limit` followed
// by "…".
QString shortName(const QString& name, int limit = 64);

}  // namespace kavri::app::text
