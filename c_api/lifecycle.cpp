// Engine handle: start-up, release, returned texts, node id and port.
#include <cstdlib>
#include <utility>

#include "c_api/boundary.h"
#include "c_api/kavri.h"

using kavri::ffi::guarded;
using kavri::ffi::guarded_void;

extern "C" {

KAVRI_API EngineHandle* kavri_init(const char* data_dir, uint16_t port) {
  return guarded<EngineHandle*>(nullptr, [&]() -> EngineHandle* {
    auto dir = kavri::ffi::read_text(data_dir);
    if (!dir) return nullptr;
    auto runtime = std::make_unique<kavri::Runtime>();
    kavri::Node node;
    try {
      node = runtime->block_on(kavri::start_node(std::move(*dir), port));
    } catch (...) {
      // Whatever the start-up spawned ends with the runtime.
      runtime->shutdown();
      return nullptr;
    }
    auto handle = std::make_unique<EngineHandle>();
    handle->node = std::make_shared<kavri::Node>(std::move(node));
    handle->runtime = std::move(runtime);
    return handle.release();
  });
}

KAVRI_API void kavri_destroy(EngineHandle* handle) {
  guarded_void([&] {
    if (handle == nullptr) return;
    std::unique_ptr<EngineHandle> owned(handle);
    // Every task stops at its next suspension point; the threads are joined.
    // The context stays alive so that the node's endpoint, released next,
    // is torn down with its I/O service still in place.
    owned->runtime->stop();
    owned->node.reset();
    // Each watcher released stops its notifier; its thread ends at its next
    // wait.
    owned->watchers.clear();
    owned->runtime->shutdown();
  });
}

KAVRI_API void kavri_free_string(char* text) {
  guarded_void([&] { std::free(text); });
}

KAVRI_API char* kavri_get_node_id(const EngineHandle* handle) {
  return guarded<char*>(nullptr, [&]() -> char* {
    if (handle == nullptr) return nullptr;
    return kavri::ffi::to_c_string(handle->node->node_id);
  });
}

KAVRI_API uint16_t kavri_get_port(const EngineHandle* handle) {
  return guarded<uint16_t>(0, [&]() -> uint16_t {
    if (handle == nullptr) return 0;
    return handle->node->transport->local_port;
  });
}

}  // extern "C"
