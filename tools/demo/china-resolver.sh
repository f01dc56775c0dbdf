# The China resolver of smart mode, stood in for in the demo's closed
# network: unbound serving DNS over HTTPS at that resolver's own address and
# path, in the origin namespace, answering from the origin's dnsmasq, with a
# certificate of the demo's CA for the address. Without it the resolver is
# unreachable here and every new name waits out its 1.2 s timeout, as it
# does only on a network that blocks the resolver. Sourced after
# demo-net.sh, called after demo_net_up; demo_net_down ends it with the
# origin namespace.

# The engine's first China resolver, https://ADDRESS/PATH.
demo_china_resolver_url() {
  grep -o 'chinaResolvers = {"[^"]*"' "$(dirname "${BASH_SOURCE[0]}")/../../engine/config.cc" | cut -d'"' -f2
}

demo_china_resolver_up() {
  local url host path d="$DEMO_DIR/china"
  url=$(demo_china_resolver_url)
  if ! [[ $url =~ ^https://([0-9.]+)(/.*)$ ]]; then
    echo "the China resolver ($url) is not an https URL with an IPv4 address" >&2
    return 1
  fi
  host=${BASH_REMATCH[1]} path=${BASH_REMATCH[2]}
  echo "== standing in for the China resolver $url: unbound at $host:443, answering from dnsmasq"
  mkdir -p "$d"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$host" \
    -keyout "$d/key.pem" -out "$d/cert.csr" 2>/dev/null
  printf 'subjectAltName=IP:%s\n' "$host" > "$d/san.ext"
  openssl x509 -req -in "$d/cert.csr" -CA "$DEMO_DIR/origin/ca.pem" -CAkey "$DEMO_DIR/origin/ca.key" \
    -CAcreateserial -days 2 -extfile "$d/san.ext" -out "$d/cert.pem" 2>/dev/null
  # The address is held inside the origin namespace and reached through the
  # gateway namespace, as the client's direct traffic goes; nothing leaves
  # this machine.
  ip -n "$NS_O" addr add "$host/32" dev lo
  ip -n "$NS_G" route add "$host/32" via "$ORIGIN_ADDR"
  cat > "$d/unbound.conf" <<CONF
server:
  interface: $host@443
  https-port: 443
  http-endpoint: "$path"
  tls-service-key: "$d/key.pem"
  tls-service-pem: "$d/cert.pem"
  access-control: 192.0.2.0/24 allow
  module-config: "iterator"
  num-threads: 1
  do-ip6: no
  do-daemonize: yes
  username: ""
  chroot: ""
  directory: "$d"
  pidfile: "$d/unbound.pid"
  use-syslog: no
  logfile: "$d/unbound.log"
forward-zone:
  name: "."
  forward-addr: $ORIGIN_ADDR
remote-control:
  control-enable: no
CONF
  # Daemonizes once it listens.
  ip netns exec "$NS_O" unbound -c "$d/unbound.conf" || {
    echo "unbound did not start:" >&2
    cat "$d/unbound.log" >&2 2>/dev/null
    return 1
  }
}
