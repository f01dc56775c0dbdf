#!/bin/bash
# The demo's namespaces and test gateway for the app's end-to-end tunnel
# test, with the helper's world beside them (the engine's account, a copy of
# the engine it can run, resolv.conf a file of the run).
#
#   tunnel_net.sh up TAG GATEWAY ENGINE   prints the run's folder
#   tunnel_net.sh down TAG DIR
set -euo pipefail
cmd=$1 tag=$2
cd "$(dirname "$0")/../../.."
DEMO_TAG=$tag
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
case $cmd in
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
