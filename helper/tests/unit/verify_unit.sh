#!/bin/sh
# systemd's own check of the shipped unit: systemd-analyze verify, with the
# helper the unit starts put where ExecStart names it, in a mount namespace
# of this run (unshare -m) so that the machine's /usr/libexec is untouched.
#   verify_unit.sh UNIT HELPER_BINARY
# Exit 77 (skipped) without root, unshare or systemd-analyze.
set -eu
unit=$1 helper=$2
[ "$(id -u)" = 0 ] || { echo "skipped: needs root" >&2; exit 77; }
for t in systemd-analyze unshare; do
  command -v "$t" >/dev/null || { echo "skipped: $t is not installed" >&2; exit 77; }
done
[ -x "$helper" ] || { echo "skipped: no helper at $helper" >&2; exit 77; }
exec_start=$(sed -n 's/^ExecStart=//p' "$unit" | tail -1)
d=$(mktemp -d)
trap 'rm -rf "$d"' EXIT
mkdir -p "$d/upper" "$d/work" "$d/units"
cp "$unit" "$d/units/"
unshare -m sh -eu -c '
  d=$1 helper=$2 exec_start=$3 unit=$4
  mount --make-rprivate /
  dir=$(dirname "$exec_start")
  top=$(echo "$dir" | cut -d/ -f1-3)
  mount -t overlay overlay -o "lowerdir=$top,upperdir=$d/upper,workdir=$d/work" "$top"
  mkdir -p "$dir"
  cp "$helper" "$exec_start"
  systemd-analyze verify "$d/units/$(basename "$unit")"
' verify "$d" "$helper" "$exec_start" "$unit" >"$d/out" 2>&1 || { cat "$d/out" >&2; exit 1; }
# A warning (an unknown key, a bad value that systemd would ignore) fails too.
if [ -s "$d/out" ]; then cat "$d/out" >&2; exit 1; fi
echo "systemd-analyze verify: $(basename "$unit") passes"
