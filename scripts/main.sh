#!/usr/bin/env bash
# main.sh [ARGS...]: installs what is missing, builds everything and runs the
# console program. Without arguments it shares the current directory.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" >/dev/null
if [ -x "$root/build/cli/kavri" ]; then
  if [ $# -eq 0 ]; then set -- share .; fi
  exec "$root/build/cli/kavri" "$@"
fi
# Until the console program exists: the record codec benchmark.
exec "$root/build/bench/bench_records_codec" --benchmark_min_time=0.2
