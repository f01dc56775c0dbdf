#!/usr/bin/env bash
# scripts/run on a build's binaries, read from outside as a user would see
# it: once it has signed in and connected, the checks below run inside the
# live stack (TIVANE_RUN_HOOK), then stop it with Ctrl-C (SIGINT) and look
# for anything it left behind.
#
#   shell_demo_root_test.sh SOURCE_DIR BUILD_DIR     exit 77: skipped
set -uo pipefail
src=$1 build=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root (namespaces, TUN)"; exit 77; }
for t in xdotool tesseract import Xvfb openbox gnome-keyring-daemon nginx dnsmasq dig; do
  command -v "$t" >/dev/null || { echo "$t is not installed"; exit 77; }
done
for b in TivaneMac/tivane-vpn helper/com.tivanevpn.helper engine/cmd/tivane-engine/tivane-engine \
  tools/test-gateway/test-gateway; do
  [ -x "$build/$b" ] || { echo "no $build/$b"; exit 77; }
done

work=$(mktemp -d /tmp/shell-demo-test.XXXX)
failures=0
# Kept when a check fails, with the shots, for a look.
trap '[ "$failures" -gt 0 ] && echo "kept $work" || rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cat > "$work/hook.sh" <<'HOOK'
# Runs inside scripts/run once the app shows "Protected".
set -uo pipefail
source "$SRC/tools/demo/screen.sh"
out=$WORK
bad() { echo "$*" >> "$out/hook-failures"; }
main_win=$APP_WIN

# Everything that must be gone afterwards.
{
  echo "$APP_PID app"
  for f in "$DEMO_DIR"/*.pid "$DEMO_DIR"/*/*.pid; do echo "$(cat "$f") ${f#"$DEMO_DIR"/}"; done
  echo "$(grep -o '"enginePid":[0-9]*' "$DEMO_DIR/helper-state/session.json" | cut -d: -f2) engine"
} > "$out/pids"
echo "$DEMO_DIR" > "$out/demo-dir"
grep -q '"enginePid":[0-9]' "$DEMO_DIR/helper-state/session.json" || bad "the helper runs no engine"

# Where the origin saw the last request from: the gateway when it went
# through the tunnel, the client's uplink when not.
fetch_from() {
  ip netns exec "$NS_C" curl -sf --max-time 10 --resolve "demo.test:80:$ORIGIN_ADDR" \
    http://demo.test/ > "$out/page" || { echo "failed"; return; }
  grep -q "Hello from the origin" "$out/page" || { echo "wrong page"; return; }
  tail -n1 "$DEMO_DIR/origin/access.log" | awk '{print $1}'
}
tunnels() { ip -n "$NS_C" -o link show | grep -c ': utun' || true; }
# protected WHEN: one tunnel, and the page comes through it.
protected() {
  local from
  from=$(fetch_from)
  [ "$from" = "$GW_ORIGIN_ADDR" ] || bad "$1: the origin saw $from, not the gateway"
  [ "$(tunnels)" = 1 ] || bad "$1: $(tunnels) utun devices"
}
# released WHEN: the tunnel goes, and the page comes over the uplink.
released() {
  local from
  for _ in $(seq 1 100); do [ "$(tunnels)" = 0 ] && break; sleep 0.2; done
  [ "$(tunnels)" = 0 ] || bad "$1: the utun device is still there"
  from=$(fetch_from)
  [ "$from" = "$CLIENT_ADDR" ] || bad "$1: the origin saw $from, not the client's uplink"
}

# The saved shots: "Protected", and a readout that moved while curl ran.
python3 "$SRC/tools/demo/screen.py" alone "$SHOTS/tivane-vpn-connected.png" Protected >/dev/null ||
  bad "the connected window's shot does not read Protected"
r1=$(screen_readout "$SHOTS/tivane-vpn-speed-1.png")
r2=$(screen_readout "$SHOTS/tivane-vpn-speed-2.png")
case "$r1|$r2" in *KB/s*\|*KB/s* | *MB/s*\|*MB/s* | *KB/s*\|*MB/s* | *MB/s*\|*KB/s*) ;;
  *) bad "no download rate on the speed shots: \"$r1\" / \"$r2\"" ;; esac
[ "$r1" != "$r2" ] || bad "the speed readout did not move: \"$r1\""

protected "connected from the window"

# Another location while connected, as the page's hint invites: traffic is
# held while the app asks the service (beside the tunnel) for the new
# lease, then goes through the tunnel again.
screen_click Germany 20 || bad "no Germany in the location list"
for _ in $(seq 1 200); do grep -q "connected again on utun" "$DEMO_DIR/helper.log" && break; sleep 0.2; done
grep -q "connected again on utun" "$DEMO_DIR/helper.log" || bad "the helper never moved the tunnel"
if screen_wait "Protected" 40 alone >/dev/null; then
  screen_wait "Germany" 5 >/dev/null || bad "the page does not name Germany after the move"
  screen_shot "$SHOTS/tivane-vpn-moved.png"
  protected "moved to another location"
else
  bad "the move to another location did not end Protected"
fi

# Disconnect in the window: the traffic leaves the tunnel.
screen_click Disconnect 20 tallest || bad "no Disconnect button in the window"
screen_wait "Not protected" 40 >/dev/null || bad "the window never read Not protected"
released "disconnected from the window"

# The menu-bar item: registered with the watcher; a click opens the popover.
item=$(head -n1 "$DEMO_DIR/watcher.out")
[ -n "$item" ] || bad "the menu-bar item never registered"
DBUS_SESSION_BUS_ADDRESS=$DEMO_BUS dbus-send --session --type=method_call --dest="$item" \
  /StatusNotifierItem org.kde.StatusNotifierItem.Activate int32:200 int32:10
pop=""
for _ in $(seq 1 50); do
  pop=$(xdotool search --onlyvisible --pid "$APP_PID" --name '^Tivane VPN$' 2>/dev/null | grep -vx "$main_win" | head -n1)
  [ -n "$pop" ] && break
  sleep 0.1
done
if [ -z "$pop" ]; then
  bad "clicking the menu-bar item opened no popover"
else
  APP_WIN=$pop
  import -window "$pop" "$SHOTS/tivane-vpn-popover.png" 2>/dev/null
  screen_click Connect 20 tallest || bad "no Connect in the popover"
  screen_wait Connected 40 alone >/dev/null || bad "the popover never read Connected"
  import -window "$pop" "$SHOTS/tivane-vpn-popover-connected.png" 2>/dev/null
  protected "connected from the popover"
  screen_click Disconnect 20 tallest || bad "no Disconnect in the popover"
  screen_wait "Not connected" 40 >/dev/null || bad "the popover never read Not connected"
  released "disconnected from the popover"
fi
touch "$out/hook-done"
# Ctrl-C, as a user stops it.
kill -INT "$DEMO_RUN_PID"
HOOK

start=$(date +%s)
env -u DISPLAY SRC="$src" WORK="$work" SHOTS="$work/shots" TIVANE_BUILD_DIR="$build" \
  TIVANE_SHOT_DIR="$work/shots" TIVANE_RUN_HOOK="bash $work/hook.sh" \
  timeout -s INT 300 "$src/scripts/run" > "$work/run.log" 2>&1
status=$?
echo "scripts/run ended with $status after $(( $(date +%s) - start )) s"

[ "$status" = 130 ] || fail "scripts/run ended with $status, not 130 (its Ctrl-C)"
[ -f "$work/hook-done" ] || fail "the checks inside the connected stack did not run to the end"
[ -f "$work/hook-failures" ] && while read -r line; do fail "$line"; done < "$work/hook-failures"
[ -s "$work/shots/tivane-vpn-connected.png" ] || fail "no screenshot of the connected window"
grep -qE "the (app|helper)'s sanitizer report" "$work/run.log" && fail "a sanitizer found a fault"

# Nothing left: namespaces, their resolv.conf, processes, the private mounts, the run's folder.
tag=$(grep -o 'client tvrun[0-9]*c' "$work/run.log" | head -n1 | sed 's/client //; s/c$//')
if [ -z "$tag" ]; then
  fail "scripts/run printed no namespace names"
else
  left=$(ip netns list | grep -c "^$tag" || true)
  [ "$left" = 0 ] || fail "$left network namespaces of $tag are left"
  [ ! -e "/etc/netns/${tag}g" ] || fail "/etc/netns/${tag}g is left"
fi
if [ -f "$work/pids" ]; then
  # A process just killed may stay a moment as a zombie until reaped.
  while read -r p what; do
    [ -n "$p" ] || continue
    for _ in $(seq 1 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$p" 2>/dev/null && fail "$what, process $p ($(tr '\0' ' ' < "/proc/$p/cmdline"); $(awk '/^State/{print $2}' "/proc/$p/status")) is left"
  done < "$work/pids"
fi
if grep -ls tivane-demo-run /proc/[0-9]*/mountinfo >/dev/null 2>&1; then
  fail "a process still holds the demo's private mounts"
fi
if [ -f "$work/demo-dir" ] && [ -e "$(cat "$work/demo-dir")" ]; then
  fail "the run's folder $(cat "$work/demo-dir") is left"
fi

if [ "$failures" -gt 0 ]; then
  echo "---- scripts/run said:"
  cat "$work/run.log"
  exit 1
fi
echo "ok"
