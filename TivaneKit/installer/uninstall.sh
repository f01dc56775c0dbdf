# Removes the helper, the engine and their files, as root; the app stays.
#   uninstall.sh --keep-app-for UID
# The helper is stopped and then run once with -undo, so that none of its
# system changes (the traffic hold, routes, DNS) outlives it.
set -eu
root=${TIVANE_ROOT:-/}
root=${root%/}
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --keep-app-for) keep=${2:?}; shift 2 ;;
    *) echo "unexpected argument $1" >&2; exit 2 ;;
  esac
done
case $keep in
  '' | *[!0-9]*) echo "usage: uninstall.sh --keep-app-for UID" >&2; exit 2 ;;
esac
app="$root/opt/Tivane VPN.app"
libexec="$root/usr/libexec/tivanevpn"
state="$root/var/lib/tivanevpn/helper"
unit="$root/etc/systemd/system/com.tivanevpn.helper.service"
rotate="$root/etc/logrotate.d/com.tivanevpn.helper"

if [ -z "$root" ] && [ -d /run/systemd/system ]; then
  systemctl disable --now com.tivanevpn.helper 2>/dev/null || true
fi
if [ -x "$libexec/com.tivanevpn.helper" ]; then
  "$libexec/com.tivanevpn.helper" -undo -state "$state" || true
fi
rm -f "$unit" "$rotate" "$libexec/com.tivanevpn.helper" "$libexec/tivane-engine"
rm -rf "$state"
[ -z "$root" ] && [ -d /run/systemd/system ] && systemctl daemon-reload || true
# The app is the user's again, for them to put away.
[ -d "$app" ] && chown -R -P "$keep" "$app"
rm -f "$libexec/uninstall.sh"
rmdir "$libexec" 2>/dev/null || true
