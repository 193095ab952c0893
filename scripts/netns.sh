#!/usr/bin/env bash
# netns.sh CMD [ARG...]: runs CMD inside a new private network namespace that
# looks like a small LAN (lo up; veth kv0 with 10.213.0.1/24 and a default
# route through it), so broadcasts come back to local listeners and nothing
# can leave this machine. Needs root. Never falls back
# to the host's network.
set -euo pipefail
if [ "${KAVRI_NETNS:-}" = "1" ]; then exec "$@"; fi
if [ "$(id -u)" -ne 0 ]; then
  echo "netns.sh: must run as root to create a private network namespace" >&2
  exit 1
fi
exec unshare --net -- bash -c '
  set -e
  ip link set lo up
  ip link add kv0 type veth peer name kv1
  ip addr add 10.213.0.1/24 dev kv0
  ip link set kv0 up
  ip link set kv1 up
  ip route add default via 10.213.0.254 dev kv0
  export KAVRI_NETNS=1
  exec "$@"
' netns "$@"
