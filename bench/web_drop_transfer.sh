#!/usr/bin/env bash
# web_drop_transfer.sh [BUILD_DIR] [MIB]: a browser upload and a browser
# download of one file (1 GiB unless MIB says otherwise) through the
# browser drop server with curl on loopback, each beside cp of the same file
# in the same run; prints MB/s (10^6 bytes per second) of each and the
# server's peak resident memory. The server is the test host program
# (build it with --target kavri_net_testhost); runs in a private network
# namespace of its own, its files in BUILD_DIR/bench-web-drop.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
if [ "${KAVRI_NETNS:-}" != "1" ]; then
  exec bash "$here/scripts/netns.sh" bash "$0" "$@"
fi
build="$(cd "${1:-$here/build}" && pwd)"
mib="${2:-1024}"
host_bin="$build/tests/app_net/kavri_net_testhost"
[ -x "$host_bin" ] || { echo "missing $host_bin (build --target kavri_net_testhost)" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work="$build/bench-web-drop"
rm -rf "$work"
mkdir -p "$work/inbox"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

src="$work/source.bin"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$src"
bytes="$(stat -c %s "$src")"

now() { date +%s.%N; }
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { printf "%8.1f MB/s (%.2f s)", b / s / 1e6, s }'; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { print b - a }'; }

token="benchtoken0123456789abcdef012345"
"$host_bin" --token "$token" --pin 123456 --send "$src" --dest "$work/inbox" > "$work/host.out" 2>&1 &
host_pid=$!
for _ in $(seq 1 200); do grep -q '^READY' "$work/host.out" 2>/dev/null && break; sleep 0.05; done
grep -q '^READY' "$work/host.out" || { echo "the server did not start" >&2; cat "$work/host.out" >&2; exit 1; }

# Upload: the body streamed to a temporary file and renamed into place.
t0="$(now)"; cp "$src" "$work/cp-up.bin"; t1="$(now)"
cp_up="$(elapsed "$t0" "$t1")"
rm -f "$work/cp-up.bin"
t0="$(now)"
code="$(curl -sS -o /dev/null -w '%{http_code}' -X POST -T "$src" -H 'Expect:' \
  "http://127.0.0.1:45455/upload?token=$token&name=upload.bin")"
t1="$(now)"
up="$(elapsed "$t0" "$t1")"
[ "$code" = 200 ] || { echo "upload answered $code" >&2; exit 1; }
cmp -s "$src" "$work/inbox/upload.bin" || { echo "the uploaded file differs" >&2; exit 1; }
rm -f "$work/inbox/upload.bin"

# Download: the file streamed from disk.
t0="$(now)"; cp "$src" "$work/cp-down.bin"; t1="$(now)"
cp_down="$(elapsed "$t0" "$t1")"
rm -f "$work/cp-down.bin"
t0="$(now)"
code="$(curl -sS -o "$work/download.bin" -w '%{http_code}' "http://127.0.0.1:45455/download?pin=123456&file=0")"
t1="$(now)"
down="$(elapsed "$t0" "$t1")"
[ "$code" = 200 ] || { echo "download answered $code" >&2; exit 1; }
cmp -s "$src" "$work/download.bin" || { echo "the downloaded file differs" >&2; exit 1; }

peak="$(awk '/^VmHWM:/ { printf "%.1f MiB", $2 / 1024 }' "/proc/$host_pid/status")"
echo "browser drop server, $mib MiB file on loopback"
echo "  upload   curl $(rate "$up")    cp $(rate "$cp_up")"
echo "  download curl $(rate "$down")    cp $(rate "$cp_down")"
echo "  server peak RSS: $peak"
