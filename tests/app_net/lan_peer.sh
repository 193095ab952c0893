#!/usr/bin/env bash
# lan_peer.sh ADDRESS/PREFIX CMD [ARG...]: runs CMD as a second device on
# the test namespace's LAN. It makes a network namespace of its own, moves
# the namespace's free veth end kv1 (whose peer kv0 holds 10.213.0.1) into
# it, gives kv1 ADDRESS with a default route, and runs CMD there; broadcasts
# then pass between the two namespaces as between two hosts on one LAN.
# Runs as root inside a namespace made by scripts/netns.sh; kv0 goes away
# when CMD ends (a veth pair ends with either side).
set -euo pipefail
if [ "${KAVRI_NETNS:-}" != "1" ]; then
  echo "lan_peer.sh: must run inside scripts/netns.sh" >&2
  exit 2
fi
address="$1"
shift
sync_dir="$(mktemp -d)"
mkfifo "$sync_dir/entered" "$sync_dir/moved"
export LAN_PEER_SYNC="$sync_dir"
# A background command would read /dev/null: hand it this script's input.
exec 3<&0
unshare --net -- bash -c '
  set -e
  echo entered > "$LAN_PEER_SYNC/entered"
  read -r _ < "$LAN_PEER_SYNC/moved"
  ip link set lo up
  ip addr add "$0" dev kv1
  ip link set kv1 up
  ip route add default dev kv1
  exec "$@"
' "$address" "$@" <&3 &
child=$!
read -r _ < "$sync_dir/entered"
ip link set kv1 netns "$child"
echo moved > "$sync_dir/moved"
rm -rf "$sync_dir"
trap 'kill -TERM "$child" 2>/dev/null || true' TERM INT
wait "$child"
