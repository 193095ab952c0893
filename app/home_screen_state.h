#pragma once
// The whole state of the app's one screen and everything it does. The QML
// screens only lay out and bind these properties and call these methods.
//
// Members keep the names of the app's field table (`_selectedTab`, ...); the
// properties QML sees drop the leading underscore. Every change of a field
// that the screen shows emits its notify signal (and `displayChanged`, which
// the formatted texts derived from several fields follow).
//
// Engine work runs on the engine worker thread (services/engine_worker.h),
// one call at a time in call order; the state changes that follow a call are
// made on this object's thread when the call returns, in the documented
// order, and the busy flags keep the buttons disabled meanwhile.

#include <functional>
#include <memory>
#include <optional>

#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include "app/models/folder_list_model.h"
#include "app/models/send_files_model.h"
#include "app/net/nearby_peer_model.h"
#include "app/services/engine_worker.h"
#include "app/text_controller.h"

namespace kavri::app_net {
class NearbyService;
class UpdateChecker;
class WebDropServer;
}  // namespace kavri::app_net

namespace kavri::app {

class NetworkHost;
using NearbyPeer = app_net::NearbyPeer;
using NearbyPeerModel = app_net::NearbyPeerModel;

class HomeScreenState : public QObject {
  Q_OBJECT

  // ---- Fields ----
  Q_PROPERTY(int selectedTab READ selectedTab WRITE setSelectedTab NOTIFY selectedTabChanged)
  Q_PROPERTY(bool engineReady READ engineReady NOTIFY engineReadyChanged)
  Q_PROPERTY(QString localNodeId READ localNodeId NOTIFY localNodeIdChanged)
  Q_PROPERTY(int enginePort READ enginePort NOTIFY enginePortChanged)
  Q_PROPERTY(kavri::app::FolderListModel* folders READ folders CONSTANT)
  Q_PROPERTY(int dropMode READ dropMode WRITE setDropMode NOTIFY dropModeChanged)
  Q_PROPERTY(kavri::app::SendFilesModel* sendFiles READ sendFiles CONSTANT)
  Q_PROPERTY(QString activeDropPin READ activeDropPin NOTIFY activeDropChanged)
  Q_PROPERTY(QString activeDropTicket READ activeDropTicket NOTIFY activeDropChanged)
  Q_PROPERTY(int activeDropFileCount READ activeDropFileCount NOTIFY activeDropChanged)
  Q_PROPERTY(qint64 activeDropTotalBytes READ activeDropTotalBytes NOTIFY activeDropChanged)
  Q_PROPERTY(bool creatingDrop READ creatingDrop NOTIFY creatingDropChanged)
  Q_PROPERTY(bool receivingDrop READ receivingDrop NOTIFY receivingDropChanged)
  // A join ("Join & Start Syncing") or a share that adds a folder ("Turn on
  // backup", a custom folder, "Back up to computer") runs in the engine;
  // its buttons stay disabled meanwhile.
  Q_PROPERTY(bool joiningFolder READ joiningFolder NOTIFY joiningFolderChanged)
  Q_PROPERTY(bool sharingFolder READ sharingFolder NOTIFY sharingFolderChanged)
  Q_PROPERTY(QString receiveMessage READ receiveMessage NOTIFY receiveResultChanged)
  Q_PROPERTY(bool receiveSucceeded READ receiveSucceeded NOTIFY receiveResultChanged)
  Q_PROPERTY(int receivedFileCount READ receivedFileCount NOTIFY receivedCountsChanged)
  Q_PROPERTY(qint64 receivedByteCount READ receivedByteCount NOTIFY receivedCountsChanged)
  Q_PROPERTY(kavri::app::TextController* pinController READ pinController CONSTANT)
  Q_PROPERTY(kavri::app::TextController* dropTicketController READ dropTicketController CONSTANT)
  Q_PROPERTY(kavri::app::TextController* joinTicketController READ joinTicketController CONSTANT)
  Q_PROPERTY(QString receiveDestination READ receiveDestination NOTIFY receiveDestinationChanged)
  Q_PROPERTY(int backupSource READ backupSource WRITE setBackupSource NOTIFY backupSourceChanged)
  Q_PROPERTY(bool backgroundSyncOn READ backgroundSyncOn NOTIFY backgroundSyncOnChanged)
  Q_PROPERTY(bool wifiOnly READ wifiOnly WRITE setWifiOnly NOTIFY wifiOnlyChanged)
  Q_PROPERTY(QString lanAddress READ lanAddress NOTIFY lanAddressChanged)
  Q_PROPERTY(bool webServerRunning READ webServerRunning NOTIFY webServerRunningChanged)
  Q_PROPERTY(QString latestUpload READ latestUpload NOTIFY latestUploadChanged)
  Q_PROPERTY(QString webDropSessionToken READ webDropSessionToken NOTIFY webDropSessionTokenChanged)
  Q_PROPERTY(kavri::app_net::NearbyPeerModel* nearbyPeers READ nearbyPeers CONSTANT)
  Q_PROPERTY(bool scanning READ scanning NOTIFY scanningChanged)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateAvailableChanged)
  Q_PROPERTY(QString offeredVersion READ offeredVersion NOTIFY offerChanged)
  Q_PROPERTY(QString offeredNotes READ offeredNotes NOTIFY offerChanged)
  Q_PROPERTY(QString downloadAddress READ downloadAddress NOTIFY offerChanged)
  Q_PROPERTY(bool checkingUpdate READ checkingUpdate NOTIFY checkingUpdateChanged)

  // ---- Texts and flags derived from the fields ----
  Q_PROPERTY(int bodyIndex READ bodyIndex NOTIFY selectedTabChanged)
  Q_PROPERTY(QString engineStatusText READ engineStatusText NOTIFY displayChanged)
  Q_PROPERTY(QString nodeIdText READ nodeIdText NOTIFY displayChanged)
  Q_PROPERTY(QString portText READ portText NOTIFY displayChanged)
  Q_PROPERTY(QString appVersionText READ appVersionText CONSTANT)
  Q_PROPERTY(QString folderListTitle READ folderListTitle NOTIFY displayChanged)
  Q_PROPERTY(QString backgroundBadge READ backgroundBadge NOTIFY displayChanged)
  Q_PROPERTY(QString backgroundLine READ backgroundLine NOTIFY displayChanged)
  Q_PROPERTY(QString backupSourceCaption READ backupSourceCaption NOTIFY displayChanged)
  Q_PROPERTY(QString sendSelectedTitle READ sendSelectedTitle NOTIFY displayChanged)
  Q_PROPERTY(QString sendButtonText READ sendButtonText NOTIFY displayChanged)
  Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY displayChanged)
  Q_PROPERTY(bool hasActiveDrop READ hasActiveDrop NOTIFY displayChanged)
  Q_PROPERTY(bool hasActiveDropTicket READ hasActiveDropTicket NOTIFY displayChanged)
  Q_PROPERTY(QStringList pinCharacters READ pinCharacters NOTIFY displayChanged)
  Q_PROPERTY(QString dropSummary READ dropSummary NOTIFY displayChanged)
  Q_PROPERTY(QString dropLink READ dropLink NOTIFY displayChanged)
  Q_PROPERTY(QString uploadLink READ uploadLink NOTIFY displayChanged)
  Q_PROPERTY(QString portalBadge READ portalBadge NOTIFY displayChanged)
  Q_PROPERTY(QString tokenBadge READ tokenBadge NOTIFY displayChanged)
  Q_PROPERTY(bool hasLatestUpload READ hasLatestUpload NOTIFY displayChanged)
  Q_PROPERTY(QString latestUploadLine READ latestUploadLine NOTIFY displayChanged)
  Q_PROPERTY(QString receiveButtonText READ receiveButtonText NOTIFY displayChanged)
  Q_PROPERTY(bool hasReceiveResult READ hasReceiveResult NOTIFY displayChanged)
  Q_PROPERTY(QString receiveResultTitle READ receiveResultTitle NOTIFY displayChanged)
  Q_PROPERTY(QString nearbyStatusText READ nearbyStatusText NOTIFY displayChanged)
  Q_PROPERTY(QString nearbyAddressText READ nearbyAddressText NOTIFY displayChanged)
  Q_PROPERTY(QString nearbyListTitle READ nearbyListTitle NOTIFY displayChanged)
  Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY displayChanged)
  Q_PROPERTY(QString updateNotesText READ updateNotesText NOTIFY displayChanged)
  // The pairing question of another device (its /api/pair request): shown
  // while one waits for the user's "Accept" or "Decline".
  Q_PROPERTY(bool pairDialogOpen READ pairDialogOpen NOTIFY pairDialogChanged)
  Q_PROPERTY(QString pairDialogText READ pairDialogText NOTIFY pairDialogChanged)

 public:
  // Snack bar colours: plain, green (success), blue (information).
  enum SnackTone { Plain = 0, Success = 1, Info = 2 };
  Q_ENUM(SnackTone)

  static constexpr int kWebPort = 45455;
  // The address in the links while the LAN address is not known: a fixed
  // private address.
  static constexpr const char* kFallbackAddress = "192.168.1.100";

  explicit HomeScreenState(QObject* parent = nullptr);
  ~HomeScreenState() override;

  // Start-up, in order: a fresh session token; the engine starts and the
  // first folder is shared (on the engine thread); then, whatever the
  // outcome, the background services start. Emits startupFinished.
  Q_INVOKABLE void initState();
  // Ends the background services (also done on destruction).
  void dispose();

  // ---- Field getters ----
  int selectedTab() const { return _selectedTab; }
  bool engineReady() const { return _engineReady; }
  QString localNodeId() const { return _localNodeId; }
  int enginePort() const { return _enginePort; }
  FolderListModel* folders() { return &_folders; }
  int dropMode() const { return _dropMode; }
  SendFilesModel* sendFiles() { return &_sendFiles; }
  QString activeDropPin() const { return _activeDropPin; }
  QString activeDropTicket() const { return _activeDropTicket; }
  int activeDropFileCount() const { return _activeDropFileCount; }
  qint64 activeDropTotalBytes() const { return _activeDropTotalBytes; }
  bool creatingDrop() const { return _creatingDrop; }
  bool receivingDrop() const { return _receivingDrop; }
  bool joiningFolder() const { return _joiningFolder; }
  bool sharingFolder() const { return _sharingFolder; }
  QString receiveMessage() const { return _receiveMessage; }
  bool receiveSucceeded() const { return _receiveSucceeded; }
  int receivedFileCount() const { return _receivedFileCount; }
  qint64 receivedByteCount() const { return _receivedByteCount; }
  TextController* pinController() { return &_pinController; }
  TextController* dropTicketController() { return &_dropTicketController; }
  TextController* joinTicketController() { return _joinTicketController; }
  QString receiveDestination() const { return _receiveDestination; }
  int backupSource() const { return _backupSource; }
  bool backgroundSyncOn() const { return _backgroundSyncOn; }
  bool wifiOnly() const { return _wifiOnly; }
  QString lanAddress() const { return _lanAddress; }
  bool webServerRunning() const { return _webServerRunning; }
  QString latestUpload() const { return _latestUpload; }
  QString webDropSessionToken() const { return _webDropSessionToken; }
  NearbyPeerModel* nearbyPeers();
  bool scanning() const { return _scanning; }
  bool updateAvailable() const { return _updateAvailable; }
  QString offeredVersion() const { return _offeredVersion; }
  QString offeredNotes() const { return _offeredNotes; }
  QString downloadAddress() const { return _downloadAddress; }
  bool checkingUpdate() const { return _checkingUpdate; }

  // ---- Setters for the app's background services (browser drop server,
  // nearby discovery, update check). A null text is "not known". ----
  void setLanAddress(const QString& address);
  void setWebServerRunning(bool running);
  void setLatestUpload(const QString& name);
  void setWebDropSessionToken(const QString& token);
  void setReceivedCounts(int files, qint64 bytes);
  void setScanning(bool scanning);
  void setUpdateAvailable(bool available);
  void setOffer(const QString& version, const QString& notes, const QString& downloadAddress);
  void setCheckingUpdate(bool checking);
  // The device address of the links: the LAN address, or the fallback.
  QString deviceAddress() const;
  // The first folder's ticket, sharing it on first need (null when the
  // engine gives none); `done` runs on this object's thread.
  void getFolderTicket(int row, std::function<void(const QString&)> done);
  // A fresh browser session token: 16 secure random bytes as 32 lowercase
  // hexadecimal digits.
  static QString generateSessionToken();

  // ---- Derived texts ----
  int bodyIndex() const;
  QString engineStatusText() const;
  QString nodeIdText() const;
  QString portText() const;
  QString appVersionText() const { return QStringLiteral("v1.0.1 (build 2)"); }
  QString folderListTitle() const;
  QString backgroundBadge() const;
  QString backgroundLine() const;
  QString backupSourceCaption() const;
  QString sendSelectedTitle() const;
  QString sendButtonText() const;
  bool sendEnabled() const;
  bool hasActiveDrop() const { return !_activeDropPin.isNull(); }
  bool hasActiveDropTicket() const { return !_activeDropTicket.isNull(); }
  QStringList pinCharacters() const;
  QString dropSummary() const;
  QString dropLink() const;
  QString uploadLink() const;
  QString portalBadge() const;
  QString tokenBadge() const;
  bool hasLatestUpload() const { return !_latestUpload.isNull(); }
  QString latestUploadLine() const;
  QString receiveButtonText() const;
  bool hasReceiveResult() const { return !_receiveMessage.isNull(); }
  QString receiveResultTitle() const;
  QString nearbyStatusText() const;
  QString nearbyAddressText() const;
  QString nearbyListTitle() const;
  QString updateTitle() const;
  QString updateNotesText() const;
  bool pairDialogOpen() const;
  QString pairDialogText() const;

  // ---- Actions ----
  // Navigation and the Quick Drop mode.
  Q_INVOKABLE void setSelectedTab(int index);
  Q_INVOKABLE void setDropMode(int mode);
  // Send view.
  Q_INVOKABLE void pickFilesFromDevice(const QList<QUrl>& files);  // the file picker's result
  Q_INVOKABLE void addSendFilePaths(const QStringList& paths);
  Q_INVOKABLE void removeSendFile(const QString& path);
  Q_INVOKABLE void clearSendFiles();
  Q_INVOKABLE void handleCreateDrop();
  Q_INVOKABLE void copyPin();
  Q_INVOKABLE void copyDropLink();
  Q_INVOKABLE void copyDropTicket();
  // Receive view.
  Q_INVOKABLE void shareUploadLink();
  Q_INVOKABLE void regenerateSessionToken();
  Q_INVOKABLE void pickDestinationFolder(const QUrl& folder);  // the folder picker's result
  Q_INVOKABLE void handleReceiveDrop();
  // Backup tab.
  Q_INVOKABLE void toggleBackgroundService(bool on);
  Q_INVOKABLE void setWifiOnly(bool on);
  Q_INVOKABLE void requestBatteryOptimizationExemption();
  // Folders tab and camera sheet.
  Q_INVOKABLE void setBackupSource(int source);
  Q_INVOKABLE void turnOnBackup();
  Q_INVOKABLE void browseCustomFolder(const QUrl& folder);  // the folder picker's result
  Q_INVOKABLE void addCustomFolder(const QString& path);
  Q_INVOKABLE void chooseFromGallery(const QList<QUrl>& files);  // the file picker's result
  Q_INVOKABLE void backUpToComputer();
  // Devices tab.
  Q_INVOKABLE void pasteJoinTicket();
  Q_INVOKABLE void joinAndStartSyncing();
  Q_INVOKABLE void copyFolderTicket(int row);
  Q_INVOKABLE void showFolderQrDialog(int row);
  Q_INVOKABLE void copyTicketFromQrDialog(const QString& ticket);
  Q_INVOKABLE QString joinCommand(const QString& ticket) const;
  // Nearby tab and the update banner (services plug in here).
  Q_INVOKABLE void scanNearby();
  // The card's entry by its node id and address; nothing when no entry
  // with both is listed any more.
  Q_INVOKABLE void pairWithPeer(const QString& peerNodeId, const QString& address);
  Q_INVOKABLE void sendPhotosToPeer(const QString& peerNodeId, const QString& address);
  Q_INVOKABLE void checkForAppUpdates(bool manual);
  Q_INVOKABLE void openDownloadUrl();
  Q_INVOKABLE void dismissUpdateBanner();
  // The user's answer to the pairing question on show.
  Q_INVOKABLE void answerPairing(bool accept);

 signals:
  void selectedTabChanged();
  void engineReadyChanged();
  void localNodeIdChanged();
  void enginePortChanged();
  void dropModeChanged();
  void activeDropChanged();
  void creatingDropChanged();
  void receivingDropChanged();
  void joiningFolderChanged();
  void sharingFolderChanged();
  void receiveResultChanged();
  void receivedCountsChanged();
  void receiveDestinationChanged();
  void backupSourceChanged();
  void backgroundSyncOnChanged();
  void wifiOnlyChanged();
  void lanAddressChanged();
  void webServerRunningChanged();
  void latestUploadChanged();
  void webDropSessionTokenChanged();
  void scanningChanged();
  void updateAvailableChanged();
  void offerChanged();
  void checkingUpdateChanged();
  void displayChanged();

  // A snack bar to show for 4 seconds (tone: SnackTone).
  void snackRequested(const QString& message, int tone);
  // The folder QR dialog of folder `name` with its pairing ticket.
  void folderQrDialogRequested(const QString& name, const QString& ticket);
  // Start-up has finished: the engine call returned and the services were
  // started.
  void startupFinished();
  void pairDialogChanged();

 private:
  void _initEngine();
  void _afterEngineStart();
  void _requestBatteryOptimizationExemption() {}
  // Background services, plugged in by the browser drop server, nearby
  // discovery and the update check.
  void _startWebDropServer();
  void _stopWebDropServer();
  void _startNearbyBeacon();
  void _stopNearbyBeacon();
  void _checkForAppUpdates(bool manual);
  // The pairing dialog follows the first waiting question.
  void _pairQuestionsChanged() { emit pairDialogChanged(); }
  // After "Accept": joins the folder of the ticket into the fixed folder
  // and lists it.
  void _joinPairedFolder(const QString& ticket, const QString& folderName, const QString& deviceName);
  friend class NetworkHost;

  void _shareAndAdd(const QString& path, const QString& name, int files, double megabytes,
                    std::function<void()> after);
  void _appendSendPaths(const QList<QUrl>& files);
  void _snack(const QString& message, SnackTone tone = Plain);
  void _copy(const QString& text);
  void _changed(void (HomeScreenState::*signal)());

  int _selectedTab = 0;
  bool _engineReady = false;
  QString _localNodeId;
  int _enginePort = 0;
  FolderListModel _folders;
  int _dropMode = 0;
  SendFilesModel _sendFiles;
  QString _activeDropPin;
  QString _activeDropTicket;
  int _activeDropFileCount = 0;
  qint64 _activeDropTotalBytes = 0;
  bool _creatingDrop = false;
  bool _receivingDrop = false;
  bool _joiningFolder = false;
  bool _sharingFolder = false;
  QString _receiveMessage;
  bool _receiveSucceeded = false;
  int _receivedFileCount = 0;
  qint64 _receivedByteCount = 0;
  TextController _pinController;
  TextController _dropTicketController;
  TextController* _joinTicketController;  // released by dispose
  QString _receiveDestination = QStringLiteral("./received_drop");
  int _backupSource = 0;
  bool _backgroundSyncOn = true;
  bool _wifiOnly = false;
  QString _lanAddress;
  bool _webServerRunning = false;
  QString _latestUpload;
  QString _webDropSessionToken;
  bool _scanning = false;
  bool _updateAvailable = false;
  QString _offeredVersion;
  QString _offeredNotes;
  QString _downloadAddress;
  bool _checkingUpdate = false;

  bool started_ = false;
  bool disposed_ = false;
  // Ticket requests waiting for a share of their folder (by row), so that
  // two requests made while one share runs share the folder once.
  QHash<int, QList<std::function<void(const QString&)>>> pendingTickets_;
  EngineCalls engine_{this};

  // The network services and the host they talk to (declared first, so
  // that it outlives them).
  std::unique_ptr<NetworkHost> net_host_;
  std::unique_ptr<app_net::WebDropServer> _webServer;
  std::unique_ptr<app_net::NearbyService> nearby_;
  std::unique_ptr<app_net::UpdateChecker> updates_;
};

}  // namespace kavri::app
