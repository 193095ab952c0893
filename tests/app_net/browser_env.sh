# Sourced by the browser tests: they run inside scripts/netns.sh and are
# skipped (77) only when Chromium or Node is not installed. Sets `chromium`
# to the browser's path; `$1` names the script in its messages.
name="$1"
if [ "${KAVRI_NETNS:-}" != "1" ]; then
  echo "$name: must run inside scripts/netns.sh" >&2
  exit 2
fi
chromium="${KAVRI_CHROMIUM:-/usr/bin/chromium}"
if [ ! -x "$chromium" ]; then
  echo "$name: SKIPPED: no Chromium at $chromium (Debian package chromium)"
  exit 77
fi
if ! command -v node >/dev/null; then
  echo "$name: SKIPPED: no node (Debian package nodejs)"
  exit 77
fi
