#!/bin/sh
# Installs (or updates) the helper, the engine and the app from a build
# folder, creates the engine's account, and (re)starts the helper. An update
# writes the update-hold marker first, so that the old helper keeps traffic
# held for the new one instead of tearing the session down.
#   install.sh BUILD_DIR
set -eu
build=${1:?usage: install.sh BUILD_DIR}
libexec=/usr/libexec/tivanevpn
state=/var/lib/tivanevpn/helper
account=_tivanevpn

# The engine's account: a system account with a user id between 200 and
# 400, the range the helper accepts, and no login.
if ! getent passwd "$account" >/dev/null; then
  id=200
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do
    id=$((id + 1))
    [ "$id" -le 400 ] || { echo "no free id between 200 and 400" >&2; exit 1; }
  done
  groupadd --system --gid "$id" "$account"
  useradd --system --uid "$id" --gid "$id" --no-create-home --home-dir /nonexistent \
    --shell /usr/sbin/nologin "$account"
fi

install -d -m 0755 "$libexec"
install -d -m 0700 "$state"
if systemctl is-active --quiet com.tivanevpn.helper; then
  : >"$state/update-hold"
  systemctl stop com.tivanevpn.helper
fi
install -m 0755 -o root -g root "$build/helper/com.tivanevpn.helper" "$libexec/com.tivanevpn.helper"
install -m 0755 -o root -g root "$build/engine/cmd/tivane-engine/tivane-engine" "$libexec/tivane-engine"
install -m 0644 "$(dirname "$0")/com.tivanevpn.helper.service" /etc/systemd/system/com.tivanevpn.helper.service
systemctl daemon-reload
systemctl enable --now com.tivanevpn.helper
