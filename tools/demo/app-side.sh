#!/usr/bin/env bash
# The app's side of the demo, run in the client namespace inside a mount
# namespace of its own (ip netns exec NS unshare -m ... app-side.sh), so
# that nothing here is seen by the host:
#   - /etc/ssl/certs/ca-certificates.crt is the system bundle plus the
#     demo's CA, which the app's HTTP and the engine's probes trust;
#   - /run is a private tmpfs, where the helper's socket lives;
#   - /etc is an overlay of the run's own, so that what the helper writes
#     beside resolv.conf never reaches the machine's /etc or other runs;
#   - /etc/passwd and /etc/group add the engine's account, resolv.conf is
#     the run's own.
# It starts the helper (its pid in DIR/helper.pid), waits for its socket,
# then becomes the app.
#
#   app-side.sh DIR HELPER ENGINE APP
set -euo pipefail
dir=$1 helper=$2 engine=$3 app=$4
mount --make-rprivate /
mkdir -p "$dir/etc-upper" "$dir/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work" /etc
mount --bind "$dir/ca-bundle.crt" /etc/ssl/certs/ca-certificates.crt
mount --bind "$dir/passwd" /etc/passwd
mount --bind "$dir/group" /etc/group
mount --bind "$dir/resolv.conf" /etc/resolv.conf
mount -t tmpfs -o mode=755 tivane-demo-run /run
install -m 0755 "$engine" "$dir/tivane-engine"
socket=/var/run/com.tivanevpn.helper.socket
"$helper" -socket "$socket" -state "$dir/helper-state" -app "$app" -engine "$dir/tivane-engine" \
  2>>"$dir/helper.log" </dev/null &
echo $! > "$dir/helper.pid"
for _ in $(seq 1 100); do [ -S "$socket" ] && break; sleep 0.1; done
[ -S "$socket" ] || { echo "the helper did not start:" >&2; cat "$dir/helper.log" >&2; exit 1; }
exec "$app"
