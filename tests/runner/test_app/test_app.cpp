// A small stand-in for the desktop app library (app.so), built for the
// runner's tests. It shows a coloured rectangle and, steered by environment
// variables, records what it was given and misbehaves on request:
//   KAVRI_TEST_APP_LOG     file that gets one line per event:
//                          "size W H RATIO" (the view's logical size and
//                          device pixel ratio when the root is created),
//                          "arg HEX" per argument, in order,
//                          "frame-held", "early-frame", "engine NODE_ID",
//                          "engine-missing"
//   KAVRI_TEST_APP_GATE    hold the first frame until this file exists
//   KAVRI_TEST_APP_MODE    "fail": the root cannot be created (like a QML
//                          error); "early-frame": show the view and finish a
//                          frame before returning, so that it is done
//                          before the host asks to be told of the next one
//   KAVRI_TEST_APP_ENGINE  "1": open libkavri_ffi.so by name, as the real
//                          app does, and start an engine in .kavri_mobile
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "app/app_entry.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

void log_line(const std::string& line) {
  static std::mutex mutex;
  const std::string path = env("KAVRI_TEST_APP_LOG");
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (FILE* f = std::fopen(path.c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

void hold_first_frame(QQuickWindow* window, const std::string& gate) {
  auto held = std::make_shared<std::atomic<bool>>(false);
  // Runs on the render thread (or the main thread with the basic render
  // loop) before the first frame is synchronised; nothing is drawn until it
  // returns.
  QObject::connect(
      window, &QQuickWindow::beforeSynchronizing, window,
      [gate, held] {
        if (held->exchange(true)) return;
        log_line("frame-held");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (::access(gate.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
      },
      Qt::DirectConnection);
}

void finish_a_frame_now(QQuickWindow* window) {
  // The view is still a top-level window of its own (the host attaches it
  // after this entry returns): show it and wait for a frame, so that the
  // first frame is done before the host can ask to be told of the next.
  QEventLoop loop;
  bool swapped = false;
  QObject::connect(
      window, &QQuickWindow::frameSwapped, &loop,
      [&] {
        swapped = true;
        loop.quit();
      },
      Qt::QueuedConnection);
  QTimer::singleShot(30000, &loop, &QEventLoop::quit);
  window->show();
  loop.exec();
  if (swapped) log_line("early-frame");
}

void start_engine() {
  using InitFn = void* (*)(const char*, std::uint16_t);
  using NodeIdFn = char* (*)(void*);
  using FreeFn = void (*)(char*);
  // By name, like the real app: the loader's search must find the library
  // beside the runner.
  void* library = ::dlopen("libkavri_ffi.so", RTLD_NOW);
  if (library == nullptr) {
    log_line("engine-missing");
    return;
  }
  auto init = reinterpret_cast<InitFn>(::dlsym(library, "kavri_init"));
  auto node_id = reinterpret_cast<NodeIdFn>(::dlsym(library, "kavri_get_node_id"));
  auto free_string = reinterpret_cast<FreeFn>(::dlsym(library, "kavri_free_string"));
  void* engine = init != nullptr ? init(".kavri_mobile", 0) : nullptr;
  if (engine == nullptr || node_id == nullptr || free_string == nullptr) {
    log_line("engine-missing");
    return;
  }
  char* id = node_id(engine);
  log_line("engine " + std::string(id != nullptr ? id : ""));
  free_string(id);
  // The engine runs until the process ends, as in the real app.
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool kavri_app_create_root(QQmlEngine* engine, QQuickWindow* window,
                                                                             const char* const* args, int arg_count) {
  log_line("size " + std::to_string(window->width()) + " " + std::to_string(window->height()) + " " +
           std::to_string(window->devicePixelRatio()));
  for (int i = 0; i < arg_count; ++i) log_line("arg " + hex(args[i]));

  const std::string mode = env("KAVRI_TEST_APP_MODE");
  if (mode == "fail") {
    std::fprintf(stderr, "test app: the root item could not be created\n");
    return false;
  }

  QQmlComponent component(engine);
  component.setData("import QtQuick\nRectangle { color: \"#1a73e8\"; anchors.fill: parent }", QUrl());
  QObject* object = component.beginCreate(engine->rootContext());
  auto* root = qobject_cast<QQuickItem*>(object);
  if (root == nullptr) {
    std::fprintf(stderr, "test app: %s\n", qPrintable(component.errorString()));
    delete object;
    return false;
  }
  root->setParent(window->contentItem());
  root->setParentItem(window->contentItem());
  component.completeCreate();

  if (const std::string gate = env("KAVRI_TEST_APP_GATE"); !gate.empty()) hold_first_frame(window, gate);
  if (mode == "early-frame") finish_a_frame_now(window);
  if (env("KAVRI_TEST_APP_ENGINE") == "1") start_engine();
  return true;
}
