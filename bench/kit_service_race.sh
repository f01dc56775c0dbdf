#!/usr/bin/env bash
# Runs kit_service_bench in a network namespace of its own (needs root):
# loopback nginx with TLS as the healthy endpoint, a second nginx whose port
# nftables drops as the blackholed primary.
#   bench/kit_service_race.sh [build/release]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/kit_test_ca.sh"
build=$(realpath "${1:-build/release}")
if [ "${KIT_BENCH_IN_NETNS:-}" != 1 ]; then
  exec unshare --net env KIT_BENCH_IN_NETNS=1 "$0" "$build"
fi
ip link set lo up
dir=$(mktemp -d /tmp/tivane-kit-bench-race-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"
make_test_ca
# The namespace is ours alone, so fixed ports meet nobody.
for port in 8441 8442; do
  mkdir -p "n$port"
  cat > "n$port/nginx.conf" <<CONF
worker_processes 1;
error_log $dir/n$port/error.log;
pid $dir/n$port/nginx.pid;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path $dir/n$port/body; proxy_temp_path $dir/n$port/proxy; fastcgi_temp_path $dir/n$port/fastcgi;
  uwsgi_temp_path $dir/n$port/uwsgi; scgi_temp_path $dir/n$port/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port ssl; ssl_certificate $dir/srv.pem; ssl_certificate_key $dir/srv.key;
    location = /health { return 200 '{"ok":true,"service":"tivane-api","demoMode":false}'; }
  }
}
CONF
  /usr/sbin/nginx -p "$dir/n$port" -c "$dir/n$port/nginx.conf" -g 'daemon off;' &
  pids+=($!)
done
sleep 0.5
nft -f - <<'NFT'
table inet kit_bench {
  chain input {
    type filter hook input priority 0;
    tcp dport 8441 drop
  }
}
NFT
KIT_BENCH_CA="$dir/ca.pem" KIT_BENCH_BLACKHOLED="https://127.0.0.1:8441/v1" \
  KIT_BENCH_HEALTHY="https://127.0.0.1:8442/v1" "$build/bench/kit_service_bench"
