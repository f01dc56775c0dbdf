#!/usr/bin/env bash
# The app's start on a private display: time from exec to its main window
# being viewable, and its resident memory once idle, against xmessage (a
# bare X client) measured the same way in the same run. Each program starts
# RUNS times (default 5); the medians are printed.
#
#   bench/shell_launch.sh [path/to/tivane-vpn]   (default: the release build)
set -euo pipefail
cd "$(dirname "$0")/.."
app=${1:-build/release/TivaneMac/tivane-vpn}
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
