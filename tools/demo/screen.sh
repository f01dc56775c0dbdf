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
  # The moment of the click, for what is timed from it: xdotool returns a
  # tenth of a second after it (its delay between clicks).
  SCREEN_CLICKED_AT=$(date +%s.%N)
  xdotool mousemove --window "$APP_WIN" "${at%% *}" "$(cut -d' ' -f2 <<<"$at")" click 1
}

# screen_readout IMAGE: the speed readout's line ("... /s ...") read off a shot.
screen_readout() {
  local text
  text=$(python3 "$_screen_py" text "$1")
  grep -m1 '/s' <<<"$text" || true
}

# screen_record_start DIR: frames of the window into DIR, one every 40 ms,
# each named by the milliseconds since the epoch by which the window showed
# it, until screen_record_stop (tools/demo/frames.py: one X connection, where
# an import a frame spaced them a quarter of a second apart). The OCR of
# screen_wait takes a second or more a read on a busy machine; the frames
# tell when a text really appeared.
screen_record_start() {
  python3 "$(dirname "$_screen_py")/frames.py" "$APP_WIN" "$1" 40 &
  _screen_recorder=$!
}

screen_record_stop() {
  [ -n "${_screen_recorder:-}" ] || return 0
  kill "$_screen_recorder" 2>/dev/null || true
  wait "$_screen_recorder" 2>/dev/null || true
  _screen_recorder=""
}

# screen_first_ms DIR PHRASE [alone]: the time (ms since the epoch) of the
# first recorded frame that shows the phrase, found by halving, since once
# it shows it stays; nothing when no frame shows it.
screen_first_ms() {
  local dir=$1 phrase=$2 how=${3:-find} frames lo hi mid
  mapfile -t frames < <(ls "$dir" 2>/dev/null | sed -n 's/^\([0-9]*\)\.png$/\1/p' | sort -n)
  [ ${#frames[@]} -gt 0 ] || return 0
  lo=0 hi=$(( ${#frames[@]} - 1 ))
  python3 "$_screen_py" "$how" "$dir/${frames[hi]}.png" "$phrase" >/dev/null || return 0
  while [ "$lo" -lt "$hi" ]; do
    mid=$(( (lo + hi) / 2 ))
    if python3 "$_screen_py" "$how" "$dir/${frames[mid]}.png" "$phrase" >/dev/null; then
      hi=$mid
    else
      lo=$(( mid + 1 ))
    fi
  done
  echo "${frames[lo]}"
}
