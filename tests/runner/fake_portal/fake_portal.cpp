// A stand-in for the freedesktop settings portal on a private session bus:
// it answers org.freedesktop.appearance color-scheme and, on commands read
// from standard input, changes the value and signals the change.
//   fake_portal [--read-one] TYPE:VALUE
// TYPE is u (32-bit unsigned) or s (text). Without --read-one only the
// older Read method exists (its answer wraps the value in a second
// variant, as real portals do). Commands: "TYPE:VALUE" sets and signals.
// Prints "ready" once it owns the portal's name.
#include <unistd.h>

#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSocketNotifier>

namespace {

QVariant parse_value(const QString& text) {
  if (text.startsWith(QLatin1String("u:"))) return QVariant::fromValue(text.mid(2).toUInt());
  return QVariant::fromValue(text.mid(2));
}

}  // namespace

class Settings : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  Settings(bool read_one, QVariant value) : read_one_(read_one), value_(std::move(value)) {}

  void Set(QVariant value) {
    value_ = std::move(value);
    emit SettingChanged(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                        QDBusVariant(value_));
  }

 public slots:
  QDBusVariant Read(const QString& name_space, const QString& key) {
    if (!Known(name_space, key)) return {};
    return QDBusVariant(QVariant::fromValue(QDBusVariant(value_)));
  }

  QDBusVariant ReadOne(const QString& name_space, const QString& key) {
    if (!read_one_) {
      sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no ReadOne"));
      return {};
    }
    if (!Known(name_space, key)) return {};
    return QDBusVariant(value_);
  }

 signals:
  void SettingChanged(const QString& name_space, const QString& key, const QDBusVariant& value);

 private:
  bool Known(const QString& name_space, const QString& key) {
    if (name_space == QLatin1String("org.freedesktop.appearance") && key == QLatin1String("color-scheme"))
      return true;
    sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("no such setting"));
    return false;
  }

  bool read_one_;
  QVariant value_;
};

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  // The signal carries a variant; the bus relay needs its type registered.
  qRegisterMetaType<QDBusVariant>();
  QStringList args = app.arguments().mid(1);
  const bool read_one = args.removeAll(QStringLiteral("--read-one")) > 0;
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: fake_portal [--read-one] TYPE:VALUE\n");
    return 2;
  }
  Settings settings(read_one, parse_value(args.front()));
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &settings,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals) ||
      !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
    std::fprintf(stderr, "fake_portal: %s\n", qPrintable(bus.lastError().message()));
    return 1;
  }

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      QCoreApplication::quit();
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      const QString line = QString::fromStdString(pending.substr(0, nl)).trimmed();
      pending.erase(0, nl + 1);
      if (!line.isEmpty()) settings.Set(parse_value(line));
    }
  });

  std::printf("ready\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}

#include "fake_portal.moc"
