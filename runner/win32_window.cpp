#include "runner/win32_window.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include <QCoreApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QPlatformSurfaceEvent>
#include <QScreen>
#include <QThread>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include "runner/title_bar_theme.h"
#include "runner/ui_engine.h"

namespace kavri::runner {

int Win32Window::live_window_count_ = 0;
bool Win32Window::class_registered_ = false;

QEvent::Type DpiChangedEvent::Type() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

QEvent::Type ColorSchemeChangedEvent::Type() {
  static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
  return type;
}

namespace {

// What every window of the runner's class gets: the icon from the
// executable's resources and the arrow cursor. The class has no background
// (the content draws the whole client area) and redraws the content after
// every size change (the size message).
struct WindowClass {
  QIcon icon;
  Qt::CursorShape cursor = Qt::ArrowCursor;
};

std::optional<WindowClass>& window_class() {
  static std::optional<WindowClass> registered;
  return registered;
}

void assert_main_thread() { Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread()); }

void register_window_class() {
  window_class() = WindowClass{QIcon(QStringLiteral(":/runner/app_icon.png")), Qt::ArrowCursor};
}

void unregister_window_class() { window_class().reset(); }

// Sets WM_CLASS (instance and class name) on X11; elsewhere the window
// keeps what Qt gives it.
void set_class_name(QWindow* window) {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (x11 == nullptr || window->handle() == nullptr) return;
  static const char kInstanceAndClass[] = "kavri_app\0Kavri";
  xcb_change_property(x11->connection(), XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()),
                      XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof(kInstanceAndClass), kInstanceAndClass);
  xcb_flush(x11->connection());
}

// A screen's rectangle in physical pixels: Qt keeps a screen's origin in
// physical pixels and divides only its size by the device pixel ratio.
QRect physical_geometry(const QScreen* screen) {
  const QRect logical = screen->geometry();
  const double ratio = screen->devicePixelRatio();
  return QRect(logical.topLeft(), QSize(QtPhysicalFor(logical.width(), ratio), QtPhysicalFor(logical.height(), ratio)));
}

long long squared_distance(const QRect& rect, const QPoint& point) {
  const long long dx = point.x() < rect.left() ? rect.left() - point.x() : point.x() > rect.right() ? point.x() - rect.right() : 0;
  const long long dy = point.y() < rect.top() ? rect.top() - point.y() : point.y() > rect.bottom() ? point.y() - rect.bottom() : 0;
  return dx * dx + dy * dy;
}

// The screen that holds `point` (physical pixels), else the nearest one.
QScreen* screen_nearest_to(const QPoint& point) {
  QScreen* nearest = QGuiApplication::primaryScreen();
  long long best = std::numeric_limits<long long>::max();
  for (QScreen* screen : QGuiApplication::screens()) {
    const long long d = squared_distance(physical_geometry(screen), point);
    if (d < best) {
      best = d;
      nearest = screen;
    }
  }
  return nearest;
}

}  // namespace

// The top-level window. Its events go to the window procedure; the owner
// is this window's user data.
class NativeWindow : public QWindow {
 public:
  explicit NativeWindow(Win32Window* owner)
      : owner_(owner), color_scheme_(QDBusConnection::sessionBus()) {
    QObject::connect(&color_scheme_, &ColorSchemeWatcher::changed, this, [this] {
      ColorSchemeChangedEvent message;
      QCoreApplication::sendEvent(this, &message);
    });
    QObject::connect(this, &QWindow::screenChanged, this, [this](QScreen* screen) {
      WatchScreen(screen);
      ReportDpiChange();
    });
    WatchScreen(screen());
  }

  // Nothing reaches the owner or this object's members while QWindow's
  // own destructor runs.
  ~NativeWindow() override {
    QObject::disconnect(screen_dpi_);
    QObject::disconnect(this, nullptr, this, nullptr);
    owner_ = nullptr;
  }

  Win32Window* owner() const { return owner_; }

  bool DefaultProcessing(QEvent* message) { return QWindow::event(message); }

 protected:
  bool event(QEvent* message) override { return WindowProcedure(this, message); }

 private:
  void WatchScreen(QScreen* screen) {
    QObject::disconnect(screen_dpi_);
    if (screen != nullptr)
      screen_dpi_ = QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, this, [this] { ReportDpiChange(); });
  }

  void ReportDpiChange() {
    DpiChangedEvent message(geometry());
    QCoreApplication::sendEvent(this, &message);
  }

  Win32Window* owner_;
  ColorSchemeWatcher color_scheme_;
  QMetaObject::Connection screen_dpi_;
};

bool WindowProcedure(QWindow* window, QEvent* message) {
  auto* native = dynamic_cast<NativeWindow*>(window);
  if (native == nullptr) return false;
  if (Win32Window* owner = native->owner()) return owner->ProcessMessage(window, message);
  return native->DefaultProcessing(message);
}

Win32Window::Win32Window() {
  assert_main_thread();
  ++live_window_count_;
}

Win32Window::~Win32Window() {
  assert_main_thread();
  --live_window_count_;
  DestroyMainWindow();
}

bool Win32Window::CreateMainWindow(const QString& title, const Point& origin, const Size& size) {
  DestroyMainWindow();
  if (!class_registered_) {
    register_window_class();
    class_registered_ = true;
  }

  QScreen* screen = screen_nearest_to(QPoint(origin.x, origin.y));
  if (screen == nullptr) return false;
  const PhysicalRect rect = ScaledWindowRect(origin, size, MonitorDpi(screen));

  native_ = std::make_unique<NativeWindow>(this);
  window_ = native_.get();
  window_->setScreen(screen);
  // Qt multiplies logical coordinates by the screen's device pixel ratio
  // (positions relative to the screen's origin): hand it the logical
  // values that give the physical rectangle, so that it is not scaled a
  // second time.
  const double ratio = screen->devicePixelRatio();
  const QPoint screen_origin = screen->geometry().topLeft();
  window_->setGeometry(screen_origin.x() + QtLogicalFor(rect.origin.x - screen_origin.x(), ratio),
                       screen_origin.y() + QtLogicalFor(rect.origin.y - screen_origin.y(), ratio),
                       QtLogicalFor(rect.size.width, ratio), QtLogicalFor(rect.size.height, ratio));
  window_->setTitle(title);
  window_->setIcon(window_class()->icon);
  window_->setCursor(QCursor(window_class()->cursor));
  window_->create();
  if (window_->handle() == nullptr) {
    window_ = nullptr;
    native_.reset();
    return false;
  }
  set_class_name(window_);

  ApplyTitleBarTheme(window_);
  return AfterWindowCreated();
}

bool Win32Window::ShowMainWindow() {
  if (window_ == nullptr) return false;
  window_->showNormal();
  return true;
}

void Win32Window::DestroyMainWindow() {
  BeforeWindowDestroyed();
  if (window_ != nullptr) {
    // Destroying the platform window sends the destroy message, which
    // clears window_.
    window_->destroy();
    window_ = nullptr;
  }
  content_ = nullptr;
  native_.reset();
  if (live_window_count_ == 0 && class_registered_) {
    unregister_window_class();
    class_registered_ = false;
  }
}

QRect Win32Window::ClientArea() const {
  if (window_ == nullptr) return QRect();
  const double ratio = window_->devicePixelRatio();
  return QRect(0, 0, QtPhysicalFor(window_->width(), ratio), QtPhysicalFor(window_->height(), ratio));
}

bool Win32Window::ProcessMessage(QWindow* window, QEvent* message) {
  auto* native = static_cast<NativeWindow*>(window);
  const QEvent::Type type = message->type();
  if (type == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(message)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceAboutToBeDestroyed) {
    window_ = nullptr;
    BeforeWindowDestroyed();
    if (live_window_count_ == 0 && class_registered_) {
      unregister_window_class();
      class_registered_ = false;
    }
    if (quit_when_closed_) QCoreApplication::exit(0);
    // Qt releases a graphics context still bound to the surface.
    native->DefaultProcessing(message);
    return true;
  }
  if (type == DpiChangedEvent::Type()) {
    window->setGeometry(static_cast<DpiChangedEvent*>(message)->suggested());
    return true;
  }
  if (type == QEvent::Resize) {
    if (content_ != nullptr) {
      content_->setGeometry(QRect(QPoint(0, 0), window->size()));
      content_->requestUpdate();
    }
    return true;
  }
  if (type == QEvent::FocusIn) {
    if (content_ != nullptr) content_->requestActivate();
    return true;
  }
  if (type == ColorSchemeChangedEvent::Type()) {
    ApplyTitleBarTheme(window);
    return true;
  }
  return native->DefaultProcessing(message);
}

bool Win32Window::AfterWindowCreated() { return true; }

void Win32Window::BeforeWindowDestroyed() {}

void Win32Window::AttachContent(QWindow* content) {
  content_ = content;
  if (window_ == nullptr || content == nullptr) return;
  content->setParent(window_);
  content->setGeometry(QRect(QPoint(0, 0), window_->size()));
  // A child is shown with its parent; showing it now lets it draw before
  // the top-level window appears.
  content->setVisible(true);
  // Only a viewable window can take the keyboard focus on X11; while the
  // top-level window is hidden, its activation hands the focus over.
  if (window_->isExposed()) content->requestActivate();
}

}  // namespace kavri::runner
