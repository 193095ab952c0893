#pragma once
// The control side of the stand-in engine library (fake_engine.cpp): the
// tests script its answers and read what it was given. The library exports
// the eleven engine functions and these.

extern "C" {

void fake_reset(void);
// kavri_init: a handle (non-zero) or NULL (zero).
void fake_set_init(int succeed);
void fake_set_port(int port);
void fake_set_sync_status(int status);
// The next answers of a text export ("node_id", "share", "create",
// "receive"): `length` bytes of `bytes` (any bytes, NUL-terminated on
// return), or the NULL pointer when `bytes` is NULL. Answers are used in
// order; the last one repeats.
void fake_push_text(const char* which, const char* bytes, int length);
// Calls of an export ("kavri_init", ...).
int fake_calls(const char* export_name);
// Texts released through kavri_free_string, and strings returned but not yet
// released; releases of anything else are counted as bad.
int fake_frees(void);
int fake_live_strings(void);
int fake_bad_frees(void);
// Argument `index` (0-based, the handle excluded) of the last call of an
// export: its bytes, or NULL when the pointer was NULL. `present` says
// whether there was such a call.
const char* fake_last_arg(const char* export_name, int index, int* present);
// While held, the blocking exports wait before answering.
void fake_hold(int on);
// Blocking calls waiting in a hold.
int fake_waiting(void);

}  // extern "C"
