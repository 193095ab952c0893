/*
 * Wraps the fake engine library's control exports in typed methods for the tests. The constructor
 * dlopens the library by name. dlopen hands back a library that is already loaded instead of a
 * second copy, so the tests and the app share one fake State when both open the same file. Each
 * method looks its export up with dlsym and calls it through the function type declared in
 * fake_engine.h. A missing library or export throws std::runtime_error at the call.
 */
#pragma once
// The tests' handle on the stand-in engine library's control functions,
// looked up in the loaded library (or loading it).

#include <dlfcn.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/app/fake_engine.h"

namespace kavri::app::testing {

class FakeControl {
 public:
  explicit FakeControl(const char* library) {
    handle_ = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(handle_, nullptr) << ::dlerror();
  }
  ~FakeControl() {
    if (handle_) ::dlclose(handle_);
  }
  // Not copyable, because each object closes its own dlopen handle in the destructor.
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  void reset() { fn<decltype(&fake_reset)>("fake_reset")(); }
  void setInit(bool ok) { fn<decltype(&fake_set_init)>("fake_set_init")(ok ? 1 : 0); }
  void setPort(int port) { fn<decltype(&fake_set_port)>("fake_set_port")(port); }
  void setSyncStatus(int status) { fn<decltype(&fake_set_sync_status)>("fake_set_sync_status")(status); }
  void pushText(const char* which, std::optional<std::string> bytes) {
    // The length is passed explicitly, so answers holding any bytes, embedded NULs included,
    // arrive unchanged. nullopt becomes a NULL pointer with length 0.
    fn<decltype(&fake_push_text)>("fake_push_text")(which, bytes ? bytes->data() : nullptr,
                                                     bytes ? static_cast<int>(bytes->size()) : 0);
  }
  int calls(const char* name) { return fn<decltype(&fake_calls)>("fake_calls")(name); }
  int frees() { return fn<decltype(&fake_frees)>("fake_frees")(); }
  int liveStrings() { return fn<decltype(&fake_live_strings)>("fake_live_strings")(); }
  int badFrees() { return fn<decltype(&fake_bad_frees)>("fake_bad_frees")(); }
  // The argument as given: nullopt for the NULL pointer.
  std::optional<std::string> lastArg(const char* name, int index) {
    int present = 0;
    const char* v = fn<decltype(&fake_last_arg)>("fake_last_arg")(name, index, &present);
    EXPECT_TRUE(present) << name << " was not called";
    if (!v) return std::nullopt;
    // Copied at once, because the fake hands back one shared buffer that its next fake_last_arg
    // call overwrites.
    return std::string(v);
  }
  void hold(bool on) { fn<decltype(&fake_hold)>("fake_hold")(on ? 1 : 0); }
  int waiting() { return fn<decltype(&fake_waiting)>("fake_waiting")(); }

 private:
  template <class F>
  F fn(const char* name) {
    void* f = handle_ ? ::dlsym(handle_, name) : nullptr;
    if (!f) throw std::runtime_error(std::string("fake engine lacks ") + name);
    return reinterpret_cast<F>(f);
  }
  void* handle_ = nullptr;
};

}  // namespace kavri::app::testing
