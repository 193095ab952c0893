#!/usr/bin/env bash
# browser_attack_test.sh TESTHOST: a real browser whose request heads come
# 200 ms late uploads through the browser drop server while other hosts
# attack it (see browser_attack_test.mjs). Runs inside scripts/netns.sh.
# Exit 77 (skipped) only when Chromium or Node is not installed.
set -euo pipefail
testhost="$1"
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/browser_env.sh" browser_attack_test.sh

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/pick"
head -c 2500000 /dev/urandom > "$work/pick/IMG_0001.JPG"
head -c 400000 /dev/urandom > "$work/pick/Holiday Photo (1).png"
KAVRI_CHROMIUM="$chromium" node "$here/browser_attack_test.mjs" "$testhost" "$work"
