#!/usr/bin/env bash
# Screenshots of the app as it ships for review: the sign-in screen, the four
# pages and the popover, light and dark, at the window's least size, the
# composition root signed in to the service stand-in on a private Xvfb
# display with openbox. Prints the path of each file.
#
#   tools/demo/screenshots.sh [BUILD_DIR [OUT_DIR]]
#
# BUILD_DIR defaults to build/asan (the tivane_mac_tray_tests target built);
# OUT_DIR to BUILD_DIR/ui-screenshots.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/asan}
out=${2:-$build/ui-screenshots}
bin=$build/TivaneMac/tivane_mac_tray_tests
[ -x "$bin" ] || { echo "missing $bin: build the tivane_mac_tray_tests target" >&2; exit 1; }
mkdir -p "$out"
out=$(cd "$out" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:strict_string_checks=0}
TIVANE_SCREENSHOTS=$out "$bin" --gtest_filter='ShellX11Test.ScreenshotsOfEachPageAndThePopover' |
  sed -n 's/^screenshot: //p'
