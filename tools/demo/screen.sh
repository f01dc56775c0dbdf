# Reading and clicking the app's window as a person would: screenshots of
# the window $APP_WIN read by tools/demo/screen.py (tesseract), clicks and
# keys through xdotool. Needs DISPLAY and APP_WIN.

_screen_py="$(dirname "${BASH_SOURCE[0]}")/screen.py"

screen_shot() { import -window "$APP_WIN" "$1" 2>/dev/null; }

# screen_still IMAGE: a shot of the window once it has stopped moving, as a
# person reads it. A shot taken in a step's cross-fade holds two steps at
# once; reading it fails, and on a busy machine its reads take longer than
# the whole wait. So shots are taken a tenth of a second apart until two of
# them differ in less than one pixel in 500 (a blinking text cursor, a
# counter ticking); a window that keeps moving is taken as it is after 1.5 s.
screen_still() {
  local img=$1 next changed total until_ms
  next=$(mktemp --suffix=.png)
  screen_shot "$img" || { rm -f "$next"; return 1; }
  until_ms=$(( $(date +%s%N) / 1000000 + 1500 ))
  while [ "$(( $(date +%s%N) / 1000000 ))" -lt "$until_ms" ]; do
    sleep 0.1
    screen_shot "$next" || break
    # Pixels that differ: a count, or an error when the size changed.
    changed=$(compare -metric AE -fuzz 3% "$img" "$next" null: 2>&1 >/dev/null || true)
    total=$(identify -format '%[fx:w*h]' "$next" 2>/dev/null || true)
    mv -f "$next" "$img"
    awk -v c="$changed" -v t="${total:-0}" \
      'BEGIN { exit !(c ~ /^[0-9.e+]+$/ && t > 0 && c * 500 < t) }' && break
  done
  rm -f "$next"
}

# screen_wait PHRASE SECONDS [alone]: once the phrase is on the window,
# prints where ("X Y H" lines, window pixels, best first); with "alone" only
# a line that is the phrase alone counts. Fails when it never shows.
screen_wait() {
  local phrase=$1 limit=$2 how=${3:-find} img end
  img=$(mktemp --suffix=.png)
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -le "$end" ]; do
    if screen_still "$img" && python3 "$_screen_py" "$how" "$img" "$phrase"; then
      rm -f "$img"
      return 0
    fi
    sleep 0.3
  done
  echo "\"$phrase\" did not show on the window in $limit s; it read:" >&2
  python3 "$_screen_py" text "$img" | sed 's/^/    /' >&2
  if [ -n "${SCREEN_FAIL_SHOT:-}" ]; then
    cp "$img" "$SCREEN_FAIL_SHOT" && echo "    (saved as $SCREEN_FAIL_SHOT)" >&2
  fi
  rm -f "$img"
  return 1
}

# screen_click PHRASE SECONDS [tallest]: waits for the phrase and clicks the
# middle of the best place it was read, or of the tallest (a button's label
# is set larger than the same word in a list).
screen_click() {
  local at
  at=$(screen_wait "$1" "$2") || return 1
  if [ "${3:-}" = tallest ]; then
    at=$(sort -k3,3nr <<<"$at" | head -n1)
  else
    at=$(head -n1 <<<"$at")
  fi
  xdotool windowactivate --sync "$APP_WIN" >/dev/null 2>&1 || xdotool windowfocus "$APP_WIN" || true
  xdotool mousemove --window "$APP_WIN" "${at%% *}" "$(cut -d' ' -f2 <<<"$at")" click 1
}

# screen_readout IMAGE: the speed readout's line ("... /s ...") read off a shot.
screen_readout() {
  local text
  text=$(python3 "$_screen_py" text "$1")
  grep -m1 '/s' <<<"$text" || true
}
