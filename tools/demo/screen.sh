# Reading and clicking the app's window as a person would: screenshots of
# the window $APP_WIN read by tools/demo/screen.py (tesseract), clicks and
# keys through xdotool. Needs DISPLAY and APP_WIN.

_screen_py="$(dirname "${BASH_SOURCE[0]}")/screen.py"

screen_shot() { import -window "$APP_WIN" "$1" 2>/dev/null; }

# screen_wait PHRASE SECONDS [alone]: once the phrase is on the window,
# prints where ("X Y H" lines, window pixels, best first); with "alone" only
# a line that is the phrase alone counts. Fails when it never shows.
screen_wait() {
  local phrase=$1 limit=$2 how=${3:-find} img end
  img=$(mktemp --suffix=.png)
  end=$(( $(date +%s) + limit ))
  while [ "$(date +%s)" -le "$end" ]; do
    if screen_shot "$img" && python3 "$_screen_py" "$how" "$img" "$phrase"; then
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
