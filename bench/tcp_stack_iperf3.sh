#!/bin/bash
# iperf3 with one and eight flows each way, in one run:
#   kernel -> utun7 -> the stack's TCP -> a relay to loopback (plain and
#   segmenting device), beside bare veth between the same namespaces;
#   pasta (Debian's passt: a user-space TCP splice from a namespace to the
#   host's loopback);
#   Debian's wireguard-go between two namespaces over veth.
# CPU seconds per GB are those of the user-space process doing the work.
# Needs root. Usage: bench/tcp_stack_iperf3.sh [build dir, default
# build/release] [seconds per run, default 5]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
dir=${1:-build/release}
secs=${2:-5}
bin="$dir/korrin-core/korrin_core_tests"
[ -x "$bin" ] || { echo "no $bin: cmake --preset release && cmake --build $dir --target korrin_core_tests" >&2; exit 1; }
for t in iperf3 pasta wireguard-go wg; do
  command -v $t >/dev/null || { echo "$t is missing: scripts/setup installs it" >&2; exit 1; }
done
echo "load: $(uptime)"
TIVANE_TCP_BENCH=$secs "$bin" --gtest_filter='Paths/TCPKernel.Iperf3FiguresBesideVeth/*' | grep -E '^ |^iperf3'

tag=tvb$$
pids=()
bench_at_exit 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done'

# Sum of user and system time of the given processes, in clock ticks.
ticks() {
  local sum=0 p
  for p in "$@"; do
    read -r -a f < /proc/$p/stat
    sum=$((sum + f[13] + f[14]))
  done
  echo $sum
}
hz=$(getconf CLK_TCK)

# run NS_CLIENT SERVER_PREFIX BIND TARGET FLOWS REVERSE PIDS...: "Gbit/s CPU-s/GB"
run() {
  local cns=$1 sp=$2 bind=$3 target=$4 flows=$5 rev=$6; shift 6
  local port=$((20000 + RANDOM % 20000))
  $sp timeout 60 iperf3 -1 -s -B "$bind" -p $port >/dev/null 2>&1 &
  sleep 0.5
  local t0; t0=$(ticks "$@")
  local r; r=$(ip netns exec "$cns" timeout 60 iperf3 -J -t "$secs" -P "$flows" -c "$target" -p $port $rev |
    python3 -c 'import json,sys; e=json.load(sys.stdin)["end"]["sum_received"]; print(e["bits_per_second"], e["bytes"])')
  wait
  local t1; t1=$(ticks "$@")
  python3 -c "b,n=map(float,'$r'.split()); c=($t1-$t0)/$hz; print('%6.2f (%5.2f)' % (b/1e9, c/(n/1e9)))"
}


# pasta: the namespace's connections to its gateway reach the host's loopback.
bench_ns ${tag}p
pasta --runas 0 --config-net --netns /run/netns/${tag}p -f >/dev/null 2>&1 &
pids+=($!)
sleep 1
gw=$(ip -n ${tag}p -4 route show default | awk '{print $3; exit}')
[ -n "$gw" ] || { echo "pasta gave the namespace no default route" >&2; exit 1; }
row_pasta() {
  printf '  %-28s' "pasta"
  local a b c d
  a=$(runp 1 ''); b=$(runp 1 -R); c=$(runp 8 ''); d=$(runp 8 -R)
  printf '  %s' "$a" "$b" "$c" "$d"
  echo
}
runp() { run ${tag}p "" 127.0.0.1 "$gw" "$@" "${pids[0]}"; }

# wireguard-go at both ends of a veth pair.
bench_ns ${tag}a ${tag}b
bench_veth ${tag}a v0 10.214.0.1/30 ${tag}b v1 10.214.0.2/30
bench_wg ${tag}a ${tag}wa 10.215.0.1/24 ${tag}b ${tag}wb 10.215.0.2/24 10.214.0.2:51820 10.215.0.1/32
wgpids=("${BENCH_WG_PIDS[@]}")

row_pasta
printf '  %-28s' "wireguard-go (both ends)"
printf '  %s' "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 1 '' "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 1 -R "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 8 '' "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 8 -R "${wgpids[@]}")"
echo
echo "load: $(uptime)"
