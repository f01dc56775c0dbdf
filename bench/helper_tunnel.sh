#!/bin/bash
# The whole tunnel as a user's machine runs it: the helper in the client
# namespace starts the engine, driven over its socket by the app stand-in;
# the engine reaches the test gateway, which reaches the origin (nginx,
# dnsmasq). Checks what must hold in each state and measures:
#   - the time from "start" to the first "health ok" in a status reply,
#   - the time from an engine kill (SIGKILL) to the hold,
#   - packets that left the client's uplink other than to the gateway's
#     address and port, per state (zero; the positive control above zero),
#     the client's own and those it forwards for a container behind it;
#   - with IPERF_SECS set: iperf3 throughput, one flow each way, TCP and UDP
#     (-u -b 0 -l 1400), and UDP trains sent with UDP_SEGMENT (40 datagrams
#     of 1400 bytes a send, bench/udp_trains.py: iperf3 3.12 has no GSO),
#     over the bare routed path, through the helper's TUN (segmentation
#     offload on; the trains also with the TUN's UDP segmentation turned
#     off by ethtool, so that the kernel splits them) and through the same
#     engine on a TUN without offload (the demo's launcher), all in this
#     run. Use a release build for figures:
#       cmake --preset release && cmake --build build/release -j 3 --target \
#         com.tivanevpn.helper tivane-engine app-stub tun-launcher test-gateway
#       IPERF_SECS=5 bench/helper_tunnel.sh build/release
#
#   bench/helper_tunnel.sh [BUILD_DIR] [TEST_GATEWAY] [all|smart] [file|link|dangling]
# Exit 77 (skipped) without root or without a binary; the CTest runs are
# HelperWholeTunnel.RootDebianNames and, with the last argument, the helper
# under an emulation of its unit's sandbox (helper/tests/testutil/
# unit_sandbox.sh) with /etc/resolv.conf a file, a link into /run or a link
# whose target is not there (HelperWholeTunnel.UnderTheUnit*).
#
# Namespaces and addresses are the demo's (tools/tun-launcher/demo-net.sh),
# with the links named as Debian names them: the uplink enp0s3, a second
# uplink wlp2s0 192.0.3.2/24 -- g1 192.0.3.1/24 that smart mode moves to, and
# a container namespace (NS_K) behind veth0c1a2b 10.88.0.1/24, its eth0
# 10.88.0.2/24, which the client forwards for and masquerades, as Docker and
# libvirt do.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build/asan}")
gateway=${2:-$build/tools/test-gateway/test-gateway}
mode=${3:-all}
resolv=${4:-}
helper=$build/helper/com.tivanevpn.helper
engine_bin=$build/engine/cmd/tivane-engine/tivane-engine
app=$build/tools/app-stub/app-stub
for b in "$helper" "$engine_bin" "$app" "$gateway"; do
  [ -x "$b" ] || { echo "skipped: missing $b" >&2; exit 77; }
done
[ "$(id -u)" = 0 ] || { echo "skipped: needs root" >&2; exit 77; }
for t in nginx dnsmasq openssl nft curl dig getent ping python3 unshare setpriv; do
  command -v "$t" >/dev/null || { echo "skipped: $t is not installed" >&2; exit 77; }
done

DEMO_TAG=tvht$$
DEMO_UPLINK=enp0s3
up=$DEMO_UPLINK
up2=wlp2s0
ct=veth0c1a2b
NS_K=${DEMO_TAG}k
source bench/lib.sh
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
hpid= apid=
fails=0
bench_at_exit demo_net_down
bench_at_exit 'for p in $apid $hpid; do kill -9 "$p" 2>/dev/null || true; done'
check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "PASS  $name"; else echo "FAIL  $name"; fails=$((fails + 1)); fi
}
ms() { date +%s%3N; }
iperf_secs=${IPERF_SECS:-}
declare -A R
# Mbit/s at the receiver of one iperf3 run from the client namespace.
iperf() {
  ip netns exec "$NS_C" iperf3 -c "$ORIGIN_ADDR" -p 5201 -t "$iperf_secs" -J "$@" |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.0f" % (d["end"]["sum_received"]["bits_per_second"]/1e6))'
}
# Mbit/s received of one UDP iperf3 run: sent less lost.
iperf_udp() {
  ip netns exec "$NS_C" iperf3 -c "$ORIGIN_ADDR" -p 5201 -t "$iperf_secs" -J -u -b 0 -l 1400 "$@" |
    python3 -c 'import json,sys; j=json.load(sys.stdin); d=j.get("end",{}).get("sum")
print("%.0f (%.0f%% lost)" % (d["bits_per_second"]*(1-d["lost_percent"]/100)/1e6, d["lost_percent"]) if d else "failed: " + j.get("error","?"))' || echo failed
}
# Mbit/s received at the origin of UDP trains from the client.
trains() {
  ip netns exec "$NS_O" python3 bench/udp_trains.py recv "$ORIGIN_ADDR" 5301 "$iperf_secs" >"$d/trains.out" &
  local rp=$!
  sleep 0.3
  ip netns exec "$NS_C" python3 bench/udp_trains.py send "$ORIGIN_ADDR" 5301 "$iperf_secs"
  wait "$rp" || true
  cut -d' ' -f1 "$d/trains.out"
}
measure() {  # measure ROW: every figure of one path
  R[$1_up]=$(iperf); R[$1_down]=$(iperf -R)
  R[$1_uup]=$(iperf_udp); R[$1_udown]=$(iperf_udp -R)
  R[$1_trains]=$(trains)
}
quiet() { "$@" >/dev/null 2>&1; }

demo_net_up
demo_gateway_up "$gateway" "$mode" BLOCK=ads
d=$DEMO_DIR
# The app's text: the interface index is the helper's to add.
grep -v '^IFINDEX=' "$d/params.txt" >"$d/params.app"
ip link add "${DEMO_TAG}c1" netns "$NS_C" type veth peer name "${DEMO_TAG}g1" netns "$NS_G"
ip -n "$NS_C" link set "${DEMO_TAG}c1" name $up2
ip -n "$NS_G" link set "${DEMO_TAG}g1" name g1
ip -n "$NS_C" addr add 192.0.3.2/24 dev $up2
ip -n "$NS_G" addr add 192.0.3.1/24 dev g1
ip -n "$NS_C" link set $up2 up
ip -n "$NS_G" link set g1 up
ip -n "$NS_O" route add 192.0.3.0/24 via "$GW_ORIGIN_ADDR"
inc() { ip netns exec "$NS_C" "$@"; }
# A local network beside the uplink, which a hold lets through.
ip -n "$NS_C" addr add 10.99.0.2/24 dev $up
ip -n "$NS_G" addr add 10.99.0.1/24 dev g0
# The container behind the client: its traffic is forwarded and leaves
# masqueraded, by the tunnel when there is one.
bench_ns "$NS_K"
ip link add "${DEMO_TAG}k0" netns "$NS_C" type veth peer name "${DEMO_TAG}k1" netns "$NS_K"
ip -n "$NS_C" link set "${DEMO_TAG}k0" name $ct
ip -n "$NS_K" link set "${DEMO_TAG}k1" name eth0
ip -n "$NS_C" addr add 10.88.0.1/24 dev $ct
ip -n "$NS_K" addr add 10.88.0.2/24 dev eth0
for l in "$NS_C $ct" "$NS_K eth0" "$NS_K lo"; do ip -n ${l% *} link set ${l#* } up; done
ip -n "$NS_K" route add default via 10.88.0.1
ip netns exec "$NS_C" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$NS_C" nft -f - <<NFT
table ip containers {
  chain post {
    type nat hook postrouting priority srcnat;
    ip saddr 10.88.0.0/24 oifname != "$ct" masquerade
  }
}
NFT
inct() { ip netns exec "$NS_K" "$@"; }
# What leaves the client's uplink: to the gateway's port, and everything else
# (the container's too, masqueraded or not).
ip netns exec "$NS_G" nft -f - <<NFT
table inet uplink {
  chain in {
    type filter hook ingress device g0 priority 0;
    ip saddr $CLIENT_ADDR ip daddr $GW_ADDR tcp dport 443 counter
    ip saddr $CLIENT_ADDR ip daddr != $GW_ADDR counter
    ip saddr $CLIENT_ADDR ip daddr $GW_ADDR tcp dport != 443 counter
    ip saddr $CLIENT_ADDR ip daddr $GW_ADDR ip protocol != tcp counter
    ip saddr 10.88.0.0/24 counter
  }
}
NFT
counts() { ip netns exec "$NS_G" nft list table inet uplink | grep -o 'packets [0-9]*' | cut -d' ' -f2 | paste -sd' '; }
other() { local t o p q k; read -r t o p q k <<<"$(counts)"; echo $((o + p + q + k)); }
tunnel() { local t o p q k; read -r t o p q k <<<"$(counts)"; echo "$t"; }
# The container tries the internet: three pings and a page.
from_container() {
  inct ping -c3 -i 0.2 -W1 "$ORIGIN_ADDR" >/dev/null 2>&1 || true
  inct curl -s --max-time 2 "http://$ORIGIN_ADDR/" >/dev/null 2>&1 || true
}

# The helper's world: the engine account, the demo's CA as the only trust
# (the engine gets no environment of ours), resolv.conf a file of the run;
# under the sandbox $d/run is its /run and resolv.conf may be a link there.
state=$d/helper-state
sock=$d/helper.socket
install -m 0755 "$engine_bin" "$d/tivane-engine"
{ cat /etc/passwd; echo "_tivanevpn:x:270:270::/nonexistent:/bin/false"; } >"$d/passwd"
{ cat /etc/group; echo "_tivanevpn:x:270:"; } >"$d/group"
case $resolv in
  "" | file) echo "nameserver 192.0.2.53" >"$d/resolv.conf" ;;
  link)
    mkdir -p "$d/run/resolvconf"
    echo "nameserver 192.0.2.53" >"$d/run/resolvconf/resolv.conf"
    ln -s /run/resolvconf/resolv.conf "$d/resolv.conf" ;;
  dangling) mkdir -p "$d/run"; ln -s /run/systemd/resolve/stub-resolv.conf "$d/resolv.conf" ;;
  *) echo "usage: resolv.conf as file, link or dangling" >&2; exit 2 ;;
esac
[ -z "$resolv" ] || sock=$d/run/helper.socket
: >"$d/helper.log"
start_helper() {
  local from; from=$(wc -c <"$d/helper.log")
  # Not through inc: $! must be the helper's own pid (ip, unshare, sh and setpriv exec).
  if [ -n "$resolv" ]; then
    ip netns exec "$NS_C" unshare -m sh -c "SANDBOX_LOG=$d/helper.log \
      SANDBOX_BINDS=$d/origin/ca.pem:/etc/ssl/certs/ca-certificates.crt exec sh helper/tests/testutil/unit_sandbox.sh \
      helper/dist/com.tivanevpn.helper.service $d $d -- \
      $helper -socket /run/helper.socket -state $state -app $app -engine $d/tivane-engine" &
  else
    ip netns exec "$NS_C" unshare -m sh -c "$(bench_etc_overlay "$d") \
      && mount --bind $d/passwd /etc/passwd && mount --bind $d/group /etc/group \
      && mount --bind $d/resolv.conf /etc/resolv.conf && mount --bind $d/origin/ca.pem /etc/ssl/certs/ca-certificates.crt \
      && exec $helper -socket $sock -state $state -app $app -engine $d/tivane-engine 2>>$d/helper.log" &
  fi
  hpid=$!
  for _ in $(seq 200); do
    tail -c +$((from + 1)) "$d/helper.log" | grep -q "ready on" && return 0
    sleep 0.02
  done
  echo "the helper did not start" >&2; cat "$d/helper.log" >&2; exit 1
}
# (Duplicate address detection may still be running on the first one.)
snapshot() {
  inc ip route show; inc ip -6 route show; inc ip addr show | sed 's/ tentative//'
  inc nft list ruleset; resolv_view
}
# /etc/resolv.conf as the machine has it: the file, or the link (as the
# helper's overlay of /etc holds it) and what is behind it in $d/run.
resolv_link() {
  if [ -L "$d/etc-upper/resolv.conf" ]; then readlink "$d/etc-upper/resolv.conf"; else readlink "$d/resolv.conf"; fi
}
resolv_view() {
  if [ ! -L "$d/resolv.conf" ]; then cat "$d/resolv.conf"; return; fi
  local t; t=$(resolv_link); echo "-> $t"
  if [ -e "$d/run/${t#/run/}" ]; then cat "$d/run/${t#/run/}"; else echo "(none)"; fi
  (cd "$d/run" && find . -mindepth 1 ! -name helper.socket | sort)
}
# A program of the machine that resolves a name through /etc/resolv.conf
# (dig's own reading of it, or the C library's).
resolving() {
  local conf=$d/resolv.conf
  [ -L "$conf" ] && conf=$d/run/$(resolv_link | sed 's|^/run/||')
  inc unshare -m sh -c "mount --bind $conf /etc/resolv.conf && $*"
}
start_helper
before=$(snapshot)
before_resolv=$(resolv_view)
mkfifo "$d/app.in" "$d/app.out"
# The app beside the helper, in its network namespace, as on the machine.
ip netns exec "$NS_C" "$app" "$sock" --keep <"$d/app.in" >"$d/app.out" 2>/dev/null &
apid=$!
exec 5>"$d/app.in" 6<"$d/app.out"
send() { echo "$*" >&5; local r; read -r r <&6; echo "$r"; }
start_cmd="start params=@$d/params.app allow=$GW_ORIGIN_ADDR"

# Positive control: without a session the client's traffic leaves directly.
o0=$(other)
inc ping -c3 -i 0.2 -W1 "$ORIGIN_ADDR" >/dev/null || true
control=$(( $(other) - o0 ))
check "positive control: direct traffic seen on the uplink ($control packets)" [ "$control" -gt 0 ]
o0=$(other)
from_container
fwd_control=$(( $(other) - o0 ))
check "positive control: the container's traffic seen on the uplink ($fwd_control packets)" [ "$fwd_control" -gt 0 ]
if [ -n "$iperf_secs" ]; then
  ip netns exec "$NS_O" iperf3 -s -D -B "$ORIGIN_ADDR" -p 5201 --pidfile "$d/origin/iperf3.pid"
  sleep 0.3
  measure bare
fi

t0=$(ms)
r=$(send "$start_cmd")
check "start in $mode mode: connected" grep -q '"state":"connected"' <<<"$r"
until r=$(send status); grep -q '"health":"ok"' <<<"$r"; do
  [ $(( $(ms) - t0 )) -lt 30000 ] || break
  sleep 0.1
done
health_ms=$(( $(ms) - t0 ))
check "health ok" grep -q '"health":"ok"' <<<"$r"
check "the engine's stack runs the segmenting path on the helper's TUN" \
  grep -q "stack path: segmenting" "$d/helper.log" "$state"/*.log
# A queue a worker, which the helper attaches and hands over: the engine's
# account may not open /dev/net/tun.
queues_held() {
  demo_tun_queues_held "$(grep -o '"enginePid":[0-9]*' "$state/session.json" | cut -d: -f2)" &&
    ! grep -q "tunnel queue" "$d/helper.log" "$state"/*.log
}
check "the engine reads the helper's TUN on every worker" queues_held
# TUN segments UDP from Linux 6.2 on.
[ "$(printf '6.2\n%s\n' "$(uname -r | cut -d. -f1,2)" | sort -V | head -1)" = 6.2 ] &&
  check "the helper's TUN offloads UDP segmentation as well" grep -q "stack path: segmenting (the device offloads TCP and UDP segmentation)" "$d/helper.log" "$state"/*.log
if [ -n "$iperf_secs" ]; then
  measure helper
  # The same, with the kernel splitting UDP trains before the TUN.
  utun=$(ip -n "$NS_C" -o link show | grep -o 'utun[0-9]*' | head -1)
  if ip netns exec "$NS_C" ethtool -K "$utun" tx-udp-segmentation off 2>/dev/null; then
    R[nouso_trains]=$(trains)
    ip netns exec "$NS_C" ethtool -K "$utun" tx-udp-segmentation on
  fi
fi

o0=$(other)
want=$(sha256sum <"$d/origin/www/blob.bin" | cut -d' ' -f1)
got=$(inc curl -sS --max-time 20 --resolve "demo.test:80:$ORIGIN_ADDR" http://demo.test/blob.bin | sha256sum | cut -d' ' -f1 || true)
check "curl through the tunnel: the digest is right" [ "$want" = "$got" ]
a=$(inc dig +short +time=3 +tries=1 @"$ORIGIN_ADDR" demo.test A || true)
check "dig demo.test A answered through the tunnel ($a)" [ "$a" = "$ORIGIN_ADDR" ]
check "resolv.conf${resolv:+ ($resolv)} names the tunnel's resolver" grep -qx "nameserver 172.19.0.1" <<<"$(resolv_view)"
a=$(resolving dig +short +time=3 +tries=1 demo.test A || true)
check "dig through /etc/resolv.conf: demo.test is $a" [ "$a" = "$ORIGIN_ADDR" ]
a=$(resolving getent ahostsv4 demo.test | head -1 | cut -d' ' -f1 || true)
check "the C library through /etc/resolv.conf: demo.test is $a" [ "$a" = "$ORIGIN_ADDR" ]
s=$(inc dig +time=3 +tries=1 @"$ORIGIN_ADDR" 0ce3c-1fd43.api.pushwoosh.com A | grep -o 'status: [A-Z]*' || true)
check "dig of an ad name: $s" [ "$s" = "status: NXDOMAIN" ]
s=$(inc dig +time=3 +tries=1 @"$ORIGIN_ADDR" demo.test MX | grep -o 'status: [A-Z]*' || true)
check "dig MX: $s" [ "$s" = "status: REFUSED" ]
udp_ms=$(inc python3 - "$ORIGIN_ADDR" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(3)
s.connect((sys.argv[1], 443))
t = time.monotonic()
s.send(b"quic?")
try:
    s.recv(100)
    print(-1)
except ConnectionRefusedError:
    print(int((time.monotonic() - t) * 1000))
except socket.timeout:
    print(-1)
PY
)
check "UDP to port 443 refused in under a second (${udp_ms} ms)" [ "$udp_ms" -ge 0 ] && [ "$udp_ms" -lt 1000 ]
got=$(inct curl -sS --max-time 20 --resolve "demo.test:80:$ORIGIN_ADDR" http://demo.test/blob.bin | sha256sum | cut -d' ' -f1 || true)
check "the container's curl through the tunnel: the digest is right" [ "$want" = "$got" ]
connected_other=$(( $(other) - o0 ))
if [ "$mode" = all ]; then
  check "connected: nothing but the gateway's port on the uplink ($connected_other others, $(tunnel) to the gateway)" [ "$connected_other" = 0 ]
else
  echo "      connected in smart mode: $connected_other packets went direct, as smart mode routes them"
fi

# The engine killed: held, and nothing but the LAN and the allow list leaves.
epid=$(grep -o '"enginePid":[0-9]*' "$state/session.json" | cut -d: -f2)
t0=$(ms)
kill -9 "$epid"
until grep -q "holding traffic (pf): the engine stopped" "$d/helper.log"; do sleep 0.005; done
hold_ms=$(( $(ms) - t0 ))
check "engine killed: holding" grep -q '"state":"holding"' <<<"$(send status)"
o0=$(other)
inc ping -c3 -i 0.2 -W1 -I $up "$ORIGIN_ADDR" >/dev/null 2>&1 || true
inc curl -s --max-time 2 --interface $up "http://$ORIGIN_ADDR/" >/dev/null 2>&1 || true
inc curl -s --max-time 2 "http://$ORIGIN_ADDR/" >/dev/null 2>&1 || true
from_container
held_other=$(( $(other) - o0 ))
check "held with tunnel: no packet leaves for the internet ($held_other)" [ "$held_other" = 0 ]
check "held: the LAN passes" quiet inc ping -c1 -W1 10.99.0.1
check "held: the allow list passes" quiet inc ping -c1 -W1 "$GW_ORIGIN_ADDR"
check "held: the container reaches the LAN" quiet inct ping -c1 -W1 10.99.0.1

# The helper killed and started again: recovery keeps the hold.
kill -9 "$hpid"; wait "$hpid" 2>/dev/null || true
start_helper
check "helper restarted: the hold was taken over" grep -q "traffic stays held (pf) for the app to connect again" "$d/helper.log"
o0=$(other)
inc ping -c3 -i 0.2 -W1 "$ORIGIN_ADDR" >/dev/null 2>&1 || true
from_container
held_bare=$(( $(other) - o0 ))
check "held without tunnel: no packet leaves for the internet ($held_bare)" [ "$held_bare" = 0 ]
r=$(send "$start_cmd")
check "start again: connected" grep -q '"state":"connected"' <<<"$r"
grep -q '"state":"connected"' <<<"$r" || { echo "  $r"; tail -8 "$d/helper.log" | sed 's/^/  /'; }
got=$(inc curl -sS --max-time 20 --resolve "demo.test:80:$ORIGIN_ADDR" http://demo.test/blob.bin | sha256sum | cut -d' ' -f1 || true)
check "curl after the recovery" [ "$want" = "$got" ]

# An update: the old helper suspends under the marker, the new one resumes.
: >"$state/update-hold"
kill -TERM "$hpid"; wait "$hpid" 2>/dev/null || true
check "update: the old helper kept the hold" grep -q "the helper is being updated: traffic stays held (pf) for the next helper" "$d/helper.log"
o0=$(other)
inc ping -c3 -i 0.2 -W1 "$ORIGIN_ADDR" >/dev/null 2>&1 || true
from_container
held_update=$(( $(other) - o0 ))
check "update: no packet leaves between the two helpers ($held_update)" [ "$held_update" = 0 ]
start_helper
check "update: the new helper connects again" grep -q '"state":"connected"' <<<"$(send "$start_cmd")"

if [ "$mode" = smart ]; then
  # The uplink moves to the second link: server route, engine and its
  # "network" line follow.
  ip -n "$NS_C" route del default via "$GW_ADDR" dev $up
  ip -n "$NS_C" route add default via 192.0.3.1 dev $up2 metric 500
  for _ in $(seq 100); do grep -q "Smart Route follows the network to $up2" "$d/helper.log" && break; sleep 0.1; done
  check "smart mode: the engine follows the uplink to $up2" grep -q "Smart Route follows the network to $up2" "$d/helper.log"
  check "smart mode: the server route moved" grep -q "$GW_ADDR via 192.0.3.1 dev $up2" <<<"$(inc ip route show)"
  got=$(inc curl -sS --max-time 20 --resolve "demo.test:80:$ORIGIN_ADDR" http://demo.test/blob.bin | sha256sum | cut -d' ' -f1 || true)
  check "smart mode: curl on the new uplink" [ "$want" = "$got" ]
  ip -n "$NS_C" route del default via 192.0.3.1 dev $up2
  ip -n "$NS_C" route add default via "$GW_ADDR" dev $up metric 500
fi

r=$(send stop)
check "stop: disconnected" grep -q '"state":"disconnected"' <<<"$r"
sleep 0.2
after=$(snapshot)
check "stop: /etc/resolv.conf as before, byte for byte${resolv:+ (a $resolv)}" [ "$(resolv_view)" = "$before_resolv" ]
if [ "$(resolv_view)" != "$before_resolv" ]; then
  resolv_view | sed 's/^/  now: /'
  grep -E "DNS|scutil|disconnected|connected|held|recover" "$d/helper.log" | tail -25 | sed 's/^/  /'
  ls -l "$state" | sed 's/^/  /'
fi
check "stop: addresses, routes, the ruleset and resolv.conf as before" [ "$before" = "$after" ]
[ "$before" = "$after" ] || diff <(echo "$before") <(echo "$after") | head -20

if [ -n "$iperf_secs" ]; then
  # The same engine and gateway on a TUN without the virtio header.
  launcher=$build/tools/tun-launcher/tun-launcher
  if [ -x "$launcher" ] && DEMO_LAUNCHER_ARGS="--offload off" demo_engine_up "$d/params.txt" "$launcher" "$engine_bin"; then
    check "without offload the stack runs per packet" grep -q "stack path: per packet" "$d/engine.err"
    measure plain
    demo_engine_down
  fi
  cat <<TABLE

| path (1 flow, Mbit/s) | TCP up | TCP down | UDP up | UDP down | UDP trains up |
|---|---:|---:|---:|---:|---:|
| bare routed veth | ${R[bare_up]} | ${R[bare_down]} | ${R[bare_uup]} | ${R[bare_udown]} | ${R[bare_trains]} |
| helper's TUN, offload on (segmenting stack, TSO and USO) | ${R[helper_up]} | ${R[helper_down]} | ${R[helper_uup]} | ${R[helper_udown]} | ${R[helper_trains]} |
| the same, the TUN's UDP segmentation off | | | | | ${R[nouso_trains]:-} |
| TUN without offload (per-packet stack) | ${R[plain_up]:-} | ${R[plain_down]:-} | ${R[plain_uup]:-} | ${R[plain_udown]:-} | ${R[plain_trains]:-} |
TABLE
fi

echo
echo "start to health ok:      ${health_ms} ms"
echo "engine kill to hold:     ${hold_ms} ms (1 s watch tick)"
echo "leaked packets:          connected $connected_other, held with tunnel $held_other, held without tunnel $held_bare, during an update $held_update"
echo "positive control:        $control packets without a session, $fwd_control of the container's"
[ "$fails" = 0 ]
