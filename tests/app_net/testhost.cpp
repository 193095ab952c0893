// kavri_net_testhost: the browser drop server (and, with --nearby, nearby
// discovery) run by a small fake app, for the browser test, the two-device
// LAN test and the benchmark. What the app would show goes to standard
// output, one line per event; pairing questions are answered by
// --pair accept|decline, or by "ACCEPT id" / "DECLINE id" lines on standard
// input with --pair ask. "PIN p" on standard input offers the drop under a new PIN.
//
//   kavri_net_testhost --token T [--pin P] [--send FILE]... --dest DIR
//                      [--node-id N] [--lan ADDRESS] [--nearby] [--pair MODE]
#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "app/net/nearby_service.h"
#include "app/net/web_drop_server.h"

using namespace kavri::app_net;

namespace {

// Writes one event line and flushes at once, so a driver reading this process through a pipe sees
// each line as it happens rather than when the output buffer fills.
void say(const QString& line) {
  std::printf("%s\n", line.toUtf8().constData());
  std::fflush(stdout);
}

// Answers the questions of both the drop server and the nearby service from the public fields that
// main fills from the command line, and turns each notification back into one line of standard
// output.
class Host : public WebDropHost, public NearbyHost {
 public:
  QString sessionToken() const override { return token; }
  std::optional<QString> activeDropPin() const override { return pin; }
  QStringList sendFiles() const override { return files; }
  QString receiveDestination() const override { return destination; }
  std::optional<QString> localNodeId() const override { return node_id; }
  std::optional<QString> lanAddress() const override { return lan; }
  bool hasFolders() const override { return true; }
  QString firstFolderName() const override { return QStringLiteral("Camera & Photos"); }
  // Calls done before returning, with a ticket built from the node id: "--node-id A" gives
  // "TICKET-A", and without the option it is "TICKET-none".
  void firstFolderTicket(std::function<void(std::optional<QString>)> done) override {
    done(QStringLiteral("TICKET-") + node_id.value_or(QStringLiteral("none")));
  }
  void uploadStored(const QString& name, qint64 bytes) override {
    say(QStringLiteral("UPLOAD %1 %2").arg(name).arg(bytes));
  }
  void downloadDelivered(const QString& name) override { say(QStringLiteral("DELIVERED ") + name); }
  // Always prints the question as "ASK id address | device | folder". In accept or decline mode it
  // also answers, but through a zero-delay timer, so the answer reaches the server on a later turn
  // of the event loop, after askPairing has returned. Any other mode leaves the question for an
  // "ACCEPT id" or "DECLINE id" line on standard input.
  void askPairing(const PairingQuestion& q) override {
    say(QStringLiteral("ASK %1 %2 | %3 | %4").arg(q.id).arg(q.requesterAddress, q.deviceName, q.folderName));
    if (pair_mode == "accept" || pair_mode == "decline") {
      const bool yes = pair_mode == "accept";
      QTimer::singleShot(0, server, [this, id = q.id, yes] { server->answerPairing(id, yes); });
    }
  }
  void pairingWithdrawn(quint64 id) override { say(QStringLiteral("WITHDRAWN %1").arg(id)); }
  void pairingAccepted(const PairingQuestion& q) override {
    say(QStringLiteral("PAIRED %1 | %2 | %3").arg(q.ticket, q.folderName, q.deviceName));
  }
  void showSnack(const QString& text, SnackKind) override { say(QStringLiteral("SNACK ") + text); }

  QString token;
  std::optional<QString> pin;
  QStringList files;
  QString destination = QStringLiteral("received_drop");
  std::optional<QString> node_id;
  std::optional<QString> lan;
  std::string pair_mode = "ask";
  // Set by main before the server starts, so it is already set by the time the deferred answer in
  // askPairing dereferences it.
  WebDropServer* server = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Host host;
  bool nearby = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    const QString& a = args[i];
    // Returns the argument after the current flag and advances i past it, so the loop does not
    // read the value as a flag. If the flag is the last argument, the process exits with status 2.
    auto next = [&]() -> QString {
      if (i + 1 >= args.size()) {
        std::fprintf(stderr, "missing value after %s\n", a.toUtf8().constData());
        std::exit(2);
      }
      return args[++i];
    };
    // For single-value flags a later occurrence replaces an earlier one, while each --send
    // appends, so repeated --send options give the file list in command-line order.
    if (a == "--token") host.token = next();
    else if (a == "--pin") host.pin = next();
    else if (a == "--send") host.files << next();
    else if (a == "--dest") host.destination = next();
    else if (a == "--node-id") host.node_id = next();
    else if (a == "--lan") host.lan = next();
    else if (a == "--nearby") nearby = true;
    else if (a == "--pair") host.pair_mode = next().toStdString();
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.toUtf8().constData());
      return 2;
    }
  }

  WebDropServer server(host);
  host.server = &server;
  // Keeps an address given with --lan. A found address fills lan only when none was given.
  QObject::connect(&server, &WebDropServer::lanAddressFound, [&](const QString& address) {
    if (!host.lan) host.lan = address;
  });
  server.start();
  // Exit status 1 means the port could not be bound, which keeps it apart from status 2 for bad
  // arguments.
  if (!server.running()) {
    std::fprintf(stderr, "could not bind the browser drop server\n");
    return 1;
  }

  // The service is built even without --nearby, so a "SCAN" line on standard input always has a
  // target. It is only started when --nearby is given.
  NearbyService service(host);
  if (nearby) {
    auto* peers = service.peers();
    // Prints rows first through last, both included. It is hooked to both inserts and changes, so
    // a peer whose data changes is printed again with its new values.
    auto report = [peers](int first, int last) {
      for (int row = first; row <= last; ++row) {
        const NearbyPeer& p = peers->at(row);
        say(QStringLiteral("PEER %1 %2 %3 %4 %5 | %6")
                .arg(p.address, p.peerNodeId)
                .arg(p.contactPort)
                .arg(p.deviceKind, p.isPaired ? QStringLiteral("paired") : QStringLiteral("unpaired"),
                     p.displayName));
      }
    };
    QObject::connect(peers, &QAbstractItemModel::rowsInserted, [report](const QModelIndex&, int f, int l) { report(f, l); });
    QObject::connect(peers, &QAbstractItemModel::dataChanged,
                     [report](const QModelIndex& a, const QModelIndex& b) { report(a.row(), b.row()); });
    service.start();
  }

  // A single read may end inside a line or hold several lines, so pending keeps the bytes after
  // the last newline until the rest of that line arrives.
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[256];
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    // On end of input or a read error the notifier is switched off. Otherwise a closed standard
    // input would stay readable and fire again and again.
    if (n <= 0) {
      input.setEnabled(false);
      return;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t eol;
    while ((eol = pending.find('\n')) != std::string::npos) {
      // trimmed() also removes a trailing carriage return, so "ACCEPT 7\r\n" is taken as "ACCEPT
      // 7".
      const QString line = QString::fromStdString(pending.substr(0, eol)).trimmed();
      pending.erase(0, eol + 1);
      const QStringList words = line.split(' ');
      // Only exactly two words are accepted. An id that is not a number converts to 0, and lines
      // that match no command are ignored.
      if (words.size() == 2 && (words[0] == "ACCEPT" || words[0] == "DECLINE"))
        server.answerPairing(words[1].toULongLong(), words[0] == "ACCEPT");
      else if (line == "SCAN")
        service.scanNearby();
      else if (words.size() == 2 && words[0] == "PIN")
        host.pin = words[1];
    }
  });

  // Printed once the server is running and nearby discovery, if asked for, has started, so a
  // driver can wait for this line before it connects. The address part is empty when no address is
  // known.
  say(QStringLiteral("READY ") + host.lan.value_or(QString()));
  return app.exec();
}
