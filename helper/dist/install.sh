#!/bin/sh
# Installs (or updates) the app, the helper and the engine from a build
# folder on this machine, the way the app itself does it: the bundle goes to
# /opt and its own installer script does the rest as root.
#   install.sh BUILD_DIR     (after `cmake --build BUILD_DIR --target tivane-bundle`)
set -eu
build=${1:?usage: install.sh BUILD_DIR}
app="/opt/Tivane VPN.app"
[ -d "$build/bundle/Tivane VPN.app" ] || { echo "no bundle in $build; build the tivane-bundle target" >&2; exit 1; }
rm -rf "$app.new"
cp -R "$build/bundle/Tivane VPN.app" "$app.new"
rm -rf "$app"
mv "$app.new" "$app"
TIVANE_BUNDLE=$app sh "$app/Contents/Resources/Installer/install-helper.sh"
