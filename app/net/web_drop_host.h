#pragma once
// What the browser drop server needs from the app that runs it. The app
// (HomeScreenState) implements it; the tests implement it with fakes. Every
// call comes on the thread that runs the server (the UI thread).

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace kavri::app_net {

// A device on the network that asked, through /api/pair, to have this
// device join one of its folders.
struct PairingQuestion {
  quint64 id = 0;
  QString ticket;
  QString folderName;  // "Synced Peer Photos" when the request named none
  QString deviceName;  // "Nearby Peer" when the request named none
  QString requesterAddress;
};

class WebDropHost {
 public:
  virtual ~WebDropHost() = default;

  // The browser session token; a request must carry exactly this one.
  virtual QString sessionToken() const = 0;
  // The PIN of the drop created last, if any.
  virtual std::optional<QString> activeDropPin() const = 0;
  // The local paths offered in the send view, in order.
  virtual QStringList sendFiles() const = 0;
  // The folder that receives browser uploads.
  virtual QString receiveDestination() const = 0;
  virtual std::optional<QString> localNodeId() const = 0;
  virtual std::optional<QString> lanAddress() const = 0;
  // Whether the app has at least one folder entry.
  virtual bool hasFolders() const = 0;
  // The first folder entry's pairing ticket, sharing the folder on first
  // need; `done` gets none when no ticket comes back. `done` may be called
  // at once or later, on this thread.
  virtual void firstFolderTicket(std::function<void(std::optional<QString>)> done) = 0;

  // A browser upload was stored under `name` with `bytes` bytes.
  virtual void uploadStored(const QString& name, qint64 bytes) = 0;
  // A download of the file named `name` was answered in full.
  virtual void downloadDelivered(const QString& name) = 0;

  // Ask the user whether to join the folder (a dialog with "Accept" and
  // "Decline"); the answer goes to WebDropServer::answerPairing with the
  // question's id.
  virtual void askPairing(const PairingQuestion& question) = 0;
  // The question is void (its time ran out or the requester left): close
  // its dialog; a later answer to it is ignored.
  virtual void pairingWithdrawn(quint64 id) = 0;
  // The user accepted: add the folder entry and start the join.
  virtual void pairingAccepted(const PairingQuestion& question) = 0;
};

}  // namespace kavri::app_net
