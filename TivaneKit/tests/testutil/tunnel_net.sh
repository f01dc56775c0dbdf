#!/bin/bash
# The demo's namespaces and test gateway for the app's end-to-end tunnel
# test, with the helper's world beside them (the engine's account, a copy of
# the engine it can run, resolv.conf a file of the run).
#
#   tunnel_net.sh up TAG GATEWAY ENGINE   prints the run's folder
#   tunnel_net.sh second TAG DIR GATEWAY  a second gateway; prints its parameter file
#   tunnel_net.sh down TAG DIR
set -euo pipefail
cmd=$1 tag=$2
cd "$(dirname "$0")/../../.."
DEMO_TAG=$tag
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
NS_H="${tag}h"
SECOND_ADDR=198.51.100.2

second_down() {
  if ip netns pids "$NS_H" >/dev/null 2>&1; then
    ip netns pids "$NS_H" | xargs -r kill 2>/dev/null || true
    ip netns del "$NS_H" 2>/dev/null || true
  fi
  rm -rf "/etc/netns/$NS_H"
}

case $cmd in
  second)
    # Its own namespace behind the gateway namespace, which routes it to the
    # origin: the origin sees its traffic from another address.
    DEMO_DIR=$3 gateway=$4
    trap 'second_down' ERR
    ip netns add "$NS_H"
    ip -n "$NS_H" link set lo up
    ip link add "${tag}h1" netns "$NS_G" type veth peer name "${tag}h0" netns "$NS_H"
    ip -n "$NS_G" addr add 198.51.100.1/30 dev "${tag}h1"
    ip -n "$NS_G" link set "${tag}h1" up
    ip -n "$NS_H" addr add "$SECOND_ADDR/30" dev "${tag}h0"
    ip -n "$NS_H" link set "${tag}h0" up
    ip -n "$NS_H" route add default via 198.51.100.1
    ip -n "$NS_O" route add 198.51.100.0/30 via "$GW_ORIGIN_ADDR"
    mkdir -p "/etc/netns/$NS_H"
    echo "nameserver $ORIGIN_ADDR" > "/etc/netns/$NS_H/resolv.conf"
    DEMO_DIR=$DEMO_DIR/second NS_G=$NS_H GW_ADDR=$SECOND_ADDR
    mkdir -p "$DEMO_DIR"
    demo_gateway_up "$gateway" all >&2
    trap - ERR
    echo "$DEMO_DIR/params.txt"
    ;;
  up)
    gateway=$3 engine=$4
    trap 'demo_net_down' EXIT
    demo_net_up >&2
    demo_gateway_up "$gateway" all >&2
    d=$DEMO_DIR
    install -m 0755 "$engine" "$d/tivane-engine"
    { cat /etc/passwd; echo "_tivanevpn:x:270:270::/nonexistent:/bin/false"; } >"$d/passwd"
    { cat /etc/group; echo "_tivanevpn:x:270:"; } >"$d/group"
    echo "nameserver 192.0.2.53" >"$d/resolv.conf"
    : >"$d/helper.log"
    trap - EXIT
    echo "$d"
    ;;
  down)
    # Without the run's folder only the namespaces go: the pid files are
    # looked for inside it.
    DEMO_DIR=${3:-}
    second_down
    if [ -n "$DEMO_DIR" ] && [ -d "$DEMO_DIR" ]; then
      demo_net_down
    else
      for ns in "$NS_C" "$NS_G" "$NS_O"; do
        ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null || true
        ip netns del "$ns" 2>/dev/null || true
      done
      rm -rf "/etc/netns/$NS_G"
    fi
    ;;
  *) echo "usage: $0 up TAG GATEWAY ENGINE | down TAG DIR" >&2; exit 2 ;;
esac
