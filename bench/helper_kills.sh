#!/bin/bash
# The helper under repeated failure, in namespaces of its own: the engine
# killed (SIGKILL) ENGINE_KILLS times and the helper itself HELPER_KILLS times
# while a session runs, with traffic bound to the uplink flowing all along.
# Reports the time from each engine kill to the hold, the packets that
# reached the "internet" past the hold (leaks), the same count without a
# session (the positive control, which must be above zero), and whether
# routes, the nftables ruleset and resolv.conf equal their state from before.
#
#   bench/helper_kills.sh [BUILD_DIR] [ENGINE_KILLS] [HELPER_KILLS] [ENGINE]
#
# The engine is the tests' stand-in (helper/tests/engine_stub), which prints
# "running" at once, unless ENGINE names another (tivane-engine itself runs
# here without a gateway: it starts, and its traffic goes nowhere).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(realpath "${1:-build/asan}")
engine_kills=${2:-200}
helper_kills=${3:-20}
engine_bin=${4:-$build/helper/helper_engine_stub}
[ "$(id -u)" = 0 ] || { echo "needs root" >&2; exit 1; }

C=tvkc-$$ R=tvkr-$$
bench_dir dir helper-kills
chmod 0755 "$dir"
hpid= apid= tpid=
bench_at_exit 'for p in $tpid $apid $hpid; do kill -9 "$p" 2>/dev/null || true; done; wait 2>/dev/null'

bench_ns "$C" "$R"
bench_veth "$C" eth0 10.80.0.2/24 "$R" eth0 10.80.0.1/24
ip -n "$C" route add default via 10.80.0.1
for a in 203.0.113.1 198.51.100.1 192.0.2.1; do ip -n "$R" addr add $a/32 dev lo; done
# What reaches the "internet" address that nothing allows.
ip netns exec "$R" nft -f - <<'NFT'
table inet leak {
  chain input {
    type filter hook input priority 0; policy accept;
    ip saddr 10.80.0.0/24 ip daddr 192.0.2.1 counter
  }
}
NFT
packets() { ip netns exec "$R" nft list table inet leak | grep -o 'packets [0-9]*' | cut -d' ' -f2; }
# Counted since the last mark (anonymous rule counters cannot be reset).
mark=0
reset() { mark=$(packets); }
leaked() { echo $(( $(packets) - mark )); }

echo "nameserver 10.80.0.53" >"$dir/resolv.conf"
{ cat /etc/passwd; echo "_tivanevpn:x:270:270::/nonexistent:/bin/false"; } >"$dir/passwd"
{ cat /etc/group; echo "_tivanevpn:x:270:"; } >"$dir/group"
install -m 0755 "$engine_bin" "$dir/tivane-engine"
sock=$dir/helper.socket
state=$dir/state
cat >"$dir/params" <<'P'
ADDRESS=203.0.113.1
PORT=443
ID=0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0
SNI=www.example.com
PBK=abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-w
SID=0a1b
FP=chrome
DNS=1.1.1.1
P

start_helper() {
  local from; from=$(wc -c <"$dir/log" 2>/dev/null || echo 0)
  ip netns exec "$C" unshare -m sh -c "$(bench_etc_overlay "$dir") \
    && mount --bind $dir/passwd /etc/passwd && mount --bind $dir/group /etc/group \
    && mount --bind $dir/resolv.conf /etc/resolv.conf && exec $build/helper/com.tivanevpn.helper -socket $sock \
    -state $state -app $build/tools/app-stub/app-stub -engine $dir/tivane-engine 2>>$dir/log" &
  hpid=$!
  for _ in $(seq 200); do
    tail -c +$((from + 1)) "$dir/log" 2>/dev/null | grep -q "ready on" && return 0
    sleep 0.02
  done
  echo "the helper did not start" >&2; exit 1
}
snapshot() {
  ip netns exec "$C" ip route show; ip netns exec "$C" ip -6 route show
  ip netns exec "$C" nft list ruleset; cat "$dir/resolv.conf"
}
count() { grep -c "$1" "$dir/log" || true; }

: >"$dir/log"
start_helper
before=$(snapshot)
mkfifo "$dir/in" "$dir/out"
"$build/tools/app-stub/app-stub" "$sock" --keep <"$dir/in" >"$dir/out" &
apid=$!
exec 3>"$dir/in" 4<"$dir/out"
send() { echo "$*" >&3; local r; read -r r <&4; echo "$r"; }
connect() {
  local r; r=$(send start params=@"$dir/params" allow=198.51.100.1)
  case $r in *'"state":"connected"'*) ;; *) echo "start: $r" >&2; tail -15 "$dir/log" >&2; exit 1;; esac
}

# Traffic bound to the uplink, past every route the helper sets.
ip netns exec "$C" ping -q -i 0.02 -I eth0 192.0.2.1 >/dev/null 2>&1 &
tpid=$!
reset; sleep 1; control=$(leaked)

connect
reset
holds=()
for i in $(seq "$engine_kills"); do
  epid=$(grep -o '"enginePid":[0-9]*' "$state/session.json" | cut -d: -f2 || true)
  if [ -z "$epid" ]; then
    echo "no engine in the record after kill $i:" >&2; cat "$state/session.json" >&2; echo >&2
    tail -15 "$dir/log" >&2; exit 1
  fi
  n=$(count "holding traffic (pf): the engine stopped")
  t0=$(date +%s%N)
  kill -9 "$epid"
  until [ "$(count "holding traffic (pf): the engine stopped")" -gt "$n" ]; do sleep 0.005; done
  holds+=($(( ($(date +%s%N) - t0) / 1000000 )))
  connect
done
for i in $(seq "$helper_kills"); do
  kill -9 "$hpid"; wait "$hpid" 2>/dev/null || true
  start_helper
  connect
done
leaks=$(leaked)
r=$(send stop)
case $r in *'"state":"disconnected"'*) ;; *) echo "stop: $r" >&2; exit 1;; esac
kill -9 "$tpid"; wait "$tpid" 2>/dev/null || true; tpid=
sleep 0.2
after=$(snapshot)
residue=none
[ "$before" = "$after" ] || residue=$(diff <(echo "$before") <(echo "$after") | head -20)

sorted=$(printf '%s\n' "${holds[@]}" | sort -n)
median=$(echo "$sorted" | sed -n "$(( (${#holds[@]} + 1) / 2 ))p")
max=$(echo "$sorted" | tail -1)
echo "engine kills:            $engine_kills"
echo "engine kill to hold:     median ${median} ms, max ${max} ms (1 s watch tick)"
echo "helper kills:            $helper_kills"
echo "leaked packets:          $leaks (bound to the uplink, to an address nothing allows)"
echo "positive control:        $control packets in 1 s without a session"
echo "residue after stop:      $residue"
[ "$leaks" = 0 ] && [ "$control" -gt 0 ] && [ "$residue" = none ]
