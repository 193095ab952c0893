/* kavri.h: the C interface of the Kavri engine (library kavri_ffi).
 *
 * Usable from C11 and C++. Every function has C linkage.
 *
 * Texts going in are NUL-terminated UTF-8, read up to the first NUL; the
 * library never keeps a caller's pointer after a call returns. Texts coming
 * out are new NUL-terminated UTF-8 strings owned by the caller, released
 * exactly once with kavri_free_string.
 *
 * kavri_init, kavri_share_folder, kavri_sync_ticket, kavri_create_drop and
 * kavri_receive_drop block the calling thread until the engine's work has
 * finished; the others return at once. Any export may be called from
 * several threads with the same handle, except kavri_destroy, which must not
 * overlap any other call on that handle. No failure leaves a function by
 * unwinding.
 */
#ifndef KAVRI_H
#define KAVRI_H

#include <stdint.h>

#if defined(_WIN32)
#if defined(KAVRI_BUILDING_FFI)
#define KAVRI_API __declspec(dllexport)
#else
#define KAVRI_API __declspec(dllimport)
#endif
#elif defined(KAVRI_BUILDING_FFI)
#define KAVRI_API __attribute__((visibility("default")))
#else
#define KAVRI_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* An engine: its runtime, its node and its folder watchers. Opaque. */
typedef struct EngineHandle EngineHandle;

/* Share modes for kavri_share_folder. Any other value means two-way. */
#define KAVRI_MODE_TWO_WAY 0
#define KAVRI_MODE_CAMERA_BACKUP 1
#define KAVRI_MODE_ARCHIVE 2

/* Starts an engine with its data in `data_dir` (created when missing) and
 * its QUIC endpoint on UDP `port` (0: chosen by the system). NULL when
 * `data_dir` is NULL or not UTF-8, or the engine cannot start. */
KAVRI_API EngineHandle* kavri_init(const char* data_dir, uint16_t port);

/* Ends the engine: stops and joins its threads, then releases the node and
 * the folder watchers. NULL does nothing. */
KAVRI_API void kavri_destroy(EngineHandle* handle);

/* Releases a text returned by this library. NULL does nothing. */
KAVRI_API void kavri_free_string(char* text);

/* The node id ("node_" and 16 hex digits), or NULL for a NULL handle. */
KAVRI_API char* kavri_get_node_id(const EngineHandle* handle);

/* The UDP port of the QUIC endpoint, or 0 for a NULL handle. */
KAVRI_API uint16_t kavri_get_port(const EngineHandle* handle);

/* Shares `folder_path` under the folder id `folder_name` and returns its
 * pairing ticket, or NULL on any failure. `read_only` 0: read-write,
 * otherwise read-only. `mode`: one of KAVRI_MODE_*. */
KAVRI_API char* kavri_share_folder(EngineHandle* handle, const char* folder_path,
                                   const char* folder_name, uint8_t read_only, uint8_t mode);

/* Joins the folder of a pairing ticket and copies it into `local_path`.
 * 0 synced; -1 a NULL argument; -2 the ticket cannot be decoded or has
 * expired; -3 the sync failed, also when it ended with some entries not
 * stored because the destination cannot hold their names (the others
 * were). */
KAVRI_API int32_t kavri_sync_ticket(EngineHandle* handle, const char* ticket,
                                    const char* local_path);

/* Keeps the catalog of folder `folder_id` current while the files below
 * `folder_path` change, replacing a watcher started earlier for that id.
 * 0 started; -1 a NULL argument; -2 the watch could not be set up (a
 * directory of the tree cannot be watched, or the folder id is in use for
 * another folder by a share, a sync or a watcher of this data directory). */
KAVRI_API int32_t kavri_start_watcher(EngineHandle* handle, const char* folder_path,
                                      const char* folder_id);

/* Stops the watcher of `folder_id`. 0 stopped; -1 a NULL argument; -2 no
 * watcher with that id. */
KAVRI_API int32_t kavri_stop_watcher(EngineHandle* handle, const char* folder_id);

/* Offers the files of `paths_json` (a JSON array of path strings) as a
 * Quick Drop. Answers a compact JSON object:
 *   {"drop_id":..,"file_count":..,"pin_code":..,"success":true,
 *    "ticket_payload":..,"total_bytes":..}
 * or {"error":..,"success":false}. NULL for a NULL argument or when
 * `paths_json` is not a JSON array of strings (a text that starts with a
 * byte-order mark is not). */
KAVRI_API char* kavri_create_drop(EngineHandle* handle, const char* paths_json);

/* Receives a Quick Drop into `destination`, by `ticket` or, when the ticket
 * is NULL or blank, by `pin` from a sender heard on the local network.
 * A non-NULL `pin` also replaces the ticket's PIN. Files never replace
 * existing ones: a taken name is stored as "stem (1).ext", "stem (2).ext",
 * ... Answers
 *   {"bytes_transferred":..,"files_transferred":..,
 *    "stored_files":[names as stored, in order],"success":true}
 * or {"error":..,"success":false}. NULL for a NULL handle or destination. */
KAVRI_API char* kavri_receive_drop(EngineHandle* handle, const char* ticket, const char* pin,
                                   const char* destination);

#ifdef __cplusplus
}
#endif

#endif /* KAVRI_H */
