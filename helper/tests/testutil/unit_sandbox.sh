#!/bin/sh
# Runs a command as the shipped unit would run the helper, in the caller's
# own mount namespace (unshare -m): every file system read-only but /proc,
# /sys and /dev (ProtectSystem=strict), the unit's ReadWritePaths writable
# again, with DIR/run standing in for /run; /home and /root empty
# (ProtectHome); then the unit's capability bounding set, NoNewPrivileges,
# UMask and open-files limit. DIR holds the run's passwd, group and
# resolv.conf, which are mounted over the machine's first (a resolv.conf
# that is a link stands in an overlay of /etc, DIR/etc-upper, and leads
# into DIR/run), and WRITABLE... are the folders the
# unit's StateDirectory and LogsDirectory stand for. Standard error goes to
# SANDBOX_LOG when it is set, opened as systemd opens StandardError, on the
# writable logs folder (a file open for writing elsewhere would keep its
# mount from turning read-only).
#
#   [SANDBOX_LOG=FILE] [SANDBOX_BINDS="SOURCE:TARGET..."] unit_sandbox.sh UNIT DIR WRITABLE... -- COMMAND...
set -eu
unit=$1 dir=$2
shift 2
writable=""
while [ "$1" != -- ]; do writable="$writable $1"; shift; done
shift
setting() { sed -n "s/^$1=//p" "$unit" | tail -1; }

mount --make-rprivate /
if [ -L "$dir/resolv.conf" ]; then
  # resolv.conf a link (resolvconf, NetworkManager): it stands in an overlay
  # of /etc that is this run's own, DIR/etc-upper.
  mkdir -p "$dir/etc-upper" "$dir/etc-work"
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$dir/etc-upper,workdir=$dir/etc-work" /etc
  rm -f /etc/resolv.conf
  cp -P "$dir/resolv.conf" /etc/resolv.conf
else
  mount --bind "$dir/resolv.conf" /etc/resolv.conf
fi
mount --bind "$dir/passwd" /etc/passwd
mount --bind "$dir/group" /etc/group
# SANDBOX_BINDS: more files of the run put in place, as SOURCE:TARGET pairs.
for b in ${SANDBOX_BINDS:-}; do mount --bind "${b%%:*}" "${b#*:}"; done
mkdir -p "$dir/run"
mount --bind "$dir/run" /run
for w in $writable; do mount --bind "$w" "$w"; done
if [ -n "${SANDBOX_LOG:-}" ]; then exec 2>>"$SANDBOX_LOG"; fi
# As systemd does: a ReadWritePaths entry without "-" that does not exist
# (links followed) fails the unit before it starts.
for p in $(setting ReadWritePaths); do
  case $p in -*) continue ;; esac
  [ -e "$p" ] || { echo "sandbox: ReadWritePaths=$p does not exist: the unit fails" >&2; exit 226; }
done

# Each mount point is read-only by itself; its own submounts are separate.
rw=""
for p in $(setting ReadWritePaths); do rw="$rw ${p#-}"; done
awk '{ print $5 }' /proc/self/mountinfo | sort -u | while read -r m; do
  case $m in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
  keep=no
  for p in $rw $writable; do
    case $m in "$p" | "$p"/*) keep=yes ;; esac
  done
  [ $keep = yes ] || mount -o remount,bind,ro "$m" || echo "sandbox: $m stays writable" >&2
done
if [ "$(setting ProtectHome)" = yes ]; then
  for h in /home /root; do [ -d "$h" ] && mount -t tmpfs -o ro,mode=0 tmpfs "$h"; done
fi

caps=$(setting CapabilityBoundingSet | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
nnp=""
[ "$(setting NoNewPrivileges)" = yes ] && nnp=--no-new-privs
umask "$(setting UMask)"
# The unit's open-files limit, or systemd's default for a service.
nofile=$(setting LimitNOFILE)
[ -n "$nofile" ] || nofile=1024:524288
case $nofile in *:*) ;; *) nofile=$nofile:$nofile ;; esac
# No higher than this run's hard limit, which a test may not raise.
soft=${nofile%%:*} hard=${nofile#*:} ours=$(ulimit -Hn)
[ "$ours" = unlimited ] || [ "$hard" -le "$ours" ] || hard=$ours
[ "$soft" -le "$hard" ] || soft=$hard
nofile=$soft:$hard
exec prlimit --nofile="$nofile" setpriv --bounding-set "-all,$caps" --inh-caps -all $nnp "$@"
