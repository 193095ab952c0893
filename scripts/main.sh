#!/usr/bin/env bash
# main.sh [ARGS...]: installs what is missing, builds the console program
# kavri (only that target, with its progress shown) and runs it with ARGS. Without arguments it shares the current
# directory (kavri share "$PWD", data directory ~/.local/share/kavri), which
# announces the folder on the local network and serves it until Ctrl+C.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/setup.sh"
bash "$root/scripts/build.sh" "$root/build" --target kavri
if [ $# -eq 0 ]; then
  # The engine's data directory stays outside the shared folder.
  set -- share "$PWD" --db-dir "${XDG_DATA_HOME:-$HOME/.local/share}/kavri"
fi
exec "$root/build/cli/kavri" "$@"
