#!/usr/bin/env bash
# The app's start on a private display: time from exec to its main window
# being viewable, and its resident memory once idle, against xmessage (a
# bare X client) measured the same way in the same run. Each program starts
# RUNS times (default 5); the medians are printed.
#
# Then, as root, against the demo stack (scripts/run on the same build):
# time from launch to "Protected" (scripts/run's own sign-in and Connect),
# time from Connect to connected RUNS times (the menu-bar item's tooltip,
# which follows the same state as the window's "Protected", read over the
# bus), against the engine alone started through tun-launcher in the same
# namespaces until it says "running"; the app's resident memory connected
# and idle (signed in, disconnected).
#
#   bench/shell_launch.sh [path/to/tivane-vpn]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/release/TivaneMac/tivane-vpn}
src=$PWD
runs=${RUNS:-5}
idle=${IDLE_SECONDS:-5}
[ -x "$app" ] || { echo "no $app: build the release preset's tivane-vpn first" >&2; exit 1; }

work=$(mktemp -d /tmp/shell-launch.XXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
read -r -t 10 n < "$work/display"
export DISPLAY=":$n"
dbus-daemon --session --nofork --nopidfile --print-address=3 3>"$work/bus" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/bus" ] && break; sleep 0.1; done
export DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_RUNTIME_DIR="$work/home/run"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
gnome-keyring-daemon --start --foreground --components=secrets >/dev/null 2>&1 &
pids+=($!)
sleep 0.5

# Whether a top-level window titled $1 is viewable.
viewable() {
  local id
  for id in $(xwininfo -root -children 2>/dev/null | grep -F "\"$1\": (" | awk '{print $1}'); do
    xwininfo -id "$id" 2>/dev/null | grep -q "IsViewable" && return 0
  done
  return 1
}

# Seconds from exec until a viewable top-level window titled $1 exists.
measure() {
  local title=$1
  shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  while ! viewable "$title"; do
    kill -0 "$pid" 2>/dev/null || { echo "$title exited" >&2; return 1; }
    sleep 0.005
  done
  t1=$(date +%s.%N)
  LAST_PID=$pid
  awk "BEGIN{printf \"%.3f\", $t1 - $t0}"
}

median() { sort -n | awk '{a[NR]=$1} END{print a[int((NR+1)/2)]}'; }

run() {
  local label=$1 title=$2
  shift 2
  local times=() rss=()
  for _ in $(seq 1 "$runs"); do
    measure "$title" "$@" > "$work/time"
    times+=("$(cat "$work/time")")
    sleep "$idle"
    rss+=("$(awk '/^VmRSS/{print $2}' "/proc/$LAST_PID/status")")
    kill "$LAST_PID"
    wait "$LAST_PID" 2>/dev/null || true
  done
  printf '%-12s first window %s s (median of %s)   idle RSS %s MiB\n' "$label" \
    "$(printf '%s\n' "${times[@]}" | median)" "$runs" \
    "$(printf '%s\n' "${rss[@]}" | median | awk '{printf "%.1f", $1/1024}')"
}

run tivane-vpn "Tivane VPN" "$app"
run xmessage "xmessage" xmessage -name xmessage -title xmessage "baseline"

[ "$(id -u)" -eq 0 ] || { echo "(the demo stack's figures need root)"; exit 0; }
build=$(cd "$(dirname "$app")/.." && pwd)
launcher=$build/tools/tun-launcher/tun-launcher
[ -x "$launcher" ] || { echo "no $launcher: build tun-launcher too" >&2; exit 1; }
cat > "$work/hook.sh" <<'HOOK'
set -uo pipefail
source "$SRC/tools/demo/screen.sh"
r=$WORK/results
rss() { awk '/^VmRSS/{printf "%.1f", $2/1024}' "/proc/$APP_PID/status"; }
connected() {
  DBUS_SESSION_BUS_ADDRESS=$DEMO_BUS dbus-send --session --print-reply --dest="$ITEM" /StatusNotifierItem \
    org.freedesktop.DBus.Properties.Get string:org.kde.StatusNotifierItem string:ToolTip 2>/dev/null |
    grep -q 'Tivane VPN, '
}
tunnels() { ip -n "$NS_C" -o link show | grep -c ': utun' || true; }
ITEM=$(head -n1 "$DEMO_DIR/watcher.out")
sleep "$IDLE"
echo "rss_connected $(rss)" >> "$r"
for i in $(seq 1 "$RUNS"); do
  screen_click Disconnect 20 tallest || exit 1
  while connected || [ "$(tunnels)" != 0 ]; do sleep 0.05; done
  sleep 2
  if [ "$i" = 1 ]; then sleep "$IDLE"; echo "rss_idle $(rss)" >> "$r"; fi
  at=$(screen_wait Connect 20 | sort -k3,3nr | head -n1)
  xdotool mousemove --window "$APP_WIN" "${at%% *}" "$(cut -d' ' -f2 <<<"$at")"
  t0=$(date +%s.%N)
  xdotool click 1
  until connected; do sleep 0.01; done
  echo "connect $(awk "BEGIN{print $(date +%s.%N) - $t0}")" >> "$r"
done
screen_click Disconnect 20 tallest || exit 1
while [ "$(tunnels)" != 0 ]; do sleep 0.05; done
# The engine alone, as the helper would start it, until it says "running".
for i in $(seq 1 "$RUNS"); do
  rm -f "$DEMO_DIR/bench-engine.in"
  mkfifo "$DEMO_DIR/bench-engine.in"
  : > "$DEMO_DIR/bench-engine.out"
  t0=$(date +%s.%N)
  ip netns exec "$NS_C" "$LAUNCHER" --env "SSL_CERT_FILE=$DEMO_DIR/origin/ca.pem" "$DEMO_DIR/params.txt" \
    "$ENGINE" < "$DEMO_DIR/bench-engine.in" > "$DEMO_DIR/bench-engine.out" 2>/dev/null &
  pid=$!
  exec 7> "$DEMO_DIR/bench-engine.in"
  until grep -qx running "$DEMO_DIR/bench-engine.out"; do
    kill -0 "$pid" 2>/dev/null || { echo "the engine exited" >&2; exit 1; }
    sleep 0.01
  done
  echo "engine $(awk "BEGIN{print $(date +%s.%N) - $t0}")" >> "$r"
  exec 7>&-
  wait "$pid" 2>/dev/null || true
done
kill -INT "$DEMO_RUN_PID"
HOOK
t0=$(date +%s.%N)
env -u DISPLAY SRC="$src" WORK="$work" RUNS="$runs" IDLE="$idle" LAUNCHER="$launcher" \
  ENGINE="$build/engine/cmd/tivane-engine/tivane-engine" TIVANE_BUILD_DIR="$build" \
  TIVANE_SHOT_DIR="$work/shots" TIVANE_RUN_HOOK="bash $work/hook.sh" scripts/run > "$work/run.log" 2>&1 || true
grep -q '^engine ' "$work/results" 2>/dev/null || { echo "the demo run failed:" >&2; cat "$work/run.log" >&2; exit 1; }
pick() { awk -v k="$1" '$1 == k {print $2}' "$work/results"; }
echo "against the demo stack ($(grep -o '"Protected"[a-z ]* [0-9.]* s after Connect' "$work/run.log"), launch to window $(grep -o 'window is up after [0-9.]* s' "$work/run.log" | awk '{print $5}') s)"
printf '%-12s Connect to connected %s s (median of %s)\n' tivane-vpn \
  "$(pick connect | median | awk '{printf "%.3f", $1}')" "$runs"
printf '%-12s exec to "running"    %s s (median of %s)\n' engine \
  "$(pick engine | median | awk '{printf "%.3f", $1}')" "$runs"
printf '%-12s RSS connected %s MiB, idle (signed in) %s MiB\n' tivane-vpn "$(pick rss_connected)" "$(pick rss_idle)"
