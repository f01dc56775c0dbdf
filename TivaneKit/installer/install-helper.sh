# Installs or updates the helper and the engine from the app's bundle, as
# root. The app hands this text to `sh -s` after checking its digest, with
# TIVANE_BUNDLE set to its own bundle, which is the installed app.
set -eu
root=${TIVANE_ROOT:-/}
root=${root%/}
bundle=${TIVANE_BUNDLE:?}
app="$root/opt/Tivane VPN.app"
libexec="$root/usr/libexec/tivanevpn"
state="$root/var/lib/tivanevpn/helper"
unit="$root/etc/systemd/system/com.tivanevpn.helper.service"
rotate="$root/etc/logrotate.d/com.tivanevpn.helper"
account=_tivanevpn

[ "$bundle" -ef "$app" ] || { echo "the app is not at $app" >&2; exit 1; }

# Take the app out of the user's hands before copying anything out of it.
chown -R -P 0:0 "$app"
chmod -R go-w "$app"

# The engine's account: a system account with a user id between 200 and 400
# (the range the helper accepts) and no login. Only on the real system.
if [ -z "$root" ] && ! getent passwd "$account" >/dev/null; then
  id=200
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do
    id=$((id + 1))
    [ "$id" -le 400 ] || { echo "no free id between 200 and 400" >&2; exit 1; }
  done
  groupadd --system --gid "$id" "$account"
  useradd --system --uid "$id" --gid "$id" --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$account"
fi

systemd=
[ -z "$root" ] && [ -d /run/systemd/system ] && systemd=1

install -d -m 0755 -o 0 -g 0 "$libexec" "$(dirname "$unit")" "$(dirname "$rotate")"
install -d -m 0700 -o 0 -g 0 "$state"
# An update leaves the marker so that the old helper hands a live traffic
# hold to the new one instead of tearing it down.
if [ -n "$systemd" ] && systemctl is-active --quiet com.tivanevpn.helper; then
  : >"$state/update-hold"
  systemctl stop com.tivanevpn.helper
fi

services="$app/Contents/Library/LaunchServices"
installer="$app/Contents/Resources/Installer"
install -m 0755 -o 0 -g 0 "$services/com.tivanevpn.helper" "$libexec/com.tivanevpn.helper"
install -m 0755 -o 0 -g 0 "$services/com.tivanevpn.engine" "$libexec/tivane-engine"
install -m 0755 -o 0 -g 0 "$installer/uninstall.sh" "$libexec/uninstall.sh"
install -m 0644 -o 0 -g 0 "$installer/com.tivanevpn.helper.service" "$unit"
install -m 0644 -o 0 -g 0 "$installer/logrotate.conf" "$rotate"

if [ -n "$systemd" ]; then
  systemctl daemon-reload
  systemctl enable --now com.tivanevpn.helper
fi
