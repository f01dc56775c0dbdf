#!/usr/bin/env bash
# tools/demo/screen.sh reads a window the way the demo's sign-in does, on a
# busy machine: each tesseract run waits a while first. The "window" is a
# series of frames by time since the step changed, as the app draws them:
# the old step fading out over the new one, then the new one at rest.
#
#   screen_read_test.sh SOURCE_DIR        exit 77: skipped
set -uo pipefail
src=$1
for t in convert compare identify tesseract; do
  command -v "$t" >/dev/null || { echo "$t is not installed"; exit 77; }
done
[ -x /usr/bin/python3 ] || { echo "no /usr/bin/python3"; exit 77; }

work=$(mktemp -d /tmp/screen-read-test.XXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failures=0
fail() { echo "FAIL: $*"; ok=0; }

# A loaded machine: every read starts late.
mkdir "$work/bin"
cat > "$work/bin/tesseract" <<SHIM
#!/bin/sh
sleep "\${TESSERACT_DELAY:-0}"
exec $(command -v tesseract) "\$@"
SHIM
chmod +x "$work/bin/tesseract"
export PATH="$work/bin:/usr/bin:$PATH"

# White text on the dark page, like the sign-in steps.
step() {
  local out=$1 title=$2 line=$3 button=$4
  convert -size 640x260 xc:'#0B1220' -font DejaVu-Sans -fill white -gravity north \
    -pointsize 30 -annotate +0+45 "$title" -pointsize 18 -annotate +0+105 "$line" \
    -annotate +0+155 "$button" "$out"
}
step "$work/old.png" "Welcome" "Sign in to your account, or create one" "Create account"
step "$work/new.png" "Sign in" "Enter the email of your account." "Continue"
# The cross-fade: the new step comes up through the old one.
for a in 20 40 60 80; do
  convert "$work/old.png" "$work/new.png" -compose blend -define compose:args=$a -composite \
    "$work/fade$a.png"
done
# A window that never rests: the new step with a mark that keeps moving.
convert "$work/new.png" -fill '#4064F8' -draw 'rectangle 20,200 60,240' "$work/moving0.png"
convert "$work/new.png" -fill '#4064F8' -draw 'rectangle 580,200 620,240' "$work/moving1.png"

source "$src/tools/demo/screen.sh"
APP_WIN=unused
# The window as it looks now: frame by tenths of a second since t0.
screen_shot() {
  local ms=$(( $(date +%s%N) / 1000000 - t0 )) frame
  case "$scene" in
    fade)
      case $(( ms / 100 )) in
        0) frame=fade20 ;; 1) frame=fade40 ;; 2) frame=fade60 ;; 3) frame=fade80 ;; *) frame=new ;;
      esac ;;
    moving) frame=moving$(( (ms / 100) % 2 )) ;;
  esac
  cp "$work/$frame.png" "$1"
}

# scene, phrase, seconds to wait, tesseract's delay, whether it is found
cases=(
  "fade|Enter the email of your account|4|1.5|yes"
  "moving|Enter the email of your account|6|0.5|yes"
  "fade|Forgot password|2|0|no"
)
for c in "${cases[@]}"; do
  IFS='|' read -r scene phrase limit delay expect <<<"$c"
  ok=1
  export TESSERACT_DELAY=$delay
  SCREEN_FAIL_SHOT=$work/failed.png
  rm -f "$SCREEN_FAIL_SHOT"
  t0=$(( $(date +%s%N) / 1000000 ))
  at=$(screen_wait "$phrase" "$limit" 2>"$work/err")
  status=$?
  took=$(( $(date +%s%N) / 1000000 - t0 ))
  what="$scene, \"$phrase\" within $limit s (reads $delay s late)"
  if [ "$expect" = yes ]; then
    if [ "$status" -ne 0 ]; then
      fail "$what: not found in $took ms: $(head -n1 "$work/err")"
    else
      # Where the line is drawn: centred, 105 px down plus half its height.
      read -r x y _ <<<"$(head -n1 <<<"$at")"
      { [ "${x:-0}" -gt 300 ] && [ "$x" -lt 340 ] && [ "$y" -gt 105 ] && [ "$y" -lt 135 ]; } ||
        fail "$what: read at \"$at\""
    fi
  else
    if [ "$status" -eq 0 ]; then
      fail "$what: found at \"$at\""
    else
      grep -qF "\"$phrase\" did not show on the window in $limit s; it read:" "$work/err" ||
        fail "$what: said \"$(head -n1 "$work/err")\""
      [ -s "$SCREEN_FAIL_SHOT" ] || fail "$what: no shot kept"
    fi
  fi
  if [ "$ok" = 1 ]; then
    passed=$((passed + 1))
    echo "ok: $what ($took ms)"
  else
    failures=$((failures + 1))
  fi
done

echo "$passed passed, $failures failed"
[ "$failures" -eq 0 ]
