# Set-up and tear-down shared by the bench scripts that run in network
# namespaces of their own. Sourced; needs bash and root.
#
#   source "$(dirname "$0")/lib.sh"
#
# Sourcing installs the exit trap: on any way out, the hooks given to
# bench_at_exit run (last first), then the processes given to bench_pid are
# killed, then every namespace made by bench_ns loses its processes and is
# deleted, then the folders of bench_dir are removed. INT and TERM end the
# script with status 130, through the same trap.

BENCH_HOOKS=()
BENCH_PIDS=()
BENCH_NS=()
BENCH_DIRS=()

bench_cleanup() {
  trap - EXIT INT TERM
  local i p n d
  for ((i = ${#BENCH_HOOKS[@]} - 1; i >= 0; i--)); do eval "${BENCH_HOOKS[i]}" || true; done
  for p in "${BENCH_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  for n in "${BENCH_NS[@]}"; do
    ip netns pids "$n" 2>/dev/null | xargs -r kill -9 2>/dev/null || true
    ip netns del "$n" 2>/dev/null || true
  done
  for d in "${BENCH_DIRS[@]}"; do rm -rf "$d"; done
}
trap bench_cleanup EXIT
trap 'exit 130' INT TERM

# bench_at_exit COMMAND: run at exit, before the processes and namespaces go.
bench_at_exit() { BENCH_HOOKS+=("$1"); }

# bench_pid PID...: killed at exit.
bench_pid() { BENCH_PIDS+=("$@"); }

# bench_ns NAME...: new namespaces with loopback up, deleted at exit.
bench_ns() {
  local n
  for n in "$@"; do
    ip netns add "$n"
    BENCH_NS+=("$n")
    ip -n "$n" link set lo up
  done
}

# bench_veth NS_A IF_A ADDR_A NS_B IF_B ADDR_B: a veth pair between two
# namespaces, addresses in CIDR form ("" for none), both ends up.
bench_veth() {
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4"
  [ -z "$3" ] || ip -n "$1" addr add "$3" dev "$2"
  [ -z "$6" ] || ip -n "$4" addr add "$6" dev "$5"
  ip -n "$1" link set "$2" up
  ip -n "$4" link set "$5" up
}

# bench_dir VAR PREFIX: a fresh folder under /tmp in VAR, removed at exit.
bench_dir() {
  local d
  d=$(mktemp -d "/tmp/$2-XXXXXX")
  BENCH_DIRS+=("$d")
  printf -v "$1" %s "$d"
}

# bench_etc_overlay DIR: the command that mounts an overlay of /etc with its
# changes in DIR, for a mount namespace of a run's own (unshare -m): files a
# helper writes beside /etc/resolv.conf then stay out of the machine's /etc,
# where parallel runs see them. Without overlays /etc stays as it is.
bench_etc_overlay() {
  mkdir -p "$1/etc-upper" "$1/etc-work"
  echo "{ mount -t overlay overlay -o lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work /etc || true; }"
}

# bench_chain TAG NET: client, gateway and origin namespaces ($TAG-c, -g, -o
# in BENCH_C, BENCH_G, BENCH_O) on two veth links, NET.1.1 (c0) to NET.1.2
# (g0) and NET.2.1 (g1) to NET.2.2 (o0), /24 each.
bench_chain() {
  BENCH_C=$1-c BENCH_G=$1-g BENCH_O=$1-o
  bench_ns "$BENCH_C" "$BENCH_G" "$BENCH_O"
  bench_veth "$BENCH_C" c0 "$2.1.1/24" "$BENCH_G" g0 "$2.1.2/24"
  bench_veth "$BENCH_G" g1 "$2.2.1/24" "$BENCH_O" o0 "$2.2.2/24"
}

# bench_reality_gateway GATEWAY DIR NS LISTEN FLOW ID: the test gateway in NS
# on LISTEN:443 under REALITY for the user ID with FLOW, and its camouflage
# site (openssl s_server on 127.0.0.1:8443 with a throwaway certificate).
# Sets BENCH_GW_PID and BENCH_GW_PUB (the public key); its report lines go
# to DIR/gateway.stats.
bench_reality_gateway() {
  local gw=$1 dir=$2 ns=$3 listen=$4 flow=$5 id=$6 keys priv
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=camo \
    -keyout "$dir/camo.key" -out "$dir/camo.pem" 2>/dev/null
  keys=$("$gw" --genkey)
  priv=$(sed -n 's/^private_key=//p' <<<"$keys")
  BENCH_GW_PUB=$(sed -n 's/^public_key=//p' <<<"$keys")
  cat > "$dir/gateway.json" <<EOF
{"listen": "$listen", "port": 443,
 "reality": {"dest": "127.0.0.1:8443", "server_names": ["www.example.com"], "private_key": "$priv",
             "short_ids": ["0a1b2c3d"]},
 "users": [{"id": "$id", "flow": "$flow", "email": "bench"}], "log_level": "error"}
EOF
  ip netns exec "$ns" sh -c "openssl s_server -accept 127.0.0.1:8443 -cert $dir/camo.pem -key $dir/camo.key -www </dev/null >/dev/null 2>&1 &"
  ip netns exec "$ns" "$gw" --config "$dir/gateway.json" --stats "$dir/gateway.stats" >"$dir/gateway.log" 2>&1 &
  BENCH_GW_PID=$!
  local _
  for _ in $(seq 100); do grep -q '"ready"' "$dir/gateway.stats" 2>/dev/null && break; sleep 0.1; done
}

# bench_wg NS_A IF_A ADDR_A NS_B IF_B ADDR_B ENDPOINT_B ALLOWED_B: Debian's
# wireguard-go at both ends, fresh keys, NS_B listening on ENDPOINT_B
# (ip:port) and taking only ALLOWED_B from NS_A, which sends everything it
# routes there; MTU 1420, interfaces up with ADDR_A and ADDR_B (CIDR). The
# control sockets (/var/run/wireguard/IF.sock) are not per namespace: give
# interface names of the run's own. Both processes are killed at exit; their
# pids in BENCH_WG_PIDS.
bench_wg() {
  local ka kb i
  ka=$(wg genkey); kb=$(wg genkey)
  BENCH_WG_PIDS=()
  WG_PROCESS_FOREGROUND=1 ip netns exec "$1" wireguard-go "$2" >/dev/null 2>&1 & BENCH_WG_PIDS+=($!)
  WG_PROCESS_FOREGROUND=1 ip netns exec "$4" wireguard-go "$5" >/dev/null 2>&1 & BENCH_WG_PIDS+=($!)
  bench_pid "${BENCH_WG_PIDS[@]}"
  for i in $(seq 1 50); do
    ip -n "$1" link show "$2" >/dev/null 2>&1 && ip -n "$4" link show "$5" >/dev/null 2>&1 && break
    sleep 0.1
  done
  ip netns exec "$1" wg set "$2" private-key <(echo "$ka") \
    peer "$(echo "$kb" | wg pubkey)" endpoint "$7" allowed-ips 0.0.0.0/0
  ip netns exec "$4" wg set "$5" private-key <(echo "$kb") listen-port "${7##*:}" \
    peer "$(echo "$ka" | wg pubkey)" allowed-ips "$8"
  ip -n "$1" addr add "$3" dev "$2"; ip -n "$1" link set "$2" mtu 1420 up
  ip -n "$4" addr add "$6" dev "$5"; ip -n "$4" link set "$5" mtu 1420 up
}
