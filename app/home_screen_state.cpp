/*
 * Holds the home screen's state for QML: the folder and send lists, the drop, receive, share and
 * join progress, and the texts derived from them. Every field change emits its own signal and then
 * displayChanged, mostly through _changed. Engine work goes through engine_.run with two
 * functions: the first calls P2PBridge inside attempt, and the second takes the resulting Outcome,
 * updates fields and emits. Start-up runs once: initState makes the session token and starts the
 * engine, and its completion starts the web drop server, the nearby beacon and the update check.
 * The network services report back through the setters connected in the constructor, and dispose
 * stops them. Busy flags and pendingTickets_ keep each kind of engine call from running twice at
 * once.
 */
#include "app/home_screen_state.h"

#include <exception>

#include <QClipboard>
#include <QGuiApplication>
#include <QRandomGenerator>
#include <nlohmann/json.hpp>

#include <QLoggingCategory>

#include "app/display_text.h"
#include "app/net/nearby_service.h"
#include "app/net/update_checker.h"
#include "app/net/web_drop_server.h"
#include "app/services/network_host.h"
#include "app/services/p2p_bridge.h"

namespace kavri::app {

namespace {

using nlohmann::json;

// The fixed paths that the backup actions share; on this platform they are
// relative names that rarely exist, and then no ticket comes back.
const QString kPhotosPath = QStringLiteral("C:\\Photos");
// Destination name for every joined ticket, also stored as the localPath of the folder entry that
// a successful join appends.
const QString kJoinFolder = QStringLiteral("KavriSync");
// Where a folder that another device paired (its /api/pair request) goes.
const QString kPairedFolder = QStringLiteral("C:\\Photos\\KavriSync");

// An optional text of an engine result: absent or null gives `fallback`.
QString textOr(const json& object, const char* key, const QString& fallback) {
  // Used only for error texts, so any value still yields something printable.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (it->is_string()) return QString::fromStdString(it->get<std::string>());
  // A non-string value comes back as its JSON text: an error of 42 gives "42", and an object gives
  // its compact dump.
  return QString::fromStdString(it->dump());
}

// A text field of an engine result: absent or null gives a null text; any
// other kind of value is an error.
QString textField(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return QString();
  // The callers' completions catch this and show its text, for example "pin_code" is not a text,
  // as the failure.
  if (!it->is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a text");
  return QString::fromStdString(it->get<std::string>());
}

// An integer field of an engine result: absent or null gives `fallback`; any
// other kind of value is an error.
qint64 integerField(const json& object, const char* key, qint64 fallback) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
  // The parser stores non-negative integers as unsigned, so most positive values take this branch
  // and are converted to qint64.
  if (it->is_number_unsigned()) return static_cast<qint64>(it->get<std::uint64_t>());
  return it->get<qint64>();
}

// True only when there is a result whose "success" member is the boolean true; {"success":"true"},
// a missing member or no result all count as failure.
bool succeeded(const std::optional<json>& result) {
  if (!result) return false;
  auto it = result->find("success");
  return it != result->end() && it->is_boolean() && it->get<bool>();
}

// What an engine call gives back to the UI thread: the bridge's answer, or
// the text of what it threw.
template <class T>
struct Outcome {
  // Default-constructed when the call threw, so a completion must check failure before trusting
  // value.
  T value{};
  std::optional<QString> failure;
};

// Runs fn and catches every exception, so no throw crosses into the engine; a std::exception gives
// its what() text, anything else "unknown error".
template <class T, class Fn>
Outcome<T> attempt(Fn fn) {
  Outcome<T> out;
  try {
    out.value = fn();
  } catch (const std::exception& e) {
    out.failure = QString::fromUtf8(e.what());
  } catch (...) {
    out.failure = QStringLiteral("unknown error");
  }
  return out;
}

}  // namespace

// The initial camera-roll entry has a null pairing ticket until the engine's first share fills it
// in.
HomeScreenState::HomeScreenState(QObject* parent)
    : QObject(parent), _joinTicketController(new TextController(this)) {
  // The one entry at start: the camera roll, shared by start-up.
  _folders.append({QStringLiteral("Camera & Photos"), QStringLiteral("/storage/emulated/0/DCIM/Camera"),
                   QStringLiteral("ARCHIVE (STORAGE SAVER)"), 342, 1420.5, QString()});
  // Count changes in the lists alter the derived titles and buttons, so they are forwarded as
  // displayChanged.
  connect(&_folders, &FolderListModel::countChanged, this, &HomeScreenState::displayChanged);
  connect(&_sendFiles, &SendFilesModel::countChanged, this, &HomeScreenState::displayChanged);

  // The host is built first because each of the three services takes it by reference.
  net_host_ = std::make_unique<NetworkHost>(*this);
  _webServer = std::make_unique<app_net::WebDropServer>(*net_host_);
  nearby_ = std::make_unique<app_net::NearbyService>(*net_host_);
  updates_ = std::make_unique<app_net::UpdateChecker>(*net_host_);
  // The peer count feeds nearbyStatusText and nearbyListTitle.
  connect(nearby_->peers(), &NearbyPeerModel::countChanged, this, &HomeScreenState::displayChanged);
  connect(_webServer.get(), &app_net::WebDropServer::lanAddressFound, this, &HomeScreenState::setLanAddress);
  connect(_webServer.get(), &app_net::WebDropServer::runningChanged, this, &HomeScreenState::setWebServerRunning);
  connect(nearby_.get(), &app_net::NearbyService::scanningChanged, this, &HomeScreenState::setScanning);
  connect(updates_.get(), &app_net::UpdateChecker::checkingChanged, this, &HomeScreenState::setCheckingUpdate);
  // The offer texts are stored before availability, so the banner's texts are already set when
  // updateAvailableChanged is emitted.
  connect(updates_.get(), &app_net::UpdateChecker::offerChanged, this, [this] {
    setOffer(updates_->offeredVersion(), updates_->offeredNotes(), updates_->downloadAddress());
    setUpdateAvailable(updates_->updateAvailable());
  });
}

HomeScreenState::~HomeScreenState() {
  // dispose stops the beacon and the web server while they still exist; the resets that follow go
  // in reverse order of creation.
  dispose();
  // The services go before the fields they read.
  updates_.reset();
  nearby_.reset();
  _webServer.reset();
}

// nearby_ is created in the constructor and reset only in the destructor, so the pointer is valid
// for QML between the two.
NearbyPeerModel* HomeScreenState::nearbyPeers() { return nearby_->peers(); }

// Emits the member signal passed by pointer, then displayChanged;
// _changed(&HomeScreenState::scanningChanged) emits scanningChanged and then displayChanged.
void HomeScreenState::_changed(void (HomeScreenState::*signal)()) {
  emit(this->*signal)();
  emit displayChanged();
}

// ---- Start-up ----

void HomeScreenState::initState() {
  // A second call does nothing, so the token is made and the engine started only once.
  if (started_) return;
  started_ = true;
  _webDropSessionToken = generateSessionToken();
  _changed(&HomeScreenState::webDropSessionTokenChanged);
  _initEngine();
}

void HomeScreenState::_initEngine() {
  // ok becomes true only when initNode succeeded and nothing later threw; the ticket may still be
  // null.
  struct Started {
    bool ok = false;
    std::optional<QString> ticket, nodeId;
    int port = 0;
  };
  std::optional<SyncFolderItem> first;
  // The work function gets its own copy of the first folder instead of reading _folders.
  if (!_folders.isEmpty()) first = _folders.at(0);
  engine_.run<Outcome<Started>>(
      [first] {
        return attempt<Started>([&] {
          Started s;
          P2PBridge& bridge = P2PBridge::instance();
          // A node that does not start returns ok false, so the completion changes no engine
          // fields.
          if (!bridge.initNode()) return s;
          if (first) {
            // A share that fails leaves the ticket null.
            try {
              s.ticket = bridge.shareFolder(first->localPath, first->displayName);
            } catch (...) {
            }
          }
          s.nodeId = bridge.getNodeId();
          s.port = bridge.getPort();
          s.ok = true;
          return s;
        });
      },
      [this](Outcome<Started> out) {
        // Any failure on the way leaves the screen as it was.
        if (!out.failure && out.value.ok) {
          _engineReady = true;
          _localNodeId = out.value.nodeId.value_or(QString());
          _enginePort = out.value.port;
          // The ticket goes to row 0 only if the list still has a row.
          if (out.value.ticket && !_folders.isEmpty()) _folders.setPairingTicket(0, *out.value.ticket);
          emit engineReadyChanged();
          emit localNodeIdChanged();
          emit enginePortChanged();
          emit displayChanged();
        }
        // Runs on every outcome, so the web server, beacon and update check start even when the
        // engine did not.
        _afterEngineStart();
      });
}

void HomeScreenState::_afterEngineStart() {
  // After dispose, a late engine completion starts no services and emits no startupFinished.
  if (disposed_) return;
  _requestBatteryOptimizationExemption();
  _startWebDropServer();
  _startNearbyBeacon();
  _checkForAppUpdates(false);
  emit startupFinished();
}

void HomeScreenState::dispose() {
  if (disposed_) return;
  // Set first, so a second dispose, and the one in the destructor, return early.
  disposed_ = true;
  _stopNearbyBeacon();
  // Later pasteJoinTicket and joinAndStartSyncing calls see the null controller and return.
  delete _joinTicketController;
  _joinTicketController = nullptr;
  _stopWebDropServer();
}

// ---- Setters for the services ----

void HomeScreenState::setLanAddress(const QString& address) {
  // QString equality treats a null and an empty text as equal, so nullness is compared too: going
  // from null to "" still emits, which matters because deviceAddress and nearbyAddressText test
  // isNull.
  if (_lanAddress == address && _lanAddress.isNull() == address.isNull()) return;
  _lanAddress = address;
  _changed(&HomeScreenState::lanAddressChanged);
}

void HomeScreenState::setWebServerRunning(bool running) {
  if (_webServerRunning == running) return;
  _webServerRunning = running;
  _changed(&HomeScreenState::webServerRunningChanged);
}

void HomeScreenState::setLatestUpload(const QString& name) {
  // Unlike the flag setters, setLatestUpload, setWebDropSessionToken and setReceivedCounts emit
  // even when the value is the same.
  _latestUpload = name;
  _changed(&HomeScreenState::latestUploadChanged);
}

void HomeScreenState::setWebDropSessionToken(const QString& token) {
  _webDropSessionToken = token;
  _changed(&HomeScreenState::webDropSessionTokenChanged);
}

void HomeScreenState::setReceivedCounts(int files, qint64 bytes) {
  _receivedFileCount = files;
  _receivedByteCount = bytes;
  _changed(&HomeScreenState::receivedCountsChanged);
}

void HomeScreenState::setScanning(bool scanning) {
  if (_scanning == scanning) return;
  _scanning = scanning;
  _changed(&HomeScreenState::scanningChanged);
}

void HomeScreenState::setUpdateAvailable(bool available) {
  if (_updateAvailable == available) return;
  _updateAvailable = available;
  _changed(&HomeScreenState::updateAvailableChanged);
}

void HomeScreenState::setOffer(const QString& version, const QString& notes, const QString& downloadAddress) {
  _offeredVersion = version;
  _offeredNotes = notes;
  _downloadAddress = downloadAddress;
  _changed(&HomeScreenState::offerChanged);
}

void HomeScreenState::setCheckingUpdate(bool checking) {
  if (_checkingUpdate == checking) return;
  _checkingUpdate = checking;
  _changed(&HomeScreenState::checkingUpdateChanged);
}

QString HomeScreenState::deviceAddress() const {
  // kFallbackAddress is used until the web server reports a LAN address through setLanAddress.
  return _lanAddress.isNull() ? QString::fromLatin1(kFallbackAddress) : _lanAddress;
}

// Sixteen random bytes, each as two lowercase hex digits padded with zero, so byte 10 gives "0a"
// and the token is 32 characters, 128 bits.
QString HomeScreenState::generateSessionToken() {
  QString token;
  for (int i = 0; i < 16; ++i)
    token += QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(256), 2, 16, QLatin1Char('0'));
  return token;
}

// ---- Derived texts ----

int HomeScreenState::bodyIndex() const { return _selectedTab >= 1 && _selectedTab <= 4 ? _selectedTab : 0; }

QString HomeScreenState::engineStatusText() const {
  return _engineReady ? QStringLiteral("Active (Native FFI)") : QStringLiteral("Initializing");
}

QString HomeScreenState::nodeIdText() const {
  return _localNodeId.isNull() ? QStringLiteral("node_auto_gen") : _localNodeId;
}

QString HomeScreenState::portText() const {
  // A port below 1 means the engine reported none: 0 gives "45454 (UDP)", and 7000 gives "7000
  // (QUIC)".
  return _enginePort < 1 ? QStringLiteral("45454 (UDP)") : QString::number(_enginePort) + QStringLiteral(" (QUIC)");
}

QString HomeScreenState::folderListTitle() const {
  return QStringLiteral("Synchronized Folders (%1)").arg(_folders.count());
}

QString HomeScreenState::backgroundBadge() const {
  return _backgroundSyncOn ? QStringLiteral("ACTIVE 24/7") : QStringLiteral("OFF (SAVER)");
}

QString HomeScreenState::backgroundLine() const {
  return _backgroundSyncOn ? QStringLiteral("Syncs photos & drops automatically even when screen is locked.")
                           : QStringLiteral("Zero background battery drain. Syncs only when app is open.");
}

QString HomeScreenState::backupSourceCaption() const {
  return _backupSource == 0 ? QStringLiteral("Camera roll (DCIM)")
                            : QStringLiteral("Camera, screenshots, and downloads");
}

QString HomeScreenState::sendSelectedTitle() const { return QStringLiteral("Selected (%1)").arg(_sendFiles.count()); }

QString HomeScreenState::sendButtonText() const {
  return _creatingDrop ? QStringLiteral("Preparing transfer...") : QStringLiteral("Send with PIN");
}

bool HomeScreenState::sendEnabled() const { return _sendFiles.count() > 0 && !_creatingDrop; }

QStringList HomeScreenState::pinCharacters() const {
  QStringList out;
  // One entry per UTF-16 unit of the PIN: "123456" gives six one-character strings.
  for (QChar c : _activeDropPin) out.push_back(QString(c));
  return out;
}

QString HomeScreenState::dropSummary() const {
  // For example, 3 files of 2048 bytes give "3 file(s) • 2.0 KB ready".
  return QString::number(_activeDropFileCount) + QStringLiteral(" file(s) \u2022 ") +
         text::kilobytes(static_cast<double>(_activeDropTotalBytes)) + QStringLiteral(" KB ready");
}

QString HomeScreenState::dropLink() const {
  return QStringLiteral("http://") + deviceAddress() + QLatin1Char(':') + QString::number(kWebPort) +
         QStringLiteral("/drop?pin=") + _activeDropPin;
}

QString HomeScreenState::uploadLink() const {
  return QStringLiteral("http://") + deviceAddress() + QLatin1Char(':') + QString::number(kWebPort) +
         QStringLiteral("/?token=") + _webDropSessionToken;
}

QString HomeScreenState::portalBadge() const {
  return _webServerRunning ? QStringLiteral("PORTAL ACTIVE") : QStringLiteral("STARTING");
}

QString HomeScreenState::tokenBadge() const {
  // Only the first 8 of the 32 token characters are shown, followed by two bullets.
  return QStringLiteral("128-Bit Token: ") + _webDropSessionToken.left(8) + QStringLiteral("\u2022\u2022");
}

QString HomeScreenState::latestUploadLine() const { return QStringLiteral("Latest: ") + _latestUpload; }

QString HomeScreenState::receiveButtonText() const {
  return _receivingDrop ? QStringLiteral("Downloading & Verifying...") : QStringLiteral("Download Drop Now");
}

QString HomeScreenState::receiveResultTitle() const {
  return _receiveSucceeded ? QStringLiteral("\U0001F389 Transfer Complete & Verified!")
                           : QStringLiteral("Transfer Failed");
}

QString HomeScreenState::nearbyStatusText() const {
  // Zero peers reads as still scanning, whether or not a scan is running.
  if (nearby_->peers()->count() == 0) return QStringLiteral("Scanning Wi-Fi network...");
  return QString::number(nearby_->peers()->count()) + QStringLiteral(" device(s) found on your Wi-Fi");
}

QString HomeScreenState::nearbyAddressText() const {
  if (_lanAddress.isNull()) return QStringLiteral("Searching for local peers...");
  return QStringLiteral("Your IP: ") + _lanAddress + QStringLiteral(" \u2022 Zero-cloud direct transfer");
}

QString HomeScreenState::nearbyListTitle() const {
  return QStringLiteral("Discovered on your Wi-Fi (%1)").arg(nearby_->peers()->count());
}

QString HomeScreenState::updateTitle() const { return QStringLiteral("Update available: v") + _offeredVersion; }

QString HomeScreenState::updateNotesText() const {
  return _offeredNotes.isNull() ? QStringLiteral("Tap to download the latest Kavri version.") : _offeredNotes;
}

// ---- Helpers ----

void HomeScreenState::_snack(const QString& message, SnackTone tone) { emit snackRequested(message, tone); }

void HomeScreenState::_copy(const QString& text) { QGuiApplication::clipboard()->setText(text); }

// ---- Navigation ----

void HomeScreenState::setSelectedTab(int index) {
  if (_selectedTab == index) return;
  _selectedTab = index;
  _changed(&HomeScreenState::selectedTabChanged);
}

void HomeScreenState::setDropMode(int mode) {
  if (_dropMode == mode) return;
  _dropMode = mode;
  _changed(&HomeScreenState::dropModeChanged);
}

// ---- Send view ----

void HomeScreenState::_appendSendPaths(const QList<QUrl>& files) {
  QStringList paths;
  // URLs that are not local files are dropped without a message.
  for (const QUrl& url : files)
    if (url.isLocalFile()) paths.push_back(url.toLocalFile());
  _sendFiles.appendNew(paths);
}

void HomeScreenState::pickFilesFromDevice(const QList<QUrl>& files) { _appendSendPaths(files); }

void HomeScreenState::addSendFilePaths(const QStringList& paths) { _sendFiles.appendNew(paths); }

void HomeScreenState::removeSendFile(const QString& path) { _sendFiles.removePath(path); }

void HomeScreenState::clearSendFiles() { _sendFiles.clear(); }

void HomeScreenState::handleCreateDrop() {
  // Nothing happens with an empty list or while a drop is being created.
  if (_sendFiles.count() == 0 || _creatingDrop) return;
  _creatingDrop = true;
  _changed(&HomeScreenState::creatingDropChanged);
  // The paths are copied now, so edits to the list while the work runs do not change this drop.
  const QStringList paths = _sendFiles.paths();
  engine_.run<Outcome<std::optional<json>>>(
      [paths] { return attempt<std::optional<json>>([&] { return P2PBridge::instance().createDrop(paths); }); },
      [this, sent = paths.size()](Outcome<std::optional<json>> out) {
        std::optional<QString> failure = out.failure;
        if (!failure && succeeded(out.value)) {
          try {
            const json& r = *out.value;
            // Every field is read before any member is assigned, so a malformed result leaves the
            // previous drop intact.
            QString pin = textField(r, "pin_code");
            QString ticket = textField(r, "ticket_payload");
            int files = static_cast<int>(integerField(r, "file_count", sent));
            qint64 bytes = integerField(r, "total_bytes", 0);
            _activeDropPin = pin;
            _activeDropTicket = ticket;
            _activeDropFileCount = files;
            _activeDropTotalBytes = bytes;
            _creatingDrop = false;
            emit activeDropChanged();
            emit creatingDropChanged();
            emit displayChanged();
            _snack(QStringLiteral("Quick Drop Ready! PIN: ") + pin);
            return;
          } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
          }
        }
        _creatingDrop = false;
        _changed(&HomeScreenState::creatingDropChanged);
        // A thrown call or a malformed result shows "Exception: …"; a result without success shows
        // its "error" text, or "Could not create drop".
        if (failure) {
          _snack(QStringLiteral("Exception: ") + *failure);
        } else {
          QString error = out.value ? textOr(*out.value, "error", QStringLiteral("Could not create drop"))
                                    : QStringLiteral("Could not create drop");
          _snack(QStringLiteral("Error: ") + error);
        }
      });
}

void HomeScreenState::copyPin() {
  _copy(_activeDropPin);
  _snack(QStringLiteral("PIN copied to clipboard!"));
}

void HomeScreenState::copyDropLink() {
  _copy(dropLink());
  _snack(QStringLiteral("Direct Wi-Fi link copied!"));
}

void HomeScreenState::copyDropTicket() {
  // A drop whose result had no ticket_payload keeps a null ticket, and then nothing is copied.
  if (_activeDropTicket.isNull()) return;
  _copy(_activeDropTicket);
  _snack(QStringLiteral("P2P Drop Ticket copied!"));
}

// ---- Receive view ----

void HomeScreenState::shareUploadLink() {
  _copy(uploadLink());
  _snack(QStringLiteral("Upload link copied to clipboard!"));
}

void HomeScreenState::regenerateSessionToken() {
  // The upload link is built from this token, so a link made with the old one no longer matches
  // it.
  setWebDropSessionToken(generateSessionToken());
  _snack(QStringLiteral("New 128-bit security token generated! Old QR expired."));
}

void HomeScreenState::pickDestinationFolder(const QUrl& folder) {
  if (!folder.isLocalFile()) return;
  QString path = folder.toLocalFile();
  // A local URL can still give an empty path; the destination is then left as it was.
  if (path.isEmpty()) return;
  _receiveDestination = path;
  _changed(&HomeScreenState::receiveDestinationChanged);
}

void HomeScreenState::handleReceiveDrop() {
  if (_receivingDrop) return;
  // Both inputs are trimmed, and either one is enough; the ticket is passed even when empty, while
  // an empty PIN passes no PIN at all.
  const QString pin = _pinController.text().trimmed();
  const QString ticket = _dropTicketController.text().trimmed();
  if (pin.isEmpty() && ticket.isEmpty()) {
    _snack(QStringLiteral("Please enter the 6-digit PIN or paste a Drop Ticket"));
    return;
  }
  _receivingDrop = true;
  // The previous result is cleared and the busy state emitted before the engine runs, so the UI
  // shows progress at once.
  _receiveMessage = QString();
  emit receivingDropChanged();
  emit receiveResultChanged();
  emit displayChanged();
  const QString destination = _receiveDestination;
  std::optional<QString> pinArg;
  if (!pin.isEmpty()) pinArg = pin;
  // The engine finds the sender by listening on the beacon port, which it
  // binds without address reuse; on Linux it cannot get the port while the
  // nearby listener holds it, and would hear no sender. The listener yields
  // the port for the receive and takes it back afterwards.
  const bool listening = nearby_->listening();
  if (listening) nearby_->stop();
  engine_.run<Outcome<std::optional<json>>>(
      [ticket, destination, pinArg] {
        return attempt<std::optional<json>>(
            [&] { return P2PBridge::instance().receiveDrop(ticket, destination, pinArg); });
      },
      [this, destination, listening](Outcome<std::optional<json>> out) {
        // The listener is taken back before the result is handled, on every outcome, unless the
        // state was disposed meanwhile.
        if (listening && !disposed_) nearby_->start();
        std::optional<QString> failure = out.failure;
        if (!failure && succeeded(out.value)) {
          try {
            const json& r = *out.value;
            // Missing counts read as 0.
            qint64 files = integerField(r, "files_transferred", 0);
            qint64 bytes = integerField(r, "bytes_transferred", 0);
            _receivingDrop = false;
            _receiveSucceeded = true;
            _receivedFileCount = static_cast<int>(files);
            _receivedByteCount = bytes;
            // For example, 2 files of 1536 bytes into /tmp give "Downloaded and verified 2 file(s)
            // (1.5 KB) directly into /tmp. Sender session self-destructed."
            _receiveMessage = QStringLiteral("Downloaded and verified ") + QString::number(files) +
                              QStringLiteral(" file(s) (") + text::kilobytes(static_cast<double>(bytes)) +
                              QStringLiteral(" KB) directly into ") + destination +
                              QStringLiteral(". Sender session self-destructed.");
            emit receivingDropChanged();
            emit receivedCountsChanged();
            emit receiveResultChanged();
            emit displayChanged();
            return;
          } catch (const std::exception& e) {
            failure = QString::fromUtf8(e.what());
          }
        }
        _receivingDrop = false;
        _receiveSucceeded = false;
        if (failure) {
          _receiveMessage = QStringLiteral("Error: ") + *failure;
        } else {
          // A result that is present but unsuccessful shows its "error" text; no result at all
          // shows the fixed authentication message.
          _receiveMessage = out.value
                                ? textOr(*out.value, "error", QStringLiteral("Authentication failed or drop expired"))
                                : QStringLiteral("Authentication failed or drop expired");
        }
        emit receivingDropChanged();
        emit receiveResultChanged();
        emit displayChanged();
      });
}

// ---- Backup tab ----

void HomeScreenState::toggleBackgroundService(bool on) {
  if (_backgroundSyncOn == on) return;
  _backgroundSyncOn = on;
  _changed(&HomeScreenState::backgroundSyncOnChanged);
}

void HomeScreenState::setWifiOnly(bool on) {
  if (_wifiOnly == on) return;
  _wifiOnly = on;
  _changed(&HomeScreenState::wifiOnlyChanged);
}

void HomeScreenState::requestBatteryOptimizationExemption() { _requestBatteryOptimizationExemption(); }

// ---- Folders tab and camera sheet ----

void HomeScreenState::setBackupSource(int source) {
  if (_backupSource == source) return;
  _backupSource = source;
  _changed(&HomeScreenState::backupSourceChanged);
}

// Shares a folder with the engine and, only when a ticket comes back, lists it, switches to tab 2
// and then runs after.
void HomeScreenState::_shareAndAdd(const QString& path, const QString& name, int files, double megabytes,
                                   std::function<void()> after) {
  // One share at a time: a second press would list the folder twice.
  if (_sharingFolder) return;
  _sharingFolder = true;
  _changed(&HomeScreenState::sharingFolderChanged);
  engine_.run<Outcome<std::optional<QString>>>(
      [path, name] {
        return attempt<std::optional<QString>>([&] { return P2PBridge::instance().shareFolder(path, name); });
      },
      [this, path, name, files, megabytes, after = std::move(after)](Outcome<std::optional<QString>> out) {
        // The busy flag is cleared first, on every outcome, so the action can be pressed again
        // even after a failure.
        _sharingFolder = false;
        _changed(&HomeScreenState::sharingFolderChanged);
        // No ticket: the action ends without a message.
        if (out.failure || !out.value) return;
        _folders.append({name, path, QStringLiteral("ARCHIVE (STORAGE SAVER)"), files, megabytes, *out.value});
        setSelectedTab(2);
        after();
      });
}

void HomeScreenState::turnOnBackup() {
  const QString name = _backupSource == 0 ? QStringLiteral("Camera Backup") : QStringLiteral("All Media Backup");
  // The entry shows fixed figures: 342 files and 1420.5 MB.
  _shareAndAdd(kPhotosPath, name, 342, 1420.5, [this, name] { _snack(name + QStringLiteral(" active")); });
}

void HomeScreenState::browseCustomFolder(const QUrl& folder) {
  if (!folder.isLocalFile()) return;
  addCustomFolder(folder.toLocalFile());
}

void HomeScreenState::addCustomFolder(const QString& path) {
  if (path.isEmpty()) return;
  // "/home/u/Pictures" gives "Pictures"; a path ending in a slash gives an empty name.
  const QString name = text::lastPathPart(path);
  _shareAndAdd(path, name, 1, 0.1, [this, name] { _snack(QStringLiteral("Now syncing folder: ") + name); });
}

void HomeScreenState::chooseFromGallery(const QList<QUrl>& files) { _appendSendPaths(files); }

void HomeScreenState::backUpToComputer() {
  _shareAndAdd(kPhotosPath, QStringLiteral("Camera Backup"), 1, 120.0,
               [this] { _snack(QStringLiteral("Backup turned on")); });
}

// ---- Devices tab ----

void HomeScreenState::pasteJoinTicket() {
  QString text = QGuiApplication::clipboard()->text();
  // An empty clipboard, or a controller already deleted by dispose, leaves the field unchanged.
  if (text.isEmpty() || !_joinTicketController) return;
  _joinTicketController->setText(text.trimmed());
  _snack(QStringLiteral("Ticket pasted from clipboard"));
}

void HomeScreenState::joinAndStartSyncing() {
  if (!_joinTicketController || _joiningFolder) return;
  const QString ticket = _joinTicketController->text().trimmed();
  // An empty or blank ticket does nothing and shows no message.
  if (ticket.isEmpty()) return;
  _joiningFolder = true;
  _changed(&HomeScreenState::joiningFolderChanged);
  engine_.run<Outcome<int>>(
      [ticket] { return attempt<int>([&] { return P2PBridge::instance().syncTicket(ticket, kJoinFolder); }); },
      [this, ticket](Outcome<int> out) {
        _joiningFolder = false;
        _changed(&HomeScreenState::joiningFolderChanged);
        // syncTicket does not throw; a failure counts as a failed sync.
        int status = out.failure ? -3 : out.value;
        // Any non-zero status only shows its code, for example "(code: -3)" when the call threw,
        // and no folder is added.
        if (status != 0) {
          _snack(QStringLiteral("Direct QUIC sync connecting (code: %1)...").arg(status));
          return;
        }
        // The joined ticket is kept as the entry's pairing ticket, so copying it needs no new
        // share.
        _folders.append({QStringLiteral("Synced Peer Folder"), kJoinFolder, QStringLiteral("ARCHIVE (STORAGE SAVER)"),
                         2, 1.0, ticket});
        if (_joinTicketController) _joinTicketController->clear();
        setSelectedTab(2);
        _snack(QStringLiteral("Folder joined successfully!"), Success);
      });
}

void HomeScreenState::getFolderTicket(int row, std::function<void(const QString&)> done) {
  // An invalid row answers at once with a null ticket.
  if (row < 0 || row >= _folders.count()) {
    done(QString());
    return;
  }
  const SyncFolderItem& item = _folders.at(row);
  // A known ticket answers at once, without the engine.
  if (!item.pairingTicket.isEmpty()) {
    done(item.pairingTicket);
    return;
  }
  // Callbacks for the same row wait together, so one share answers all of them.
  auto& waiting = pendingTickets_[row];
  waiting.push_back(std::move(done));
  if (waiting.size() > 1) return;  // a share of this folder is already running
  const QString path = item.localPath, name = item.displayName;
  engine_.run<Outcome<std::optional<QString>>>(
      [path, name] {
        return attempt<std::optional<QString>>([&] { return P2PBridge::instance().shareFolder(path, name); });
      },
      [this, row](Outcome<std::optional<QString>> out) {
        QString ticket;
        // Kept once known; without one the next request shares again.
        if (!out.failure && out.value) {
          ticket = *out.value;
          _folders.setPairingTicket(row, ticket);
        }
        // take removes the row's waiters, so the next request starts afresh; every waiter gets the
        // same ticket, null when the share failed.
        const auto callbacks = pendingTickets_.take(row);
        for (const auto& cb : callbacks) cb(ticket);
      });
}

void HomeScreenState::copyFolderTicket(int row) {
  getFolderTicket(row, [this](const QString& ticket) {
    // A failed share gives a null ticket, so nothing is copied and no message appears.
    if (ticket.isNull()) return;
    _copy(ticket);
    _snack(QStringLiteral("Ticket copied! Run on PC: kavri join ") + ticket, Info);
  });
}

void HomeScreenState::showFolderQrDialog(int row) {
  // The name is read now, before a possible share, so the dialog shows the row's name as it was
  // when the request was made.
  const QString name = row >= 0 && row < _folders.count() ? _folders.at(row).displayName : QString();
  getFolderTicket(row, [this, name](const QString& ticket) {
    if (ticket.isEmpty()) {
      _snack(QStringLiteral("Could not generate pairing ticket for this folder."));
      return;
    }
    emit folderQrDialogRequested(name, ticket);
  });
}

void HomeScreenState::copyTicketFromQrDialog(const QString& ticket) {
  _copy(ticket);
  _snack(QStringLiteral("Pairing ticket copied! Run on PC: kavri join ") + ticket, Info);
}

QString HomeScreenState::joinCommand(const QString& ticket) const {
  return QStringLiteral("Or paste into PC terminal: kavri join ") + ticket;
}

// ---- Nearby tab and update banner ----

void HomeScreenState::_startWebDropServer() { _webServer->start(); }

void HomeScreenState::_stopWebDropServer() { _webServer->stop(); }

void HomeScreenState::_startNearbyBeacon() { nearby_->start(); }

void HomeScreenState::_stopNearbyBeacon() { nearby_->stop(); }

void HomeScreenState::_checkForAppUpdates(bool manual) { updates_->checkForAppUpdates(manual); }

void HomeScreenState::scanNearby() { nearby_->scanNearby(); }

void HomeScreenState::pairWithPeer(const QString& peerNodeId, const QString& address) {
  nearby_->pairWithPeer(peerNodeId, address);
}

void HomeScreenState::sendPhotosToPeer(const QString& peerNodeId, const QString& address) {
  // A peer that has gone from the list gives -1, and nothing happens.
  const int row = nearby_->peers()->rowOf(peerNodeId, address);
  if (row < 0) return;
  const QString name = nearby_->peers()->at(row).displayName;
  setSelectedTab(0);
  // shortName flattens the peer's own name and cuts it at 64 code points.
  _snack(QStringLiteral("Selected ") + text::shortName(name) + QStringLiteral(". Choose photos and tap Send."));
}

void HomeScreenState::checkForAppUpdates(bool manual) { _checkForAppUpdates(manual); }

void HomeScreenState::openDownloadUrl() {
  // A null address means no offer has arrived, so nothing is opened.
  if (!_downloadAddress.isNull()) app_net::UpdateChecker::openDownloadUrl(_downloadAddress);
}

void HomeScreenState::dismissUpdateBanner() {
  updates_->closeBanner();
  // The flag is cleared here as well as in the checker, so the banner hides without waiting for
  // offerChanged.
  setUpdateAvailable(false);
}

// ---- Pairing requests from other devices ----

bool HomeScreenState::pairDialogOpen() const { return !net_host_->questions().empty(); }

// Only the front question is shown; the others wait until it is answered.
QString HomeScreenState::pairDialogText() const {
  if (net_host_->questions().empty()) return QString();
  const app_net::PairingQuestion& q = net_host_->questions().front();
  // The names are the requester's own words: cut short, so that the
  // sentence that says who asks stays in view.
  return text::shortName(q.deviceName) + QStringLiteral(" (") + q.requesterAddress +
         QStringLiteral(") wants this computer to sync its folder \"") + text::shortName(q.folderName) +
         QStringLiteral("\".");
}

void HomeScreenState::answerPairing(bool accept) {
  if (net_host_->questions().empty()) return;
  const quint64 id = net_host_->questions().front().id;
  // Answering closes the question; the server withdraws nothing more.
  net_host_->pairingWithdrawn(id);
  // The web server gets the answer for the same id that was just removed from the host's
  // questions.
  _webServer->answerPairing(id, accept);
}

void HomeScreenState::_joinPairedFolder(const QString& ticket, const QString& folderName,
                                        const QString& deviceName) {
  // The join's status is not shown: the device that asked hears "paired"
  // at once, and a failure only reaches the debug log.
  engine_.run<Outcome<int>>(
      [ticket] { return attempt<int>([&] { return P2PBridge::instance().syncTicket(ticket, kPairedFolder); }); },
      [](Outcome<int> out) {
        if (out.failure) qDebug().noquote() << QStringLiteral("Background sync error: ") + *out.failure;
      });
  // The engine call is already queued here; after dispose only the list entry is skipped.
  if (disposed_) return;
  // The entry is named after the folder and the device, for example "Photos (Laptop)", and uses
  // fixed figures of 342 files and 1420.5 MB.
  _folders.append({folderName + QStringLiteral(" (") + deviceName + QStringLiteral(")"), kPairedFolder,
                   QStringLiteral("ARCHIVE (STORAGE SAVER)"), 342, 1420.5, ticket});
}

}  // namespace kavri::app
