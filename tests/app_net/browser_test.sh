#!/usr/bin/env bash
# browser_test.sh TESTHOST: a real browser against the browser drop server.
# Runs inside scripts/netns.sh: starts the test host program with a session
# token and two files to offer, then has headless Chromium (driven over
# the DevTools protocol by browser_test.mjs and cdp.mjs, Node built-ins
# only) upload two files through the upload page, then, once the drop is
# offered, download both files through the drop page. Exit 77 (skipped)
# only when Chromium or Node is not installed.
set -euo pipefail
testhost="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/browser_env.sh" browser_test.sh

work="$(mktemp -d)"
host_pid=""
cleanup() {
  if [ -n "$host_pid" ]; then kill "$host_pid" 2>/dev/null || true; wait "$host_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/outbox" "$work/inbox" "$work/pick"
head -c 3000000 /dev/urandom > "$work/outbox/Beach Day.jpg"
head -c 70000 /dev/urandom > "$work/outbox/notes \"v2\".txt"
head -c 2500000 /dev/urandom > "$work/pick/IMG_0001.JPG"
head -c 400000 /dev/urandom > "$work/pick/Holiday Photo (1).png"

token="$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"
pin="482913"
mkfifo "$work/host.out" "$work/host.in"
# Held open here so that the host's input never ends; the driver writes
# "PIN p" to it to offer the drop after the upload part.
exec 5<>"$work/host.in"
"$testhost" --token "$token" --send "$work/outbox/Beach Day.jpg" \
  --send "$work/outbox/notes \"v2\".txt" --dest "$work/inbox" < "$work/host.in" > "$work/host.out" &
host_pid=$!
exec 4<"$work/host.out"
read -r -t 30 ready <&4
case "$ready" in
  READY*) ;;
  *) echo "browser_test.sh: the test host did not start" >&2; exit 1 ;;
esac
address="${ready#READY }"
# Keep draining the host's event lines into a file the driver can read.
cat <&4 > "$work/host.events" &

KAVRI_CHROMIUM="$chromium" node "$here/browser_test.mjs" "http://$address:45455" "$token" "$pin" "$work"
