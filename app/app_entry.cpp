#include "app/app_entry.h"

#include <cstdio>

#include <QFontDatabase>
#include <QLocale>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QStringList>

namespace {

const char* const kRootUrl = "qrc:/qt/qml/Kavri/App/KavriApp.qml";
// Where Debian's fonts-material-design-icons-iconfont puts the icon font,
// in case fontconfig has not indexed it.
const char* const kIconFontFile =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";

void printErrors(const QList<QQmlError>& errors) {
  for (const QQmlError& e : errors) std::fprintf(stderr, "%s\n", qPrintable(e.toString()));
}

}  // namespace

extern "C" bool kavri_app_create_root(QQmlEngine* engine, QQuickWindow* window, const char* const* args,
                                      int arg_count) {
  if (!engine || !window) return false;
  // The controls are drawn in the Material style, unless the host or the
  // environment chose one before the first control was loaded.
  static bool styleChosen = false;
  if (!styleChosen && qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE") && QQuickStyle::name().isEmpty())
    QQuickStyle::setStyle(QStringLiteral("Material"));
  styleChosen = true;
  // English (United States) is the one locale.
  QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  if (!QFontDatabase::families().contains(QStringLiteral("Material Icons")))
    QFontDatabase::addApplicationFont(QString::fromLatin1(kIconFontFile));

  QStringList arguments;
  for (int i = 0; args && i < arg_count; ++i) arguments << QString::fromUtf8(args[i] ? args[i] : "");

  engine->addImportPath(QStringLiteral("qrc:/qt/qml"));
  QQmlComponent component(engine, QUrl(QString::fromLatin1(kRootUrl)));
  if (component.isError()) {
    printErrors(component.errors());
    return false;
  }
  QObject* object = component.beginCreate(engine->rootContext());
  auto* root = qobject_cast<QQuickItem*>(object);
  if (!root) {
    printErrors(component.errors());
    delete object;
    return false;
  }
  // The window owns the root; the root fills the window's content item.
  root->setParent(window);
  root->setParentItem(window->contentItem());
  root->setProperty("hostArguments", arguments);
  component.completeCreate();
  if (component.isError()) {
    printErrors(component.errors());
    delete root;
    return false;
  }
  return true;
}
