# Namespaces of the local demo, the end-to-end checks and the benchmarks;
# sourced by scripts/run, engine/tests/e2e and bench/engine_*.
#
#   client  (NS_C)  utun0 172.19.0.2 (the engine), uplink $DEMO_UPLINK
#                   (c0 unless set, e.g. enp0s3 as Debian names it) 192.0.2.2/24
#   gateway (NS_G)  g0 192.0.2.1/24 (the test gateway on TCP 443), o0 192.0.0.97/28
#   origin  (NS_O)  o1 192.0.0.100/28: nginx (HTTP 80, HTTPS 443 as the
#                   camouflage target), dnsmasq on 53
#
# All addresses are reserved ranges that no public host holds, inside
# namespaces made here; no route leads out of them. The origin sits in the
# IETF protocol-assignment block because the gateway's direct outbound, like
# a real gateway's, refuses documentation and private targets, and the
# engine's "all" mode blocks private ones. The origin's names: demo.test,
# www.demo.test and 000dn.com (a China-listed name, for smart mode).

: "${DEMO_TAG:=tv$$}"
: "${DEMO_UPLINK:=c0}"
NS_C="${DEMO_TAG}c"
NS_G="${DEMO_TAG}g"
NS_O="${DEMO_TAG}o"
GW_ADDR=192.0.2.1
CLIENT_ADDR=192.0.2.2
GW_ORIGIN_ADDR=192.0.0.97
ORIGIN_ADDR=192.0.0.100
DEMO_DIR=""

demo_net_up() {
  DEMO_DIR=$(mktemp -d "/tmp/${DEMO_TAG}.XXXX")
  chmod 755 "$DEMO_DIR"
  ip netns add "$NS_C"
  ip netns add "$NS_G"
  # Names the gateway resolves for the client (VLESS carries names) are asked
  # of the origin's dnsmasq: ip netns exec mounts this over /etc/resolv.conf.
  mkdir -p "/etc/netns/$NS_G"
  echo "nameserver $ORIGIN_ADDR" > "/etc/netns/$NS_G/resolv.conf"
  ip netns add "$NS_O"
  for ns in "$NS_C" "$NS_G" "$NS_O"; do ip -n "$ns" link set lo up; done
  ip link add "${DEMO_TAG}c0" netns "$NS_C" type veth peer name "${DEMO_TAG}g0" netns "$NS_G"
  ip link add "${DEMO_TAG}o0" netns "$NS_G" type veth peer name "${DEMO_TAG}o1" netns "$NS_O"
  ip -n "$NS_C" link set "${DEMO_TAG}c0" name "$DEMO_UPLINK"
  ip -n "$NS_G" link set "${DEMO_TAG}g0" name g0
  ip -n "$NS_G" link set "${DEMO_TAG}o0" name o0
  ip -n "$NS_O" link set "${DEMO_TAG}o1" name o1
  ip -n "$NS_C" addr add "$CLIENT_ADDR/24" dev "$DEMO_UPLINK"
  ip -n "$NS_G" addr add "$GW_ADDR/24" dev g0
  ip -n "$NS_G" addr add "$GW_ORIGIN_ADDR/28" dev o0
  ip -n "$NS_O" addr add "$ORIGIN_ADDR/28" dev o1
  ip -n "$NS_C" link set "$DEMO_UPLINK" up
  ip -n "$NS_G" link set g0 up
  ip -n "$NS_G" link set o0 up
  ip -n "$NS_O" link set o1 up
  # The gateway namespace also routes the client's direct (smart-mode) traffic.
  ip netns exec "$NS_G" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$NS_O" route add 192.0.2.0/24 via "$GW_ORIGIN_ADDR"
  # The client's own uplink route, as a Mac's: it loses to utun0's default
  # once the engine runs, and serves sockets bound to the uplink (smart mode's
  # direct).
  ip -n "$NS_C" route add default via "$GW_ADDR" dev "$DEMO_UPLINK" metric 500
  demo_origin_up
}

demo_origin_up() {
  local d="$DEMO_DIR/origin"
  mkdir -p "$d/www" "$d/tmp"
  echo "Hello from the origin behind the Tivane tunnel." > "$d/www/index.html"
  head -c 1048576 /dev/urandom > "$d/www/blob.bin"
  # A CA of the demo's own signs the origin's certificate, which also answers
  # for the two public connectivity-check hosts of the health probe: they do
  # not exist in this closed network, so the origin stands in for them and
  # the engine is given this CA (and only this one) to trust.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=Tivane demo CA" -keyout "$d/ca.key" -out "$d/ca.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=www.demo.test" \
    -keyout "$d/key.pem" -out "$d/cert.csr" 2>/dev/null
  printf 'subjectAltName=DNS:www.demo.test,DNS:demo.test,DNS:www.google.com,DNS:cp.cloudflare.com\n' > "$d/san.ext"
  openssl x509 -req -in "$d/cert.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/san.ext" -out "$d/cert.pem" 2>/dev/null
  cat > "$d/nginx.conf" <<NGINX
worker_processes 1;
worker_rlimit_nofile 65536;
pid $d/nginx.pid;
error_log $d/error.log;
events { worker_connections 30000; }
http {
  access_log $d/access.log;
  client_body_temp_path $d/tmp; proxy_temp_path $d/tmp; fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp; scgi_temp_path $d/tmp;
  server {
    listen $ORIGIN_ADDR:80;
    listen $ORIGIN_ADDR:443 ssl;
    ssl_certificate $d/cert.pem;
    ssl_certificate_key $d/key.pem;
    ssl_protocols TLSv1.3;
    root $d/www;
    location = /generate_204 { return 204; }
    # The same files at a steady pace, for a readout that keeps moving.
    location /paced/ { alias $d/www/; limit_rate 300k; }
  }
}
NGINX
  ip netns exec "$NS_O" nginx -c "$d/nginx.conf"
  ip netns exec "$NS_O" dnsmasq --no-resolv --no-hosts --bind-interfaces --listen-address="$ORIGIN_ADDR" \
    --except-interface=lo --address=/demo.test/"$ORIGIN_ADDR" --address=/000dn.com/"$ORIGIN_ADDR" \
    --address=/www.google.com/"$ORIGIN_ADDR" --address=/cp.cloudflare.com/"$ORIGIN_ADDR" \
    --pid-file="$d/dnsmasq.pid" --log-facility="$d/dnsmasq.log"
}

# demo_tun_queues_held PID: whether the engine PID reads the tunnel on every
# worker (a queue a core, at most 64), which the privileged side attaches and
# hands over: it holds descriptor 3 and its device's duplicate, and at least
# one descriptor of each further queue. Prints what it found when not.
demo_tun_queues_held() {
  local want have=0 f
  want=$(nproc)
  [ "$want" -le 64 ] || want=64
  for f in /proc/"$1"/fdinfo/*; do
    grep -q '^iff:' "$f" 2>/dev/null && have=$((have + 1))
  done
  [ "$have" -ge $((2 + want - 1)) ] && return 0
  echo "  $have TUN descriptors for $want workers; /dev/net/tun is $(stat -c %a /dev/net/tun)"
  return 1
}

# Starts the engine in the client namespace through the launcher with the
# parameter text in $1; its report lines go to $DEMO_DIR/engine.out. The
# engine runs until demo_engine_down closes its standard input.
demo_engine_up() {
  local params=$1 launcher=$2 engine=$3
  mkfifo "$DEMO_DIR/engine.in"
  : > "$DEMO_DIR/engine.out"
  chmod 644 "$params"
  # DEMO_LAUNCHER_ARGS adds launcher options (the benchmark's "--offload off").
  # shellcheck disable=SC2086
  ip netns exec "$NS_C" "$launcher" ${DEMO_LAUNCHER_ARGS:-} --env "SSL_CERT_FILE=$DEMO_DIR/origin/ca.pem" "$params" "$engine" \
    < "$DEMO_DIR/engine.in" > "$DEMO_DIR/engine.out" 2> "$DEMO_DIR/engine.err" &
  ENGINE_PID=$!
  exec {ENGINE_IN}> "$DEMO_DIR/engine.in"
  local i
  for i in $(seq 1 100); do
    grep -qx running "$DEMO_DIR/engine.out" && break
    kill -0 "$ENGINE_PID" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qx running "$DEMO_DIR/engine.out"; then
    echo "the engine did not start:" >&2
    cat "$DEMO_DIR/engine.err" >&2
    return 1
  fi
  # Everything but the gateway's own link goes into the tunnel, as the
  # helper's routes do; the route goes with the device.
  ip -n "$NS_C" route add default dev utun0 metric 0
}

demo_engine_down() {
  if [ -n "${ENGINE_IN:-}" ]; then exec {ENGINE_IN}>&-; ENGINE_IN=""; fi
  if [ -n "${ENGINE_PID:-}" ]; then
    local i
    for i in $(seq 1 50); do kill -0 "$ENGINE_PID" 2>/dev/null || break; sleep 0.1; done
    kill "$ENGINE_PID" 2>/dev/null || true
    # An engine that does not stop is said and killed, so that the run ends.
    for i in $(seq 1 100); do kill -0 "$ENGINE_PID" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$ENGINE_PID" 2>/dev/null; then
      echo "  the engine did not end within 10 s of SIGTERM: killed" >&2
      kill -9 "$ENGINE_PID" 2>/dev/null || true
    fi
    ENGINE_STATUS=0
    wait "$ENGINE_PID" 2>/dev/null || ENGINE_STATUS=$?
    ENGINE_PID=""
  fi
}

demo_net_down() {
  demo_engine_down
  local f
  # Without the run's folder its pid files are not looked for: "/*/*.pid"
  # would name the host's own daemons.
  if [ -n "$DEMO_DIR" ]; then
    for f in "$DEMO_DIR"/*/*.pid "$DEMO_DIR"/*.pid; do
      [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null || true
    done
  fi
  for ns in "$NS_C" "$NS_G" "$NS_O"; do
    if ip netns pids "$ns" >/dev/null 2>&1; then
      ip netns pids "$ns" | xargs -r kill 2>/dev/null || true
      ip netns del "$ns" 2>/dev/null || true
    fi
  done
  rm -rf "/etc/netns/$NS_G"
  [ -n "$DEMO_DIR" ] && rm -rf "$DEMO_DIR"
  DEMO_DIR=""
}
