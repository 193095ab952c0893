#!/usr/bin/env bash
# check_exports.sh LIBRARY: the library's dynamic symbol table defines exactly
# the eleven functions of the C interface, each as a text (code) symbol.
set -euo pipefail
lib="$1"
expected="$(printf '%s\n' \
  kavri_create_drop kavri_destroy kavri_free_string kavri_get_node_id kavri_get_port \
  kavri_init kavri_receive_drop kavri_share_folder kavri_start_watcher kavri_stop_watcher \
  kavri_sync_ticket | sort)"
table="$(nm -D --defined-only "$lib")"
actual="$(awk '{print $NF}' <<<"$table" | sort)"
status=0
if [ "$actual" != "$expected" ]; then
  echo "dynamic symbols differ from the eleven exports (< expected, > found):"
  diff <(echo "$expected") <(echo "$actual") || true
  status=1
fi
not_code="$(awk '$(NF-1) != "T" {print}' <<<"$table")"
if [ -n "$not_code" ]; then
  echo "exports that are not functions:"
  echo "$not_code"
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "1 passed, 0 failed"
else
  echo "0 passed, 1 failed"
fi
exit "$status"
