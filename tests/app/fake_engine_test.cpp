// The app against the stand-in engine (found by file name like the real
// one): what the screens make of the engine's answers, the order of engine
// calls, and the window staying responsive while a call runs.
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include "tests/app/app_harness.h"
#include "tests/app/fake_control.h"

namespace kavri::app::testing {
namespace {

// One FakeControl serves the suite, and each test gets a fresh AppWindow. SetUp scripts the
// start-up answers (node id, port, a NULL share for the first folder) and waits for start-up. It
// then resets the fake again, so each test begins with empty queues and counts that exclude
// start-up calls.
class FakeEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The library the app's bridge opens; reset before each window starts.
    control = new FakeControl("libkavri_ffi.so");
  }
  static void TearDownTestSuite() {
    delete control;
    control = nullptr;
  }
  void SetUp() override {
    fake().reset();
    fake().pushText("node_id", std::string("node_0123456789abcdef"));
    fake().setPort(51234);
    fake().pushText("share", std::nullopt);  // the camera roll does not exist here
    app = std::make_unique<AppWindow>();
    ASSERT_TRUE(app->created());
    ASSERT_TRUE(app->waitForStartup());
    // This reset leaves `live` alone, so any string that start-up did not release would still show
    // in liveStrings.
    fake().reset();
  }
  void TearDown() override {
    // The hold is released first. A call parked in it would otherwise keep the worker busy, and
    // the wait below would time out before the window is destroyed.
    fake().hold(false);
    waitFor([] { return !EngineWorker::instance().busy(); });
    app.reset();
  }
  static FakeControl& fake() { return *control; }
  HomeScreenState& state() { return *app->state(); }
  QString snack() const { return app->textOf("snackText"); }
  // True once the shared engine worker has no call in progress; tests check it before counting
  // calls.
  bool idle() { return waitFor([] { return !EngineWorker::instance().busy(); }); }

  static FakeControl* control;
  std::unique_ptr<AppWindow> app;
};

FakeControl* FakeEngine::control = nullptr;

TEST_F(FakeEngine, DiagnosticsShowTheRunningEngine) {
  // Start-up already happened in SetUp with the engine answering.
  EXPECT_TRUE(state().engineReady());
  EXPECT_EQ(state().localNodeId(), "node_0123456789abcdef");
  EXPECT_EQ(state().enginePort(), 51234);
  EXPECT_TRUE(app->openPopup("diagnosticsSheet"));
  EXPECT_EQ(app->textOf("diagEngine"), "Active (Native FFI)");
  EXPECT_EQ(app->textOf("diagNodeId"), "node_0123456789abcdef");
  EXPECT_EQ(app->textOf("diagPort"), "51234 (QUIC)");
  // The first folder's share answered no ticket: it keeps none.
  EXPECT_TRUE(state().folders()->at(0).pairingTicket.isNull());
}

TEST_F(FakeEngine, StartUpSharesTheFirstFolderAndKeepsItsTicket) {
  // The window is rebuilt after new answers are pushed, so the test watches start-up itself, this
  // time with a ticket.
  app.reset();
  fake().pushText("node_id", std::string("node_aaaaaaaaaaaaaaaa"));
  fake().pushText("share", std::string("TICKET-FIRST"));
  app = std::make_unique<AppWindow>();
  ASSERT_TRUE(app->waitForStartup());
  EXPECT_EQ(fake().lastArg("kavri_share_folder", 0), "/storage/emulated/0/DCIM/Camera");
  EXPECT_EQ(fake().lastArg("kavri_share_folder", 1), "Camera & Photos");
  EXPECT_EQ(state().folders()->at(0).pairingTicket, "TICKET-FIRST");
  // Kept: asking for it shares nothing more.
  state().copyFolderTicket(0);
  // The kept ticket goes straight to the clipboard; a share count of 1 shows it came from
  // start-up.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "TICKET-FIRST");
  EXPECT_EQ(fake().calls("kavri_share_folder"), 1);
}

TEST_F(FakeEngine, StartUpFailureChangesNothing) {
  app.reset();
  // A fresh process would call kavri_init; this one's bridge already has
  // its engine, so the screen's own start-up path is what is checked: a
  // node id that is not UTF-8 is a failure that leaves the fields alone.
  fake().pushText("node_id", std::string("node_\xff"));
  fake().pushText("share", std::string("T"));
  app = std::make_unique<AppWindow>();
  ASSERT_TRUE(app->waitForStartup());
  EXPECT_FALSE(state().engineReady());
  EXPECT_EQ(state().enginePort(), 0);
  EXPECT_TRUE(state().folders()->at(0).pairingTicket.isNull());
  // The rejected node id string must still be handed back through kavri_free_string.
  EXPECT_EQ(fake().liveStrings(), 0);
}

TEST_F(FakeEngine, CreatedDropWithoutCountsShowsTheSelectionAndZeroKilobytes) {
  HomeScreenState& s = state();
  s.addSendFilePaths({"/p/one.jpg", "/p/two.txt"});
  // The answer carries no file_count or total_bytes, so the summary falls back to the two selected
  // files and 0.0 KB.
  fake().pushText("create", std::string(R"({"drop_id":"drop_1","pin_code":"048213","success":true,"ticket_payload":"DT"})"));
  s.handleCreateDrop();
  ASSERT_TRUE(app->waitForText(QString::fromUtf8("2 file(s) \u2022 0.0 KB ready")));
  EXPECT_TRUE(app->showsText("SHARE THIS 6-DIGIT PIN WITH RECEIVER"));
  EXPECT_TRUE(app->showsText("Scan with iPhone or PC camera to download directly"));
  EXPECT_TRUE(app->showsText(QString::fromUtf8("TLS 1.3 Encrypted \u2022 Self-destructs upon receipt")));
  EXPECT_EQ(snack(), "Quick Drop Ready! PIN: 048213");
  // The selected paths reach the engine as a JSON array of strings, in selection order.
  EXPECT_EQ(fake().lastArg("kavri_create_drop", 0), R"(["/p/one.jpg","/p/two.txt"])");
  // One box per PIN character.
  QQuickItem* boxes = app->item("pinBoxes");
  // Each PIN box holds one label, so reading them in child order gives the PIN one digit per box.
  QStringList shown;
  for (QQuickItem* box : boxes->childItems())
    for (QQuickItem* label : box->childItems()) shown << label->property("text").toString();
  EXPECT_EQ(shown, QStringList({"0", "4", "8", "2", "1", "3"}));
  EXPECT_EQ(app->item("dropLinkQr")->property("text").toString(), "http://10.213.0.1:45455/drop?pin=048213");
  EXPECT_TRUE(app->item("copyTicketButton")->isVisible());
  // The selection stays.
  EXPECT_EQ(s.sendFiles()->count(), 2);

  s.copyPin();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "048213");
  EXPECT_EQ(snack(), "PIN copied to clipboard!");
  s.copyDropLink();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "http://10.213.0.1:45455/drop?pin=048213");
  EXPECT_EQ(snack(), "Direct Wi-Fi link copied!");
  s.copyDropTicket();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "DT");
  EXPECT_EQ(snack(), "P2P Drop Ticket copied!");
}

TEST_F(FakeEngine, CreatedDropShowsItsCountsAndKilobytes) {
  state().addSendFilePaths({"/p/one.jpg"});
  // Counts come from the answer when present: three files rather than the one selected, and 1536 /
  // 1024 = 1.5 KB.
  fake().pushText("create", std::string(
      R"({"drop_id":"drop_1","file_count":3,"pin_code":"111222","success":true,"ticket_payload":"DT","total_bytes":1536})"));
  state().handleCreateDrop();
  EXPECT_TRUE(app->waitForText(QString::fromUtf8("3 file(s) \u2022 1.5 KB ready")));
}

// One failing create answer. `name` names the test instance, `answer` is nullopt for a NULL
// string, and `snack` is the expected start of the snack text.
struct CreateFailure {
  const char* name;
  std::optional<std::string> answer;
  const char* snack;
};

class FakeEngineCreateFailure : public FakeEngine, public ::testing::WithParamInterface<CreateFailure> {};

TEST_P(FakeEngineCreateFailure, ShowsItsSnack) {
  state().addSendFilePaths({"/p/a"});
  fake().pushText("create", GetParam().answer);
  state().handleCreateDrop();
  ASSERT_TRUE(waitFor([&] { return !state().creatingDrop(); }));
  // Only the start of the snack is compared; for the "Exception: " cases only that prefix is fixed
  // here.
  EXPECT_TRUE(waitFor([&] { return snack().startsWith(QString::fromUtf8(GetParam().snack)); }))
      << snack().toStdString();
  EXPECT_FALSE(state().hasActiveDrop());
  // Whatever the answer, the returned string must have been released.
  EXPECT_EQ(fake().liveStrings(), 0);
}

// A failure is a false or missing success, or a success given as the text "true" rather than the
// boolean. It is also an answer the app cannot read, such as a numeric pin_code, a JSON array or
// bytes that are not valid UTF-8. These last three give an "Exception: " snack.
INSTANTIATE_TEST_SUITE_P(
    FakeEngineAnswers, FakeEngineCreateFailure,
    ::testing::Values(
        CreateFailure{"error_object", std::string(R"({"error":"No valid files provided for quick drop","success":false})"),
                      "Error: No valid files provided for quick drop"},
        CreateFailure{"no_error_text", std::string(R"({"success":false})"), "Error: Could not create drop"},
        CreateFailure{"null", std::nullopt, "Error: Could not create drop"},
        CreateFailure{"success_not_true", std::string(R"({"success":"true","pin_code":"1"})"),
                      "Error: Could not create drop"},
        CreateFailure{"pin_not_text", std::string(R"({"success":true,"pin_code":123456})"), "Exception: "},
        CreateFailure{"not_an_object", std::string("[]"), "Exception: "},
        CreateFailure{"not_utf8", std::string("{\"error\":\"\xff\"}"), "Exception: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeEngine, BusyLabelIsDrawnWhileTheEngineWorks) {
  HomeScreenState& s = state();
  s.addSendFilePaths({"/p/a.jpg"});
  fake().pushText("create", std::string(R"({"pin_code":"123456","success":true})"));
  // The hold parks the create call inside the fake, so the busy state can be inspected for as long
  // as needed.
  fake().hold(true);
  QImage before = app->grabItem(app->item("sendButton"));
  s.handleCreateDrop();
  // waiting() == 1 proves the call has reached the engine and is blocked there.
  ASSERT_TRUE(waitFor([] { return fake().waiting() == 1; }));
  // The engine call blocks its worker, not the window: the busy label is
  // drawn in a new frame and the button is disabled.
  EXPECT_TRUE(app->waitForText("Preparing transfer..."));
  QQuickItem* send = app->item("sendButton");
  EXPECT_FALSE(send->property("enabled").toBool());
  QImage busy = app->grabItem(send);
  EXPECT_FALSE(busy.isNull());
  EXPECT_NE(busy, before);
  // A second press while busy does nothing.
  s.handleCreateDrop();
  fake().hold(false);
  ASSERT_TRUE(waitFor([&] { return s.hasActiveDrop(); }));
  EXPECT_TRUE(app->waitForText("Send with PIN"));
  // A count of 1 once the worker is idle shows that the second press never reached the engine.
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake().calls("kavri_create_drop"), 1);
}

TEST_F(FakeEngine, ClosingTheWindowDuringAnEngineCallDropsItsResult) {
  state().addSendFilePaths({"/p/a"});
  fake().pushText("create", std::string(R"({"pin_code":"123456","success":true})"));
  fake().hold(true);
  state().handleCreateDrop();
  ASSERT_TRUE(waitFor([] { return fake().waiting() == 1; }));
  app.reset();  // the screen goes while the engine works
  fake().hold(false);
  ASSERT_TRUE(idle());
  // Events are processed so that a result queued for the destroyed screen has its chance to be
  // delivered and dropped.
  QCoreApplication::processEvents();
  // The engine's string was released all the same.
  EXPECT_EQ(fake().liveStrings(), 0);
  EXPECT_EQ(fake().frees(), 1);
}

TEST_F(FakeEngine, EngineCallsRunOneAtATimeInCallOrder) {
  HomeScreenState& s = state();
  // Status -3 makes the join end with its code snack, and the create answer is a failure, so both
  // outcomes show as snacks.
  fake().setSyncStatus(-3);
  fake().hold(true);
  s.joinTicketController()->setText("T1");
  s.joinAndStartSyncing();
  s.addSendFilePaths({"/p/a"});
  fake().pushText("create", std::string(R"({"success":false,"error":"E"})"));
  s.handleCreateDrop();
  ASSERT_TRUE(waitFor([] { return fake().waiting() == 1; }));
  app->settle(200ms);
  // The join holds the worker; the drop has not started.
  EXPECT_EQ(fake().calls("kavri_sync_ticket"), 1);
  EXPECT_EQ(fake().calls("kavri_create_drop"), 0);
  // The spy is attached before the hold is released, so it records both snacks in the order the
  // calls finish.
  QSignalSpy snacks(&s, &HomeScreenState::snackRequested);
  fake().hold(false);
  ASSERT_TRUE(waitFor([&] { return snacks.count() == 2; }));
  EXPECT_EQ(snacks.at(0).at(0).toString(), "Direct QUIC sync connecting (code: -3)...");
  EXPECT_EQ(snacks.at(1).at(0).toString(), "Error: E");
}

TEST_F(FakeEngine, ReceiveSendsTheTrimmedPinAndAnEmptyTicket) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  // The PIN field has spaces and a newline around the digits. The engine must receive only
  // "123456", an empty ticket and the default destination "./received_drop".
  s.pinController()->setText("  123456 \n");
  fake().pushText("receive", std::string(R"({"bytes_transferred":1536,"files_transferred":2,"success":true})"));
  s.handleReceiveDrop();
  ASSERT_TRUE(app->waitForText(QString::fromUtf8("\U0001F389 Transfer Complete & Verified!")));
  // 1536 bytes show as 1536 / 1024 = 1.5 KB.
  EXPECT_TRUE(app->showsText(
      "Downloaded and verified 2 file(s) (1.5 KB) directly into ./received_drop. Sender session self-destructed."));
  EXPECT_EQ(fake().lastArg("kavri_receive_drop", 0), "");
  EXPECT_EQ(fake().lastArg("kavri_receive_drop", 1), "123456");
  EXPECT_EQ(fake().lastArg("kavri_receive_drop", 2), "./received_drop");
  EXPECT_EQ(s.receivedFileCount(), 2);
  EXPECT_EQ(s.receivedByteCount(), 1536);
}

TEST_F(FakeEngine, ReceiveIntoAPickedFolder) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  s.pickDestinationFolder(QUrl::fromLocalFile("/tmp/inbox"));
  EXPECT_TRUE(app->waitForText("/tmp/inbox"));
  s.pickDestinationFolder(QUrl("https://example.invalid/x"));  // not a local folder: ignored
  EXPECT_EQ(s.receiveDestination(), "/tmp/inbox");
  s.pinController()->setText("654321");
  fake().pushText("receive", std::string(R"({"success":true})"));
  s.handleReceiveDrop();
  // An answer without counts reports 0 files and 0.0 KB.
  ASSERT_TRUE(app->waitForText(
      "Downloaded and verified 0 file(s) (0.0 KB) directly into /tmp/inbox. Sender session self-destructed."));
  EXPECT_EQ(fake().lastArg("kavri_receive_drop", 2), "/tmp/inbox");
}

TEST_F(FakeEngine, ReceiveWithAnEmptyPinDoesNotCallTheEngine) {
  state().setDropMode(1);
  state().pinController()->setText("");
  state().handleReceiveDrop();
  // The snack is checked right after the call, with no wait for the worker.
  EXPECT_EQ(snack(), "Please enter the 6-digit PIN or paste a Drop Ticket");
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake().calls("kavri_receive_drop"), 0);
}

// One failing receive answer; `message` is the expected start of the receive message.
struct ReceiveFailure {
  const char* name;
  std::optional<std::string> answer;
  const char* message;
};

class FakeEngineReceiveFailure : public FakeEngine, public ::testing::WithParamInterface<ReceiveFailure> {};

TEST_P(FakeEngineReceiveFailure, ShowsTransferFailed) {
  HomeScreenState& s = state();
  s.setDropMode(1);
  // A success first: each attempt clears the box, then shows its outcome.
  s.pinController()->setText("123456");
  fake().pushText("receive", std::string(R"({"success":true})"));
  s.handleReceiveDrop();
  ASSERT_TRUE(waitFor([&] { return s.hasReceiveResult(); }));
  fake().reset();
  fake().pushText("receive", GetParam().answer);
  s.handleReceiveDrop();
  // The previous result is cleared as soon as the new receive starts, before the engine answers.
  EXPECT_FALSE(s.hasReceiveResult());
  ASSERT_TRUE(waitFor([&] { return s.hasReceiveResult(); }));
  EXPECT_TRUE(app->waitForText("Transfer Failed"));
  EXPECT_TRUE(s.receiveMessage().startsWith(QString::fromUtf8(GetParam().message))) << s.receiveMessage().toStdString();
  EXPECT_FALSE(s.receiveSucceeded());
  EXPECT_EQ(fake().liveStrings(), 0);
}

// A false or missing success, or a NULL answer, shows the engine's error text or the fixed
// "Authentication failed or drop expired". A file count given as text, or bytes that are not valid
// UTF-8, give a message starting with "Error: ".
INSTANTIATE_TEST_SUITE_P(
    FakeEngineAnswers, FakeEngineReceiveFailure,
    ::testing::Values(
        ReceiveFailure{"error_object",
                       std::string(R"({"error":"No Quick Drop sender with that PIN was found","success":false})"),
                       "No Quick Drop sender with that PIN was found"},
        ReceiveFailure{"no_error_text", std::string(R"({"success":false})"), "Authentication failed or drop expired"},
        ReceiveFailure{"null", std::nullopt, "Authentication failed or drop expired"},
        ReceiveFailure{"count_not_integer", std::string(R"({"success":true,"files_transferred":"2"})"), "Error: "},
        ReceiveFailure{"not_utf8", std::string("{\"error\":\"\xc0\x80\"}"), "Error: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeEngine, JoinCodesShowTheirSnackTexts) {
  HomeScreenState& s = state();
  // Each nonzero status ends the join with a snack carrying that code; for example, -2 gives
  // "Direct QUIC sync connecting (code: -2)...". The snack is awaited before the next code is
  // tried.
  for (int code : {-1, -2, -3}) {
    fake().setSyncStatus(code);
    s.joinTicketController()->setText("TICKET");
    s.joinAndStartSyncing();
    EXPECT_TRUE(waitFor([&] {
      return snack() == QStringLiteral("Direct QUIC sync connecting (code: %1)...").arg(code);
    })) << code;
  }
  // Failed joins add no row, leaving only the start-up folder, and keep the ticket in the field
  // for another try.
  EXPECT_EQ(s.folders()->count(), 1);
  EXPECT_EQ(s.joinTicketController()->text(), "TICKET");
}

TEST_F(FakeEngine, JoinAddsTheFolderAndSwitchesToBackup) {
  HomeScreenState& s = state();
  fake().setSyncStatus(0);
  s.setSelectedTab(4);
  // The pasted ticket is stripped of its tabs, spaces and newline, then joined into the relative
  // local path "KavriSync".
  s.joinTicketController()->setText("  \tTICKET-XYZ \n");
  app->click(app->item("joinButton"));
  ASSERT_TRUE(waitFor([&] { return s.folders()->count() == 2; }));
  EXPECT_EQ(fake().lastArg("kavri_sync_ticket", 0), "TICKET-XYZ");
  EXPECT_EQ(fake().lastArg("kavri_sync_ticket", 1), "KavriSync");
  const SyncFolderItem& joined = s.folders()->at(1);
  EXPECT_EQ(joined.displayName, "Synced Peer Folder");
  EXPECT_EQ(joined.localPath, "KavriSync");
  EXPECT_EQ(joined.pairingTicket, "TICKET-XYZ");
  // On success the field is emptied and tab 2 is selected.
  EXPECT_EQ(s.joinTicketController()->text(), "");
  EXPECT_EQ(s.selectedTab(), 2);
  EXPECT_EQ(snack(), "Folder joined successfully!");
  EXPECT_TRUE(app->waitForText(QString::fromUtf8("2 files \u2022 1.0 MB")));
  EXPECT_TRUE(app->showsText("Synchronized Folders (2)"));
}

TEST_F(FakeEngine, BlankJoinFieldDoesNothing) {
  // A field of whitespace only counts as empty.
  state().joinTicketController()->setText(" \n\t ");
  state().joinAndStartSyncing();
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake().calls("kavri_sync_ticket"), 0);
}

TEST_F(FakeEngine, PasteTrimsTheClipboardsTicket) {
  state().setSelectedTab(4);
  QGuiApplication::clipboard()->setText("  PASTED-TICKET\n");
  // The button reads the clipboard and stores the trimmed text in both the controller and the
  // visible field.
  app->click(app->item("pasteTicketButton"));
  ASSERT_TRUE(waitFor([&] { return state().joinTicketController()->text() == "PASTED-TICKET"; }));
  EXPECT_EQ(app->item("joinTicketField")->property("text").toString(), "PASTED-TICKET");
  EXPECT_EQ(snack(), "Ticket pasted from clipboard");
}

TEST_F(FakeEngine, FolderTicketIsAskedAgainWhileMissingAndKeptOnceKnown) {
  HomeScreenState& s = state();
  QGuiApplication::clipboard()->setText("before");
  // Three answers are queued. The fake returns them in order and repeats the last, so any further
  // share would get TICKET-2.
  fake().pushText("share", std::nullopt);
  fake().pushText("share", std::string("TICKET-1"));
  fake().pushText("share", std::string("TICKET-2"));
  s.copyFolderTicket(0);  // no ticket: nothing happens
  ASSERT_TRUE(idle());
  app->settle(50ms);
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(fake().calls("kavri_share_folder"), 1);
  s.copyFolderTicket(0);  // shared again: a ticket now
  ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "TICKET-1"; }));
  EXPECT_EQ(snack(), "Ticket copied! Run on PC: kavri join TICKET-1");
  EXPECT_EQ(fake().calls("kavri_share_folder"), 2);
  s.copyFolderTicket(0);  // kept
  s.showFolderQrDialog(0);
  ASSERT_TRUE(app->waitForText("Scan this QR code from another phone or PC to pair with this folder."));
  // The count stays at 2 after the kept copy and the dialog, so the ticket is reused rather than
  // requested again.
  EXPECT_EQ(fake().calls("kavri_share_folder"), 2);
  EXPECT_EQ(app->textOf("qrDialogTitle"), "Camera & Photos");
  EXPECT_EQ(app->textOf("qrDialogCommand"), "Or paste into PC terminal: kavri join TICKET-1");
  EXPECT_EQ(app->item("folderTicketQr")->property("text").toString(), "TICKET-1");
  // Pressing copy in the dialog closes it and copies the ticket, with the dialog's own snack text.
  app->click(app->item("qrDialogCopy"));
  ASSERT_TRUE(waitFor([&] { return !app->find("folderQrDialog")->property("visible").toBool(); }));
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "TICKET-1");
  EXPECT_EQ(snack(), "Pairing ticket copied! Run on PC: kavri join TICKET-1");
}

TEST_F(FakeEngine, TwoRequestsDuringOneShareShareOnce) {
  fake().pushText("share", std::string("T"));
  fake().hold(true);
  state().copyFolderTicket(0);
  // The second request arrives while the first share is parked in the hold.
  state().copyFolderTicket(0);
  ASSERT_TRUE(waitFor([] { return fake().waiting() == 1; }));
  fake().hold(false);
  ASSERT_TRUE(waitFor([] { return QGuiApplication::clipboard()->text() == "T"; }));
  ASSERT_TRUE(idle());
  EXPECT_EQ(fake().calls("kavri_share_folder"), 1);
}

// One way to add a folder by sharing. `act` starts it, and the other fields give what the new row,
// the snack and the size line must show.
struct ShareAction {
  const char* name;
  std::function<void(HomeScreenState&)> act;
  const char* path;
  const char* folder;
  const char* sizeLine;
  const char* snack;
};

class FakeEngineShare : public FakeEngine, public ::testing::WithParamInterface<ShareAction> {};

TEST_P(FakeEngineShare, AddsTheFolderAndSwitchesToBackup) {
  HomeScreenState& s = state();
  // Starting from tab 3, a successful share must move the screen to tab 2.
  s.setSelectedTab(3);
  fake().pushText("share", std::string("SHARED-TICKET"));
  GetParam().act(s);
  ASSERT_TRUE(waitFor([&] { return s.folders()->count() == 2; }));
  EXPECT_EQ(fake().lastArg("kavri_share_folder", 0), GetParam().path);
  EXPECT_EQ(fake().lastArg("kavri_share_folder", 1), GetParam().folder);
  EXPECT_EQ(s.folders()->at(1).displayName, GetParam().folder);
  EXPECT_EQ(s.folders()->at(1).localPath, GetParam().path);
  EXPECT_EQ(s.folders()->at(1).pairingTicket, "SHARED-TICKET");
  EXPECT_EQ(s.selectedTab(), 2);
  EXPECT_EQ(snack(), QString::fromUtf8(GetParam().snack));
  EXPECT_TRUE(app->waitForText(QString::fromUtf8(GetParam().sizeLine)));
  EXPECT_TRUE(app->showsText("Synchronized Folders (2)"));
}

// Camera backup with either backup source, and the camera sheet, share the path "C:\Photos" under
// their own names. Custom folders take the last path component as their name, for a Windows path
// and a picked local folder alike.
INSTANTIATE_TEST_SUITE_P(
    FakeEngineActions, FakeEngineShare,
    ::testing::Values(
        ShareAction{"camera_only", [](HomeScreenState& s) { s.turnOnBackup(); }, "C:\\Photos", "Camera Backup",
                    "342 files \u2022 1420.5 MB", "Camera Backup active"},
        ShareAction{"device_folders",
                    [](HomeScreenState& s) {
                      s.setBackupSource(1);
                      s.turnOnBackup();
                    },
                    "C:\\Photos", "All Media Backup", "342 files \u2022 1420.5 MB", "All Media Backup active"},
        ShareAction{"custom_windows_path", [](HomeScreenState& s) { s.addCustomFolder("D:\\Pics\\Trip"); },
                    "D:\\Pics\\Trip", "Trip", "1 files \u2022 0.1 MB", "Now syncing folder: Trip"},
        ShareAction{"custom_picked_folder",
                    [](HomeScreenState& s) { s.browseCustomFolder(QUrl::fromLocalFile("/home/ana/Trip 2024")); },
                    "/home/ana/Trip 2024", "Trip 2024", "1 files \u2022 0.1 MB", "Now syncing folder: Trip 2024"},
        ShareAction{"camera_sheet", [](HomeScreenState& s) { s.backUpToComputer(); }, "C:\\Photos", "Camera Backup",
                    "1 files \u2022 120.0 MB", "Backup turned on"}),
    [](const auto& info) { return std::string(info.param.name); });

// Join and share actions that add a folder: a second press while the
// engine works on the first does nothing, and the button that started it
// stays disabled meanwhile.
struct BusyAction {
  const char* name;
  int tab;
  const char* button;  // pressed twice when set; else `act` runs twice
  std::function<void(HomeScreenState&)> act;
  const char* engineCall;
  // Member-function pointer to the state flag that must be set while the call is parked, called as
  // (s.*busy)().
  bool (HomeScreenState::*busy)() const;
};

class FakeEngineBusy : public FakeEngine, public ::testing::WithParamInterface<BusyAction> {};

TEST_P(FakeEngineBusy, SecondPressWhileTheEngineWorksDoesNothing) {
  HomeScreenState& s = state();
  const BusyAction& a = GetParam();
  fake().setSyncStatus(0);
  fake().pushText("share", std::string("SHARED-TICKET"));
  s.joinTicketController()->setText("JOIN-TICKET");
  s.setSelectedTab(a.tab);
  fake().hold(true);
  // With a named button the test clicks it through the UI; otherwise it calls the action directly.
  QQuickItem* button = a.button ? app->item(a.button) : nullptr;
  if (a.button) {
    ASSERT_NE(button, nullptr);
    app->scrollIntoView(button);
    app->click(button);
  } else {
    a.act(s);
  }
  ASSERT_TRUE(waitFor([] { return fake().waiting() == 1; }));
  EXPECT_TRUE((s.*a.busy)());
  if (button) {
    // The button must turn disabled while the call is parked, and only then is it clicked a second
    // time.
    EXPECT_TRUE(waitFor([&] { return !button->property("enabled").toBool(); }));
    app->click(button);
  } else {
    a.act(s);
  }
  // A short settle gives the second press time to start a call, if it were going to, before the
  // hold is lifted.
  app->settle(100ms);
  fake().hold(false);
  ASSERT_TRUE(waitFor([&] { return s.folders()->count() == 2; }));
  ASSERT_TRUE(idle());
  app->settle(100ms);
  EXPECT_EQ(fake().calls(a.engineCall), 1);
  EXPECT_EQ(s.folders()->count(), 2);
  EXPECT_FALSE((s.*a.busy)());
  if (button) {
    // Success moves the screen to tab 2, so the button's tab is selected again before checking
    // that the button is enabled once more.
    s.setSelectedTab(a.tab);
    EXPECT_TRUE(waitFor([&] { return button->property("enabled").toBool(); }));
  }
}

// Three actions share through kavri_share_folder and check sharingFolder; the join uses
// kavri_sync_ticket and checks joiningFolder.
INSTANTIATE_TEST_SUITE_P(
    FakeEngineActions, FakeEngineBusy,
    ::testing::Values(
        BusyAction{"join", 4, "joinButton", {}, "kavri_sync_ticket", &HomeScreenState::joiningFolder},
        BusyAction{"turn_on_backup", 3, "turnOnBackupButton", {}, "kavri_share_folder",
                   &HomeScreenState::sharingFolder},
        BusyAction{"custom_folder", 3, nullptr, [](HomeScreenState& s) { s.addCustomFolder("D:\\Pics\\Trip"); },
                   "kavri_share_folder", &HomeScreenState::sharingFolder},
        BusyAction{"camera_sheet", 3, nullptr, [](HomeScreenState& s) { s.backUpToComputer(); },
                   "kavri_share_folder", &HomeScreenState::sharingFolder}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeEngine, ShareWithoutTicketLeavesTheListAlone) {
  // The NULL share answer repeats for every call, so all three shares fail.
  fake().pushText("share", std::nullopt);
  state().setSelectedTab(3);
  QSignalSpy snacks(&state(), &HomeScreenState::snackRequested);
  // One after the other: a share while another runs is not started.
  state().turnOnBackup();
  ASSERT_TRUE(waitFor([&] { return !state().sharingFolder(); }));
  state().addCustomFolder("/tmp/x");
  ASSERT_TRUE(waitFor([&] { return !state().sharingFolder(); }));
  state().backUpToComputer();
  ASSERT_TRUE(idle());
  app->settle(50ms);
  // Three calls show that each share started after the previous one ended. None of them adds a
  // row, shows a snack or leaves tab 3.
  EXPECT_EQ(fake().calls("kavri_share_folder"), 3);
  EXPECT_EQ(state().folders()->count(), 1);
  EXPECT_EQ(state().selectedTab(), 3);
  EXPECT_EQ(snacks.count(), 0);
}

TEST_F(FakeEngine, CameraSheetPicksIntoTheSendList) {
  ASSERT_TRUE(app->openPopup("cameraSheet"));
  for (const char* text : {"Camera", "Camera roll", "Choose from gallery", "Back up to computer"})
    EXPECT_TRUE(app->showsText(text)) << text;
  app->closePopup("cameraSheet");
  state().addSendFilePaths({"/p/a.jpg"});
  // Gallery picks are added to the send list; the already selected "/p/a.jpg" is not added a
  // second time.
  state().chooseFromGallery({QUrl::fromLocalFile("/p/a.jpg"), QUrl::fromLocalFile("/p/b.mp4")});
  EXPECT_EQ(state().sendFiles()->paths(), QStringList({"/p/a.jpg", "/p/b.mp4"}));
}

}  // namespace
}  // namespace kavri::app::testing
