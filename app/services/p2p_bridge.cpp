#include "app/services/p2p_bridge.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include "engine/util/utf8.h"

namespace kavri::app {

namespace {

// An app text as the NUL-terminated UTF-8 buffer the engine reads. The
// buffer is owned here and freed when the call's scope ends, on every path.
QByteArray cText(const QString& text) { return text.toUtf8(); }

template <class Fn>
bool bind(void* library, const char* name, Fn& field) {
  void* symbol = ::dlsym(library, name);
  if (!symbol) return false;
  field = reinterpret_cast<Fn>(symbol);
  return true;
}

}  // namespace

P2PBridge& P2PBridge::instance() {
  // Never destroyed: the engine it started runs until the process ends, and
  // an engine call may still be running on the worker thread at exit.
  static P2PBridge* bridge = new P2PBridge(kLibraryFile);
  return *bridge;
}

P2PBridge::P2PBridge(const char* library_file) {
  void* library = ::dlopen(library_file, RTLD_NOW | RTLD_LOCAL);
  if (!library) return;
  // In the order of the C interface's table; the first missing export
  // leaves the bridge without an engine (the reason is not reported).
  bool bound = bind(library, "kavri_init", _init) && bind(library, "kavri_get_node_id", _getNodeId) &&
               bind(library, "kavri_get_port", _getPort) && bind(library, "kavri_share_folder", _shareFolder) &&
               bind(library, "kavri_sync_ticket", _syncTicket) && bind(library, "kavri_create_drop", _createDrop) &&
               bind(library, "kavri_receive_drop", _receiveDrop) &&
               bind(library, "kavri_start_watcher", _startWatcher) &&
               bind(library, "kavri_stop_watcher", _stopWatcher) &&
               bind(library, "kavri_free_string", _freeString) && bind(library, "kavri_destroy", _destroy);
  if (bound) _engineLibrary = library;
}

bool P2PBridge::isInitialized() const { return _initSucceeded && _engineHandle != nullptr; }

bool P2PBridge::initNode() {
  if (!_engineLibrary) return false;
  // One engine per process: a second start (a second screen in the same
  // process) reuses the running one instead of opening the same data
  // directory twice.
  if (isInitialized()) return true;
  QByteArray dataDir = cText(QString::fromLatin1(kDataDirectory));
  _engineHandle = _init(dataDir.constData(), 0);
  _initSucceeded = _engineHandle != nullptr;
  return _initSucceeded;
}

std::optional<std::string> P2PBridge::takeText(char* text) {
  if (!text) return std::nullopt;
  // Released when this scope ends, whether the copy and the check succeed
  // or throw: exactly once on every path.
  struct Release {
    decltype(&::kavri_free_string) free;
    char* text;
    ~Release() { free(text); }
  } release{_freeString, text};
  std::string copy(text);
  if (!kavri::valid_utf8(copy)) throw BridgeError("The engine returned text that is not valid UTF-8");
  return copy;
}

std::optional<nlohmann::json> P2PBridge::takeObject(char* text) {
  std::optional<std::string> copy = takeText(text);
  if (!copy) return std::nullopt;
  nlohmann::json value = nlohmann::json::parse(*copy, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) throw BridgeError("The engine's answer is not a JSON object");
  return value;
}

std::optional<QString> P2PBridge::getNodeId() {
  if (!isInitialized()) return std::nullopt;
  auto text = takeText(_getNodeId(_engineHandle));
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

int P2PBridge::getPort() {
  if (!isInitialized()) return 0;
  return _getPort(_engineHandle);
}

std::optional<QString> P2PBridge::shareFolder(const QString& folderPath, const QString& folderName) {
  if (!isInitialized()) return std::nullopt;
  QByteArray path = cText(folderPath);
  QByteArray name = cText(folderName);
  // Read-write, archive mode: the app's shares always take these.
  auto text = takeText(_shareFolder(_engineHandle, path.constData(), name.constData(), 0, KAVRI_MODE_ARCHIVE));
  if (!text) return std::nullopt;
  return QString::fromStdString(*text);
}

int P2PBridge::syncTicket(const QString& ticket, const QString& localPath) {
  if (!isInitialized()) return -1;
  QByteArray t = cText(ticket);
  QByteArray local = cText(localPath);
  return _syncTicket(_engineHandle, t.constData(), local.constData());
}

std::optional<nlohmann::json> P2PBridge::createDrop(const QStringList& paths) {
  if (!isInitialized()) return std::nullopt;
  nlohmann::json list = nlohmann::json::array();
  for (const QString& p : paths) list.push_back(p.toStdString());
  QByteArray json = QByteArray::fromStdString(list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return takeObject(_createDrop(_engineHandle, json.constData()));
}

std::optional<nlohmann::json> P2PBridge::receiveDrop(const QString& ticket, const QString& destination,
                                                     const std::optional<QString>& pin) {
  if (!isInitialized()) return std::nullopt;
  QByteArray t = cText(ticket);
  QByteArray dest = cText(destination);
  QByteArray p = pin ? cText(*pin) : QByteArray();
  return takeObject(_receiveDrop(_engineHandle, t.constData(), pin ? p.constData() : nullptr, dest.constData()));
}

}  // namespace kavri::app
