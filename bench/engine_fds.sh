#!/usr/bin/env bash
# The engine's open descriptors and resident memory with idle TCP flows
# through the tunnel (kernel TCP in the client namespace -> utun0 -> engine
# -> REALITY/Vision -> test gateway -> nginx), started under a soft
# open-files limit as systemd starts a service (release build):
#
#   bench/engine_fds.sh [FLOWS...]      (default: 2000 4000)
#
# TIVANE_ENGINE names another build of the engine (to compare with main),
# TIVANE_SOFT_NOFILE the soft limit it starts with (default 1024; the hard
# limit stays this shell's).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, TUN)" >&2; exit 1; }
counts=("$@")
[ ${#counts[@]} -gt 0 ] || counts=(2000 4000)
export CCACHE_DIR=${CCACHE_DIR:-/root/.cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build build/release -j 3 --target tivane-engine tun-launcher test-gateway >/dev/null
bin=$root/build/release
engine=${TIVANE_ENGINE:-$bin/engine/cmd/tivane-engine/tivane-engine}
launcher=$bin/tools/tun-launcher/tun-launcher
gateway=${TIVANE_TEST_GATEWAY:-$bin/tools/test-gateway/test-gateway}
soft=${TIVANE_SOFT_NOFILE:-1024}

DEMO_TAG=tvd$$
source bench/lib.sh
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
client=""
bench_at_exit demo_net_down
bench_at_exit '[ -z "$client" ] || kill "$client" 2>/dev/null'
ulimit -n "$(ulimit -Hn)"
hard=$(ulimit -Hn)
demo_net_up
ip netns exec "$NS_C" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
demo_gateway_up "$gateway" all
ulimit -Sn "$soft"
demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine" >/dev/null
ulimit -Sn "$hard"

fds() { ls "/proc/$ENGINE_PID/fd" | wc -l; }
gwfds() { ls "/proc/$(cat "$DEMO_DIR/gateway/gateway.pid")/fd" | wc -l; }
rss() { awk '/VmRSS/{print $2}' "/proc/$ENGINE_PID/status"; }
# Waits until the engine's descriptor count stops moving (3 equal readings).
settle() {
  local last=-1 same=0 n i
  for i in $(seq 1 600); do
    n=$(fds)
    if [ "$n" -eq "$last" ]; then same=$((same + 1)); else same=0; fi
    [ "$same" -ge 3 ] && break
    last=$n
    sleep 0.5
  done
}
settle
sleep 3
base_fds=$(fds) base_rss=$(rss) base_gw=$(gwfds)
rows=("| 0 | 0 | $base_fds | | $base_rss | | $base_gw | |")
for n in "${counts[@]}"; do
  st=$(mktemp -d "$DEMO_DIR/flows.XXXX")
  ip netns exec "$NS_C" python3 "$root/engine/tests/e2e/hold_flows.py" "$ORIGIN_ADDR" "$n" "$st" &
  client=$!
  for i in $(seq 1 1200); do [ -f "$st/opened" ] && break; sleep 0.25; done
  settle
  # Parked fibers give back their stacks' pages after a second or two.
  sleep 3
  f=$(fds) r=$(rss) g=$(gwfds)
  touch "$st/ask"
  for i in $(seq 1 400); do [ -f "$st/answered" ] && break; sleep 0.25; done
  read -r opened _ < "$st/opened"
  read -r answered reset silent < "$st/answered" || true
  per_fd=$(python3 -c "print('%.2f' % (($f - $base_fds) / max($opened, 1)))")
  per_kb=$(python3 -c "print('%.1f' % (($r - $base_rss) / max($opened, 1)))")
  rows+=("| $n | $opened | $f | $per_fd | $r | $per_kb | $g | $answered answered, $reset reset, $silent silent |")
  touch "$st/stop"
  wait "$client" 2>/dev/null || true
  client=""
  settle
done

cat <<TABLE

engine: $engine (soft open-files limit at exec $soft, hard $hard; now: $(awk '/Max open files/{print $4 "/" $5}' "/proc/$ENGINE_PID/limits"))
| flows offered | flows opened | engine fds | fds per flow | engine RSS (kB) | kB per flow | gateway fds | requests on the open flows |
|---:|---:|---:|---:|---:|---:|---:|---|
$(printf '%s\n' "${rows[@]}")
TABLE
