#!/usr/bin/env bash
# Screenshots of the app as it runs in the whole demo stack (scripts/run:
# the helper, the engine on a utun, the test gateway and the service
# stand-in, each in namespaces of its own): once it is signed in and
# connected, the window is brought to its least size and each page and the
# popover are shot, light and then dark, the appearance chosen in the
# Settings window as a person would. Prints the path of each file, and
# stops the stack with Ctrl-C as a user does. Needs root.
#
#   tools/demo/demo-screenshots.sh [BUILD_DIR [OUT_DIR]]
#
# BUILD_DIR: the binaries to run (default build/asan, which must hold
# tivane-vpn, the helper, the engine and the test gateway); OUT_DIR:
# where the shots go (default BUILD_DIR/demo-screenshots).
# tools/demo/screenshots.sh shoots the same views against the service
# stand-in alone, without root.
set -uo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
build=$(cd "${1:-build/asan}" && pwd)
out=${2:-$build/demo-screenshots}
[ "$(id -u)" -eq 0 ] || { echo "the demo stack makes namespaces and a TUN device: run as root" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$(mktemp -d /tmp/demo-shots.XXXX)
# Kept when the run fails, with its log and shots, for a look.
trap '[ -f "$work/done" ] && rm -rf "$work" || echo "kept $work" >&2' EXIT

cat > "$work/hook.sh" <<'HOOK'
# Runs inside scripts/run once the app reads "Protected".
set -uo pipefail
source "$SRC/tools/demo/screen.sh"
main=$APP_WIN
bad() { echo "$*" >> "$WORK/failures"; }
# Another window of the app on screen, at least 300 points wide (the
# popover or Settings, not a menu), other than the one given.
other_window() {
  local w width
  for _ in $(seq 1 50); do
    for w in $(xdotool search --onlyvisible --pid "$APP_PID" --name '^Tivane VPN$' 2>/dev/null); do
      [ "$w" = "$main" ] || [ "$w" = "${1:-}" ] && continue
      width=$(xdotool getwindowgeometry "$w" | sed -n 's/.*Geometry: \([0-9]*\)x.*/\1/p')
      [ "${width:-0}" -ge 300 ] && { echo "$w"; return 0; }
    done
    sleep 0.1
  done
  return 1
}
shoot() {
  sleep 0.9  # fades and counts settle
  import -window "$1" "$OUT/$2.png" 2>/dev/null && echo "$OUT/$2.png" >> "$WORK/shots" ||
    bad "no shot of $2"
}
# Clicks a sidebar row: where the phrase is read in the sidebar (the
# button's "Disconnect" lies further right).
section() {
  local at
  APP_WIN=$main
  at=$(screen_wait "$1" 15 | awk '$1 < 210' | head -n1)
  [ -n "$at" ] || { bad "no sidebar row $1"; return 1; }
  xdotool windowactivate --sync "$main" >/dev/null 2>&1 || true
  xdotool mousemove --window "$main" "${at%% *}" "$(cut -d' ' -f2 <<<"$at")" click 1
}
# Appearance from the Settings window (app menu "Tivane VPN", Settings…).
choose_appearance() {
  local want=$1 shown=$2
  APP_WIN=$main
  screen_click "Tivane VPN" 10 || { bad "no app menu"; return 1; }
  # The menu is a window of its own: its item is read off the whole screen.
  local at=""
  for _ in $(seq 1 20); do
    sleep 0.3
    import -window root "$WORK/screen.png" 2>/dev/null
    at=$(python3 "$SRC/tools/demo/screen.py" find "$WORK/screen.png" "Settings" | head -n1) && break
  done
  [ -n "$at" ] || { bad "the app menu shows no Settings"; return 1; }
  xdotool mousemove "${at%% *}" "$(cut -d' ' -f2 <<<"$at")" click 1
  # Once open, Settings is the window it was (its lists' pop-ups are
  # windows of their own too).
  if [ -n "$settings" ]; then
    xdotool search --sync --onlyvisible --pid "$APP_PID" --name '^Tivane VPN$' 2>/dev/null |
      grep -qx "$settings" || settings=""
  fi
  [ -n "$settings" ] || settings=$(other_window) || {
    import -window root "$OUT/failed-settings-$want.png" 2>/dev/null
    xdotool search --pid "$APP_PID" --name '.' 2>/dev/null | while read -r w; do
      echo "window $w '$(xdotool getwindowname "$w")' $(xdotool getwindowgeometry "$w" | tr '\n' ' ')"
    done >> "$WORK/failures"
    bad "Settings did not open after a click at $at (screen: $OUT/failed-settings-$want.png)"
    return 1
  }
  # Beside the main window, wholly on the screen: where the window manager
  # puts it may hang off the bottom edge, and the shots of the main window
  # are read off the screen.
  xdotool windowmove --sync "$settings" 880 40 2>/dev/null || xdotool windowmove "$settings" 880 40
  APP_WIN=$settings
  sleep 0.5
  import -window "$settings" "$WORK/settings-$want.png" 2>/dev/null
  screen_click "$shown" 10 || {
    cp "$WORK/settings-$want.png" "$OUT/failed-settings-$want.png" 2>/dev/null
    bad "no appearance choice $shown in Settings, window $settings" \
      "$(xdotool getwindowgeometry "$settings" | tr '\n' ' ') (shot: $OUT/failed-settings-$want.png)"
    return 1
  }
  sleep 0.3
  xdotool type --delay 30 "$want"
  xdotool key Return
  sleep 0.5
  APP_WIN=$main
}

# The least size: ask for less, the window manager keeps the minimum.
xdotool windowsize --sync "$main" 100 100 2>/dev/null || xdotool windowsize "$main" 100 100
sleep 0.5
xdotool getwindowgeometry "$main" | sed -n 's/.*Geometry: /window: /p' >> "$WORK/size"
shown=System
settings=""
for scheme in Light Dark; do
  choose_appearance "$scheme" "$shown" && shown=$scheme
  s=$(tr '[:upper:]' '[:lower:]' <<<"$scheme")
  for row in Connect:connection Usage:overview Devices:devices Account:account; do
    section "${row%%:*}" || continue
    # The page's speed readout starts anew with the page: its first rate
    # comes a second after the first reading.
    [ "${row##*:}" = connection ] && sleep 1.5
    shoot "$main" "demo-${row##*:}-$s"
  done
  item=$(head -n1 "$DEMO_DIR/watcher.out")
  DBUS_SESSION_BUS_ADDRESS=$DEMO_BUS dbus-send --session --type=method_call --dest="$item" \
    /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:200 int32:10
  if pop=$(other_window "$settings"); then
    shoot "$pop" "demo-popover-$s"
    xdotool windowactivate --sync "$pop" >/dev/null 2>&1 || true
    xdotool key Escape
    sleep 0.5
  else
    bad "the menu-bar item opened no popover"
  fi
done
touch "$WORK/done"
kill -INT "$DEMO_RUN_PID"
HOOK

env -u DISPLAY SRC="$src" WORK="$work" OUT="$out" TIVANE_BUILD_DIR="$build" \
  TIVANE_SHOT_DIR="$work/run-shots" TIVANE_RUN_HOOK="bash $work/hook.sh" \
  ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:strict_string_checks=0} \
  timeout -s INT 400 "$src/scripts/run" > "$work/run.log" 2>&1
status=$?
[ -f "$work/size" ] && cat "$work/size"
[ -f "$work/shots" ] && cat "$work/shots"
if [ ! -f "$work/done" ] || [ -f "$work/failures" ] || [ "$status" != 130 ]; then
  echo "scripts/run ended with $status" >&2
  [ -f "$work/failures" ] && sed 's/^/  /' "$work/failures" >&2
  tail -n 30 "$work/run.log" >&2
  exit 1
fi
