#!/usr/bin/env bash
# The engine's headline figures, in one run over the demo's namespaces
# (release build):
#   - iperf3 throughput, 1 flow each way and 8 flows, client -> origin over
#     (a) the bare veth path (routed by the gateway namespace),
#     (b) Debian's wireguard-go between client and gateway namespaces,
#     (c) utun0 -> tivane-engine -> REALITY/Vision -> test gateway;
#   - time from exec to "running";
#   - the engine's resident memory with 1k and 10k idle TCP flows;
#   - time to first byte of curl with and without the tunnel.
#
#   bench/engine_e2e.sh [seconds per iperf3 run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
secs=${1:-5}
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, TUN)" >&2; exit 1; }
scripts/setup
export CCACHE_DIR=${CCACHE_DIR:-/root/.cache/ccache} CCACHE_BASEDIR=$root CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
targets=(tivane-engine tun-launcher)
[ -f tools/test-gateway/CMakeLists.txt ] && targets+=(test-gateway)
cmake --build build/release -j 3 --target "${targets[@]}" >/dev/null
bin=$root/build/release
engine=$bin/engine/cmd/tivane-engine/tivane-engine
launcher=$bin/tools/tun-launcher/tun-launcher
# TIVANE_TEST_GATEWAY names another build of the gateway.
gateway=${TIVANE_TEST_GATEWAY:-$bin/tools/test-gateway/test-gateway}
[ -x "$gateway" ] || { echo "no test gateway at $gateway" >&2; exit 1; }

DEMO_TAG=tvb$$
source bench/lib.sh
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
# 10k flows are some 60k threads between engine and gateway: more than the
# default pid_max. Raised for the run, put back afterwards.
pid_max=$(cat /proc/sys/kernel/pid_max)
[ "$pid_max" -ge 262144 ] || sysctl -qw kernel.pid_max=262144
bench_at_exit 'sysctl -qw kernel.pid_max="$pid_max"'
bench_at_exit demo_net_down
demo_net_up
ulimit -n "$(ulimit -Hn)"
ip netns exec "$NS_O" iperf3 -s -D -B "$ORIGIN_ADDR" -p 5201 --pidfile "$DEMO_DIR/origin/iperf3.pid"
sleep 0.3

inc() { ip netns exec "$NS_C" "$@"; }
# Mbit/s of one iperf3 run: receiver side.
iperf() {
  inc iperf3 -c "$ORIGIN_ADDR" -p 5201 -t "$secs" -J "$@" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
}
ttfb() {
  local i best=999
  for i in 1 2 3 4 5; do
    t=$(inc curl -s -o /dev/null -w '%{time_starttransfer}' --max-time 10 "http://$ORIGIN_ADDR/index.html")
    best=$(python3 -c "print(min($best, $t))")
  done
  python3 -c "print('%.2f' % ($best*1000))"
}
declare -A R

# (a) bare veth: the client's uplink route through the gateway namespace.
R[bare_up]=$(iperf); R[bare_down]=$(iperf -R); R[bare_p8]=$(iperf -P 8)
R[bare_ttfb]=$(ttfb)

# (b) wireguard-go over the same veth.
bench_wg "$NS_C" wgc 10.99.0.2/24 "$NS_G" wgg 10.99.0.1/24 "$GW_ADDR:51820" 10.99.0.2/32
ip -n "$NS_O" route add 10.99.0.0/24 via "$GW_ORIGIN_ADDR"
inc ip route add "$ORIGIN_ADDR/32" dev wgc
R[wg_up]=$(iperf); R[wg_down]=$(iperf -R); R[wg_p8]=$(iperf -P 8)
inc ip route del "$ORIGIN_ADDR/32" dev wgc
for p in "${BENCH_WG_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done

# (c) the engine, started as the helper starts it.
demo_gateway_up "$gateway" all
# Exec to "running", over 5 starts.
starts=()
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine" >/dev/null
  t1=$(date +%s%N)
  starts+=($(( (t1 - t0) / 1000000 )))
  if [ "$i" -lt 5 ]; then demo_engine_down; rm -f "$DEMO_DIR/engine.in"; fi
done
R[start_ms]=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
R[tun_up]=$(iperf); R[tun_down]=$(iperf -R); R[tun_p8]=$(iperf -P 8)
R[tun_ttfb]=$(ttfb)

# Resident memory with idle TCP flows through the tunnel.
rss() { awk '/VmRSS/{print $2}' "/proc/$ENGINE_PID/status"; }
R[rss_idle]=$(rss)
for n in 1000 10000; do
  inc python3 - "$ORIGIN_ADDR" "$n" "$DEMO_DIR/idle.ready" <<'PY' &
import socket, sys, time
addr, n, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
socks = []
try:
    for i in range(n):
        socks.append(socket.create_connection((addr, 80), timeout=10))
except OSError as e:
    print("opened %d of %d flows: %s" % (len(socks), n, e), file=sys.stderr)
open(ready, "w").write(str(len(socks)))
time.sleep(20)
PY
  idle=$!
  for i in $(seq 1 600); do [ -f "$DEMO_DIR/idle.ready" ] && break; sleep 0.1; done
  sleep 2
  R[rss_$n]=$(rss)
  R[open_$n]=$(cat "$DEMO_DIR/idle.ready" 2>/dev/null || echo 0)
  kill "$idle" 2>/dev/null || true; wait "$idle" 2>/dev/null || true
  rm -f "$DEMO_DIR/idle.ready"
  sleep 2
done

cat <<TABLE

| path | 1 flow up (Mbit/s) | 1 flow down (Mbit/s) | 8 flows (Mbit/s) | curl TTFB (ms) |
|---|---:|---:|---:|---:|
| bare veth | ${R[bare_up]} | ${R[bare_down]} | ${R[bare_p8]} | ${R[bare_ttfb]} |
| wireguard-go | ${R[wg_up]} | ${R[wg_down]} | ${R[wg_p8]} | |
| tivane-engine (REALITY/Vision) | ${R[tun_up]} | ${R[tun_down]} | ${R[tun_p8]} | ${R[tun_ttfb]} |

exec to "running": ${R[start_ms]} ms (median of 5)
engine RSS: idle ${R[rss_idle]} kB; ${R[open_1000]} idle TCP flows ${R[rss_1000]} kB; ${R[open_10000]} idle TCP flows ${R[rss_10000]} kB
TABLE
