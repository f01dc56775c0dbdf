#!/usr/bin/env bash
# The engine end to end, between namespaces made here (see
# tools/tun-launcher/demo-net.sh): started as the helper starts it, carrying
# a page and DNS through the test gateway, refusing UDP to port 443, and in
# smart mode sending a China-listed name direct.
#
#   engine_e2e_root.sh ENGINE LAUNCHER GATEWAY
# Exit 77 (skipped) without root or without the test gateway.
set -uo pipefail
DEMO_TAG=tve$$
source "$(dirname "$0")/e2e_common.sh"
trap demo_net_down EXIT

demo_net_up
inc sysctl -qw net.ipv6.conf.all.disable_ipv6=1
demo_gateway_up "$gateway" all BLOCK=ads
check "engine reports running" demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine"

# A queue a worker, whether or not /dev/net/tun lets the engine's account
# attach them itself: the launcher attaches them and hands them over.
queuesHeld() {
  if ! demo_tun_queues_held "$ENGINE_PID" || grep -q "tunnel queue" "$DEMO_DIR/engine.err"; then
    grep "tunnel" "$DEMO_DIR/engine.err" | sed 's/^/  /'
    return 1
  fi
}
check "the engine reads the tunnel on every worker" queuesHeld

# The first health round comes 5 s after the start; the origin stands in for
# the check hosts (see demo-net.sh).
healthOk() {
  local i
  for i in $(seq 1 150); do
    grep -qx "health ok" "$DEMO_DIR/engine.out" && return 0
    sleep 0.1
  done
  grep '^health ' "$DEMO_DIR/engine.out" | sed 's/^/  /'
  return 1
}
check "the engine reports health ok" healthOk

# A page through the tunnel while the uplink is captured.
inc tcpdump -i c0 -nn -U -w "$DEMO_DIR/uplink.pcap" ip >/dev/null 2>&1 &
dump=$!
sleep 1
want=$(sha256sum < "$DEMO_DIR/origin/www/blob.bin")
got=$(inc curl -sS --max-time 20 "http://$ORIGIN_ADDR/blob.bin" | sha256sum)
check "curl through the tunnel gets the right digest" [ "$want" = "$got" ]
sleep 0.5
kill "$dump"; wait "$dump" 2>/dev/null
uplinkOnlyGateway() {
  local lines others
  lines=$(tcpdump -nn -r "$DEMO_DIR/uplink.pcap" 2>/dev/null)
  others=$(echo "$lines" | grep -v -E "(^| )$GW_ADDR\.443[ :]|> $GW_ADDR\.443:")
  [ -n "$lines" ] && [ -z "$others" ]
}
check "the uplink capture holds only the gateway's address and port" uplinkOnlyGateway

# DNS through the engine: one row per case.
dnsCase() {  # dnsCase NAME TYPE WANT_STATUS WANT_ANSWER [dig options]
  local name=$1 type=$2 status=$3 answer=$4
  shift 4
  local out st ans
  out=$(inc dig +time=3 +tries=1 "$@" @"$ORIGIN_ADDR" "$name" "$type" 2>&1)
  st=$(echo "$out" | sed -n 's/.*status: \([A-Z]*\),.*/\1/p')
  ans=$(echo "$out" | awk '/^;/ || NF == 0 {next} {print $NF}' | tr '\n' ' ' | sed 's/ $//')
  [ "$st" = "$status" ] && [ "$ans" = "$answer" ] || { echo "  $name $type: status=$st answer='$ans'"; return 1; }
}
check "dig: demo.test A" dnsCase demo.test A NOERROR "$ORIGIN_ADDR"
check "dig: demo.test A over TCP" dnsCase demo.test A NOERROR "$ORIGIN_ADDR" +tcp
check "dig: demo.test AAAA is empty" dnsCase demo.test AAAA NOERROR ""
check "dig: demo.test MX is refused" dnsCase demo.test MX REFUSED ""
check "dig: an ad name is NXDOMAIN" dnsCase 0ce3c-1fd43.api.pushwoosh.com A NXDOMAIN ""

udpRefused() {
  inc python3 - "$ORIGIN_ADDR" <<'PY'
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.connect((sys.argv[1], 443))
s.settimeout(1.0)
t = time.monotonic()
s.send(b"\x00" * 32)
try:
    s.recv(100)
except ConnectionRefusedError:
    print("  refused after %.0f ms" % ((time.monotonic() - t) * 1000))
    sys.exit(0)
except socket.timeout:
    print("  no refusal within 1 s")
sys.exit(1)
PY
}
check "UDP to port 443 is refused in under a second" udpRefused

if [ -f "$root/engine/blocked.h" ]; then
  blockedLine() {
    local i
    for i in $(seq 1 40); do
      grep -qE '^blocked ads=[1-9][0-9]* trackers=[0-9]+ malicious=[0-9]+$' "$DEMO_DIR/engine.out" && return 0
      sleep 1
    done
    return 1
  }
  check "a blocked line follows the ad lookup" blockedLine
fi
# Names blocked since the last report give one more line at the stop.
before=$(grep -c '^blocked ' "$DEMO_DIR/engine.out")
# A name not asked before: each name counts once a day.
inc dig +time=3 +tries=1 @"$ORIGIN_ADDR" 100016075.collect.igodigital.com A >/dev/null
demo_engine_down
check "closing standard input stops the engine with status 0" [ "$ENGINE_STATUS" -eq 0 ]
if [ -f "$root/engine/blocked.h" ]; then
  check "the stop reports what was blocked since the last line" \
    [ "$(grep -c '^blocked ' "$DEMO_DIR/engine.out")" -eq $((before + 1)) ]
fi

# Smart mode: a China-listed name goes direct, others through the tunnel.
rm -f "$DEMO_DIR/engine.in"
demo_gateway_up "$gateway" smart
if demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine"; then
  : > "$DEMO_DIR/origin/access.log"
  inc curl -s -o /dev/null --max-time 10 --resolve "000dn.com:80:$ORIGIN_ADDR" http://000dn.com/
  inc curl -s -o /dev/null --max-time 10 --resolve "demo.test:80:$ORIGIN_ADDR" http://demo.test/
  sleep 0.5
  check "smart: the China-listed name comes from the client's own address" \
    grep -q "^$CLIENT_ADDR .*\"GET / " "$DEMO_DIR/origin/access.log"
  check "smart: another name comes from the gateway" grep -q "^$GW_ORIGIN_ADDR .*\"GET / " "$DEMO_DIR/origin/access.log"
  # The China resolver is unreachable here (nothing answers at its address):
  # the first lookup of a name waits out its timeout, the second must not.
  againFast() {  # againFast NAME
    local first second t1 t2
    first=$(inc dig +time=5 +tries=1 @"$ORIGIN_ADDR" "$1" A)
    second=$(inc dig +time=5 +tries=1 @"$ORIGIN_ADDR" "$1" A)
    t1=$(echo "$first" | sed -n 's/^;; Query time: \([0-9]*\) msec/\1/p')
    t2=$(echo "$second" | sed -n 's/^;; Query time: \([0-9]*\) msec/\1/p')
    echo "  $1: ${t1:-?} ms, then ${t2:-?} ms"
    echo "$second" | grep -q "^$1\.[[:space:]].*IN[[:space:]]*A[[:space:]]*$ORIGIN_ADDR\$" && [ -n "$t2" ] && [ "$t2" -lt 50 ]
  }
  check "smart: a name asked again answers in under 50 ms" againFast www.demo.test
  demo_engine_down
elif grep -q "DNS over HTTPS is not available" "$DEMO_DIR/engine.err"; then
  # The China resolver is a DNS-over-HTTPS server; a core without that
  # transport cannot run smart mode at all.
  echo "skip smart mode: this core has no DNS over HTTPS"
else
  failed=$((failed + 1)); echo "FAIL smart mode engine start"
fi

summary
