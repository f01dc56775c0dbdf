#!/usr/bin/env bash
# The demo's frame recorder (tools/demo/screen.sh, frames.py) on a real X
# server: a window that shows "Connecting…" and then, at a moment noted
# just before the change, "Protected". The first frame that reads
# "Protected" must not be named before that moment (a frame named when its
# capture began, as import's were, can claim a time the window had not
# shown yet), and no frame before it may read it.
#
#   screen_record_test.sh SOURCE_DIR        exit 77: skipped
set -uo pipefail
src=$1
for t in Xvfb convert display tesseract xwininfo; do
  command -v "$t" >/dev/null || { echo "$t is not installed"; exit 77; }
done
[ -x /usr/bin/python3 ] || { echo "no /usr/bin/python3"; exit 77; }

work=$(mktemp -d /tmp/screen-record-test.XXXX)
xvfb=""
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 640x260x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb=$!
read -r -t 10 n < "$work/display" || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$n"

page() {
  convert -size 640x260 xc:'#0B1220' -font DejaVu-Sans -fill white -gravity north \
    -pointsize 30 -annotate +0+45 "$2" -pointsize 18 -annotate +0+105 "Germany" "$1"
}
page "$work/before.png" "Connecting…"
page "$work/after.png" "Protected"

source "$src/tools/demo/screen.sh"
# The root window stands for the app's: display(1) paints a page on it.
APP_WIN=$(xwininfo -root | awk '/Window id:/ {print $4}')
passed=0 failures=0

display -window root "$work/before.png"
screen_record_start "$work/frames"
sleep 1
changed=$(( $(date +%s%N) / 1000000 ))
display -window root "$work/after.png"
sleep 1
screen_record_stop

first=$(screen_first_ms "$work/frames" "Protected" alone)
frames=$(ls "$work/frames" | sed -n 's/^\([0-9]*\)\.png$/\1/p' | sort -n)
earlier=$(awk -v c="$changed" '$1 < c' <<<"$frames" | tail -n1)
if [ -z "$first" ]; then
  echo "FAIL: no frame reads \"Protected\" ($(wc -l <<<"$frames") frames)"
  failures=$((failures + 1))
elif [ "$first" -lt "$changed" ]; then
  echo "FAIL: the first frame that reads \"Protected\" is named $((changed - first)) ms before the change"
  failures=$((failures + 1))
elif [ -z "$earlier" ]; then
  echo "FAIL: no frame before the change"
  failures=$((failures + 1))
elif python3 "$src/tools/demo/screen.py" alone "$work/frames/$earlier.png" "Protected" >/dev/null; then
  echo "FAIL: the last frame before the change reads \"Protected\""
  failures=$((failures + 1))
else
  echo "ok: \"Protected\" first in the frame named $((first - changed)) ms after the change"
  passed=$((passed + 1))
fi

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
