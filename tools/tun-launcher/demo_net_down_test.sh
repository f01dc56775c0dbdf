#!/usr/bin/env bash
# demo_net_down before demo_net_up made the run's folder (a Ctrl-C that
# early) must not take "$DEMO_DIR"/*/*.pid as /*/*.pid and stop the host's
# daemons: a process named by a pid file in /tmp stays up.
set -u
cd "$(dirname "$0")"
sleep 60 &
victim=$!
pidfile=$(mktemp /tmp/demo-net-down-XXXXXX.pid)
echo "$victim" > "$pidfile"
(
  DEMO_TAG=tvdown$$
  source ./demo-net.sh
  DEMO_DIR=""
  demo_net_down
) >/dev/null 2>&1
status=0
kill -0 "$victim" 2>/dev/null || { echo "FAIL: demo_net_down stopped the process of $pidfile"; status=1; }
kill "$victim" 2>/dev/null
wait "$victim" 2>/dev/null
rm -f "$pidfile"
exit "$status"
