#!/bin/sh
# Timer arm/cancel cost before and after a change of common/clock, in one run:
# both programs are built from bench/timer_bench.cc with the same compiler and
# flags as the release preset, and run one after the other.
#   bench/timer_before_after.sh [BASE_COMMIT] [benchmark flags...]
set -eu
root=$(git rev-parse --show-toplevel)
base=${1:-HEAD}
[ $# -gt 0 ] && shift
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
build() {  # build DIR: the clock sources under DIR/common/clock
  g++ -std=c++20 -O3 -DNDEBUG -Wall -Wextra -Werror -I"$1" "$root/bench/timer_bench.cc" \
    $(ls "$1"/common/clock/*.cc | grep -v ticker.cc) -lbenchmark -lbenchmark_main -pthread -o "$1/timer_bench"
}
mkdir -p "$tmp/before/common/clock" "$tmp/after/common"
for f in $(git -C "$root" ls-tree --name-only "$base" korrin-core/common/clock/); do
  git -C "$root" show "$base:$f" > "$tmp/before/common/clock/$(basename "$f")"
done
cp -r "$root/korrin-core/common/clock" "$tmp/after/common/"
build "$tmp/before"
build "$tmp/after"
echo "load: $(uptime)"
echo "== before ($base)"; "$tmp/before/timer_bench" "$@"
echo "== after (working tree)"; "$tmp/after/timer_bench" "$@"
echo "load: $(uptime)"
