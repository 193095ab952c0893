// The app with the real engine library, in the test's private network
// namespace, beside the built console program: drops both ways, a folder
// join, QR codes read back from grabbed frames, and a frame grabbed while a
// 1 GiB receive runs.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>

#include <QDir>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include "engine/records/tickets.h"
#include "tests/app/app_harness.h"
#include "tests/e2e/process.h"
#include "tests/support/temp_dir.h"

namespace kavri::app::testing {
namespace {

namespace fs = std::filesystem;
using kavri::e2e::Process;
using kavri::e2e::Result;
using kavri::e2e::RunOptions;
using kavri::testing::read_file;
using kavri::testing::TempDir;
using kavri::testing::tree_of;
using kavri::testing::write_file;

// Fills n bytes from a Mersenne Twister seeded with `seed`, keeping the low byte of each draw. The
// same seed always rebuilds the same bytes, so the 1 GiB test can check received blocks without
// keeping the originals.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// The value after `label` on its line.
std::string field(const std::string& text, const std::string& label) {
  // Returns the rest of the line after the first match of `label`, or an empty string when the
  // label is absent. When no newline follows, find gives npos, so substr takes the text to its
  // end.
  auto at = text.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// Where the tests leave frames worth looking at.
QString framePath(const QString& name) {
  // Frames go under the build directory, which is created on demand, so saved images outlast each
  // test's temporary folder.
  QDir dir(QStringLiteral(KAVRI_BINARY_DIR "/app_test_frames"));
  dir.mkpath(QStringLiteral("."));
  return dir.filePath(name);
}

// One AppWindow is shared by every test of the suite, while each test gets its own TempDir. The
// app keeps its state between tests, so helpers such as createDrop reset what they depend on.
class Engine : public ::testing::Test {
 protected:
  // One app, so one engine, for the whole group, as in a real process.
  static void SetUpTestSuite() {
    // The window is built once for the suite and deleted only in TearDownTestSuite; start-up may
    // take up to 60 seconds.
    app_ = new AppWindow();
    ASSERT_TRUE(app_->created());
    ASSERT_TRUE(app_->waitForStartup(60s));
  }
  static void TearDownTestSuite() {
    delete app_;
    app_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(app_, nullptr);
    // Every test first checks that the shared engine came up, so a start-up failure is reported
    // with this message in each test.
    ASSERT_TRUE(state().engineReady()) << "the engine library did not start";
  }
  HomeScreenState& state() { return *app_->state(); }
  AppWindow& app() { return *app_; }
  // Options for the console program. Relative paths it is given, such as "inbox" or "sdata", land
  // inside this test's TempDir, which the checks on dir / "inbox" rely on.
  RunOptions here() { return RunOptions{dir.path(), "", {}}; }

  // Creates a drop of `files` in the app and waits for its PIN.
  void createDrop(const std::vector<fs::path>& files) {
    HomeScreenState& s = state();
    // The shared app may still hold files picked by an earlier test, so the selection is cleared
    // before the new paths are added.
    s.clearSendFiles();
    QStringList paths;
    for (auto& f : files) paths << QString::fromStdString(f.string());
    s.addSendFilePaths(paths);
    const QString before = s.activeDropPin();
    s.handleCreateDrop();
    // Creation finishes on the engine's worker. The helper waits up to 60 seconds for creatingDrop
    // to fall, then requires an active drop with a ticket, so a failed creation stops the test
    // here.
    ASSERT_TRUE(waitFor([&] { return !s.creatingDrop(); }, 60s));
    ASSERT_TRUE(s.hasActiveDrop());
    ASSERT_NE(s.activeDropTicket(), QString());
  }

  static AppWindow* app_;
  TempDir dir;
};

AppWindow* Engine::app_ = nullptr;

TEST_F(Engine, DiagnosticsShowTheEnginesPort) {
  HomeScreenState& s = state();
  EXPECT_GT(s.enginePort(), 0);
  // The node id must be "node_" followed by exactly 16 lowercase hex digits; on mismatch the
  // message prints the id that was shown.
  EXPECT_TRUE(QRegularExpression("^node_[0-9a-f]{16}$").match(s.localNodeId()).hasMatch()) << s.localNodeId().toStdString();
  ASSERT_TRUE(app().openPopup("diagnosticsSheet"));
  EXPECT_EQ(app().textOf("diagEngine"), "Active (Native FFI)");
  EXPECT_EQ(app().textOf("diagNodeId"), s.localNodeId());
  EXPECT_EQ(app().textOf("diagPort"), QString::number(s.enginePort()) + " (QUIC)");
  app().closePopup("diagnosticsSheet");
  // The engine's data directory is relative to the working directory.
  EXPECT_TRUE(fs::is_directory(fs::current_path() / ".kavri_mobile"));
}

TEST_F(Engine, KavriReceiveClaimsTheAppsDropByTicketAndByPin) {
  write_file(dir / "photo.jpg", randomBytes(700000, 1));
  write_file(dir / "notes.txt", "hello from the app\n");
  // By ticket.
  createDrop({dir / "photo.jpg", dir / "notes.txt"});
  HomeScreenState& s = state();
  const std::string ticket = s.activeDropTicket().toStdString();
  // The ticket carries the PIN itself: decoding it must give the same digits the screen shows.
  auto decoded = records::decode_drop_ticket(ticket);
  EXPECT_EQ(decoded.pin_code, s.activeDropPin().toStdString());
  EXPECT_EQ(s.activeDropFileCount(), 2);
  // 700000 random bytes plus the 19-byte text make 700019 bytes. The app shows this as 700019 /
  // 1024 = 683.6 KB.
  EXPECT_EQ(s.activeDropTotalBytes(), 700000 + 19);
  EXPECT_TRUE(app().showsText(QString::fromUtf8("2 file(s) \u2022 683.6 KB ready")));
  // The console receiver runs to completion with its own database folder "rdata", kept apart from
  // the app's engine data.
  Result byTicket = kavri::e2e::run({"receive", ticket, "-d", "inbox", "--db-dir", "rdata"}, here());
  ASSERT_EQ(byTicket.status, 0) << byTicket.out << byTicket.err;
  EXPECT_EQ(read_file(dir / "inbox" / "photo.jpg"), read_file(dir / "photo.jpg"));
  EXPECT_EQ(read_file(dir / "inbox" / "notes.txt"), "hello from the app\n");

  // By PIN: the console program sends the app's PIN in place of the
  // ticket's.
  write_file(dir / "second.bin", randomBytes(300000, 2));
  createDrop({dir / "second.bin"});
  const std::string pin = s.activeDropPin().toStdString();
  auto second = records::decode_drop_ticket(s.activeDropTicket().toStdString());
  second.pin_code = "000000";  // the ticket's own PIN no longer counts
  // The altered ticket is re-encoded and the real PIN is passed through --pin, showing that the
  // receiver takes the PIN from the option. This second receive reuses "rdata" and writes to a
  // separate inbox2.
  Result byPin = kavri::e2e::run(
      {"receive", records::encode_drop_ticket(second), "--pin", pin, "-d", "inbox2", "--db-dir", "rdata"}, here());
  ASSERT_EQ(byPin.status, 0) << byPin.out << byPin.err;
  EXPECT_EQ(read_file(dir / "inbox2" / "second.bin"), read_file(dir / "second.bin"));
}

TEST_F(Engine, AppReceivesByPinWhatKavriDropOffers) {
  write_file(dir / "a.txt", "first file\n");
  write_file(dir / "b.bin", randomBytes(1048576 + 7, 3));
  // The console sender keeps running until its drop is claimed. It is started as a Process rather
  // than a run, so the app can receive while it waits.
  Process drop({"drop", "a.txt", "b.bin", "--db-dir", "sdata"}, here());
  ASSERT_TRUE(drop.wait_for_output("Waiting for recipient to claim drop...")) << drop.err();
  // The PIN follows the padded label in the sender's output. Cutting at the first space leaves the
  // PIN alone, and it must be exactly six characters.
  std::string pin = field(drop.out(), "PIN Code:         [ ");
  pin = pin.substr(0, pin.find(' '));
  ASSERT_EQ(pin.size(), 6u) << drop.out();

  HomeScreenState& s = state();
  s.setSelectedTab(0);
  s.setDropMode(1);
  s.pickDestinationFolder(QUrl::fromLocalFile(QString::fromStdString((dir / "inbox").string())));
  // The PIN is set with a space on each side, so the app must trim it before the engine sees it.
  s.pinController()->setText(QString::fromStdString(" " + pin + " "));
  s.handleReceiveDrop();
  ASSERT_TRUE(waitFor([&] { return s.hasReceiveResult(); }, 90s));
  ASSERT_TRUE(s.receiveSucceeded()) << s.receiveMessage().toStdString();
  EXPECT_EQ(s.receivedFileCount(), 2);
  // 11 bytes of a.txt plus 1048583 of b.bin give 1048594 bytes. The message rounds this to 1048594
  // / 1024 = 1024.0 KB.
  EXPECT_EQ(s.receivedByteCount(), 11 + 1048576 + 7);
  EXPECT_TRUE(app().waitForText(QString::fromUtf8("\U0001F389 Transfer Complete & Verified!")));
  EXPECT_EQ(s.receiveMessage(), QStringLiteral("Downloaded and verified 2 file(s) (1024.0 KB) directly into ") +
                                    QString::fromStdString((dir / "inbox").string()) +
                                    ". Sender session self-destructed.");
  EXPECT_EQ(read_file(dir / "inbox" / "a.txt"), "first file\n");
  EXPECT_EQ(read_file(dir / "inbox" / "b.bin"), read_file(dir / "b.bin"));
  // After the claim, the sender must exit on its own with status 0.
  EXPECT_EQ(drop.wait(30s), 0) << drop.err();
}

TEST_F(Engine, AppJoinsAFolderThatKavriShares) {
  write_file(dir / "Photos" / "a.txt", "hello\n");
  write_file(dir / "Photos" / "sub" / "photo.jpg", randomBytes(600000, 4));
  Process share({"share", "Photos", "--db-dir", "sdata"}, here());
  // The sharer hosts until it is interrupted. The test reads the pairing ticket from its output
  // and later stops it with SIGINT.
  ASSERT_TRUE(share.wait_for_output("Hosting... Press Ctrl+C to exit.\n")) << share.err();
  const std::string ticket = kavri::e2e::line_after(share.out(), "Pairing Ticket:");
  ASSERT_FALSE(ticket.empty());

  HomeScreenState& s = state();
  const int before = s.folders()->count();
  s.setSelectedTab(4);
  // A leading newline and trailing spaces around the ticket must not stop the join.
  s.joinTicketController()->setText(QString::fromStdString("\n" + ticket + "  "));
  app().click(app().item("joinButton"));
  // A successful join shows as one more row in the folder list. On timeout the message prints the
  // snack text.
  ASSERT_TRUE(waitFor([&] { return s.folders()->count() == before + 1; }, 90s)) << app().textOf("snackText").toStdString();
  EXPECT_EQ(app().textOf("snackText"), "Folder joined successfully!");
  EXPECT_EQ(s.selectedTab(), 2);
  // "KavriSync" is relative to the app's working directory.
  EXPECT_EQ(tree_of(fs::current_path() / "KavriSync"), tree_of(dir / "Photos"));
  // SIGINT stands in for Ctrl+C; the exit status is not checked.
  share.signal(SIGINT);
  share.wait(30s);
}

TEST_F(Engine, QrCodesReadBackAsTheLinksAndTheFolderTicket) {
  HomeScreenState& s = state();
  s.setSelectedTab(0);
  // The drop link.
  write_file(dir / "qr.txt", "qr");
  createDrop({dir / "qr.txt"});
  s.setDropMode(0);
  // Settling after the mode change gives the QR item time to redraw before it is scrolled into
  // view and grabbed.
  app().settle(100ms);
  QQuickItem* dropQr = app().item("dropLinkQr");
  app().scrollIntoView(dropQr);
  QImage dropFrame = app().grabItem(dropQr);
  dropFrame.save(framePath("drop_link_qr.png"));
  // Each grabbed frame is decoded back, so the test checks the pixels actually drawn, not only the
  // text bound to the item.
  EXPECT_EQ(decodeQr(dropFrame), s.dropLink());
  EXPECT_EQ(s.dropLink(), "http://10.213.0.1:45455/drop?pin=" + s.activeDropPin());

  // The upload link, before and after a new token.
  s.setDropMode(1);
  app().settle(100ms);
  QQuickItem* uploadQr = app().item("uploadLinkQr");
  app().scrollIntoView(uploadQr);
  EXPECT_EQ(decodeQr(app().grabItem(uploadQr)), s.uploadLink());
  // A new session token must change the upload link, and the redrawn QR has to follow it.
  s.regenerateSessionToken();
  app().settle(100ms);
  QImage uploadFrame = app().grabItem(uploadQr);
  uploadFrame.save(framePath("upload_link_qr.png"));
  EXPECT_EQ(decodeQr(uploadFrame), "http://10.213.0.1:45455/?token=" + s.webDropSessionToken());

  // A folder's pairing ticket, shown in its dialog.
  fs::create_directories(dir / "Trip");
  write_file(dir / "Trip" / "x.jpg", "x");
  // The new folder is expected at the row equal to the old count, that is, appended at the end.
  const int row = s.folders()->count();
  s.addCustomFolder(QString::fromStdString((dir / "Trip").string()));
  ASSERT_TRUE(waitFor([&] { return s.folders()->count() == row + 1; }, 60s));
  const QString ticket = s.folders()->at(row).pairingTicket;
  ASSERT_FALSE(ticket.isEmpty());
  // Its pairing ticket must name the folder by its directory name, "Trip".
  EXPECT_EQ(records::decode_pairing_ticket(ticket.toStdString()).folder_id, "Trip");
  s.setSelectedTab(4);
  s.showFolderQrDialog(row);
  // The dialog's opened property is polled first, then 300 ms more pass before the grab so the QR
  // is fully drawn.
  ASSERT_TRUE(waitFor([&] { return app().find("folderQrDialog")->property("opened").toBool(); }));
  app().settle(300ms);
  QImage ticketFrame = app().grabItem(app().item("folderTicketQr"));
  ticketFrame.save(framePath("folder_ticket_qr.png"));
  EXPECT_EQ(decodeQr(ticketFrame), ticket);
  app().closePopup("folderQrDialog");
}

TEST_F(Engine, FrameGrabbedDuringA1GiBReceiveShowsItBusy) {
  // A sparse 1 GiB file with random blocks at its start, middle and end.
  constexpr std::int64_t kSize = std::int64_t{1} << 30;
  const fs::path big = dir / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    // Writing after a seek past the end leaves holes that read as zeros, so only 3 × 64 KiB is
    // actually written. The blocks start at 0, 536870912 and 1073676288 and use seeds 0, 8192 and
    // 16383 (offset / 65536).
    for (std::int64_t at : {std::int64_t{0}, kSize / 2, kSize - 65536}) {
      out.seekp(at);
      std::string block = randomBytes(65536, static_cast<unsigned>(at / 65536));
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // The last block ends exactly at 1 GiB, which fixes the file size.
  ASSERT_EQ(fs::file_size(big), static_cast<std::uintmax_t>(kSize));
  Process drop({"drop", "big.bin", "--db-dir", "sdata"}, here());
  // Preparing a 1 GiB drop may take longer, hence the 120 s wait for the sender to be ready.
  ASSERT_TRUE(drop.wait_for_output("Waiting for recipient to claim drop...", 120s)) << drop.err();
  std::string pin = field(drop.out(), "PIN Code:         [ ");
  pin = pin.substr(0, pin.find(' '));

  HomeScreenState& s = state();
  s.setSelectedTab(0);
  s.setDropMode(1);
  QQuickItem* button = app().item("receiveButton");
  app().scrollIntoView(button);
  // The button's idle look is grabbed before the receive starts, to compare with its busy look
  // later.
  const QImage idle = app().grabItem(button);
  const fs::path inbox = dir / "inbox";
  s.pickDestinationFolder(QUrl::fromLocalFile(QString::fromStdString(inbox.string())));
  s.pinController()->setText(QString::fromStdString(pin));
  s.handleReceiveDrop();

  // The transfer has begun once the file is there, under the temporary name
  // it keeps until it is verified.
  ASSERT_TRUE(waitFor(
      [&] {
        std::error_code ec;
        // The error_code form keeps the loop from throwing while the inbox folder does not exist
        // yet.
        for (const auto& entry : fs::directory_iterator(inbox, ec))
          if (entry.path().filename() != "big.bin") return true;
        return false;
      },
      120s));
  ASSERT_TRUE(s.receivingDrop());
  app().settle(200ms);
  const QImage frame = app().grabFrame();
  const QImage busy = app().grabItem(button);
  // Checked right after the grabs: the receive must still be in progress and the sender must not
  // have reported completion. Otherwise the frames could show a finished state.
  const bool stillRunning = s.receivingDrop() && drop.out().find("QUICK DROP COMPLETE") == std::string::npos;
  frame.save(framePath("receiving_1gib.png"));
  EXPECT_TRUE(stillRunning) << "the receive ended before the frame was grabbed";
  EXPECT_EQ(button->property("text").toString(), "Downloading & Verifying...");
  EXPECT_FALSE(button->property("enabled").toBool());
  EXPECT_TRUE(app().showsText("Downloading & Verifying..."));
  EXPECT_FALSE(frame.isNull());
  EXPECT_NE(busy, idle);

  // Up to five minutes for the whole gigabyte to arrive and be verified.
  ASSERT_TRUE(waitFor([&] { return !s.receivingDrop(); }, 300s));
  ASSERT_TRUE(s.receiveSucceeded()) << s.receiveMessage().toStdString();
  EXPECT_EQ(s.receivedByteCount(), kSize);
  EXPECT_EQ(fs::file_size(inbox / "big.bin"), static_cast<std::uintmax_t>(kSize));
  // The random blocks arrived where they were.
  std::ifstream got(inbox / "big.bin", std::ios::binary);
  for (std::int64_t at : {std::int64_t{0}, kSize / 2, kSize - 65536}) {
    std::string block(65536, '\0');
    // Each block is reread at its offset and compared with bytes regenerated from the same seed;
    // the offset is printed on mismatch.
    got.seekg(at);
    got.read(block.data(), 65536);
    EXPECT_EQ(block, randomBytes(65536, static_cast<unsigned>(at / 65536))) << at;
  }
  EXPECT_EQ(drop.wait(60s), 0) << drop.err();
  // The received copy is removed at the end, since it is 1 GiB in size.
  fs::remove(inbox / "big.bin");
}

}  // namespace
}  // namespace kavri::app::testing
