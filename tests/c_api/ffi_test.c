/* The C interface as a C program sees it: libkavri_ffi.so is opened by its
 * file name with dlopen and all eleven functions are looked up with dlsym,
 * the way the desktop app loads it. The cases run in groups (argv[1]); with
 * no argument every group runs. Engines are started, so this program
 * refuses to run outside a private network namespace. */
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "c_api/kavri.h"

/* ---- The library, loaded at run time -------------------------------------- */

typedef EngineHandle* (*init_fn)(const char*, uint16_t);
typedef void (*destroy_fn)(EngineHandle*);
typedef void (*free_string_fn)(char*);
typedef char* (*get_node_id_fn)(const EngineHandle*);
typedef uint16_t (*get_port_fn)(const EngineHandle*);
typedef char* (*share_folder_fn)(EngineHandle*, const char*, const char*, uint8_t, uint8_t);
typedef int32_t (*sync_ticket_fn)(EngineHandle*, const char*, const char*);
typedef int32_t (*start_watcher_fn)(EngineHandle*, const char*, const char*);
typedef int32_t (*stop_watcher_fn)(EngineHandle*, const char*);
typedef char* (*create_drop_fn)(EngineHandle*, const char*);
typedef char* (*receive_drop_fn)(EngineHandle*, const char*, const char*, const char*);

/* The header's prototypes are the ones looked up here (checked without
 * referring to the symbols, which are not linked). */
#define SAME_TYPE(fn, type) _Static_assert(_Generic(&fn, type : 1, default : 0), #fn " has another type")
SAME_TYPE(kavri_init, init_fn);
SAME_TYPE(kavri_destroy, destroy_fn);
SAME_TYPE(kavri_free_string, free_string_fn);
SAME_TYPE(kavri_get_node_id, get_node_id_fn);
SAME_TYPE(kavri_get_port, get_port_fn);
SAME_TYPE(kavri_share_folder, share_folder_fn);
SAME_TYPE(kavri_sync_ticket, sync_ticket_fn);
SAME_TYPE(kavri_start_watcher, start_watcher_fn);
SAME_TYPE(kavri_stop_watcher, stop_watcher_fn);
SAME_TYPE(kavri_create_drop, create_drop_fn);
SAME_TYPE(kavri_receive_drop, receive_drop_fn);

static struct {
  init_fn init;
  destroy_fn destroy;
  free_string_fn free_string;
  get_node_id_fn get_node_id;
  get_port_fn get_port;
  share_folder_fn share_folder;
  sync_ticket_fn sync_ticket;
  start_watcher_fn start_watcher;
  stop_watcher_fn stop_watcher;
  create_drop_fn create_drop;
  receive_drop_fn receive_drop;
} api;

static bool load_library(const char* file_name) {
  void* lib = dlopen(file_name, RTLD_NOW | RTLD_LOCAL);
  if (lib == NULL) {
    fprintf(stderr, "dlopen(%s) failed: %s\n", file_name, dlerror());
    return false;
  }
  struct {
    const char* name;
    void** slot;
  } symbols[] = {
      {"kavri_init", (void**)&api.init},
      {"kavri_destroy", (void**)&api.destroy},
      {"kavri_free_string", (void**)&api.free_string},
      {"kavri_get_node_id", (void**)&api.get_node_id},
      {"kavri_get_port", (void**)&api.get_port},
      {"kavri_share_folder", (void**)&api.share_folder},
      {"kavri_sync_ticket", (void**)&api.sync_ticket},
      {"kavri_start_watcher", (void**)&api.start_watcher},
      {"kavri_stop_watcher", (void**)&api.stop_watcher},
      {"kavri_create_drop", (void**)&api.create_drop},
      {"kavri_receive_drop", (void**)&api.receive_drop},
  };
  bool ok = true;
  for (size_t i = 0; i < sizeof symbols / sizeof symbols[0]; ++i) {
    *symbols[i].slot = dlsym(lib, symbols[i].name);
    if (*symbols[i].slot == NULL) {
      fprintf(stderr, "dlsym(%s) failed: %s\n", symbols[i].name, dlerror());
      ok = false;
    }
  }
  /* Never closed: the app keeps the library for the life of the process. */
  return ok;
}

/* ---- A small test harness --------------------------------------------------- */

static int g_case_failures;
static const char* g_case_skipped; /* why the case did not run, or NULL */

/* Ends nothing by itself: the case returns after it. */
static void skip_case(const char* why) { g_case_skipped = why; }

static void fail_at(const char* file, int line, const char* what) {
  fprintf(stderr, "%s:%d: FAILED: %s\n", file, line, what);
  ++g_case_failures;
}

#define CHECK(cond)                                  \
  do {                                               \
    if (!(cond)) fail_at(__FILE__, __LINE__, #cond); \
  } while (0)

#define CHECK_INT(actual, expected)                                                      \
  do {                                                                                   \
    long long a_ = (long long)(actual), e_ = (long long)(expected);                      \
    if (a_ != e_) {                                                                      \
      fprintf(stderr, "    %s is %lld, expected %lld\n", #actual, a_, e_);               \
      fail_at(__FILE__, __LINE__, #actual " == " #expected);                             \
    }                                                                                    \
  } while (0)

#define CHECK_STR(actual, expected)                                                      \
  do {                                                                                   \
    const char* a_ = (actual);                                                           \
    const char* e_ = (expected);                                                         \
    if (a_ == NULL || strcmp(a_, e_) != 0) {                                             \
      fprintf(stderr, "    %s is \"%s\"\n    expected \"%s\"\n", #actual,                \
              a_ ? a_ : "(null)", e_);                                                   \
      fail_at(__FILE__, __LINE__, #actual " == " #expected);                             \
    }                                                                                    \
  } while (0)

/* ---- Files and directories ------------------------------------------------- */

typedef struct {
  char s[1024];
} Path;

static char g_root[256];
static int g_dir_counter;

static Path path_in(const char* dir, const char* name) {
  Path p;
  int n = snprintf(p.s, sizeof p.s, "%s/%s", dir, name);
  if (n < 0 || (size_t)n >= sizeof p.s) abort();
  return p;
}

/* A path below the run's root that nothing uses yet. */
static Path fresh_path(const char* label) {
  char name[128];
  snprintf(name, sizeof name, "%s_%d", label, ++g_dir_counter);
  return path_in(g_root, name);
}

/* A fresh directory below the run's root. */
static Path new_dir(const char* label) {
  char name[128];
  snprintf(name, sizeof name, "%s_%d", label, ++g_dir_counter);
  Path p = path_in(g_root, name);
  if (mkdir(p.s, 0755) != 0) {
    perror("mkdir");
    abort();
  }
  return p;
}

static void write_file(const char* path, const char* data, size_t len) {
  FILE* f = fopen(path, "wb");
  if (f == NULL || fwrite(data, 1, len, f) != len || fclose(f) != 0) {
    perror(path);
    abort();
  }
}

/* The file's content, NUL-terminated, in `out`; false when it is missing or
 * does not fit. */
static bool read_file(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return false;
  size_t n = fread(out, 1, size - 1, f);
  bool whole = feof(f) != 0 || fgetc(f) == EOF;
  fclose(f);
  out[n] = '\0';
  return whole;
}

static bool exists(const char* path) {
  struct stat st;
  return lstat(path, &st) == 0;
}

static bool file_is(const char* path, const char* content) {
  char buf[4096];
  return read_file(path, buf, sizeof buf) && strcmp(buf, content) == 0;
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
  (void)st;
  (void)flag;
  (void)ftw;
  return remove(path);
}

static void remove_tree(const char* path) { nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

/* ---- Threads of this process ------------------------------------------------- */

static int thread_count(void) {
  DIR* d = opendir("/proc/self/task");
  if (d == NULL) abort();
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

static void sleep_ms(long ms) {
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

/* Waits until the process has `expected` threads, at most `seconds`; returns
 * the last count seen. Exiting threads leave the task list shortly after
 * their join returns, and watcher threads end at their next wait. */
static int await_thread_count(int expected, int seconds) {
  int n = thread_count();
  for (int waited = 0; n != expected && waited < seconds * 100; ++waited) {
    sleep_ms(10);
    n = thread_count();
  }
  return n;
}

/* ---- base64url and flat JSON, enough to look inside tickets and answers ---- */

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

static int b64_value(char c) {
  const char* p = c ? strchr(kB64, c) : NULL;
  return p ? (int)(p - kB64) : -1;
}

/* Decodes unpadded base64url into a NUL-terminated text; false on a bad
 * character or when it does not fit. */
static bool b64url_decode(const char* in, char* out, size_t size) {
  size_t n = 0;
  unsigned acc = 0;
  int bits = 0;
  for (const char* p = in; *p; ++p) {
    int v = b64_value(*p);
    if (v < 0) return false;
    acc = (acc << 6) | (unsigned)v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n + 1 >= size) return false;
      out[n++] = (char)((acc >> bits) & 0xff);
    }
  }
  out[n] = '\0';
  return true;
}

static void b64url_encode(const char* in, char* out, size_t size) {
  size_t n = 0;
  unsigned acc = 0;
  int bits = 0;
  for (const unsigned char* p = (const unsigned char*)in; *p; ++p) {
    acc = (acc << 8) | *p;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      if (n + 1 < size) out[n++] = kB64[(acc >> bits) & 63];
    }
  }
  if (bits > 0 && n + 1 < size) out[n++] = kB64[(acc << (6 - bits)) & 63];
  out[n] = '\0';
}

/* Skips one JSON value starting at `p` (no validation: the library wrote it). */
static const char* skip_value(const char* p) {
  if (*p == '"') {
    for (++p; *p && *p != '"'; ++p)
      if (*p == '\\' && p[1]) ++p;
    return *p ? p + 1 : p;
  }
  if (*p == '{' || *p == '[') {
    int depth = 0;
    for (; *p; ++p) {
      if (*p == '"') {
        p = skip_value(p) - 1;
      } else if (*p == '{' || *p == '[') {
        ++depth;
      } else if (*p == '}' || *p == ']') {
        if (--depth == 0) return p + 1;
      }
    }
    return p;
  }
  while (*p && *p != ',' && *p != '}' && *p != ']') ++p;
  return p;
}

/* Walks the members of a compact JSON object. Returns the number of keys,
 * copying them (in order) to `keys`; when `want` is a key, stores where its
 * raw value begins and ends. -1 when the text is not a compact object. */
static int object_members(const char* json, char keys[][32], int max_keys, const char* want,
                          const char** value_begin, const char** value_end) {
  const char* p = json;
  if (*p++ != '{') return -1;
  int n = 0;
  if (*p == '}') return p[1] == '\0' ? 0 : -1;
  for (;;) {
    if (*p != '"') return -1;
    const char* key_end = strchr(p + 1, '"');
    if (key_end == NULL) return -1;
    size_t key_len = (size_t)(key_end - (p + 1));
    if (n < max_keys && keys != NULL && key_len < 32) {
      memcpy(keys[n], p + 1, key_len);
      keys[n][key_len] = '\0';
    }
    bool wanted = want != NULL && strlen(want) == key_len && memcmp(want, p + 1, key_len) == 0;
    p = key_end + 1;
    if (*p++ != ':') return -1;
    const char* end = skip_value(p);
    if (wanted) {
      *value_begin = p;
      *value_end = end;
    }
    ++n;
    p = end;
    if (*p == ',') {
      ++p;
      continue;
    }
    if (*p == '}' && p[1] == '\0') return n;
    return -1;
  }
}

/* The keys of a compact JSON object, joined with ",". */
static void key_order(const char* json, char* out, size_t size) {
  char keys[16][32];
  int n = json ? object_members(json, keys, 16, NULL, NULL, NULL) : -1;
  out[0] = '\0';
  if (n < 0) {
    snprintf(out, size, "(not an object)");
    return;
  }
  for (int i = 0; i < n && i < 16; ++i) {
    if (i > 0) strncat(out, ",", size - strlen(out) - 1);
    strncat(out, keys[i], size - strlen(out) - 1);
  }
}

/* The raw JSON value of `key` (a string keeps its quotes). */
static bool raw_value(const char* json, const char* key, char* out, size_t size) {
  const char *b = NULL, *e = NULL;
  if (json == NULL || object_members(json, NULL, 0, key, &b, &e) < 0 || b == NULL) return false;
  size_t len = (size_t)(e - b);
  if (len >= size) return false;
  memcpy(out, b, len);
  out[len] = '\0';
  return true;
}

/* The value of a string member without its quotes (no escapes expected). */
static bool string_value(const char* json, const char* key, char* out, size_t size) {
  char raw[2048];
  if (!raw_value(json, key, raw, sizeof raw)) return false;
  size_t len = strlen(raw);
  if (len < 2 || raw[0] != '"' || raw[len - 1] != '"' || len - 2 >= size) return false;
  memcpy(out, raw + 1, len - 2);
  out[len - 2] = '\0';
  return true;
}

/* `json` with the raw value of `key` replaced by `raw`. */
static bool replace_value(const char* json, const char* key, const char* raw, char* out,
                          size_t size) {
  const char *b = NULL, *e = NULL;
  if (object_members(json, NULL, 0, key, &b, &e) < 0 || b == NULL) return false;
  int n = snprintf(out, size, "%.*s%s%s", (int)(b - json), json, raw, e);
  return n > 0 && (size_t)n < size;
}

/* A ticket text with one member of its JSON replaced. */
static bool edit_ticket(const char* ticket, const char* key, const char* raw, char* out,
                        size_t size) {
  char json[4096], edited[4096];
  if (!b64url_decode(ticket, json, sizeof json)) return false;
  if (!replace_value(json, key, raw, edited, sizeof edited)) return false;
  b64url_encode(edited, out, size);
  return true;
}

/* ---- Shared helpers for engines ---------------------------------------------- */

static EngineHandle* start_engine(const char* label) {
  Path dir = new_dir(label);
  EngineHandle* h = api.init(dir.s, 0);
  if (h == NULL) {
    fprintf(stderr, "kavri_init(%s) failed\n", dir.s);
    abort();
  }
  return h;
}

/* Takes ownership of a text returned by the library and hands back a copy
 * owned by the test (NULL stays NULL). */
static char* take(char* text) {
  if (text == NULL) return NULL;
  char* copy = strdup(text);
  api.free_string(text);
  return copy;
}

static bool is_lower_hex(const char* s, size_t len) {
  if (strlen(s) != len) return false;
  for (size_t i = 0; i < len; ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
  return true;
}

static const char kNoInput[] = "{\"error\":\"Either a Drop Ticket or 6-digit PIN must be provided\",\"success\":false}";
static const char kNoFiles[] = "{\"error\":\"No valid files provided for quick drop\",\"success\":false}";

/* ---- Lifecycle ------------------------------------------------------------- */

static void null_arguments_are_refused(void) {
  api.destroy(NULL);
  api.free_string(NULL);
  CHECK(api.init(NULL, 0) == NULL);
  CHECK_INT(api.get_port(NULL), 0);
  CHECK(api.get_node_id(NULL) == NULL);
  CHECK(api.share_folder(NULL, "/tmp", "f", 0, 0) == NULL);
  CHECK_INT(api.sync_ticket(NULL, "t", "/tmp/x"), -1);
  CHECK_INT(api.start_watcher(NULL, "/tmp", "w"), -1);
  CHECK_INT(api.stop_watcher(NULL, "w"), -1);
  CHECK(api.create_drop(NULL, "[]") == NULL);
  CHECK(api.receive_drop(NULL, NULL, "123456", "/tmp/x") == NULL);

  EngineHandle* h = start_engine("nulls");
  Path folder = new_dir("folder");
  CHECK(api.share_folder(h, NULL, "f", 0, 0) == NULL);
  CHECK(api.share_folder(h, folder.s, NULL, 0, 0) == NULL);
  CHECK_INT(api.sync_ticket(h, NULL, folder.s), -1);
  CHECK_INT(api.sync_ticket(h, "t", NULL), -1);
  CHECK_INT(api.start_watcher(h, NULL, "w"), -1);
  CHECK_INT(api.start_watcher(h, folder.s, NULL), -1);
  CHECK_INT(api.stop_watcher(h, NULL), -1);
  CHECK(api.create_drop(h, NULL) == NULL);
  CHECK(api.receive_drop(h, NULL, NULL, NULL) == NULL);
  api.destroy(h);
}

static void init_refuses_invalid_utf8(void) {
  static const char* const invalid[] = {
      "\xff",             /* never in UTF-8 */
      "\x80",             /* lone continuation byte */
      "\xc3",             /* truncated two-byte form */
      "\xe2\x82",         /* truncated three-byte form */
      "\xc0\xaf",         /* overlong "/" */
      "\xe0\x80\xaf",     /* overlong "/" in three bytes */
      "\xed\xa0\x80",     /* UTF-16 surrogate */
      "\xf4\x90\x80\x80", /* above U+10FFFF */
      "\xf8\x88\x80\x80\x80",
  };
  for (size_t i = 0; i < sizeof invalid / sizeof invalid[0]; ++i) {
    char name[64];
    snprintf(name, sizeof name, "bad_%zu_%s", i, invalid[i]);
    Path dir = path_in(g_root, name);
    EngineHandle* h = api.init(dir.s, 0);
    if (h != NULL) {
      fprintf(stderr, "    case %zu started an engine\n", i);
      api.destroy(h);
    }
    CHECK(h == NULL);
    CHECK(!exists(dir.s));
  }
  /* Multi-byte text of every length is fine. */
  Path good = fresh_path("d\xc3\xa9j\xc3\xa0_\xe2\x82\xac_\xf0\x9f\x93\xb7");
  EngineHandle* h = api.init(good.s, 0);
  CHECK(h != NULL);
  CHECK(exists(good.s));
  api.destroy(h);
}

static void port_zero_and_port_conflicts(void) {
  EngineHandle* a = start_engine("port_a");
  uint16_t port = api.get_port(a);
  CHECK(port != 0);
  /* The engine's own port, taken by another engine. */
  Path dir_b = new_dir("port_b");
  EngineHandle* b = api.init(dir_b.s, port);
  CHECK(b == NULL);
  api.destroy(b);
  api.destroy(a);

  /* A port held by a plain UDP socket of another program. */
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  CHECK(bind(s, (struct sockaddr*)&addr, sizeof addr) == 0);
  socklen_t len = sizeof addr;
  CHECK(getsockname(s, (struct sockaddr*)&addr, &len) == 0);
  Path dir_c = new_dir("port_c");
  EngineHandle* c = api.init(dir_c.s, ntohs(addr.sin_port));
  CHECK(c == NULL);
  close(s);
  api.destroy(c);
  /* Once the port is free the same call works. */
  c = api.init(dir_c.s, ntohs(addr.sin_port));
  CHECK(c != NULL);
  CHECK_INT(api.get_port(c), ntohs(addr.sin_port));
  api.destroy(c);
}

static void node_id_form_and_lifetime(void) {
  Path dir = new_dir("node");
  EngineHandle* h = api.init(dir.s, 0);
  CHECK(h != NULL);
  char* id = api.get_node_id(h);
  char* again = api.get_node_id(h);
  CHECK(id != NULL && again != NULL && id != again);
  CHECK(id != NULL && strncmp(id, "node_", 5) == 0 && is_lower_hex(id + 5, 16));
  CHECK_STR(again, id);
  api.free_string(again);
  api.destroy(h);
  /* The text outlives the handle, and the identity outlives the engine. */
  CHECK(id != NULL && strlen(id) == 21);
  h = api.init(dir.s, 0);
  char* restarted = api.get_node_id(h);
  CHECK_STR(restarted, id);
  api.free_string(restarted);
  api.free_string(id);
  api.destroy(h);

  /* An id holding a NUL byte (an edited node_id.txt) is not returned. */
  Path edited = new_dir("node_nul");
  Path file = path_in(edited.s, "node_id.txt");
  write_file(file.s, "node_ab\0cd\n", 11);
  h = api.init(edited.s, 0);
  /* The engine may refuse such an identity outright (it cannot name it in
   * its certificate); if it starts, the id is not handed out. */
  CHECK(h == NULL || api.get_node_id(h) == NULL);
  api.destroy(h);
}

/* ---- Folders ----------------------------------------------------------------- */

static void make_tree(const char* root) {
  Path sub = path_in(root, "sub");
  mkdir(sub.s, 0755);
  Path a = path_in(root, "a.txt");
  write_file(a.s, "alpha", 5);
  Path b = path_in(sub.s, "b.txt");
  write_file(b.s, "beta beta", 9);
}

static bool same_tree(const char* dest) {
  Path a = path_in(dest, "a.txt");
  Path b = path_in(dest, "sub/b.txt");
  return file_is(a.s, "alpha") && file_is(b.s, "beta beta");
}

static void share_modes_reach_the_ticket(void) {
  static const struct {
    uint8_t read_only, mode;
    const char* access;
    const char* sync_mode;
  } cases[] = {
      {0, 0, "\"ReadWrite\"", "\"TwoWay\""},   {0, 1, "\"ReadWrite\"", "\"CameraBackup\""},
      {1, 2, "\"ReadOnly\"", "\"Archive\""},   {0, 3, "\"ReadWrite\"", "\"TwoWay\""},
      {1, 255, "\"ReadOnly\"", "\"TwoWay\""},  {1, 1, "\"ReadOnly\"", "\"CameraBackup\""},
  };
  EngineHandle* h = start_engine("modes");
  char* node_id = take(api.get_node_id(h));
  Path folder = new_dir("shared");
  make_tree(folder.s);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    char name[32];
    snprintf(name, sizeof name, "mode_%zu", i);
    char* ticket = take(api.share_folder(h, folder.s, name, cases[i].read_only, cases[i].mode));
    CHECK(ticket != NULL);
    char json[4096] = "", value[256] = "", expected[64];
    CHECK(ticket != NULL && b64url_decode(ticket, json, sizeof json));
    CHECK(raw_value(json, "access", value, sizeof value));
    CHECK_STR(value, cases[i].access);
    CHECK(raw_value(json, "sync_mode", value, sizeof value));
    CHECK_STR(value, cases[i].sync_mode);
    snprintf(expected, sizeof expected, "\"%s\"", name);
    CHECK(raw_value(json, "folder_id", value, sizeof value));
    CHECK_STR(value, expected);
    CHECK(string_value(json, "node_id", value, sizeof value));
    CHECK_STR(value, node_id);
    CHECK(string_value(json, "auth_token", value, sizeof value));
    CHECK(strncmp(value, "tok_", 4) == 0 && is_lower_hex(value + 4, 12));
    free(ticket);
  }
  free(node_id);
  api.destroy(h);
}

static void share_failures_give_null(void) {
  EngineHandle* h = start_engine("share_fail");
  Path folder = new_dir("shared");
  make_tree(folder.s);
  Path missing = fresh_path("no_such_folder");
  CHECK(api.share_folder(h, missing.s, "missing", 0, 0) == NULL);
  CHECK(api.share_folder(h, folder.s, "../escape", 0, 0) == NULL);
  CHECK(api.share_folder(h, folder.s, "", 0, 0) == NULL);
  /* Not UTF-8: read as empty, which is no folder id, or no folder. */
  CHECK(api.share_folder(h, folder.s, "bad\xff", 0, 0) == NULL);
  CHECK(api.share_folder(h, "\xff", "bad_path", 0, 0) == NULL);
  char* ok = take(api.share_folder(h, folder.s, "fine", 0, 0));
  CHECK(ok != NULL);
  free(ok);
  api.destroy(h);
}

static void share_and_sync_between_two_engines(void) {
  EngineHandle* a = start_engine("sharer");
  EngineHandle* b = start_engine("joiner");
  Path folder = new_dir("shared");
  make_tree(folder.s);
  char* ticket = take(api.share_folder(a, folder.s, "photos", 0, 0));
  CHECK(ticket != NULL);
  Path dest = fresh_path("joined_photos");
  CHECK_INT(api.sync_ticket(b, ticket, dest.s), 0);
  CHECK(same_tree(dest.s));
  /* A change on the sharing side arrives with the next sync. */
  Path c = path_in(folder.s, "c.txt");
  write_file(c.s, "gamma", 5);
  CHECK_INT(api.sync_ticket(b, ticket, dest.s), 0);
  Path c_copy = path_in(dest.s, "c.txt");
  CHECK(file_is(c_copy.s, "gamma"));
  free(ticket);
  api.destroy(b);
  api.destroy(a);
}

static void sync_refuses_bad_tickets(void) {
  EngineHandle* a = start_engine("sharer");
  EngineHandle* b = start_engine("joiner");
  Path folder = new_dir("shared");
  make_tree(folder.s);
  char* ticket = take(api.share_folder(a, folder.s, "docs", 0, 0));
  CHECK(ticket != NULL);
  if (ticket == NULL) return;

  char text[4096];
  typedef struct {
    const char* label;
    const char* ticket;
  } Refusal;
  Refusal refused[8];
  int n = 0;
  static char newline[4096], expired[4096], spaced[4096], bad_utf8[4096];
  snprintf(newline, sizeof newline, "%s\n", ticket);
  refused[n++] = (Refusal){"trailing newline", newline};
  snprintf(spaced, sizeof spaced, " %s", ticket);
  refused[n++] = (Refusal){"leading space", spaced};
  CHECK(edit_ticket(ticket, "expires_at", "1", expired, sizeof expired));
  refused[n++] = (Refusal){"expired", expired};
  refused[n++] = (Refusal){"not base64url", "not a ticket!"};
  refused[n++] = (Refusal){"empty", ""};
  b64url_encode("{\"version\":1}", text, sizeof text);
  refused[n++] = (Refusal){"incomplete JSON", text};
  snprintf(bad_utf8, sizeof bad_utf8, "%s\xff", ticket);
  refused[n++] = (Refusal){"not UTF-8", bad_utf8};
  for (int i = 0; i < n; ++i) {
    char name[64];
    snprintf(name, sizeof name, "refused_%d", i);
    Path dest = path_in(g_root, name);
    int32_t status = api.sync_ticket(b, refused[i].ticket, dest.s);
    if (status != -2) fprintf(stderr, "    %s: status %d\n", refused[i].label, (int)status);
    CHECK_INT(status, -2);
    /* Refused before anything was done: the destination was not made. */
    CHECK(!exists(dest.s));
  }

  /* A decodable ticket that lists no address fails as a sync. */
  char no_address[4096];
  CHECK(edit_ticket(ticket, "direct_addresses", "[]", no_address, sizeof no_address));
  Path dest = fresh_path("no_address");
  CHECK_INT(api.sync_ticket(b, no_address, dest.s), -3);
  /* A destination that is not UTF-8 is read as empty text, which is no
   * folder to sync into. */
  CHECK_INT(api.sync_ticket(b, ticket, "\xff"), -3);
  /* A wrong token is refused by the sharing side. */
  char wrong_token[4096];
  CHECK(edit_ticket(ticket, "auth_token", "\"tok_000000000000\"", wrong_token, sizeof wrong_token));
  dest = fresh_path("wrong_token");
  CHECK_INT(api.sync_ticket(b, wrong_token, dest.s), -3);
  CHECK(!exists(path_in(dest.s, "a.txt").s));
  free(ticket);
  api.destroy(b);
  api.destroy(a);
}

static void sync_to_unreachable_address_fails(void) {
  EngineHandle* a = start_engine("sharer");
  EngineHandle* b = start_engine("joiner");
  Path folder = new_dir("shared");
  make_tree(folder.s);
  char* ticket = take(api.share_folder(a, folder.s, "docs", 0, 0));
  CHECK(ticket != NULL);
  /* Nothing listens on the discard port: the handshake times out. */
  char unreachable[4096];
  CHECK(ticket != NULL &&
        edit_ticket(ticket, "direct_addresses", "[\"127.0.0.1:9\"]", unreachable, sizeof unreachable));
  Path dest = fresh_path("unreachable");
  CHECK_INT(api.sync_ticket(b, unreachable, dest.s), -3);
  free(ticket);
  api.destroy(b);
  api.destroy(a);
}

static void watcher_start_replace_stop(void) {
  EngineHandle* h = start_engine("watch");
  Path folder = new_dir("watched");
  make_tree(folder.s);
  const int base = thread_count();
  /* Each watcher runs two threads: the notifier's and the rescanning one. */
  CHECK_INT(api.start_watcher(h, folder.s, "w"), 0);
  CHECK_INT(await_thread_count(base + 2, 10), base + 2);
  /* A second start for the same id replaces the first, which stops. */
  CHECK_INT(api.start_watcher(h, folder.s, "w"), 0);
  CHECK_INT(await_thread_count(base + 2, 10), base + 2);
  /* Another id is a watcher of its own. */
  CHECK_INT(api.start_watcher(h, folder.s, "other"), 0);
  CHECK_INT(await_thread_count(base + 4, 10), base + 4);
  CHECK_INT(api.stop_watcher(h, "w"), 0);
  CHECK_INT(api.stop_watcher(h, "w"), -2);
  CHECK_INT(await_thread_count(base + 2, 10), base + 2);
  CHECK_INT(api.stop_watcher(h, "other"), 0);
  CHECK_INT(await_thread_count(base, 10), base);

  /* A folder that does not exist cannot be watched, and nothing is kept. */
  Path missing = fresh_path("not_there");
  CHECK_INT(api.start_watcher(h, missing.s, "gone"), -2);
  CHECK_INT(api.stop_watcher(h, "gone"), -2);
  CHECK_INT(api.stop_watcher(h, "never started"), -2);
  /* A path that is not UTF-8 is read as empty text: nothing to watch. */
  CHECK_INT(api.start_watcher(h, "\xff", "bad_path"), -2);
  CHECK_INT(api.stop_watcher(h, "bad_path"), -2);
  /* Ids that are not UTF-8 are read as empty text. */
  CHECK_INT(api.start_watcher(h, folder.s, "\xff"), 0);
  CHECK_INT(api.stop_watcher(h, ""), 0);
  CHECK_INT(await_thread_count(base, 10), base);
  api.destroy(h);
}

/* Lowers (or raises again) the calling thread's capabilities that let root
 * read any directory, so that a directory of mode 000 is unreadable to it
 * as to anyone. False when the capabilities cannot be changed. */
static bool read_override(bool on) {
  struct __user_cap_header_struct hdr = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[2];
  if (syscall(SYS_capget, &hdr, data) != 0) return false;
  const uint32_t bits = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
  if (on)
    data[0].effective |= bits & data[0].permitted;
  else
    data[0].effective &= ~bits;
  return syscall(SYS_capset, &hdr, data) == 0;
}

static void watcher_refusals(void) {
  EngineHandle* h = start_engine("watch_refusals");
  /* A directory of the tree that cannot be watched fails the start. */
  Path folder = new_dir("with_locked");
  Path locked = path_in(folder.s, "locked");
  CHECK(mkdir(locked.s, 0) == 0);
  const int base = thread_count();
  if (geteuid() != 0 || read_override(false)) {
    CHECK_INT(api.start_watcher(h, folder.s, "locked"), -2);
    read_override(true);
    CHECK_INT(api.stop_watcher(h, "locked"), -2);
    CHECK_INT(thread_count(), base);
  }
  CHECK(chmod(locked.s, 0755) == 0);
  CHECK_INT(api.start_watcher(h, folder.s, "locked"), 0);
  CHECK_INT(api.stop_watcher(h, "locked"), 0);

  /* One folder id, one folder at a time: the watcher's folder holds it. */
  Path other = new_dir("other_root");
  CHECK_INT(api.start_watcher(h, folder.s, "one"), 0);
  CHECK_INT(api.start_watcher(h, other.s, "one"), -2);
  CHECK(take(api.share_folder(h, other.s, "one", 0, 0)) == NULL);
  char* ticket = take(api.share_folder(h, folder.s, "one", 0, 0));
  CHECK(ticket != NULL);
  free(ticket);
  CHECK_INT(api.stop_watcher(h, "one"), 0);
  CHECK_INT(await_thread_count(base, 10), base);
  api.destroy(h);
}

/* ---- Quick Drop ------------------------------------------------------------- */

typedef struct {
  char drop_id[64];
  char pin[16];
  char ticket[4096];
} Drop;

/* Creates a drop of `paths_json` on `h` and checks its answer's form. */
static bool create_drop(EngineHandle* h, const char* paths_json, Drop* out, unsigned files,
                        unsigned bytes) {
  char* answer = take(api.create_drop(h, paths_json));
  CHECK(answer != NULL);
  if (answer == NULL) return false;
  char order[256], value[64], expected[64];
  key_order(answer, order, sizeof order);
  CHECK_STR(order, "drop_id,file_count,pin_code,success,ticket_payload,total_bytes");
  bool ok = raw_value(answer, "success", value, sizeof value) && strcmp(value, "true") == 0;
  if (!ok) fprintf(stderr, "    create_drop answered %s\n", answer);
  CHECK(ok);
  CHECK(raw_value(answer, "file_count", value, sizeof value));
  snprintf(expected, sizeof expected, "%u", files);
  CHECK_STR(value, expected);
  CHECK(raw_value(answer, "total_bytes", value, sizeof value));
  snprintf(expected, sizeof expected, "%u", bytes);
  CHECK_STR(value, expected);
  ok = ok && string_value(answer, "drop_id", out->drop_id, sizeof out->drop_id) &&
       string_value(answer, "pin_code", out->pin, sizeof out->pin) &&
       string_value(answer, "ticket_payload", out->ticket, sizeof out->ticket);
  CHECK(ok);
  CHECK(strncmp(out->drop_id, "drop_", 5) == 0 && is_lower_hex(out->drop_id + 5, 12));
  CHECK(strlen(out->pin) == 6 && strspn(out->pin, "0123456789") == 6);
  /* The ticket names the same drop and PIN. */
  char json[4096];
  CHECK(b64url_decode(out->ticket, json, sizeof json));
  CHECK(string_value(json, "drop_id", value, sizeof value));
  CHECK_STR(value, out->drop_id);
  CHECK(string_value(json, "pin_code", value, sizeof value));
  CHECK_STR(value, out->pin);
  free(answer);
  return ok;
}

/* `stored` is the JSON array of the names the files were stored under. */
static void check_received(char* answer, unsigned files, unsigned bytes, const char* stored) {
  char expected[512];
  snprintf(expected, sizeof expected,
           "{\"bytes_transferred\":%u,\"files_transferred\":%u,\"stored_files\":%s,\"success\":true}", bytes,
           files, stored);
  CHECK_STR(answer, expected);
  api.free_string(answer);
}

static void check_error(char* answer, const char* expected) {
  CHECK_STR(answer, expected);
  api.free_string(answer);
}

/* An error answer whose message starts with `prefix`. */
static void check_error_prefix(char* answer, const char* prefix) {
  char order[128], message[1024] = "";
  key_order(answer, order, sizeof order);
  CHECK_STR(order, "error,success");
  CHECK(string_value(answer, "error", message, sizeof message));
  if (strncmp(message, prefix, strlen(prefix)) != 0)
    fprintf(stderr, "    error \"%s\" does not start with \"%s\"\n", message, prefix);
  CHECK(strncmp(message, prefix, strlen(prefix)) == 0);
  char success[16];
  CHECK(raw_value(answer, "success", success, sizeof success));
  CHECK_STR(success, "false");
  api.free_string(answer);
}

static Path g_five, g_seven;

static void make_drop_files(void) {
  Path dir = new_dir("outbox");
  g_five = path_in(dir.s, "five.txt");
  write_file(g_five.s, "hello", 5);
  g_seven = path_in(dir.s, "seven.bin");
  write_file(g_seven.s, "1234567", 7);
}

static void create_drop_answers(void) {
  EngineHandle* h = start_engine("sender");
  make_drop_files();
  /* Not a JSON array of strings: no answer at all. */
  static const char* const not_paths[] = {
      "", "not json", "[1]", "[\"a\",2]", "{}", "\"a\"", "[] x", "[\"a\"", "null",
      /* a byte-order mark is not white space */
      "\xEF\xBB\xBF[]", "\xEF\xBB\xBF[\"a\"]",
  };
  for (size_t i = 0; i < sizeof not_paths / sizeof not_paths[0]; ++i) {
    char* answer = api.create_drop(h, not_paths[i]);
    if (answer != NULL) fprintf(stderr, "    \"%s\" answered %s\n", not_paths[i], answer);
    CHECK(answer == NULL);
    api.free_string(answer);
  }
  /* No regular file among the paths: the creation's own error. */
  check_error(api.create_drop(h, "[]"), kNoFiles);
  check_error(api.create_drop(h, " [ ] \n"), kNoFiles);
  check_error(api.create_drop(h, "[\"/no/such/file\"]"), kNoFiles);
  char dir_only[1200];
  snprintf(dir_only, sizeof dir_only, "[\"%s\"]", g_root);
  check_error(api.create_drop(h, dir_only), kNoFiles);
  /* Text that is not UTF-8 is read as an empty list. */
  char bad[1200];
  snprintf(bad, sizeof bad, "[\"%s\xff\"]", g_five.s);
  check_error(api.create_drop(h, bad), kNoFiles);

  Drop one, two;
  char paths[4096];
  snprintf(paths, sizeof paths, "[\"%s\"]", g_five.s);
  create_drop(h, paths, &one, 1, 5);
  /* Paths that are not regular files are left out. */
  snprintf(paths, sizeof paths, "[\"%s\", \"%s\", \"%s\"]", g_five.s, g_root, g_seven.s);
  create_drop(h, paths, &two, 2, 12);
  CHECK(strcmp(one.drop_id, two.drop_id) != 0);
  api.destroy(h);
}

static void receive_by_ticket(void) {
  EngineHandle* a = start_engine("sender");
  EngineHandle* b = start_engine("receiver");
  make_drop_files();
  char paths[4096];
  snprintf(paths, sizeof paths, "[\"%s\",\"%s\"]", g_five.s, g_seven.s);
  Drop drop;
  if (!create_drop(a, paths, &drop, 2, 12)) goto out;
  /* A file of the same name that is there already stays; the received one
   * is stored beside it under a numbered name. */
  Path dest = new_dir("inbox");
  write_file(path_in(dest.s, "five.txt").s, "mine", 4);
  check_received(api.receive_drop(b, drop.ticket, NULL, dest.s), 2, 12, "[\"five (1).txt\",\"seven.bin\"]");
  CHECK(file_is(path_in(dest.s, "five.txt").s, "mine"));
  CHECK(file_is(path_in(dest.s, "five (1).txt").s, "hello"));
  CHECK(file_is(path_in(dest.s, "seven.bin").s, "1234567"));
  /* The completed drop is gone from the sender. */
  Path again = fresh_path("inbox_again");
  check_error_prefix(api.receive_drop(b, drop.ticket, NULL, again.s), "Quick Drop rejected: ");
out:
  api.destroy(b);
  api.destroy(a);
}

static void receive_refusals_before_any_network(void) {
  EngineHandle* a = start_engine("sender");
  EngineHandle* b = start_engine("receiver");
  make_drop_files();
  char paths[1200];
  snprintf(paths, sizeof paths, "[\"%s\"]", g_five.s);
  Drop drop;
  if (!create_drop(a, paths, &drop, 1, 5)) goto out;
  Path dest = fresh_path("inbox");

  /* Neither a ticket nor a PIN. Blank tickets, Unicode spaces included, and
   * texts that are not UTF-8 count as none; so does a PIN that is not UTF-8. */
  static const char* const no_ticket[] = {
      NULL, "", "   ", "\t\n", "\xc2\xa0\xe3\x80\x80\xe2\x80\x89", "\xff",
  };
  for (size_t i = 0; i < sizeof no_ticket / sizeof no_ticket[0]; ++i)
    check_error(api.receive_drop(b, no_ticket[i], NULL, dest.s), kNoInput);
  check_error(api.receive_drop(b, NULL, "12345\xff", dest.s), kNoInput);

  /* A ticket with a trailing newline is the decoder's to refuse. */
  char newline[4200];
  snprintf(newline, sizeof newline, "%s\n", drop.ticket);
  char* answer = api.receive_drop(b, newline, NULL, dest.s);
  CHECK(answer != NULL && strcmp(answer, kNoInput) != 0);
  check_error_prefix(answer, "");
  /* An expired ticket. */
  char expired[4200];
  CHECK(edit_ticket(drop.ticket, "expires_at", "1", expired, sizeof expired));
  check_error(api.receive_drop(b, expired, NULL, dest.s),
              "{\"error\":\"Drop ticket has expired\",\"success\":false}");
  /* No destination: no answer. */
  CHECK(api.receive_drop(b, drop.ticket, NULL, NULL) == NULL);
  CHECK(!exists(dest.s));

  /* None of these reached the sender: the drop is still there, untouched.
   * A destination that is not UTF-8 is read as empty text: the working
   * directory. */
  char cwd[1024];
  CHECK(getcwd(cwd, sizeof cwd) != NULL);
  Path workdir = new_dir("workdir");
  CHECK(chdir(workdir.s) == 0);
  check_received(api.receive_drop(b, drop.ticket, NULL, "\xff"), 1, 5, "[\"five.txt\"]");
  CHECK(chdir(cwd) == 0);
  CHECK(file_is(path_in(workdir.s, "five.txt").s, "hello"));
  CHECK(!exists(dest.s));
out:
  api.destroy(b);
  api.destroy(a);
}

static void given_pin_replaces_the_tickets(void) {
  EngineHandle* a = start_engine("sender");
  EngineHandle* b = start_engine("receiver");
  make_drop_files();
  char paths[1200];
  snprintf(paths, sizeof paths, "[\"%s\"]", g_seven.s);
  Drop drop;
  if (!create_drop(a, paths, &drop, 1, 7)) goto out;
  /* A ticket whose own credentials are wrong. */
  char wrong_pin[16] = "\"000000\"";
  if (strcmp(drop.pin, "000000") == 0) strcpy(wrong_pin, "\"111111\"");
  char step[4200], forged[4200];
  CHECK(edit_ticket(drop.ticket, "auth_token", "\"tok_0000000000000000\"", step, sizeof step));
  CHECK(edit_ticket(step, "pin_code", wrong_pin, forged, sizeof forged));
  Path dest = fresh_path("inbox");
  check_error_prefix(api.receive_drop(b, forged, NULL, dest.s), "Quick Drop rejected: ");
  /* The right PIN given beside it is the one sent. */
  check_received(api.receive_drop(b, forged, drop.pin, dest.s), 1, 7, "[\"seven.bin\"]");
  CHECK(file_is(path_in(dest.s, "seven.bin").s, "1234567"));
out:
  api.destroy(b);
  api.destroy(a);
}

/* A receive by PIN: the receiver listens 1.5 s for a beacon that comes every
   second; on a loaded machine a window may pass without one, and the drop
   stays open: listen again until one is heard (at most five windows). */
static char* receive_heard(EngineHandle* h, const char* ticket, const char* pin, const char* dest) {
  char* answer = NULL;
  for (int window = 0; window < 5; ++window) {
    if (answer != NULL) api.free_string(answer);
    answer = api.receive_drop(h, ticket, pin, dest);
    if (answer == NULL || strstr(answer, "No active Quick Drop senders found") == NULL) break;
  }
  return answer;
}

static void receive_by_pin(void) {
  EngineHandle* a = start_engine("sender");
  EngineHandle* b = start_engine("receiver");
  make_drop_files();
  /* Nobody offers anything yet. */
  Path none = fresh_path("inbox_none");
  check_error(api.receive_drop(b, NULL, "123456", none.s),
              "{\"error\":\"No active Quick Drop senders found on your local Wi-Fi. Ensure both "
              "devices are on the same network or use the Drop Ticket / QR code.\",\"success\":false}");

  char paths[1200];
  snprintf(paths, sizeof paths, "[\"%s\"]", g_five.s);
  Drop first, second;
  if (!create_drop(a, paths, &first, 1, 5)) goto out;
  Path dest = fresh_path("inbox_pin");
  check_received(receive_heard(b, NULL, first.pin, dest.s), 1, 5, "[\"five.txt\"]");
  CHECK(file_is(path_in(dest.s, "five.txt").s, "hello"));

  /* A blank ticket with a PIN is a PIN search too. */
  snprintf(paths, sizeof paths, "[\"%s\"]", g_seven.s);
  if (!create_drop(a, paths, &second, 1, 7)) goto out;
  Path dest2 = fresh_path("inbox_blank");
  check_received(receive_heard(b, " \t\xe3\x80\x80", second.pin, dest2.s), 1, 7, "[\"seven.bin\"]");
  CHECK(file_is(path_in(dest2.s, "seven.bin").s, "1234567"));
out:
  api.destroy(b);
  api.destroy(a);
}

/* ---- Concurrency ------------------------------------------------------------ */

typedef enum { kShare, kSync, kCreate, kReceive } CallKind;

typedef struct {
  pthread_barrier_t* barrier;
  EngineHandle* handle;
  CallKind kind;
  char arg1[4096];
  char arg2[2048];
  char* text_result;
  int32_t status;
} Call;

static void* run_call(void* p) {
  Call* c = p;
  pthread_barrier_wait(c->barrier);
  switch (c->kind) {
    case kShare:
      c->text_result = api.share_folder(c->handle, c->arg1, c->arg2, 0, 0);
      break;
    case kSync:
      c->status = api.sync_ticket(c->handle, c->arg1, c->arg2);
      break;
    case kCreate:
      c->text_result = api.create_drop(c->handle, c->arg1);
      break;
    case kReceive:
      c->text_result = api.receive_drop(c->handle, c->arg1, NULL, c->arg2);
      break;
  }
  return NULL;
}

/* Runs both calls at the same moment on two threads. */
static void run_pair(Call calls[2]) {
  pthread_barrier_t barrier;
  pthread_barrier_init(&barrier, NULL, 2);
  pthread_t threads[2];
  for (int i = 0; i < 2; ++i) {
    calls[i].barrier = &barrier;
    calls[i].text_result = NULL;
    calls[i].status = 99;
    if (pthread_create(&threads[i], NULL, run_call, &calls[i]) != 0) abort();
  }
  for (int i = 0; i < 2; ++i) pthread_join(threads[i], NULL);
  pthread_barrier_destroy(&barrier);
}

static void blocking_calls_proceed_side_by_side(void) {
  EngineHandle* a = start_engine("sender");
  EngineHandle* b = start_engine("receiver");
  static Call calls[2];
  Path folders[2] = {new_dir("shared"), new_dir("shared")};
  for (int i = 0; i < 2; ++i) {
    make_tree(folders[i].s);
    calls[i] = (Call){.handle = a, .kind = kShare};
    snprintf(calls[i].arg1, sizeof calls[i].arg1, "%s", folders[i].s);
    snprintf(calls[i].arg2, sizeof calls[i].arg2, "folder_%d", i);
  }
  run_pair(calls);
  char* tickets[2] = {take(calls[0].text_result), take(calls[1].text_result)};
  CHECK(tickets[0] != NULL && tickets[1] != NULL);
  if (tickets[0] == NULL || tickets[1] == NULL) goto out;

  Path dests[2] = {fresh_path("joined_0"), fresh_path("joined_1")};
  for (int i = 0; i < 2; ++i) {
    calls[i] = (Call){.handle = b, .kind = kSync};
    snprintf(calls[i].arg1, sizeof calls[i].arg1, "%s", tickets[i]);
    snprintf(calls[i].arg2, sizeof calls[i].arg2, "%s", dests[i].s);
  }
  run_pair(calls);
  CHECK_INT(calls[0].status, 0);
  CHECK_INT(calls[1].status, 0);
  CHECK(same_tree(dests[0].s));
  CHECK(same_tree(dests[1].s));

  make_drop_files();
  for (int i = 0; i < 2; ++i) {
    calls[i] = (Call){.handle = a, .kind = kCreate};
    snprintf(calls[i].arg1, sizeof calls[i].arg1, "[\"%s\"]", i == 0 ? g_five.s : g_seven.s);
  }
  run_pair(calls);
  Drop drops[2];
  for (int i = 0; i < 2; ++i) {
    char* answer = take(calls[i].text_result);
    CHECK(answer != NULL && string_value(answer, "ticket_payload", drops[i].ticket,
                                         sizeof drops[i].ticket));
    free(answer);
  }
  Path inboxes[2] = {fresh_path("inbox_0"), fresh_path("inbox_1")};
  for (int i = 0; i < 2; ++i) {
    calls[i] = (Call){.handle = b, .kind = kReceive};
    snprintf(calls[i].arg1, sizeof calls[i].arg1, "%s", drops[i].ticket);
    snprintf(calls[i].arg2, sizeof calls[i].arg2, "%s", inboxes[i].s);
  }
  run_pair(calls);
  check_received(calls[0].text_result, 1, 5, "[\"five.txt\"]");
  check_received(calls[1].text_result, 1, 7, "[\"seven.bin\"]");
  CHECK(file_is(path_in(inboxes[0].s, "five.txt").s, "hello"));
  CHECK(file_is(path_in(inboxes[1].s, "seven.bin").s, "1234567"));
out:
  free(tickets[0]);
  free(tickets[1]);
  api.destroy(b);
  api.destroy(a);
}

static void destroy_leaves_no_thread_running(void) {
  const int base = thread_count();
  EngineHandle* a = start_engine("busy");
  EngineHandle* b = start_engine("idle");
  CHECK(thread_count() > base);
  /* Give the engine every kind of work: a share with its beacon, a drop with
   * its beacon, an accepted connection, and a watcher. */
  Path folder = new_dir("shared");
  make_tree(folder.s);
  char* ticket = take(api.share_folder(a, folder.s, "busy", 0, 0));
  CHECK(ticket != NULL);
  Path dest = fresh_path("joined");
  CHECK(ticket != NULL && api.sync_ticket(b, ticket, dest.s) == 0);
  make_drop_files();
  char paths[1200];
  snprintf(paths, sizeof paths, "[\"%s\"]", g_five.s);
  Drop drop;
  create_drop(a, paths, &drop, 1, 5);
  CHECK_INT(api.start_watcher(a, folder.s, "busy"), 0);

  api.destroy(b);
  api.destroy(a);
  CHECK_INT(await_thread_count(base, 10), base);
  free(ticket);
}

/* A sharer's file system may hold a name longer than the joiner's can:
 * squashfs holds 256 bytes, the usual Linux file systems 255. The join
 * stores the rest and reports the sync as failed (-3): not everything was
 * stored. The sharer's folder is a squashfs image, loop-mounted in a mount
 * namespace of this process's own, which goes with the process. */
static void sync_with_a_name_the_destination_cannot_hold(void) {
  if (geteuid() != 0) {
    skip_case("mounting needs root");
    return;
  }
  if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) {
    skip_case("no mount namespace of its own");
    return;
  }
  Path plain = new_dir("plain");
  Path short_file = path_in(plain.s, "short.txt");
  write_file(short_file.s, "short", 5);
  char name[257];
  memset(name, 'L', 256);
  name[256] = '\0';
  Path image = fresh_path("names.img");
  Path mounted = new_dir("mounted");
  char command[4096];
  snprintf(command, sizeof command,
           "mksquashfs '%s' '%s' -quiet -noappend -p '%s f 644 0 0 echo cannot be held' >/dev/null 2>&1",
           plain.s, image.s, name);
  if (system(command) != 0) {
    skip_case("no mksquashfs (squashfs-tools) to make the sharer's file system");
    return;
  }
  snprintf(command, sizeof command, "mount -t squashfs -o loop,ro '%s' '%s' >/dev/null 2>&1", image.s, mounted.s);
  if (system(command) != 0) {
    skip_case("cannot mount a squashfs image through a loop device");
    return;
  }
  EngineHandle* a = start_engine("sharer");
  EngineHandle* b = start_engine("joiner");
  char* ticket = take(api.share_folder(a, mounted.s, "long_names", 1, 0));
  CHECK(ticket != NULL);
  Path dest = fresh_path("joined");
  if (ticket != NULL) CHECK_INT(api.sync_ticket(b, ticket, dest.s), -3);
  Path copied = path_in(dest.s, "short.txt");
  CHECK(file_is(copied.s, "short"));
  free(ticket);
  api.destroy(b);
  api.destroy(a);
  if (umount2(mounted.s, 0) != 0) umount2(mounted.s, MNT_DETACH);
}

/* ---- Runner ---------------------------------------------------------------- */

static const struct {
  const char* group;
  const char* name;
  void (*run)(void);
} kCases[] = {
    {"lifecycle", "null_arguments_are_refused", null_arguments_are_refused},
    {"lifecycle", "init_refuses_invalid_utf8", init_refuses_invalid_utf8},
    {"lifecycle", "port_zero_and_port_conflicts", port_zero_and_port_conflicts},
    {"lifecycle", "node_id_form_and_lifetime", node_id_form_and_lifetime},
    {"lifecycle", "destroy_leaves_no_thread_running", destroy_leaves_no_thread_running},
    {"folders", "share_modes_reach_the_ticket", share_modes_reach_the_ticket},
    {"folders", "share_failures_give_null", share_failures_give_null},
    {"folders", "share_and_sync_between_two_engines", share_and_sync_between_two_engines},
    {"folders", "sync_refuses_bad_tickets", sync_refuses_bad_tickets},
    {"folders", "watcher_start_replace_stop", watcher_start_replace_stop},
    {"folders", "watcher_refusals", watcher_refusals},
    {"unreachable", "sync_to_unreachable_address_fails", sync_to_unreachable_address_fails},
    {"long_names", "sync_with_a_name_the_destination_cannot_hold", sync_with_a_name_the_destination_cannot_hold},
    {"drops", "create_drop_answers", create_drop_answers},
    {"drops", "receive_by_ticket", receive_by_ticket},
    {"drops", "receive_refusals_before_any_network", receive_refusals_before_any_network},
    {"drops", "given_pin_replaces_the_tickets", given_pin_replaces_the_tickets},
    {"drops", "receive_by_pin", receive_by_pin},
    {"concurrency", "blocking_calls_proceed_side_by_side", blocking_calls_proceed_side_by_side},
};

int main(int argc, char** argv) {
  const char* ns = getenv("KAVRI_NETNS");
  if (ns == NULL || strcmp(ns, "1") != 0) {
    fprintf(stderr,
            "refusing to run: tests must run inside a private network namespace "
            "(use scripts/test.sh or scripts/netns.sh)\n");
    return 2;
  }
  const char* group = argc > 1 ? argv[1] : NULL;
  const char* lib = getenv("KAVRI_FFI_LIBRARY");
  const int base_threads = thread_count();
  if (!load_library(lib ? lib : "libkavri_ffi.so")) {
    printf("0 passed, 1 failed\n");
    return 1;
  }
  const char* tmp = getenv("TMPDIR");
  snprintf(g_root, sizeof g_root, "%s/kavri_ffi_XXXXXX", tmp && *tmp ? tmp : "/tmp");
  if (mkdtemp(g_root) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  int passed = 0, failed = 0, skipped = 0;
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (group != NULL && strcmp(group, kCases[i].group) != 0) continue;
    printf("[ RUN      ] %s.%s\n", kCases[i].group, kCases[i].name);
    fflush(stdout);
    g_case_failures = 0;
    g_case_skipped = NULL;
    kCases[i].run();
    if (g_case_skipped != NULL && g_case_failures == 0) {
      ++skipped;
      printf("[  SKIPPED ] %s.%s: %s\n", kCases[i].group, kCases[i].name, g_case_skipped);
    } else if (g_case_failures == 0) {
      ++passed;
      printf("[       OK ] %s.%s\n", kCases[i].group, kCases[i].name);
    } else {
      ++failed;
      printf("[  FAILED  ] %s.%s\n", kCases[i].group, kCases[i].name);
    }
    fflush(stdout);
  }
  /* Let stopped watchers' threads finish before the process exits. */
  await_thread_count(base_threads, 10);
  remove_tree(g_root);
  if (passed + failed + skipped == 0) {
    fprintf(stderr, "no case in group %s\n", group ? group : "(all)");
    return 1;
  }
  printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
  /* 77: every case skipped, which the test run shows as a skip. */
  return failed != 0 ? 1 : passed == 0 ? 77 : 0;
}
