#!/usr/bin/env bash
# Record-layer and handshake figures of platform/tls next to OpenSSL's own, in
# one run: `openssl speed` for the AEADs on 16 KiB blocks, our seal and open
# of 16 KiB records, and full handshakes per second against one s_server,
# with `openssl s_time -new` against the same server; then the same
# handshakes through the core's UClient (Chrome 133) and plain Client, and
# the plain Client's full against resumed handshakes in TLS 1.3 and 1.2.
#   bench/tls_bench.sh            (after: cmake --preset release && cmake --build build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
bin=build/release/bench/tls_bench
core_bin=build/release/bench/tls_core_bench
[ -x "$bin" ] && [ -x "$core_bin" ] || { echo "build first: cmake --preset release && cmake --build build/release" >&2; exit 1; }

dir=$(mktemp -d)
server=
server12=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -n "$server12" ]; then kill "$server12" 2>/dev/null || true; wait "$server12" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=bench CA" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
  -keyout "$dir/leaf.key" -out "$dir/leaf.csr" 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' > "$dir/ext"
openssl x509 -req -in "$dir/leaf.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial -days 2 \
  -extfile "$dir/ext" -out "$dir/leaf.pem" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl s_server -accept "127.0.0.1:$port" -cert "$dir/leaf.pem" -key "$dir/leaf.key" -cert_chain "$dir/ca.pem" \
  -tls1_3 -www -quiet </dev/null >"$dir/server.log" 2>&1 &
server=$!
port12=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
openssl s_server -accept "127.0.0.1:$port12" -cert "$dir/leaf.pem" -key "$dir/leaf.key" -cert_chain "$dir/ca.pem" \
  -tls1_2 -www -quiet </dev/null >"$dir/server12.log" 2>&1 &
server12=$!
for p in "$port" "$port12"; do
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && break
    sleep 0.05
  done
done

echo "== openssl speed, 16384-byte blocks"
for c in aes-128-gcm aes-256-gcm chacha20-poly1305; do
  openssl speed -evp "$c" -bytes 16384 -seconds 3 2>/dev/null | tail -1
done

echo "== platform/tls"
TIVANE_TLS_BENCH_PORT=$port TIVANE_TLS_BENCH_CA="$dir/ca.pem" "$bin" --benchmark_min_time=2

echo "== core TLS: UClient (Chrome 133) and plain Client, full and resumed (/13, /12: TLS version)"
TIVANE_TLS_BENCH_PORT=$port TIVANE_TLS_BENCH_PORT12=$port12 TIVANE_TLS_BENCH_CA="$dir/ca.pem" "$core_bin" \
  --benchmark_min_time=2

echo "== openssl s_time -new (10 s), same server"
openssl s_time -connect "127.0.0.1:$port" -new -time 10 2>/dev/null | grep -E "connections in|connections/user"
