#!/usr/bin/env bash
# One flow's fault ends that flow alone: through the test build's hook every
# connection to the origin's port 443 fails in its handler as if out of memory
# (std::bad_alloc). Each such connection is reset, with a log line naming its
# destination and the exception; a download through the tunnel that runs
# meanwhile completes intact, and the engine goes on serving.
#
#   engine_fault_root.sh ENGINE LAUNCHER GATEWAY
# Exit 77 (skipped) without root or the test gateway.
set -uo pipefail
DEMO_TAG=tvf$$
source "$(dirname "$0")/e2e_common.sh"
cleanup() {
  [ "${failed:-0}" -gt 0 ] && [ -n "$DEMO_DIR" ] && { echo "  engine log:"; grep -v "^$" "$DEMO_DIR/engine.err" | tail -60 | sed 's/^/    /'; }
  demo_net_down
}
trap cleanup EXIT

alive() { kill -0 "$ENGINE_PID" 2>/dev/null && grep -q "$(basename "$engine")" "/proc/$ENGINE_PID/comm" 2>/dev/null; }

demo_net_up
inc sysctl -qw net.ipv6.conf.all.disable_ipv6=1
demo_gateway_up "$gateway" all
DEMO_LAUNCHER_ARGS="--env KORRIN_TEST_FAIL_FLOW_TO=$ORIGIN_ADDR:443" \
  demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine" || { echo "FAIL the engine did not start"; exit 1; }
pageOk() { alive && [ "$(inc curl -s --max-time 10 "http://$ORIGIN_ADDR/index.html")" = "Hello from the origin behind the Tivane tunnel." ]; }
check "a page before the fault" pageOk

# A paced download (some 3 s) runs while the failing connections come and go.
inc curl -s --max-time 60 -o "$DEMO_DIR/blob.got" "http://$ORIGIN_ADDR/paced/blob.bin" &
download=$!
sleep 0.5
resets=0
for i in 1 2 3; do
  inc curl -sSk --max-time 10 -o /dev/null "https://$ORIGIN_ADDR/index.html" 2> "$DEMO_DIR/fault$i.err"
  # The reset meets curl in its connect (refused), in the TLS handshake, or
  # between the two, where only a reset leaves the socket unconnected.
  grep -Eq "reset by peer|Connection refused|Couldn't connect to server|getpeername\(\) failed with errno 107" \
    "$DEMO_DIR/fault$i.err" &&
    resets=$((resets + 1))
done
echo "  failing connections reset: $resets of 3"
cat "$DEMO_DIR"/fault?.err | sed 's/^/    /'
check "each connection whose handler throws is reset" [ "$resets" -eq 3 ]
downloaded() { wait "$download" && cmp -s "$DEMO_DIR/blob.got" "$DEMO_DIR/origin/www/blob.bin"; }
check "the download running beside them completes intact" downloaded
check "the engine is still running" alive
logged() {
  grep -h "the connection to $ORIGIN_ADDR:443 failed: std::bad_alloc, reset" \
    "$DEMO_DIR/engine.out" "$DEMO_DIR/engine.err" | head -1 | sed 's/^/  /' | grep .
}
check "the engine logged the failed flow with its destination and the exception" logged
check "a page after the faults" pageOk

summary
