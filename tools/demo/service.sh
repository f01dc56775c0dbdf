# The service the app's built-in origin names (203.0.113.10), made real
# for the demo: tools/service-standin in a namespace of its own, reached from
# the client namespace over a veth, under a certificate for that address
# from the demo's CA (the one demo-net.sh made for the origin). Needs
# demo-net.sh and demo-gateway.sh (params.txt) sourced and up.
#
#   client  (NS_C)  svc0 203.0.113.2/24
#   service (NS_S)  s0 203.0.113.10/24: the stand-in on TCP 443
#
# The /24 is on-link in the client namespace, so the app's requests go
# straight to it, beside the tunnel's routes, as to a service that sits
# outside the tunnel.

SERVICE_ADDR=203.0.113.10
SERVICE_PEER_ADDR=203.0.113.2
NS_S="${DEMO_TAG}s"
DEMO_EMAIL=demo@demo.test
DEMO_PASSWORD="tivane demo password"

demo_service_curl() {
  ip netns exec "$NS_C" curl -sS --max-time 5 --cacert "$DEMO_DIR/origin/ca.pem" "$@"
}

# demo_service_up STANDIN_SCRIPT [LEASE_SECONDS]
demo_service_up() {
  local script=$1 lease=${2:-120} d="$DEMO_DIR/service" o="$DEMO_DIR/origin"
  mkdir -p "$d"
  ip netns add "$NS_S"
  ip -n "$NS_S" link set lo up
  ip link add "${DEMO_TAG}v0" netns "$NS_C" type veth peer name "${DEMO_TAG}s0" netns "$NS_S"
  ip -n "$NS_C" link set "${DEMO_TAG}v0" name svc0
  ip -n "$NS_S" link set "${DEMO_TAG}s0" name s0
  ip -n "$NS_C" addr add "$SERVICE_PEER_ADDR/24" dev svc0
  ip -n "$NS_S" addr add "$SERVICE_ADDR/24" dev s0
  ip -n "$NS_C" link set svc0 up
  ip -n "$NS_S" link set s0 up
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$SERVICE_ADDR" \
    -keyout "$d/key.pem" -out "$d/cert.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\nextendedKeyUsage=serverAuth\n' "$SERVICE_ADDR" > "$d/san.ext"
  openssl x509 -req -in "$d/cert.csr" -CA "$o/ca.pem" -CAkey "$o/ca.key" -CAcreateserial -days 2 \
    -extfile "$d/san.ext" -out "$d/cert.pem" 2>/dev/null
  ip netns exec "$NS_S" python3 "$script" --host "$SERVICE_ADDR" --port 443 --cert "$d/cert.pem" \
    --key "$d/key.pem" --token "$(openssl rand -hex 16)" --lease-seconds "$lease" \
    > "$d/standin.out" 2>&1 &
  echo $! > "$d/standin.pid"
  local i
  for i in $(seq 1 100); do
    demo_service_curl -o /dev/null "https://$SERVICE_ADDR/health" 2>/dev/null && break
    sleep 0.1
  done
  demo_service_curl -o /dev/null "https://$SERVICE_ADDR/health" || {
    echo "the service stand-in did not start:" >&2
    cat "$d/standin.out" >&2
    return 1
  }
  # The demo account, made the way a new user makes one (the e-mailed code
  # of the stand-in is 123456).
  demo_service_curl -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"$DEMO_EMAIL\",\"code\":\"123456\",\"password\":\"$DEMO_PASSWORD\"}" \
    "https://$SERVICE_ADDR/v1/auth/verify"
  # Every lease hands out the demo's test gateway.
  python3 - "$DEMO_DIR/params.txt" > "$d/lease-shape.json" <<'PY'
import json, sys
kv = dict(l.rstrip("\n").split("=", 1) for l in open(sys.argv[1]) if "=" in l)
print(json.dumps({"gatewayId": "demo-gateway", "vless": {
    "address": kv["ADDRESS"], "port": int(kv["PORT"]), "id": kv["ID"], "flow": "VISION",
    "security": "reality", "serverName": kv["SNI"], "publicKey": kv["PBK"], "shortId": kv["SID"],
    "fingerprint": kv["FP"], "dns": [kv["DNS"]]}}))
PY
  demo_service_curl -o /dev/null -H 'Content-Type: application/json' -d @"$d/lease-shape.json" \
    "https://$SERVICE_ADDR/stand-in/lease-shape"
}

demo_service_down() {
  if [ -n "${DEMO_DIR:-}" ] && [ -f "$DEMO_DIR/service/standin.pid" ]; then
    kill "$(cat "$DEMO_DIR/service/standin.pid")" 2>/dev/null || true
  fi
  if ip netns pids "$NS_S" >/dev/null 2>&1; then
    ip netns pids "$NS_S" | xargs -r kill 2>/dev/null || true
    ip netns del "$NS_S" 2>/dev/null || true
  fi
}
