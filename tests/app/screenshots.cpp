// Writes screenshots of every tab and sheet of the app, in the light and
// the dark theme, as PNG files into the folder given as the first argument.
// The engine is the stand-in library with scripted answers, so that the
// views that need an engine's answers (a created drop, a folder ticket, a
// receive result) have something to show. Run through the build target
// app_screenshots.
#include <unistd.h>

#include <cstdio>

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QFile>
#include <QTemporaryDir>

#include "tests/app/app_harness.h"
#include "tests/app/fake_control.h"

using namespace kavri::app;
using namespace kavri::app::testing;

namespace {

// count holds only the files actually written. A new Shooter is made for each theme, so count
// starts at 0 in each pass and main adds it to the total.
struct Shooter {
  QDir out;
  AppWindow& app;
  QString theme;
  int count = 0;

  // The snack bar is hidden unless the caller keeps it, and 450 ms is allowed to settle before the
  // frame is grabbed. The file name is name_theme.png, for example 01_photos_send_empty_dark.png.
  // A failed save is reported on stderr and not counted.
  void shot(const QString& name, bool keepSnack = false) {
    if (!keepSnack)
      if (QObject* snack = app.find(QStringLiteral("snackBar"))) snack->setProperty("visible", false);
    app.settle(450ms);
    QString file = out.filePath(QStringLiteral("%1_%2.png").arg(name, theme));
    if (app.grabFrame().save(file)) {
      ++count;
      std::printf("%s\n", qPrintable(file));
    } else {
      std::fprintf(stderr, "could not write %s\n", qPrintable(file));
    }
  }

  // The body of tab `index` scrolled to its end.
  void scrollToEnd(const char* screen) {
    // A missing item is skipped without a word. The end offset is contentHeight minus the view
    // height, clamped at 0. For example, content 1200 high in an 800 view scrolls to 400, while
    // content 500 high stays at 0.
    QQuickItem* f = app.item(QString::fromLatin1(screen));
    if (!f) return;
    qreal end = f->property("contentHeight").toReal() - f->height();
    f->setProperty("contentY", std::max<qreal>(0, end));
  }
  void scrollToTop(const char* screen) {
    if (QQuickItem* f = app.item(QString::fromLatin1(screen))) f->setProperty("contentY", 0);
  }
};

}  // namespace

// Exit codes: 2 for a missing folder argument or a failed chdir, 1 if the app does not start or
// not every shot was written, and 0 otherwise.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
    return 2;
  }
  // Qt wants a private runtime folder; the test run has none.
  QTemporaryDir runtime;
  // The folder is only set up when none is given and the temporary one exists. It is made
  // owner-only because Qt expects the runtime folder to have 0700 permissions. This is done before
  // QGuiApplication is created.
  if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR") && runtime.isValid()) {
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
  }
  QGuiApplication qapp(argc, argv);
  QDir out(QString::fromLocal8Bit(argv[1]));
  out.mkpath(QStringLiteral("."));
  QTemporaryDir work;
  // Anything the app writes relative to the working directory lands in a throw-away folder, which
  // is removed when work goes out of scope at the end of main.
  if (::chdir(work.path().toLocal8Bit().constData()) != 0) return 2;

  FakeControl fake("libkavri_ffi.so");
  // The reset comes first, so only the answers pushed below are on hand. The create answer carries
  // pin 482913, the same pin typed into the receive field later on.
  fake.reset();
  fake.pushText("node_id", std::string("node_3f9a1c27b84e0d65"));
  fake.setPort(51234);
  fake.pushText("share", std::string(
      "eyJ2IjoxLCJub2RlX2lkIjoibm9kZV8zZjlhMWMyN2I4NGUwZDY1IiwiZm9sZGVyX2lkIjoiQ2FtZXJhICYgUGhvdG9zIiwiYWRkcnMiOlsiMTAuMjEzLjAuMTo1MTIzNCJdfQ"));
  fake.pushText("create", std::string(
      R"({"drop_id":"drop_5b1e","file_count":3,"pin_code":"482913","success":true,"ticket_payload":"eyJkcm9wX2lkIjoiZHJvcF81YjFlIn0","total_bytes":5347737})"));
  fake.pushText("receive", std::string(R"({"bytes_transferred":2411724,"files_transferred":2,"success":true})"));

  AppWindow app;
  if (!app.created() || !app.waitForStartup()) return 1;
  HomeScreenState& s = *app.state();
  s.setLatestUpload(QStringLiteral("IMG_2041.JPG"));

  int total = 0;
  // There are two passes, light then dark, each taking the same 17 shots.
  for (bool dark : {false, true}) {
    app.theme()->setDark(dark);
    Shooter shoot{out, app, dark ? QStringLiteral("dark") : QStringLiteral("light")};

    s.setSelectedTab(0);
    s.setDropMode(0);
    s.clearSendFiles();
    shoot.shot(QStringLiteral("01_photos_send_empty"));
    s.addSendFilePaths({QStringLiteral("/home/ana/Pictures/IMG_2041.jpg"), QStringLiteral("/home/ana/Pictures/beach.PNG"),
                        QStringLiteral("/home/ana/Documents/notes.txt")});
    shoot.shot(QStringLiteral("02_photos_send_selected"));
    // Busy while the engine works, then the drop.
    fake.hold(true);
    s.handleCreateDrop();
    // The busy shot is taken only once one engine call is waiting. The call is released
    // afterwards, and the next shot waits until the drop exists and creation has ended.
    waitFor([&] { return fake.waiting() == 1; });
    shoot.shot(QStringLiteral("02b_photos_send_preparing"));
    fake.hold(false);
    waitFor([&] { return s.hasActiveDrop() && !s.creatingDrop(); });
    shoot.scrollToEnd("quickDropScreen");
    shoot.shot(QStringLiteral("03_photos_send_drop_ready"));
    // Scrolling back to the top means later shots of this screen do not start scrolled down.
    shoot.scrollToTop("quickDropScreen");

    s.setDropMode(1);
    shoot.shot(QStringLiteral("04_photos_receive"));
    s.pinController()->setText(QStringLiteral("482913"));
    fake.hold(true);
    s.handleReceiveDrop();
    waitFor([&] { return fake.waiting() == 1; });
    shoot.scrollToEnd("quickDropScreen");
    shoot.shot(QStringLiteral("04b_photos_receive_downloading"));
    fake.hold(false);
    waitFor([&] { return s.hasReceiveResult() && !s.receivingDrop(); });
    shoot.scrollToEnd("quickDropScreen");
    shoot.shot(QStringLiteral("05_photos_receive_result"));
    shoot.scrollToTop("quickDropScreen");

    s.setSelectedTab(1);
    shoot.shot(QStringLiteral("06_nearby"));
    s.setSelectedTab(2);
    shoot.shot(QStringLiteral("07_backup"));
    s.setSelectedTab(3);
    shoot.shot(QStringLiteral("08_folders"));
    s.setSelectedTab(4);
    // The help tile is expanded so that the devices shot shows its contents.
    if (QQuickItem* tile = app.item(QStringLiteral("helpTile"))) tile->setProperty("expanded", true);
    shoot.shot(QStringLiteral("09_devices"));
    shoot.scrollToEnd("devicesScreen");
    shoot.shot(QStringLiteral("10_devices_folders"));
    shoot.scrollToTop("devicesScreen");

    app.openPopup(QStringLiteral("diagnosticsSheet"));
    shoot.shot(QStringLiteral("11_diagnostics_sheet"));
    app.closePopup(QStringLiteral("diagnosticsSheet"));

    s.setSelectedTab(0);
    s.setDropMode(0);
    app.openPopup(QStringLiteral("cameraSheet"));
    shoot.shot(QStringLiteral("12_camera_sheet"));
    app.closePopup(QStringLiteral("cameraSheet"));

    s.setSelectedTab(4);
    s.showFolderQrDialog(0);
    // The dialog opens asynchronously, so the shot waits for its opened property.
    waitFor([&] { return app.find(QStringLiteral("folderQrDialog"))->property("opened").toBool(); });
    shoot.shot(QStringLiteral("13_folder_qr_dialog"));
    app.closePopup(QStringLiteral("folderQrDialog"));

    s.setOffer(QStringLiteral("1.0.2"), QStringLiteral("Faster folder scans and a new drop page."), QStringLiteral("https://updates.example/Kavri.zip"));
    s.setUpdateAvailable(true);
    s.setSelectedTab(2);
    shoot.shot(QStringLiteral("14_update_banner"));
    s.setUpdateAvailable(false);
    // The token refresh leaves a snack bar visible, and shot 15 keeps it instead of hiding it.
    s.regenerateSessionToken();
    s.setSelectedTab(0);
    s.setDropMode(1);
    shoot.shot(QStringLiteral("15_snack_bar"), true);
    total += shoot.count;
  }
  std::printf("%d screenshots in %s\n", total, qPrintable(out.absolutePath()));
  // With 17 shots per pass and 2 themes, 34 means every file was saved. Any single failed save
  // makes the exit code 1.
  return total == 34 ? 0 : 1;
}
