# The test gateway of the demo in the gateway namespace, and the parameter
# text the engine gets for it ($DEMO_DIR/params.txt). Needs demo-net.sh.

# The Vision flow name both ends hold.
demo_vision() {
  grep -o 'VISION = "[^"]*"' "$(dirname "${BASH_SOURCE[0]}")/../../korrin-core/proxy/vless/vless.h" | cut -d'"' -f2
}

# demo_gateway_up GATEWAY MODE [extra parameter lines...]
demo_gateway_up() {
  local gateway=$1 mode=$2
  shift 2
  local d="$DEMO_DIR/gateway" uuid sid priv pub old i
  mkdir -p "$d"
  # A gateway already up here goes first: its listener shares the port
  # (SO_REUSEPORT), so it would take some connections with its old keys and
  # answer the readiness probe below in the new one's place.
  if [ -f "$d/gateway.pid" ]; then
    old=$(cat "$d/gateway.pid")
    kill "$old" 2>/dev/null || true
    for i in $(seq 1 50); do kill -0 "$old" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$old" 2>/dev/null || true
    wait "$old" 2>/dev/null || true
    rm -f "$d/gateway.pid"
  fi
  openssl genpkey -algorithm X25519 -out "$d/x25519.pem" 2>/dev/null
  priv=$(openssl pkey -in "$d/x25519.pem" -outform DER | tail -c 32 | base64 | tr '+/' '-_' | tr -d '=\n')
  pub=$(openssl pkey -in "$d/x25519.pem" -pubout -outform DER | tail -c 32 | base64 | tr '+/' '-_' | tr -d '=\n')
  uuid=$(cat /proc/sys/kernel/random/uuid)
  sid=$(openssl rand -hex 4)
  cat > "$d/settings.json" <<JSON
{
  "listen": "$GW_ADDR",
  "port": 443,
  "reality": {
    "dest": "$ORIGIN_ADDR:443",
    "server_names": ["www.demo.test"],
    "private_key": "$priv",
    "short_ids": ["$sid"]
  },
  "users": [{"id": "$uuid", "flow": "$(demo_vision)", "email": "demo"}]
}
JSON
  ip netns exec "$NS_G" "$gateway" --config "$d/settings.json" > "$d/gateway.out" 2>&1 &
  echo $! > "$d/gateway.pid"
  for i in $(seq 1 50); do
    ip netns exec "$NS_G" bash -c "exec 3<>/dev/tcp/$GW_ADDR/443" 2>/dev/null && break
    sleep 0.1
  done
  {
    echo "ADDRESS=$GW_ADDR"
    echo "PORT=443"
    echo "ID=$uuid"
    echo "SNI=www.demo.test"
    echo "PBK=$pub"
    echo "SID=$sid"
    echo "FP=chrome"
    echo "DNS=$ORIGIN_ADDR"
    echo "MODE=$mode"
    local line
    for line in "$@"; do echo "$line"; done
    if [ "$mode" = smart ]; then echo "IFINDEX=$(ip netns exec "$NS_C" cat /sys/class/net/${DEMO_UPLINK:-c0}/ifindex)"; fi
  } > "$DEMO_DIR/params.txt"
}
