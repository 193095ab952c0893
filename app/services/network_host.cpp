/*
 * Answers the network services' questions by reading HomeScreenState's fields directly, and turns
 * what they report into calls on the state. A null string in the state means unknown and is passed
 * on as nullopt. Pairing questions queue here, and the state is told of a change only when the
 * question at the front, the one the dialog shows, changes.
 */
#include "app/services/network_host.h"

#include "app/home_screen_state.h"
#include "app/net/web_drop_server.h"

namespace kavri::app {

namespace {

// A null text is nullopt; an empty but non-null text is still a value.
std::optional<QString> known(const QString& text) {
  if (text.isNull()) return std::nullopt;
  return text;
}

}  // namespace

QString NetworkHost::sessionToken() const { return s_._webDropSessionToken; }

std::optional<QString> NetworkHost::activeDropPin() const { return known(s_._activeDropPin); }

QStringList NetworkHost::sendFiles() const { return s_._sendFiles.paths(); }

QString NetworkHost::receiveDestination() const { return s_._receiveDestination; }

std::optional<QString> NetworkHost::localNodeId() const { return known(s_._localNodeId); }

std::optional<QString> NetworkHost::lanAddress() const { return known(s_._lanAddress); }

bool NetworkHost::hasFolders() const { return !s_._folders.isEmpty(); }

QString NetworkHost::firstFolderName() const {
  return s_._folders.isEmpty() ? QString() : s_._folders.at(0).displayName;
}

void NetworkHost::firstFolderTicket(std::function<void(std::optional<QString>)> done) {
  // Asks the state for folder 0's ticket; a null ticket reaches `done` as nullopt.
  s_.getFolderTicket(0, [done = std::move(done)](const QString& ticket) { done(known(ticket)); });
}

void NetworkHost::uploadStored(const QString& name, qint64 bytes) {
  // Reports that arrive after the state is disposed are dropped.
  if (s_.disposed_) return;
  s_.setLatestUpload(name);
  s_.setReceivedCounts(s_._receivedFileCount + 1, s_._receivedByteCount + bytes);
  // Bytes over 1048576 with one decimal: 1572864 bytes shows as 1.5 MB.
  s_._snack(QStringLiteral("Received from browser: %1 (%2 MB)").arg(name).arg(static_cast<double>(bytes) / 1048576.0, 0, 'f', 1),
            HomeScreenState::Success);
}

void NetworkHost::downloadDelivered(const QString& name) {
  if (s_.disposed_) return;
  s_._snack(QStringLiteral("Delivered ") + name + QStringLiteral(" to recipient!"), HomeScreenState::Success);
}

void NetworkHost::askPairing(const app_net::PairingQuestion& question) {
  questions_.push_back(question);
  // The shown question changes only when the queue goes from empty to one.
  if (questions_.size() == 1) s_._pairQuestionsChanged();
}

void NetworkHost::pairingWithdrawn(quint64 id) {
  for (auto it = questions_.begin(); it != questions_.end(); ++it) {
    if (it->id != id) continue;
    // Withdrawing a waiting question leaves the dialog as it is; an unknown id changes nothing.
    const bool shown = it == questions_.begin();
    questions_.erase(it);
    if (shown) s_._pairQuestionsChanged();
    return;
  }
}

void NetworkHost::pairingAccepted(const app_net::PairingQuestion& question) {
  s_._joinPairedFolder(question.ticket, question.folderName, question.deviceName);
}

void NetworkHost::showSnack(const QString& text, app_net::SnackKind kind) {
  if (s_.disposed_) return;
  // Any kind other than Success or Info shows as Plain.
  HomeScreenState::SnackTone tone = HomeScreenState::Plain;
  if (kind == app_net::SnackKind::Success) tone = HomeScreenState::Success;
  if (kind == app_net::SnackKind::Info) tone = HomeScreenState::Info;
  s_._snack(text, tone);
}

}  // namespace kavri::app
