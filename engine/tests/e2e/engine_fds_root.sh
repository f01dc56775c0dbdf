#!/usr/bin/env bash
# The engine under a service's descriptor limits. Started as systemd starts a
# service (soft open-files limit 1024, the hard one far higher), it raises
# its soft limit and carries FLOWS idle TCP flows from the kernel's TCP
# through utun0, each answering a request. Then, with a hard limit of its
# own below what a flood of flows needs, it refuses the flows it cannot give
# a socket, logs them once per burst with their count, answers every
# request on the flows it had opened, and does not spin (release builds).
#
#   engine_fds_root.sh ENGINE LAUNCHER GATEWAY [FLOWS]
# FLOWS (default 4000, or TIVANE_FDS_FLOWS) is capped by what this shell's
# hard limit lets the gateway hold (two descriptors a flow).
# Exit 77 (skipped) without root or the test gateway.
set -uo pipefail
DEMO_TAG=tvf$$
source "$(dirname "$0")/e2e_common.sh"
flows=${TIVANE_FDS_FLOWS:-${4:-4000}}
ulimit -n "$(ulimit -Hn)"
hard=$(ulimit -Hn)
cap=$(((hard - 256) / 2))
[ "$flows" -le "$cap" ] || { echo "  $flows flows capped to $cap by the hard limit $hard"; flows=$cap; }
clients=()
cleanup() {
  local d
  for d in "$DEMO_DIR"/flows.*; do [ -d "$d" ] && touch "$d/ask" "$d/stop"; done
  for d in "${clients[@]}"; do kill "$d" 2>/dev/null; done
  [ "${failed:-0}" -gt 0 ] && [ -n "$DEMO_DIR" ] && { echo "  engine log:"; grep -v "^$" "$DEMO_DIR/engine.out" "$DEMO_DIR/engine.err" | tail -40 | sed 's/^/    /'; }
  demo_net_down
}
trap cleanup EXIT

fds() { ls "/proc/$ENGINE_PID/fd" 2>/dev/null | wc -l; }
alive() { kill -0 "$ENGINE_PID" 2>/dev/null && grep -q "$(basename "$engine")" "/proc/$ENGINE_PID/comm" 2>/dev/null; }
# hold NAME COUNT: a client in the client namespace holding COUNT flows,
# with its state in $DEMO_DIR/flows.NAME.
hold() {
  mkdir -p "$DEMO_DIR/flows.$1"
  inc python3 "$here/hold_flows.py" "$ORIGIN_ADDR" "$2" "$DEMO_DIR/flows.$1" &
  clients+=($!)
}
waitFile() {  # waitFile PATH SECONDS
  local i
  for i in $(seq 1 $(($2 * 4))); do [ -f "$1" ] && return 0; sleep 0.25; done
  return 1
}
# Waits until the engine holds at least $1 descriptors.
fdsReach() {
  local i
  for i in $(seq 1 240); do [ "$(fds)" -ge "$1" ] && return 0; sleep 0.5; done
  echo "  engine descriptors: $(fds), wanted $1"
  return 1
}
answers() {  # answers NAME: waits for the client's answer counts
  touch "$DEMO_DIR/flows.$1/ask"
  waitFile "$DEMO_DIR/flows.$1/answered" 120 || { echo "  no answers from client $1"; return 1; }
  read -r answered reset silent < "$DEMO_DIR/flows.$1/answered"
  echo "  client $1: answered $answered, reset $reset, unanswered $silent"
}
release() {  # release NAME: the client closes its flows and ends
  touch "$DEMO_DIR/flows.$1/stop"
}
ticks() { awk '{print $14 + $15}' "/proc/$ENGINE_PID/stat"; }

demo_net_up
inc sysctl -qw net.ipv6.conf.all.disable_ipv6=1
demo_gateway_up "$gateway" all
# engineUnder SOFT:HARD: the engine started with that open-files limit.
engineUnder() {
  DEMO_LAUNCHER_ARGS="--nofile=$1 $launcher" demo_engine_up "$DEMO_DIR/params.txt" prlimit "$engine" ||
    { echo "FAIL the engine did not start"; exit 1; }
}
# As systemd starts a service.
engineUnder "1024:$hard"
raised() {
  local s h
  read -r s h < <(awk '/Max open files/{print $4, $5}' "/proc/$ENGINE_PID/limits")
  echo "  engine open-files limit: soft $s, hard $h (started with 1024)"
  [ "$s" = "$h" ] && [ "$h" = "$hard" ]
}
check "the engine raised its soft open-files limit to the hard one" raised

idle=$(fds)
hold many "$flows"
opened() {
  waitFile "$DEMO_DIR/flows.many/opened" 600 || return 1
  local o r
  read -r o r < "$DEMO_DIR/flows.many/opened"
  echo "  $o of $flows flows opened, $r refused"
  [ "$o" -eq "$flows" ]
}
check "$flows idle flows open through the tunnel" opened
check "the engine holds a socket for each flow" fdsReach $((idle + flows))
# A flow run by a fiber costs its socket alone: its wake-ups go through the
# worker's one eventfd.
onePerFlow() {
  local n
  n=$(fds)
  echo "  engine descriptors: $n with $flows flows, $idle idle"
  [ "$n" -le $((idle + flows + 16)) ]
}
check "and nothing more per flow" onePerFlow
allAnswered() { answers many && [ "$answered" -eq "$flows" ]; }
check "each of the $flows flows answers a request" allAnswered
release many
check "the engine is still running" alive

settled() {
  local i
  for i in $(seq 1 120); do [ "$(fds)" -le $((idle + 8)) ] && return 0; sleep 0.5; done
  echo "  engine descriptors: $(fds), idle was $idle"
  return 1
}
check "the flows' descriptors are released" settled

# A hard limit too low for a flood, as a service's LimitNOFILE sets it.
# Not in a sanitizer build: UBSan checks the type of an object whose vtable
# it has not met yet by probing memory through a pipe, which fails once no
# descriptor is left and reads as a bad type, ending the engine.
if grep -qa __ubsan_vptr_type_cache "$engine"; then
  echo "  the flood at the limit is left out: a sanitizer build cannot run out of descriptors"
  summary
  exit
fi
demo_engine_down
rm -f "$DEMO_DIR/engine.in"
engineUnder "$((idle + 150)):$((idle + 150))"
idle=$(fds)
hold first 100
waitFile "$DEMO_DIR/flows.first/opened" 120
check "100 flows held below the limit" fdsReach $((idle + 100))
before=$(grep -c "out of file descriptors" "$DEMO_DIR/engine.out")
hold flood 400
waitFile "$DEMO_DIR/flows.flood/opened" 300
# The flood's dials have given up (five attempts) and the burst's report is out.
sleep 5
t0=$(ticks)
sleep 2
t1=$(ticks)
quiet() {
  echo "  engine CPU over 2 s at the limit: $((t1 - t0)) ticks"
  [ $((t1 - t0)) -lt 100 ]
}
check "the engine does not spin at the limit" quiet
firstAnswered() { answers first && [ "$answered" -eq 100 ] && [ "$silent" -eq 0 ]; }
check "every flow opened before the flood answers" firstAnswered
floodSettled() { answers flood && [ "$silent" -eq 0 ] && [ "$reset" -gt 0 ]; }
check "the flood's flows are answered or reset, some reset, none hang" floodSettled
flood_reset=${reset:-0}
logged() {
  local lines sum
  lines=$(grep -o "refused [0-9]* flows: out of file descriptors" "$DEMO_DIR/engine.out" | tail -n +$((before + 1)))
  sum=$(echo "$lines" | awk '{s += $2} END {print s + 0}')
  echo "  $(echo "$lines" | grep -c refused) report lines for $sum flows; $flood_reset of the flood reset (the health probe may add one)"
  echo "$lines" | sed 's/^/    /'
  [ -n "$lines" ] && [ "$(echo "$lines" | grep -c refused)" -le 5 ] && [ "$sum" -ge "$flood_reset" ]
}
check "the refusals are logged once per burst, with their count" logged
release first
release flood
check "the flows' descriptors are released after the flood" settled
pageOk() { alive && [ "$(inc curl -s --max-time 10 "http://$ORIGIN_ADDR/index.html")" = "Hello from the origin behind the Tivane tunnel." ]; }
check "a page after the flood, under the same limit" pageOk

summary
