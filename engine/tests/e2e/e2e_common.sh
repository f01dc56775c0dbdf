# Sourced by the engine's end-to-end scripts, after DEMO_TAG is set, with
# their own arguments ENGINE LAUNCHER GATEWAY: the skip checks (exit 77
# without root or without the test gateway), the demo's network and gateway
# functions, and the check counter with its summary.
engine=$1 launcher=$2 gateway=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 77; }
[ -x "$gateway" ] || { echo "skipped: no test gateway at $gateway"; exit 77; }

source "$root/tools/tun-launcher/demo-net.sh"
source "$root/tools/tun-launcher/demo-gateway.sh"

passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1)); echo "ok   $name"
  else
    failed=$((failed + 1)); echo "FAIL $name"
  fi
}
inc() { ip netns exec "$NS_C" "$@"; }
# The last line of a script: the counts, and its status.
summary() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
