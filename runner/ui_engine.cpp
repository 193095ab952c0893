#include "runner/ui_engine.h"

#include <cstdio>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include "app/app_entry.h"
#include "runner/window_geometry.h"

namespace kavri::runner {

namespace {

void print_error(const QString& text) { std::fprintf(stderr, "kavri_app: %s\n", qPrintable(text)); }

}  // namespace

UiEngine::~UiEngine() { QObject::disconnect(next_frame_); }

void UiEngine::SetNextFrameCallback(std::function<void()> callback) {
  QObject::disconnect(next_frame_);
  if (view_ == nullptr) return;
  // frameSwapped comes from the render thread when Qt renders on one; the
  // queued connection delivers it on the main thread, and single-shot
  // makes it the next frame only.
  next_frame_ = QObject::connect(
      view_, &QQuickWindow::frameSwapped, view_, [callback = std::move(callback)] { callback(); },
      static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
}

void UiEngine::ReloadSystemFonts() {
  // Qt 6.4 has no public call that lists the system's font families again;
  // it keeps those it found at start. What a font change can still alter
  // (the application font, fallbacks already resolved by fontconfig) shows
  // with the next frame.
  if (view_ != nullptr) view_->update();
}

ViewController::ViewController(int width, int height, const UiProject& project) {
  std::unique_ptr<UiEngine> engine(new UiEngine());
  // Relative to the executable's folder: the runner is often started from
  // elsewhere (the console menu starts it from the user's working
  // directory).
  const QString library_path =
      QDir(QCoreApplication::applicationDirPath()).filePath(QString::fromStdString(project.app_library_path()));
  engine->app_library_.setFileName(library_path);
  KavriAppCreateRootFn create_root = nullptr;
  if (!QFileInfo::exists(library_path)) {
    // Checked first: QLibrary would go on to try other names (libapp.so)
    // and report the last of them.
    print_error(QStringLiteral("no app library at %1").arg(library_path));
  } else if (!engine->app_library_.load()) {
    print_error(engine->app_library_.errorString());
  } else {
    create_root = reinterpret_cast<KavriAppCreateRootFn>(engine->app_library_.resolve(KAVRI_APP_ENTRY_SYMBOL));
    if (create_root == nullptr) print_error(engine->app_library_.errorString());
  }
  if (create_root == nullptr) {
    std::fputs("Failed to create view controller.\n", stderr);
    return;
  }
  engine->qml_engine_ = std::make_unique<QQmlEngine>();

  auto view = std::make_unique<QQuickWindow>();
  const double ratio = view->devicePixelRatio();
  view->resize(QtLogicalFor(width, ratio), QtLogicalFor(height, ratio));

  std::vector<const char*> args;
  for (const std::string& a : project.entry_point_arguments()) args.push_back(a.c_str());
  const bool created = create_root(engine->qml_engine_.get(), view.get(), args.empty() ? nullptr : args.data(),
                                   static_cast<int>(args.size()));
  engine_ = std::move(engine);
  if (!created) {
    std::fputs("Failed to create view controller.\n", stderr);
    return;
  }
  engine_->view_ = view.get();
  view_ = std::move(view);
}

ViewController::~ViewController() {
  // The view first: its items belong to the engine's contexts.
  if (engine_) engine_->view_ = nullptr;
  view_.reset();
  engine_.reset();
}

void ViewController::ForceRedraw() {
  if (view_) view_->update();
}

std::optional<bool> ViewController::HandleTopLevelWindowMessage(QWindow* /*window*/, QEvent* message) {
  if (!view_) return std::nullopt;
  switch (message->type()) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::InputMethod:
      return QCoreApplication::sendEvent(view_.get(), message);
    default:
      return std::nullopt;
  }
}

int MonitorDpi(const QScreen* screen) {
  if (screen == nullptr) return kBaseDpi;
  return qRound(kBaseDpi * screen->devicePixelRatio());
}

void ResyncOutputStreams() {}

}  // namespace kavri::runner
