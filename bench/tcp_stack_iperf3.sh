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
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in ${tag}p ${tag}a ${tag}b; do ip netns del $n 2>/dev/null || true; done
}
trap cleanup EXIT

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
ip netns add ${tag}p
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
ip netns add ${tag}a
ip netns add ${tag}b
ip -n ${tag}a link add v0 type veth peer name v1 netns ${tag}b
ip -n ${tag}a addr add 10.214.0.1/30 dev v0
ip -n ${tag}b addr add 10.214.0.2/30 dev v1
for n in a b; do ip -n ${tag}$n link set lo up; done
ip -n ${tag}a link set v0 up
ip -n ${tag}b link set v1 up
ka=$(wg genkey); kb=$(wg genkey)
ip netns exec ${tag}a wireguard-go ${tag}wa >/dev/null 2>&1
ip netns exec ${tag}b wireguard-go ${tag}wb >/dev/null 2>&1
ip netns exec ${tag}a wg set ${tag}wa listen-port 51820 private-key <(echo "$ka") \
  peer "$(echo "$kb" | wg pubkey)" endpoint 10.214.0.2:51820 allowed-ips 10.215.0.2/32
ip netns exec ${tag}b wg set ${tag}wb listen-port 51820 private-key <(echo "$kb") \
  peer "$(echo "$ka" | wg pubkey)" endpoint 10.214.0.1:51820 allowed-ips 10.215.0.1/32
ip -n ${tag}a addr add 10.215.0.1/24 dev ${tag}wa
ip -n ${tag}b addr add 10.215.0.2/24 dev ${tag}wb
ip -n ${tag}a link set ${tag}wa up
ip -n ${tag}b link set ${tag}wb up
wgpids=($(pgrep -f "wireguard-go ${tag}w"))
pids+=("${wgpids[@]}")

row_pasta
printf '  %-28s' "wireguard-go (both ends)"
printf '  %s' "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 1 '' "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 1 -R "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 8 '' "${wgpids[@]}")" \
  "$(run ${tag}a "ip netns exec ${tag}b" 10.215.0.2 10.215.0.2 8 -R "${wgpids[@]}")"
echo
echo "load: $(uptime)"
