#!/usr/bin/env bash
# The engine at its task limit: with a fiber limit, and in a pids cgroup of
# this test's own, both far below what the flows offered would take (a task
# is a fiber; the cgroup checks that flows take no threads), the engine keeps
# running, refuses the flows it cannot start (a reset for TCP, an ICMP
# unreachable or a dropped datagram for UDP) with a log line, and serves
# again once the flood is over.
#
#   engine_limits_root.sh ENGINE LAUNCHER GATEWAY
# Exit 77 (skipped) without root, the test gateway or a pids cgroup.
set -uo pipefail
DEMO_TAG=tvl$$
source "$(dirname "$0")/e2e_common.sh"
# cgroup v1's pids hierarchy, or v2 where the root hands pids to its children.
pids_root=""
if [ -f /sys/fs/cgroup/pids/cgroup.procs ]; then
  pids_root=/sys/fs/cgroup/pids
elif grep -qw pids /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null; then
  pids_root=/sys/fs/cgroup
fi
[ -n "$pids_root" ] || { echo "skipped: no pids cgroup controller"; exit 77; }

cg="$pids_root/tvlimit$$"
cleanup() {
  # The engine leaves the test's group before it goes.
  if [ -d "$cg" ]; then
    local p
    for p in $(cat "$cg/cgroup.procs" 2>/dev/null); do echo "$p" > "$pids_root/cgroup.procs" 2>/dev/null; done
    rmdir "$cg" 2>/dev/null
  fi
  [ "${failed:-0}" -gt 0 ] && [ -n "$DEMO_DIR" ] && { echo "  engine log:"; grep -v "^$" "$DEMO_DIR/engine.err" | tail -60 | sed 's/^/    /'; }
  demo_net_down
}
trap cleanup EXIT

tasks() { ls "/proc/$ENGINE_PID/task" 2>/dev/null | wc -l; }
alive() { kill -0 "$ENGINE_PID" 2>/dev/null && grep -q "$(basename "$engine")" "/proc/$ENGINE_PID/comm" 2>/dev/null; }

demo_net_up
inc sysctl -qw net.ipv6.conf.all.disable_ipv6=1
demo_gateway_up "$gateway" all
DEMO_LAUNCHER_ARGS="--env KORRIN_MAX_FIBERS=64" demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine" || { echo "FAIL the engine did not start"; exit 1; }
pageOk() { alive && [ "$(inc curl -s --max-time 10 "http://$ORIGIN_ADDR/index.html")" = "Hello from the origin behind the Tivane tunnel." ]; }
check "a page before the limit" pageOk

idle=$(tasks)
mkdir "$cg"
# Room for a handful of flows at 3-4 tasks each; the flood offers 400.
echo $((idle + 40)) > "$cg/pids.max"
echo "$ENGINE_PID" > "$cg/cgroup.procs"
echo "  engine tasks idle: $idle, limit $((idle + 40))"

# 400 connections opened at once, then a request on each: every one is
# either answered or reset; none may hang.
flood() {
  inc python3 - "$ORIGIN_ADDR" <<'PY'
import socket, sys
addr = sys.argv[1]
socks, ok, reset, hung, failed = [], 0, 0, 0, 0
for i in range(400):
    s = socket.socket(); s.settimeout(10)
    try:
        s.connect((addr, 80)); socks.append(s)
    except OSError:
        failed += 1
for s in socks:
    try:
        s.sendall(b"GET /index.html HTTP/1.0\r\n\r\n")
    except OSError:
        pass
for s in socks:
    data = b""
    try:
        while True:
            b = s.recv(65536)
            if not b: break
            data += b
        ok += b"Hello from the origin" in data
        reset += b"Hello from the origin" not in data
    except ConnectionResetError:
        reset += 1
    except socket.timeout:
        hung += 1
    s.close()
print("  answered %d, reset %d, hung %d, not connected %d" % (ok, reset, hung, failed))
sys.exit(0 if hung == 0 and reset > 0 else 1)
PY
}
check "a flood past the limit: each flow answered or reset, some reset" flood
check "the engine is still running" alive
# The core's log lines go to standard output.
check "the engine logged the flows it could not start" grep -q "cannot start a task" "$DEMO_DIR/engine.out" "$DEMO_DIR/engine.err"
settled() {
  local i
  # The task pool keeps up to 16 idle threads parked for reuse.
  for i in $(seq 1 100); do [ "$(tasks)" -le $((idle + 32)) ] && return 0; sleep 0.1; done
  echo "  engine tasks: $(tasks), idle was $idle"
  return 1
}
check "the flood's tasks are gone" settled
check "a page after the flood, under the same limit" pageOk

# Datagrams past the limit: refused or dropped, and the engine goes on.
udpFlood() {
  inc python3 - "$ORIGIN_ADDR" <<'PY'
import selectors, socket, sys, time
addr = sys.argv[1]
sel, answered, refused = selectors.DefaultSelector(), 0, 0
q = bytes.fromhex("abcd01000001000000000000" "0464656d6f0474657374" "0000010001")
for i in range(300):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.setblocking(False)
    s.connect((addr, 53)); s.send(q); sel.register(s, selectors.EVENT_READ)
end = time.monotonic() + 5
while sel.get_map() and time.monotonic() < end:
    for key, _ in sel.select(timeout=0.2):
        try:
            key.fileobj.recv(512); answered += 1
        except ConnectionRefusedError:
            refused += 1
        except BlockingIOError:
            continue
        sel.unregister(key.fileobj)
silent = len(sel.get_map())
print("  answered %d, refused %d, unanswered %d" % (answered, refused, silent))
sys.exit(0 if refused + silent > 0 else 1)
PY
}
check "a datagram flood past the limit is refused or dropped" udpFlood
check "the engine is still running after the datagrams" alive

summary
