#!/usr/bin/env bash
# How TCP connections end through the engine and the test gateway, between
# kernel sockets in the demo's namespaces: a table of close orders (the
# server closing first with data in flight, the client first, both, a reset
# either way), each of which the other end must see, as a FIN or as a reset,
# within a second. The same table runs over the bare routed path first, so
# that a failure names the tunnel and not the case.
#
#   engine_close_root.sh ENGINE LAUNCHER GATEWAY
# Exit 77 (skipped) without root or without the test gateway.
set -uo pipefail
DEMO_TAG=tvc$$
source "$(dirname "$0")/e2e_common.sh"
trap demo_net_down EXIT

port=9100

# closeCase PATH CASE: runs one connection and checks what each end saw.
closeCase() {
  local path=$1 case=$2 sout cout
  port=$((port + 1))
  sout="$DEMO_DIR/server.$port" cout="$DEMO_DIR/client.$port"
  ip netns exec "$NS_O" python3 "$here/close_orders.py" server "$case" "$ORIGIN_ADDR" "$port" \
    >"$sout" 2>"$sout.err" &
  local srv=$! i
  for i in $(seq 1 50); do grep -q listening "$sout.err" 2>/dev/null && break; sleep 0.1; done
  ip netns exec "$NS_C" timeout 40 python3 "$here/close_orders.py" client "$case" "$ORIGIN_ADDR" "$port" \
    >"$cout" 2>"$cout.err"
  timeout 40 tail --pid="$srv" -f /dev/null
  kill "$srv" 2>/dev/null
  wait "$srv" 2>/dev/null
  if python3 - "$case" "$sout" "$cout" <<'PY'; then
import json, sys
case, sfile, cfile = sys.argv[1:]
def load(f):
    try:
        return json.loads(open(f).read().strip().splitlines()[-1])
    except Exception:
        return {"error": "no report"}
s, c = load(sfile), load(cfile)
big, small = 1 << 20, 64 << 10
bad = []
def within(a, b, what):  # b seen within 1 s of a
    if a not in b[0] or b[1] not in b[2]:
        bad.append("%s: not seen" % what)
    elif not 0 <= b[2][b[1]] - b[0][a] < 1.0:
        bad.append("%s after %.2f s" % (what, b[2][b[1]] - b[0][a]))
def reads(side, name, n):
    if side.get("read") != n:
        bad.append("%s read %s of %d bytes" % (name, side.get("read"), n))
for name, side in (("server", s), ("client", c)):
    if "error" in side:
        bad.append("%s: %s" % (name, side["error"]))
if case == "server-first":
    reads(c, "client", big); within("sent_fin", (s, "eof", c), "the client's EOF")
elif case == "client-first":
    reads(s, "server", small); within("sent_fin", (c, "eof", s), "the server's EOF")
    reads(c, "client", big); within("sent_fin", (s, "eof", c), "the client's EOF")
elif case == "both":
    reads(s, "server", small); within("sent_fin", (c, "eof", s), "the server's EOF")
    reads(c, "client", small); within("sent_fin", (s, "eof", c), "the client's EOF")
elif case == "server-reset":
    reads(c, "client", 1000); within("reset", (s, "reset_seen", c), "the client's reset")
elif case == "client-reset":
    reads(s, "server", 1000); within("reset", (c, "reset_seen", s), "the server's reset")
if bad:
    print("  " + "; ".join(bad))
    print("  the server saw %s; the client saw %s" % (json.dumps(s), json.dumps(c)))
    sys.exit(1)
PY
    passed=$((passed + 1)); echo "ok   $path: $case"
  else
    failed=$((failed + 1)); echo "FAIL $path: $case"
    sed 's/^/  server: /' "$sout.err" | tail -3
    sed 's/^/  client: /' "$cout.err" | tail -3
  fi
}
cases=(server-first client-first both server-reset client-reset)

demo_net_up
ip netns exec "$NS_C" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
for c in "${cases[@]}"; do closeCase bare "$c"; done

# The engine on a TUN with segmentation offload (as the helper makes it) and
# on one without: the stack's two read and write paths.
demo_gateway_up "$gateway" all
for offload in on off; do
  rm -f "$DEMO_DIR/engine.in"
  if DEMO_LAUNCHER_ARGS="--offload $offload" demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine"; then
    for c in "${cases[@]}"; do closeCase "tunnel (offload $offload)" "$c"; done
    demo_engine_down
  else
    failed=$((failed + 1)); echo "FAIL the engine did not start (offload $offload)"
  fi
done

summary
