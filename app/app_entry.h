// The one C entry of the desktop UI library app.so. The window host loads
// data/app.so at run time, resolves kavri_app_create_root by name and calls it
// once, after it has made the QGuiApplication, the QML engine and the view.
#pragma once

class QQmlEngine;
class QQuickWindow;

extern "C" {

// Builds the app's root item (KavriApp) with `engine` and places it in
// `window`, whose content item it fills and follows in size. `args` are the
// host's command-line arguments without the program name, UTF-8, in order
// (`arg_count` of them; `args` may be null when there are none). Returns true
// when the root item exists; on QML errors it prints them to standard error
// and returns false, leaving the window empty.
typedef bool (*KavriAppCreateRootFn)(QQmlEngine* engine, QQuickWindow* window,
                                     const char* const* args, int arg_count);

__attribute__((visibility("default"))) bool kavri_app_create_root(
    QQmlEngine* engine, QQuickWindow* window, const char* const* args, int arg_count);

}  // extern "C"

// The symbol name the host resolves.
#define KAVRI_APP_ENTRY_SYMBOL "kavri_app_create_root"
