#pragma once
// The app's one binding of the engine's C interface (c_api/kavri.h). The
// library is opened at run time by its file name, so the app starts, and
// shows its engine-less texts, when the library or one of its exports is
// missing.
//
// Every operation here is synchronous and may block for as long as the
// engine works (a whole join or drop receive): the app calls them only from
// its engine worker thread (engine_worker.h), one at a time.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include <nlohmann/json_fwd.hpp>

#include "c_api/kavri.h"

namespace kavri::app {

// A text from the engine that is not valid UTF-8, or a result that is not a
// JSON object. The library's string has been released when this is thrown.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class P2PBridge {
 public:
  // The engine library's file name on this platform.
  static constexpr const char* kLibraryFile = "libkavri_ffi.so";
  // The engine's data directory, relative to the working directory.
  static constexpr const char* kDataDirectory = ".kavri_mobile";

  // The process's bridge, created (and the library opened) at first use.
  // It lives until the process ends; the library is never closed.
  static P2PBridge& instance();

  // A bridge over the library `library_file` (a bare name is looked up in
  // the system's search order). The process uses instance(); tests make
  // their own over stand-in libraries.
  explicit P2PBridge(const char* library_file);
  P2PBridge(const P2PBridge&) = delete;
  P2PBridge& operator=(const P2PBridge&) = delete;
  ~P2PBridge() = default;  // the library stays loaded: handles may outlive us

  bool libraryLoaded() const { return _engineLibrary != nullptr; }
  bool isInitialized() const;

  bool initNode();
  std::optional<QString> getNodeId();
  int getPort();
  std::optional<QString> shareFolder(const QString& folderPath, const QString& folderName);
  int syncTicket(const QString& ticket, const QString& localPath);
  std::optional<nlohmann::json> createDrop(const QStringList& paths);
  // `pin` nullopt reaches the engine as the null pointer; the ticket is
  // always passed as text (empty for none).
  std::optional<nlohmann::json> receiveDrop(const QString& ticket, const QString& destination,
                                            const std::optional<QString>& pin);

 private:
  // Copies an engine string (strictly UTF-8) and releases it exactly once,
  // also when the copy or the check fails. nullopt for NULL.
  std::optional<std::string> takeText(char* text);
  std::optional<nlohmann::json> takeObject(char* text);

  void* _engineLibrary = nullptr;
  EngineHandle* _engineHandle = nullptr;
  bool _initSucceeded = false;

  decltype(&::kavri_init) _init = nullptr;
  decltype(&::kavri_get_node_id) _getNodeId = nullptr;
  decltype(&::kavri_get_port) _getPort = nullptr;
  decltype(&::kavri_share_folder) _shareFolder = nullptr;
  decltype(&::kavri_sync_ticket) _syncTicket = nullptr;
  decltype(&::kavri_create_drop) _createDrop = nullptr;
  decltype(&::kavri_receive_drop) _receiveDrop = nullptr;
  decltype(&::kavri_start_watcher) _startWatcher = nullptr;
  decltype(&::kavri_stop_watcher) _stopWatcher = nullptr;
  decltype(&::kavri_free_string) _freeString = nullptr;
  decltype(&::kavri_destroy) _destroy = nullptr;
};

}  // namespace kavri::app
