// The app without its engine library: it opens normally, shows its
// engine-less texts, and every engine action gives its engine-less answer.
#include <cstdlib>
#include <vector>
#include <QClipboard>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "app/display_text.h"
#include "tests/app/app_harness.h"

namespace kavri::app::testing {
namespace {

// Fixture for the cases that run without the engine. gtest builds a new fixture, and so a new
// AppWindow, for each case. SetUp stops a case before its body runs unless the window exists and
// has finished starting up. state() and snack() are shortcuts to the home screen's state object
// and to the current text of the snack bar item.
class NoEngine : public ::testing::Test {
 protected:
  // These cases run on a machine without a LAN address (the namespace's
  // LAN interface loses its address), so the links use the fallback address
  // and the nearby tab searches.
  static void SetUpTestSuite() { ASSERT_EQ(std::system("ip addr flush dev kv0"), 0); }
  // Both checks are assertions, so a window that failed to build or start ends the case here and
  // does not show up as scattered text mismatches later.
  void SetUp() override {
    ASSERT_TRUE(app.created());
    ASSERT_TRUE(app.waitForStartup());
  }
  HomeScreenState& state() { return *app.state(); }
  QString snack() const { return app.textOf("snackText"); }
  AppWindow app;
};

// With no engine, the sheet shows fixed texts while the state's engine fields keep their empty
// values. The sheet shows "45454 (UDP)" while enginePort() is 0, so the shown port text is not the
// current enginePort value.
TEST_F(NoEngine, DiagnosticsShowTheEngineAsInitializing) {
  app.click(app.item("diagnosticsButton"));
  ASSERT_TRUE(app.waitForText("Kavri System Diagnostics"));
  EXPECT_EQ(app.textOf("diagEngine"), "Initializing");
  EXPECT_EQ(app.textOf("diagNodeId"), "node_auto_gen");
  EXPECT_EQ(app.textOf("diagPort"), "45454 (UDP)");
  EXPECT_EQ(app.textOf("diagVersion"), "v1.0.1 (build 2)");
  // Each label is checked on its own and streamed into the failure message, so a failure names
  // exactly which label is missing.
  for (const char* text : {"Kavri Engine", "Node ID", "Listening Port", "Encryption", "TLS 1.3 End-to-End",
                           "Integrity Check", "BLAKE3 Cryptographic Chunking", "Zero-Custody",
                           "Direct Peer-to-Peer (No Cloud Servers)", "App Version", "Check for Updates", "Close"})
    EXPECT_TRUE(app.showsText(text)) << text;
  // The engine-less defaults are: not ready, port zero, and a null (not merely empty) node id.
  EXPECT_FALSE(state().engineReady());
  EXPECT_EQ(state().enginePort(), 0);
  EXPECT_TRUE(state().localNodeId().isNull());
  // "Close" closes the sheet.
  app.closePopup("diagnosticsSheet");
  // Once the popup closes, its heading must be gone from the visible texts.
  EXPECT_FALSE(app.showsText("Kavri System Diagnostics"));
}

// Reads every state property straight after start-up, before any click, so each expectation here
// is the value the screen starts with.
TEST_F(NoEngine, StartsWithTheFieldTablesInitialValues) {
  HomeScreenState& s = state();
  EXPECT_EQ(s.selectedTab(), 0);
  EXPECT_EQ(s.dropMode(), 0);
  EXPECT_EQ(s.sendFiles()->count(), 0);
  EXPECT_TRUE(s.activeDropPin().isNull());
  EXPECT_TRUE(s.activeDropTicket().isNull());
  EXPECT_FALSE(s.creatingDrop());
  EXPECT_FALSE(s.receivingDrop());
  EXPECT_TRUE(s.receiveMessage().isNull());
  EXPECT_EQ(s.receiveDestination(), "./received_drop");
  EXPECT_EQ(s.backupSource(), 0);
  EXPECT_TRUE(s.backgroundSyncOn());
  EXPECT_FALSE(s.wifiOnly());
  EXPECT_TRUE(s.lanAddress().isNull());
  EXPECT_TRUE(s.webServerRunning());  // the browser drop server started with the screen
  EXPECT_TRUE(s.latestUpload().isNull());
  // The session token is 32 lowercase hex digits. At 4 bits per digit that is 32 × 4 = 128 bits,
  // which matches the "128-Bit Token" badge checked in TokenBadgeFollowsARefresh.
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(s.webDropSessionToken()).hasMatch());
  EXPECT_EQ(s.nearbyPeers()->count(), 0);
  EXPECT_FALSE(s.scanning());
  EXPECT_FALSE(s.updateAvailable());
  // The start-up check of the update site ends (silently: no site).
  EXPECT_TRUE(waitFor([&] { return !s.checkingUpdate(); }));
  EXPECT_FALSE(s.updateAvailable());
  // Exactly one seeded folder. The assertion guards the at(0) below.
  ASSERT_EQ(s.folders()->count(), 1);
  const SyncFolderItem& first = s.folders()->at(0);
  EXPECT_EQ(first.displayName, "Camera & Photos");
  EXPECT_EQ(first.localPath, "/storage/emulated/0/DCIM/Camera");
  EXPECT_EQ(first.modeLabel, "ARCHIVE (STORAGE SAVER)");
  EXPECT_TRUE(first.pairingTicket.isNull());
  // The banner stays hidden because updateAvailable stayed false.
  EXPECT_FALSE(app.item("updateBanner")->isVisible());
}

// One tab to visit: the object name of its navigation item, the selectedTab value that clicking it
// must produce, and the strings that tab must show.
struct TabTexts {
  const char* destination;
  int index;
  std::vector<const char*> texts;
};

// Visits the five navigation items in order and checks each tab's visible texts.
TEST_F(NoEngine, EachTabShowsItsTexts) {
  const std::vector<TabTexts> tabs = {
      {"nav_Photos", 0,
       {"Direct transfer", "Send photos and files directly to another phone or computer.", "Send", "Receive",
        "Camera photos", "Photos and videos from camera", "Other files", "Send with PIN"}},
      {"nav_Nearby", 1,
       {"Nearby Devices", "Fast transfer & 1-tap backup on local Wi-Fi", "Scanning Wi-Fi network...",
        "Searching for local peers...", "No nearby devices yet",
        "Open Kavri on your computer or other phone on the same Wi-Fi to pair automatically.", "Scan Wi-Fi Now",
        "100% Private Local Discovery",
        "Nearby detection only communicates with devices inside your physical Wi-Fi network using encrypted "
        "beacons. No files or IP addresses ever leave your home."}},
      {"nav_Backup", 2,
       {"Background Auto-Sync", "ACTIVE 24/7", "Syncs photos & drops automatically even when screen is locked.",
        "Direct LAN Speed:", "~78.4 - 112 MB/s", "Transport & Crypto:", "QUIC UDP \u2022 TLS 1.3",
        "Smart Delta Sync:", "Only new/changed files sent", "Wi-Fi Only", "Battery: Optimize",
        "Synchronized Folders (1)", "Add Folder", "Camera & Photos", "/storage/emulated/0/DCIM/Camera",
        "Storage saver", "342 files \u2022 1420.5 MB", "Backed up to computer"}},
      {"nav_Folders", 3,
       {"Backup folders", "Choose device folders to back up directly to your computer.", "Back up photos & videos",
        "Original quality to your computer",
        "Photos back up directly to your computer over Wi-Fi. Free up space on your phone without losing your "
        "originals.",
        "Camera only", "Device folders", "Camera roll (DCIM)", "Turn on backup", "Or Pick Any Custom Folder",
        "Browse Folders on Phone..."}},
      {"nav_Devices", 4,
       {"Devices & Computer Sync",
        "Pair your phone and computer for 24/7 background photo backup and continuous folder sync over local "
        "Wi-Fi.",
        "What is a pair ticket?", "Join Folder from Computer",
        "Paste the ticket generated by your PC to sync that folder to this phone:", "Join & Start Syncing",
        "Your Phone Folders (Share to PC)",
        "To back up these phone folders to your computer, copy their ticket or display their QR code:",
        "Camera & Photos", "Copy Ticket", "Show QR"}},
  };
  // Each click must move selectedTab to the expected index before any text is searched. The ASSERT
  // ends the case if a click does not switch, because every later text check would then fail for
  // the wrong reason.
  for (const TabTexts& tab : tabs) {
    app.click(app.item(tab.destination));
    ASSERT_TRUE(waitFor([&] { return state().selectedTab() == tab.index; })) << tab.destination;
    // The 100 ms settle gives the newly shown tab time to lay out its items before showsText
    // searches them.
    app.settle(100ms);
    // fromUtf8 decodes the narrow literals, so the bullet and other non-ASCII characters in some
    // of the strings reach showsText intact.
    for (const char* text : tab.texts) EXPECT_TRUE(app.showsText(QString::fromUtf8(text))) << tab.index << ": " << text;
  }
  // The placeholder of the ticket field.
  EXPECT_EQ(app.item("joinTicketField")->property("placeholderText").toString(), "Paste folder pairing ticket here...");
}

// Pressing the Receive segment sets dropMode to 1, which swaps the send view for the receive view.
TEST_F(NoEngine, ReceiveViewShowsItsTexts) {
  app.click(app.item("segment_Receive"));
  ASSERT_TRUE(waitFor([&] { return state().dropMode() == 1; }));
  app.settle(100ms);
  for (const char* text :
       {"Scan with iPhone / PC to Send", "PORTAL ACTIVE", "Zero-Install: No app needed on the sender device!",
        "Point any iPhone Camera at this QR code to upload photos or files directly to this phone over Wi-Fi.",
        "Share Upload Link", "OR ENTER 6-DIGIT PIN FROM KAVRI APP", "Enter 6-Digit PIN from Sender",
        "./received_drop", "Change Folder", "Download Drop Now"})
    EXPECT_TRUE(app.showsText(QString::fromUtf8(text))) << text;
  // The send button's label disappears in the receive view, so the two views are not shown
  // together.
  EXPECT_FALSE(app.showsText("Send with PIN"));
  QQuickItem* pin = app.item("pinField");
  // The placeholder has six underscores, matching the six-character limit on the field.
  EXPECT_EQ(pin->property("placeholderText").toString(), "______");
  EXPECT_EQ(pin->property("maximumLength").toInt(), 6);
  // No LAN address yet: the upload link uses the fallback address.
  EXPECT_EQ(state().uploadLink(), "http://192.168.1.100:45455/?token=" + state().webDropSessionToken());
  // The QR item encodes exactly the string uploadLink() returns.
  EXPECT_EQ(app.item("uploadLinkQr")->property("text").toString(), state().uploadLink());
}

// setSelectedTab accepts values outside 1 to 4 without rejecting them, and 7, -1, 5 and 0 all show
// the quick drop screen. The case ends on tab 2 to prove that the screen also hides again.
TEST_F(NoEngine, AnyTabOutsideOneToFourShowsQuickDrop) {
  for (int tab : {7, -1, 5, 0}) {
    state().setSelectedTab(tab);
    // 50 ms is enough for the visibility of the tab content to follow the new selectedTab.
    app.settle(50ms);
    EXPECT_TRUE(app.item("quickDropScreen")->isVisible()) << tab;
    EXPECT_TRUE(app.showsText("Direct transfer")) << tab;
  }
  state().setSelectedTab(2);
  app.settle(50ms);
  EXPECT_FALSE(app.item("quickDropScreen")->isVisible());
}

// On tab 4 the help tile starts collapsed. Its console line appears only after the header is
// clicked, and the two other help texts appear with it.
TEST_F(NoEngine, HelpTileOpensToTheConsoleCommands) {
  state().setSelectedTab(4);
  app.settle(50ms);
  const char* line =
      "\u2022 From Computer: Run \"kavri share <folder>\" on PC and paste the ticket below.";
  EXPECT_FALSE(app.showsText(QString::fromUtf8(line)));
  app.click(app.item("helpTileHeader"));
  ASSERT_TRUE(app.waitForText(QString::fromUtf8(line)));
  EXPECT_TRUE(app.showsText(QString::fromUtf8(
      "\u2022 From Phone: Tap \"Copy Ticket\" on any phone folder below and run \"kavri join <ticket>\" on PC.")));
  EXPECT_TRUE(app.showsText(
      "A pair ticket is a permanent sync key that connects a folder between your phone and computer. Unlike a "
      "1-time PIN, folders stay continuously synchronized."));
}

// The background row is a toggle. The first click switches to the saver texts and clears
// backgroundSyncOn, and the second click restores "ACTIVE 24/7" and the flag.
TEST_F(NoEngine, BackgroundRowTogglesAndComesBack) {
  state().setSelectedTab(2);
  app.settle(50ms);
  app.click(app.item("backgroundRow"));
  ASSERT_TRUE(app.waitForText("OFF (SAVER)"));
  EXPECT_TRUE(app.showsText("Zero background battery drain. Syncs only when app is open."));
  EXPECT_FALSE(state().backgroundSyncOn());
  app.click(app.item("backgroundRow"));
  ASSERT_TRUE(app.waitForText("ACTIVE 24/7"));
  EXPECT_TRUE(state().backgroundSyncOn());
  // The Wi-Fi chip only changes its own value.
  app.click(app.item("wifiOnlyChip"));
  EXPECT_TRUE(waitFor([&] { return state().wifiOnly(); }));
}

// Choosing the device folders segment sets backupSource to 1 and replaces the caption under it.
TEST_F(NoEngine, BackupSourceChangesTheCaption) {
  state().setSelectedTab(3);
  app.settle(50ms);
  app.click(app.item("segment_Device folders"));
  ASSERT_TRUE(app.waitForText("Camera, screenshots, and downloads"));
  EXPECT_EQ(state().backupSource(), 1);
}

// Drives each engine action directly on the state and checks the answer it gives without an
// engine. Each step waits for its own message before the next step starts.
TEST_F(NoEngine, EngineActionsGiveTheirEngineLessAnswers) {
  HomeScreenState& s = state();
  // Creating a drop.
  s.addSendFilePaths({"/tmp/a.jpg"});
  // With one file queued, create-drop fails through a snack. It also resets creatingDrop and
  // leaves no active drop behind.
  s.handleCreateDrop();
  ASSERT_TRUE(waitFor([&] { return snack() == "Error: Could not create drop"; })) << snack().toStdString();
  EXPECT_FALSE(s.creatingDrop());
  EXPECT_FALSE(s.hasActiveDrop());
  // Receiving.
  s.setDropMode(1);
  s.pinController()->setText("123456");
  // A six-digit PIN passes the empty-input check, so the receive runs and fails with a failure
  // panel on screen rather than a snack.
  s.handleReceiveDrop();
  ASSERT_TRUE(app.waitForText("Authentication failed or drop expired"));
  EXPECT_TRUE(app.showsText("Transfer Failed"));
  EXPECT_FALSE(s.receiveSucceeded());
  // Joining.
  s.joinTicketController()->setText("some-ticket");
  // The join answers through a snack that carries a code. The folder list keeps its single seeded
  // entry, so a failed join adds nothing.
  s.joinAndStartSyncing();
  ASSERT_TRUE(waitFor([&] { return snack() == "Direct QUIC sync connecting (code: -1)..."; }));
  EXPECT_EQ(s.folders()->count(), 1);
  // "Show QR" has no ticket to show.
  s.showFolderQrDialog(0);
  // With no ticket to show, the QR dialog stays hidden and only the snack appears.
  ASSERT_TRUE(waitFor([&] { return snack() == "Could not generate pairing ticket for this folder."; }));
  EXPECT_FALSE(app.find("folderQrDialog")->property("visible").toBool());
  // The shares do nothing visible.
  QSignalSpy snacks(&s, &HomeScreenState::snackRequested);
  // The clipboard is seeded with a marker, so any write made by copyFolderTicket would show up as
  // a changed value.
  QGuiApplication::clipboard()->setText("before");
  s.setSelectedTab(3);
  s.turnOnBackup();
  s.addCustomFolder("/tmp");
  s.backUpToComputer();
  s.copyFolderTicket(0);
  // Waits until the engine worker is idle, so any work these calls queued has finished. The extra
  // 100 ms settle lets queued screen updates land before the counts are read.
  ASSERT_TRUE(waitFor([] { return !EngineWorker::instance().busy(); }));
  app.settle(100ms);
  // None of these five calls raised a snack, added a folder, switched the tab or touched the
  // clipboard.
  EXPECT_EQ(snacks.count(), 0);
  EXPECT_EQ(s.folders()->count(), 1);
  EXPECT_EQ(s.selectedTab(), 3);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
}

// A PIN made only of spaces counts as empty. The prompt snack is set during the call itself, since
// it is read without waiting, and receivingDropChanged never fires.
TEST_F(NoEngine, ReceiveWithoutPinAsksForOne) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  s.pinController()->setText("   ");
  QSignalSpy busy(&s, &HomeScreenState::receivingDropChanged);
  s.handleReceiveDrop();
  EXPECT_EQ(snack(), "Please enter the 6-digit PIN or paste a Drop Ticket");
  EXPECT_EQ(busy.count(), 0);
  EXPECT_FALSE(s.hasReceiveResult());
}

// The send button is disabled while the send list is empty. It becomes enabled once a path is
// added and disabled again after clearSendFiles.
TEST_F(NoEngine, SendButtonNeedsFiles) {
  QQuickItem* send = app.item("sendButton");
  EXPECT_FALSE(send->property("enabled").toBool());
  EXPECT_EQ(send->property("text").toString(), "Send with PIN");
  state().addSendFilePaths({"/tmp/x.bin"});
  EXPECT_TRUE(waitFor([&] { return send->property("enabled").toBool(); }));
  state().clearSendFiles();
  EXPECT_TRUE(waitFor([&] { return !send->property("enabled").toBool(); }));
}

// The send list keeps each path once, in the order first seen. Picked URLs without a local file
// are dropped.
TEST_F(NoEngine, ChipsKeepEachPathOnceWithCaseSensitiveImageIcons) {
  HomeScreenState& s = state();
  s.addSendFilePaths({"/p/a.jpg", "/p/b.JPG"});
  s.addSendFilePaths({"/p/a.jpg"});                      // picked again: kept once
  // Of these three URLs, only c.png is new. The web address has no local file, and a.jpg is
  // already in the list.
  s.pickFilesFromDevice({QUrl::fromLocalFile("/p/c.png"), QUrl("https://example.invalid/d.jpg"),
                         QUrl::fromLocalFile("/p/a.jpg")});  // a web address has no local file
  s.addSendFilePaths({"C:\\Users\\ana\\e.PNG", "/p/dir\\f.jpg"});
  // Resulting order: a.jpg and b.JPG from the first call, c.png from the picker, then the two
  // backslash paths.
  const QStringList expected = {"/p/a.jpg", "/p/b.JPG", "/p/c.png", "C:\\Users\\ana\\e.PNG", "/p/dir\\f.jpg"};
  EXPECT_EQ(s.sendFiles()->paths(), expected);
  // The caption counts the five kept paths.
  ASSERT_TRUE(app.waitForText("Selected (5)"));
  struct Chip {
    const char* label;
    const char* icon;
  };
  // Labels are cut after the last slash or backslash, so both the Windows-style path and
  // "/p/dir\f.jpg" show only their file name. The image icon goes only to lowercase .jpg and .png,
  // which makes .JPG and .PNG generic files: the extension match is case sensitive.
  for (Chip c : {Chip{"a.jpg", "image"}, Chip{"b.JPG", "insert_drive_file"}, Chip{"c.png", "image"},
                 Chip{"e.PNG", "insert_drive_file"}, Chip{"f.jpg", "image"}}) {
    // Chip object names are "chip_" followed by the label, so each chip can be found by its file
    // name.
    QQuickItem* chip = app.item(QStringLiteral("chip_") + c.label);
    ASSERT_NE(chip, nullptr) << c.label;
    EXPECT_TRUE(chip->isVisible());
    QQuickItem* icon = chip->findChild<QQuickItem*>("chipIcon");
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(icon->property("name").toString(), c.icon) << c.label;
  }
  // Removal is by full path. The caption falls from 5 to 4.
  s.removeSendFile("/p/b.JPG");
  EXPECT_TRUE(app.waitForText("Selected (4)"));
}

// Opens each of the four pickers in turn, checks that its title is shown, then rejects it. After
// that, accepted choices from two of the pickers are checked against the state.
TEST_F(NoEngine, PickersOpenAndHandTheirChoiceToTheState) {
  struct Picker {
    const char* name;
    const char* title;
    int tab;
    int mode;
  };
  for (Picker p : {Picker{"sendFilePicker", "Other files", 0, 0}, Picker{"destinationPicker", "Change Folder", 0, 1},
                   Picker{"customFolderPicker", "Browse Folders on Phone...", 3, 0},
                   Picker{"galleryPicker", "Choose from gallery", 0, 0}}) {
    // Tab and drop mode are set first, to the view that offers this picker, before it is opened.
    state().setSelectedTab(p.tab);
    state().setDropMode(p.mode);
    QObject* dialog = app.find(p.name);
    ASSERT_NE(dialog, nullptr) << p.name;
    QMetaObject::invokeMethod(dialog, "open");
    // A 10 s limit allows for the dialog taking a while to appear.
    EXPECT_TRUE(waitFor([&] { return dialog->property("visible").toBool(); }, 10s)) << p.name;
    EXPECT_TRUE(app.waitForText(p.title)) << p.name;
    QMetaObject::invokeMethod(dialog, "reject");
    EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); })) << p.name;
  }
  // A chosen file reaches the send list; a chosen folder the destination.
  QObject* files = app.find("sendFilePicker");
  // Presetting the folder and the selected file makes accept return /etc/hostname with no user
  // input.
  files->setProperty("currentFolder", QUrl::fromLocalFile("/etc"));
  files->setProperty("selectedFile", QUrl::fromLocalFile("/etc/hostname"));
  QMetaObject::invokeMethod(files, "open");
  ASSERT_TRUE(waitFor([&] { return files->property("visible").toBool(); }, 10s));
  QMetaObject::invokeMethod(files, "accept");
  // The fresh fixture started with an empty send list, so after accept the list holds exactly the
  // one chosen path.
  EXPECT_TRUE(waitFor([&] { return state().sendFiles()->paths() == QStringList({"/etc/hostname"}); }));
  state().setDropMode(1);
  QObject* folder = app.find("destinationPicker");
  // The folder picker is preset the same way, so accept hands /tmp to receiveDestination.
  folder->setProperty("currentFolder", QUrl::fromLocalFile("/"));
  folder->setProperty("selectedFolder", QUrl::fromLocalFile("/tmp"));
  QMetaObject::invokeMethod(folder, "open");
  ASSERT_TRUE(waitFor([&] { return folder->property("visible").toBool(); }, 10s));
  QMetaObject::invokeMethod(folder, "accept");
  EXPECT_TRUE(waitFor([&] { return state().receiveDestination() == "/tmp"; }));
}

// The badge shows the first 8 of the token's 32 hex digits followed by two bullets. A refresh must
// change the token and move the badge, the QR, the snack and the shared link to the new token
// together.
TEST_F(NoEngine, TokenBadgeFollowsARefresh) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  const QString old = s.webDropSessionToken();
  ASSERT_TRUE(app.waitForText("128-Bit Token: " + old.left(8) + "\u2022\u2022"));
  app.click(app.item("regenerateTokenButton"));
  // The click changes the token, possibly after a delay, so the case waits for any value different
  // from the old one.
  ASSERT_TRUE(waitFor([&] { return s.webDropSessionToken() != old; }));
  const QString fresh = s.webDropSessionToken();
  EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(fresh).hasMatch());
  EXPECT_TRUE(app.waitForText("128-Bit Token: " + fresh.left(8) + "\u2022\u2022"));
  EXPECT_EQ(snack(), "New 128-bit security token generated! Old QR expired.");
  EXPECT_EQ(app.item("uploadLinkQr")->property("text").toString(),
            "http://192.168.1.100:45455/?token=" + fresh);
  // Sharing copies the same link the QR encodes into the clipboard and confirms it with a snack.
  s.shareUploadLink();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://192.168.1.100:45455/?token=" + fresh);
  EXPECT_EQ(snack(), "Upload link copied to clipboard!");
}

// Sets the service fields by hand and checks each place on the screen that reads them: the portal,
// the nearby tab, peer cards, the peer selection snack and the update banner.
TEST_F(NoEngine, ServiceFieldsShowWhereTheScreenReadsThem) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  // Once a LAN address is set, the upload link uses it instead of the fallback address.
  s.setLanAddress("10.213.0.1");
  s.setWebServerRunning(true);
  s.setLatestUpload("IMG_1.JPG");
  EXPECT_TRUE(app.waitForText("PORTAL ACTIVE"));
  EXPECT_TRUE(app.showsText("Latest: IMG_1.JPG"));
  EXPECT_EQ(s.uploadLink(), "http://10.213.0.1:45455/?token=" + s.webDropSessionToken());
  s.setSelectedTab(1);
  EXPECT_TRUE(app.waitForText(QString::fromUtf8("Your IP: 10.213.0.1 \u2022 Zero-cloud direct transfer")));
  // replaceOrAppend adds one unpaired peer. The nearby tab's count, its list heading and a card
  // with a "Pair for Backup" button follow from that.
  s.nearbyPeers()->replaceOrAppend({"node_1", "Kavri Windows PC", "10.213.0.7", 45455, "pc", false});
  EXPECT_TRUE(app.waitForText("1 device(s) found on your Wi-Fi"));
  EXPECT_TRUE(app.showsText("Discovered on your Wi-Fi (1)"));
  // The list view makes its card when it next lays out.
  EXPECT_TRUE(app.waitForText(QString::fromUtf8("10.213.0.7 \u2022 Online")));
  EXPECT_TRUE(app.showsText("Pair for Backup"));
  // setPaired flips the first entry, and its card switches to the paired texts.
  s.nearbyPeers()->setPaired(0, true);
  EXPECT_TRUE(app.waitForText("Synced & Active"));
  EXPECT_TRUE(app.showsText("Paired"));
  // The id and address match a listed entry, so the call jumps to tab 0 and names the peer in a
  // snack.
  s.sendPhotosToPeer("node_1", "10.213.0.7");
  EXPECT_EQ(s.selectedTab(), 0);
  EXPECT_EQ(snack(), "Selected Kavri Windows PC. Choose photos and tap Send.");
  // A name from the network is cut short and flattened in the sentence;
  // an entry no longer listed selects nothing.
  const QString longName = QStringLiteral("Den\u202E\nPC ") + QString(100, QLatin1Char('W'));
  s.nearbyPeers()->replaceOrAppend({"node_2", longName, "10.213.0.8", 45455, "pc", false});
  s.setSelectedTab(1);
  s.sendPhotosToPeer("node_2", "10.213.0.8");
  EXPECT_EQ(snack(), "Selected " + text::shortName(longName) + ". Choose photos and tap Send.");
  EXPECT_EQ(text::shortName(longName), QStringLiteral("Den  PC ") + QString(56, QLatin1Char('W')) + QStringLiteral("\u2026"));
  s.setSelectedTab(1);
  // The id and address given must both match one entry. node_2 paired with node_1's address
  // matches none, so the tab stays on 1.
  s.sendPhotosToPeer("node_2", "10.213.0.7");
  EXPECT_EQ(s.selectedTab(), 1);
  s.setSelectedTab(0);
  // The update banner follows its flag.
  s.setOffer("1.0.2", QString(), "https://example.invalid/k.zip");
  s.setUpdateAvailable(true);
  EXPECT_TRUE(app.waitForText("Update available: v1.0.2"));
  EXPECT_TRUE(app.showsText("Tap to download the latest Kavri version."));
  // Dismissing hides the banner.
  s.dismissUpdateBanner();
  EXPECT_TRUE(waitFor([&] { return !app.item("updateBanner")->isVisible(); }));
}

// Checks a sample of colours in each palette and the app bar's animated move from light to dark.
TEST_F(NoEngine, ThemeSwitchesBetweenTheTwoPalettes) {
  AppTheme* theme = app.theme();
  ASSERT_NE(theme, nullptr);
  // No session bus in the test run: light.
  EXPECT_FALSE(theme->dark());
  EXPECT_EQ(theme->primary(), QColor("#1A73E8"));
  EXPECT_EQ(theme->surfaceContainerHighest(), QColor("#F8F9FA"));
  EXPECT_EQ(theme->outlineVariant(), QColor("#DADCE0"));
  EXPECT_EQ(theme->background(), QColor("#FFFFFF"));
  // Captured while still light. It must equal the light background, as checked further down.
  QColor before = app.item("appBar")->property("color").value<QColor>();
  theme->setDark(true);
  EXPECT_EQ(theme->primary(), QColor("#8AB4F8"));
  EXPECT_EQ(theme->surface(), QColor("#202124"));
  EXPECT_EQ(theme->surfaceContainerHighest(), QColor("#303134"));
  EXPECT_EQ(theme->outlineVariant(), QColor("#3C4043"));
  // The app bar's colour animates to the dark background.
  EXPECT_TRUE(waitFor([&] { return app.item("appBar")->property("color").value<QColor>() == QColor("#202124"); }));
  EXPECT_EQ(before, QColor("#FFFFFF"));
  // Returns the theme to light.
  theme->setDark(false);
}

// Names from other devices in the pairing question.
TEST(NoEngineShortName, CutsAtSixtyFourCharactersAndFlattensLineBreaks) {
  // Tests shortName directly, without the fixture.
  const QString cat = QString::fromUtf8("\U0001F408");  // one character, two UTF-16 units
  const QString ellipsis = QString::fromUtf8("\u2026");
  struct Case {
    QString name, shown;
  };
  // Worked cases: the empty name stays empty, 64 characters are kept whole, and 65 become 64 plus
  // an ellipsis. 65 cats are 130 UTF-16 units but still cut to 64 cats, so the count is in
  // characters. \n, \r, \t and U+2028 each become one space, which is why "\r\t" leaves two
  // spaces. Markup passes through untouched.
  const std::vector<Case> cases = {
      {"", ""},
      {"Pixel 8", "Pixel 8"},
      {QString(64, 'a'), QString(64, 'a')},
      {QString(65, 'a'), QString(64, 'a') + ellipsis},
      {cat.repeated(65), cat.repeated(64) + ellipsis},
      {"Den\nPC\r\tx\u2028y", "Den PC  x y"},
      {"<b>Big</b>", "<b>Big</b>"},
  };
  // Each failure prints the input name.
  for (const auto& c : cases) EXPECT_EQ(text::shortName(c.name), c.shown) << c.name.toStdString();
}

// Invisible format characters in a name would reorder or hide the sentence
// around it: the bidirectional controls and the other format characters
// become spaces, the joiners inside a word or an emoji stay.
TEST(NoEngineShortName, FormatCharactersBecomeSpaces) {
  struct Case {
    const char* why;
    QString name, shown;
  };
  const std::vector<Case> cases = {
      {"right-to-left override", QString::fromUtf8("Evil\u202E"), "Evil "},
      {"override in the middle", QString::fromUtf8("ab\u202Ecd"), "ab cd"},
      {"left-to-right and right-to-left marks", QString::fromUtf8("\u200EA\u200FB"), " A B"},
      {"embeddings, overrides and their end", QString::fromUtf8("\u202A\u202B\u202C\u202D\u202E"), "     "},
      {"isolates and their end", QString::fromUtf8("\u2066\u2067\u2068\u2069x"), "    x"},
      {"Arabic letter mark", QString::fromUtf8("a\u061Cb"), "a b"},
      {"zero-width space, word joiner, byte order mark", QString::fromUtf8("a\u200Bb\u2060c\uFEFFd"),
       "a b c d"},
      {"soft hyphen", QString::fromUtf8("Lap\u00ADtop"), "Lap top"},
      {"a format character outside the first plane", QString::fromUtf8("tag\U000E0041"), "tag "},
      {"joiners stay", QString::fromUtf8("\U0001F468\u200D\U0001F469 Tab\u200Clet"),
       QString::fromUtf8("\U0001F468\u200D\U0001F469 Tab\u200Clet")},
      {"right-to-left letters stay", QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD"),
       QString::fromUtf8("\u05E9\u05DC\u05D5\u05DD")},
  };
  // Each failure prints the case's description.
  for (const auto& c : cases) EXPECT_EQ(text::shortName(c.name), c.shown) << c.why;
  // A flattened character still counts towards the 64.
  EXPECT_EQ(text::shortName(QString::fromUtf8("\u202E").repeated(65)),
            QString(64, QLatin1Char(' ')) + QString::fromUtf8("\u2026"));
}

// A modal sheet or dialog veils the screen behind it darker, in both themes:
// read at a pixel of the app bar that neither covers.
TEST_F(NoEngine, ModalVeilDarkensTheScreenInBothThemes) {
  AppTheme* theme = app.theme();
  ASSERT_NE(theme, nullptr);
  // Probe point on the app bar at x 900, y 6, which neither popup covers.
  const QPoint probe(900, 6);
  for (bool dark : {false, true}) {
    theme->setDark(dark);
    const QColor background = theme->background();
    // After a theme switch the app bar animates, so the case waits until the probe shows the new
    // background before opening anything.
    ASSERT_TRUE(waitFor([&] { return QColor(app.grabFrame().pixel(probe)) == background; })) << dark;
    for (const char* popup : {"diagnosticsSheet", "folderQrDialog"}) {
      ASSERT_TRUE(app.openPopup(popup)) << popup;
      app.settle(400ms);  // the veil fades in
      const QImage frame = app.grabFrame();
      const QColor veiled(frame.pixel(probe));
      // Each of red, green and blue must be strictly lower than the background, so a veil that
      // tints without darkening fails.
      EXPECT_LT(veiled.red(), background.red()) << popup << (dark ? " dark " : " light ") << veiled.name().toStdString();
      EXPECT_LT(veiled.green(), background.green()) << popup << (dark ? " dark" : " light");
      EXPECT_LT(veiled.blue(), background.blue()) << popup << (dark ? " dark" : " light");
      app.closePopup(popup);
      // Closing must bring the probe back to the exact background before the next popup opens.
      EXPECT_TRUE(waitFor([&] { return QColor(app.grabFrame().pixel(probe)) == background; })) << popup;
    }
  }
  // Returns the theme to light.
  theme->setDark(false);
}

}  // namespace
}  // namespace kavri::app::testing
