// A stand-in for libkavri_ffi.so with scripted answers: the eleven exports
// of the engine's C interface, and a control interface (fake_engine.h) that
// counts releases and records arguments. Built twice: complete, and with
// FAKE_WITHOUT_DESTROY, missing its last export.
#include "tests/app/fake_engine.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "c_api/kavri.h"

// Every export gets C linkage and default visibility, so the app's loader and dlsym find it by its
// plain name.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// All fake state, guarded by `mutex`; `released` wakes calls parked by a hold. `texts` queues
// answers per text export, `live` holds the strings handed out and not yet freed, and `arg_copy`
// is the buffer fake_last_arg returns.
struct State {
  std::mutex mutex;
  std::condition_variable released;
  bool init_ok = true;
  int port = 0;
  int sync_status = 0;
  std::map<std::string, std::deque<std::optional<std::string>>> texts;
  std::map<std::string, int> calls;
  std::map<std::string, std::vector<std::optional<std::string>>> last_args;
  std::set<char*> live;
  int frees = 0;
  int bad_frees = 0;
  bool hold = false;
  int waiting = 0;
  std::string arg_copy;
};

State& state() {
  // Allocated once and never deleted, so it outlives static destructors and stays usable until the
  // process ends.
  static State* s = new State;
  return *s;
}

int handle_token;
// Any non-null handle will do; the fake never looks behind it.
EngineHandle* const kHandle = reinterpret_cast<EngineHandle*>(&handle_token);

std::optional<std::string> arg(const char* p) {
  if (!p) return std::nullopt;
  return std::string(p);
}

// Counts the call and replaces, rather than appends to, the arguments of the previous call.
void record(const char* name, std::vector<std::optional<std::string>> args) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls[name]++;
  s.last_args[name] = std::move(args);
}

// `waiting` rises while a call is parked. A test that polls fake_waiting() == 1 therefore knows
// the call has recorded itself and is now blocked.
void wait_hold() {
  State& s = state();
  std::unique_lock lock(s.mutex);
  s.waiting++;
  s.released.wait(lock, [&] { return !s.hold; });
  s.waiting--;
}

char* answer(const std::string& which) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto& queue = s.texts[which];
  if (queue.empty()) return nullptr;
  std::optional<std::string> text = queue.front();
  // An answer is popped only while another one remains, so the last answer repeats. For example,
  // queued [NULL, "TICKET-1", "TICKET-2"] answers NULL, then "TICKET-1", then "TICKET-2" for every
  // later call. An empty queue answers NULL.
  if (queue.size() > 1) queue.pop_front();
  if (!text) return nullptr;
  // The malloc'd copy is recorded in `live`, so kavri_free_string can tell the fake's own strings
  // from any other pointer.
  char* out = static_cast<char*>(std::malloc(text->size() + 1));
  std::memcpy(out, text->data(), text->size());
  out[text->size()] = '\0';
  s.live.insert(out);
  return out;
}

}  // namespace

// ---- The engine's exports ----

FAKE_EXPORT EngineHandle* kavri_init(const char* data_dir, uint16_t port) {
  // The port is recorded as decimal text, because all recorded arguments are strings.
  record("kavri_init", {arg(data_dir), std::to_string(port)});
  std::lock_guard lock(state().mutex);
  return state().init_ok ? kHandle : nullptr;
}

#ifndef FAKE_WITHOUT_DESTROY
FAKE_EXPORT void kavri_destroy(EngineHandle*) { record("kavri_destroy", {}); }
#endif

FAKE_EXPORT void kavri_free_string(char* text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.calls["kavri_free_string"]++;
  // NULL counts as a call but neither as a free nor as a bad free. A pointer not in `live` is
  // counted as bad and left untouched.
  if (!text) return;
  if (s.live.erase(text) == 0) {
    s.bad_frees++;
    return;
  }
  s.frees++;
  std::free(text);
}

FAKE_EXPORT char* kavri_get_node_id(const EngineHandle*) {
  record("kavri_get_node_id", {});
  return answer("node_id");
}

FAKE_EXPORT uint16_t kavri_get_port(const EngineHandle*) {
  record("kavri_get_port", {});
  std::lock_guard lock(state().mutex);
  // Only the low 16 bits of the scripted port are returned.
  return static_cast<uint16_t>(state().port);
}

FAKE_EXPORT char* kavri_share_folder(EngineHandle*, const char* path, const char* name, uint8_t read_only,
                                     uint8_t mode) {
  record("kavri_share_folder", {arg(path), arg(name), std::to_string(read_only), std::to_string(mode)});
  // The call is recorded before the hold, so fake_calls already counts a call that is still
  // parked.
  wait_hold();
  return answer("share");
}

FAKE_EXPORT int32_t kavri_sync_ticket(EngineHandle*, const char* ticket, const char* local_path) {
  record("kavri_sync_ticket", {arg(ticket), arg(local_path)});
  wait_hold();
  std::lock_guard lock(state().mutex);
  return state().sync_status;
}

FAKE_EXPORT int32_t kavri_start_watcher(EngineHandle*, const char* path, const char* id) {
  record("kavri_start_watcher", {arg(path), arg(id)});
  return 0;
}

FAKE_EXPORT int32_t kavri_stop_watcher(EngineHandle*, const char* id) {
  record("kavri_stop_watcher", {arg(id)});
  return 0;
}

FAKE_EXPORT char* kavri_create_drop(EngineHandle*, const char* paths_json) {
  record("kavri_create_drop", {arg(paths_json)});
  wait_hold();
  return answer("create");
}

FAKE_EXPORT char* kavri_receive_drop(EngineHandle*, const char* ticket, const char* pin, const char* destination) {
  record("kavri_receive_drop", {arg(ticket), arg(pin), arg(destination)});
  wait_hold();
  return answer("receive");
}

// ---- Control ----

FAKE_EXPORT void fake_reset(void) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // `live` and `waiting` are kept, so strings from before a reset still count as live. notify_all
  // lets parked calls see that the hold is now off.
  s.init_ok = true;
  s.port = 0;
  s.sync_status = 0;
  s.texts.clear();
  s.calls.clear();
  s.last_args.clear();
  s.frees = 0;
  s.bad_frees = 0;
  s.hold = false;
  s.released.notify_all();
}

FAKE_EXPORT void fake_set_init(int succeed) {
  std::lock_guard lock(state().mutex);
  state().init_ok = succeed != 0;
}

FAKE_EXPORT void fake_set_port(int port) {
  std::lock_guard lock(state().mutex);
  state().port = port;
}

FAKE_EXPORT void fake_set_sync_status(int status) {
  std::lock_guard lock(state().mutex);
  state().sync_status = status;
}

FAKE_EXPORT void fake_push_text(const char* which, const char* bytes, int length) {
  std::lock_guard lock(state().mutex);
  std::optional<std::string> text;
  // `length` bytes are copied, embedded NULs included; a NULL `bytes` queues a NULL answer.
  if (bytes) text = std::string(bytes, static_cast<std::size_t>(length));
  state().texts[which].push_back(std::move(text));
}

FAKE_EXPORT int fake_calls(const char* export_name) {
  std::lock_guard lock(state().mutex);
  // operator[] makes an unknown name read as 0 calls.
  return state().calls[export_name];
}

FAKE_EXPORT int fake_frees(void) {
  std::lock_guard lock(state().mutex);
  return state().frees;
}

FAKE_EXPORT int fake_live_strings(void) {
  std::lock_guard lock(state().mutex);
  return static_cast<int>(state().live.size());
}

FAKE_EXPORT int fake_bad_frees(void) {
  std::lock_guard lock(state().mutex);
  return state().bad_frees;
}

FAKE_EXPORT const char* fake_last_arg(const char* export_name, int index, int* present) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.last_args.find(export_name);
  if (it == s.last_args.end() || index < 0 || static_cast<std::size_t>(index) >= it->second.size()) {
    *present = 0;
    return nullptr;
  }
  *present = 1;
  const auto& value = it->second[static_cast<std::size_t>(index)];
  if (!value) return nullptr;
  // The returned pointer stays valid only until the next fake_last_arg call overwrites `arg_copy`.
  s.arg_copy = *value;
  return s.arg_copy.c_str();
}

FAKE_EXPORT void fake_hold(int on) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.hold = on != 0;
  s.released.notify_all();
}

FAKE_EXPORT int fake_waiting(void) {
  std::lock_guard lock(state().mutex);
  return state().waiting;
}
