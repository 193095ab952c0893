/*
 * Drives the app in a Qt Quick window for tests. The constructor builds the engine and the window,
 * hands both to kavri_app_create_root, shows the window and waits until it is exposed; a
 * connection to startupFinished sets the flag that waitForStartup polls. Lookups walk the visual
 * item tree, then the QObject tree, by object name. Clicks, scrolling, popups and all waits spin
 * the event loop through waitFor or settle.
 */
#include "tests/app/app_harness.h"

#include <cstdio>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPainter>
#include <QQmlProperty>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include "app/app_entry.h"

namespace kavri::app::testing {

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    // After the deadline, done is asked one last time, so a condition met during the final round
    // of events still counts.
    if (timer.elapsed() > deadline.count()) return done();
    // Each pass processes events for at most 20 ms, then sleeps 5 ms so that the loop does not
    // spin.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

AppWindow::AppWindow(QSize size) : engine_(std::make_unique<QQmlEngine>()), window_(std::make_unique<QQuickWindow>()) {
  window_->resize(size);
  const char* args[] = {"--from-test"};
  created_ = kavri_app_create_root(engine_.get(), window_.get(), args, 1);
  // When the root cannot be made, the window stays hidden and nothing is connected; tests check
  // created().
  if (!created_) return;
  window_->show();
  HomeScreenState* s = state();
  // With no state object, started_ stays false and waitForStartup runs until its deadline.
  if (s) QObject::connect(s, &HomeScreenState::startupFinished, [this] { started_ = true; });
  waitFor([this] { return window_->isExposed(); }, 5s);
}

AppWindow::~AppWindow() {
  // The root belongs to the window; the window goes before the engine.
  window_.reset();
  engine_.reset();
}

QQuickItem* AppWindow::root() const { return window_->contentItem()->findChild<QQuickItem*>("kavriApp"); }

HomeScreenState* AppWindow::state() const {
  return window_->findChild<HomeScreenState*>("homeScreenState");
}

AppTheme* AppWindow::theme() const {
  int id = qmlTypeId("Kavri.App", 1, 0, "AppTheme");
  return engine_->singletonInstance<AppTheme*>(id);
}

bool AppWindow::waitForStartup(std::chrono::milliseconds deadline) {
  return waitFor([this] { return started_; }, deadline);
}

namespace {

// Items made by a Repeater are not QObject children of the window, and
// popups are not items: both trees are searched.
QObject* findIn(QQuickItem* item, const QString& name) {
  if (item->objectName() == name) return item;
  for (QObject* child : item->children())
    if (!qobject_cast<QQuickItem*>(child) && child->objectName() == name) return child;
  for (QQuickItem* child : item->childItems())
    if (QObject* found = findIn(child, name)) return found;
  return nullptr;
}

}  // namespace

QObject* AppWindow::find(const QString& name) const {
  if (QObject* found = findIn(window_->contentItem(), name)) return found;
  return window_->findChild<QObject*>(name);
}

QQuickItem* AppWindow::item(const QString& name) const { return qobject_cast<QQuickItem*>(find(name)); }

namespace {

void collectTexts(QQuickItem* item, QStringList& out) {
  // A hidden item hides its whole subtree, so the walk stops there.
  if (!item->isVisible()) return;
  QVariant text = item->property("text");
  // Text inputs and edits are left out here and read by the branch below, so each item adds its
  // text at most once.
  if (text.isValid() && text.canConvert<QString>() && !item->inherits("QQuickTextEdit") &&
      !item->inherits("QQuickTextInput")) {
    QString t = text.toString();
    if (!t.isEmpty()) out << t;
  }
  if (item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")) {
    QString t = item->property("text").toString();
    if (!t.isEmpty()) out << t;
  }
  for (QQuickItem* child : item->childItems()) collectTexts(child, out);
}

}  // namespace

QString AppWindow::textOf(const QString& name) const {
  QQuickItem* it = item(name);
  if (!it || !it->isVisible()) return QString();
  return it->property("text").toString();
}

QStringList AppWindow::visibleTexts() const {
  QStringList out;
  collectTexts(window_->contentItem(), out);
  return out;
}

bool AppWindow::showsText(const QString& text) const { return visibleTexts().contains(text); }

bool AppWindow::waitForText(const QString& text, std::chrono::milliseconds deadline) const {
  return waitFor([&] { return showsText(text); }, deadline);
}

void AppWindow::scrollIntoView(QQuickItem* item) {
  QQuickItem* flick = item ? item->parentItem() : nullptr;
  while (flick && !flick->inherits("QQuickFlickable")) flick = flick->parentItem();
  if (!flick) return;
  QQuickItem* content = flick->property("contentItem").value<QQuickItem*>();
  if (!content) return;
  // The top is 24 pixels of margin above the item, clamped to the scroll range; for example,
  // content 1000 high in a view 600 high gives maxY 400.
  const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
  const qreal maxY = std::max<qreal>(0, flick->property("contentHeight").toReal() - flick->height());
  flick->setProperty("contentY", std::clamp<qreal>(top - 24, 0, maxY));
  settle(100ms);
}

void AppWindow::click(QQuickItem* item) {
  if (!item) return;
  QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window_.get(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
}

bool AppWindow::openPopup(const QString& name) {
  QObject* popup = find(name);
  if (!popup) return false;
  QMetaObject::invokeMethod(popup, "open");
  // Succeeds when opened turns true within 5 seconds; closePopup instead waits for visible to turn
  // false and reports nothing.
  return waitFor([popup] { return popup->property("opened").toBool(); }, 5s);
}

void AppWindow::closePopup(const QString& name) {
  QObject* popup = find(name);
  if (!popup) return;
  QMetaObject::invokeMethod(popup, "close");
  waitFor([popup] { return !popup->property("visible").toBool(); }, 5s);
}

QImage AppWindow::grabFrame() { return window_->grabWindow(); }

QImage AppWindow::grabItem(QQuickItem* item) {
  QImage frame = grabFrame();
  if (!item) return {};
  const qreal dpr = frame.devicePixelRatio();
  QRectF r = item->mapRectToScene(QRectF(0, 0, item->width(), item->height()));
  // Scene coordinates are logical, so they are scaled by the frame's ratio; at ratio 2, an item at
  // 10,10 of size 50 by 20 becomes 20,20 of size 100 by 40.
  QRect px(qRound(r.x() * dpr), qRound(r.y() * dpr), qRound(r.width() * dpr), qRound(r.height() * dpr));
  return frame.copy(px);
}

void AppWindow::settle(std::chrono::milliseconds time) {
  QElapsedTimer timer;
  timer.start();
  while (timer.elapsed() < time.count()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

QString decodeQr(const QImage& image) {
  QTemporaryDir dir;
  QString file = dir.filePath(QStringLiteral("qr.png"));
  // A white margin around the crop, as a camera would see it.
  QImage framed(image.width() + 40, image.height() + 40, QImage::Format_RGB32);
  framed.fill(Qt::white);
  {
    QImage pixels = image;
    // With a ratio of 1, drawImage places the pixels one for one instead of scaling them by the
    // crop's ratio.
    pixels.setDevicePixelRatio(1);
    QPainter p(&framed);
    p.drawImage(20, 20, pixels);
  }
  if (!framed.save(file)) return {};
  // The path is single-quoted for the shell; --raw prints only the decoded data, and -q drops
  // zbarimg's status lines.
  std::string cmd = "zbarimg --raw -q '" + file.toStdString() + "' 2>/dev/null";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return QString::fromStdString(out);
}

}  // namespace kavri::app::testing
