#!/usr/bin/env bash
# A 300 MiB installer from loopback nginx over TLS: TivaneKit's download with
# its incremental SHA-256 beside curl -o followed by sha256sum, and the rehash
# of a resumed half file beside sha256sum of the same half, in one run.
#   bench/kit_update_download.sh [build/release]
set -euo pipefail
source "$(dirname "$(realpath "$0")")/kit_test_ca.sh"
build=$(realpath "${1:-build/release}")
dir=$(mktemp -d /tmp/tivane-kit-bench-update-XXXXXX)
nginx_pid=
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
chmod 755 "$dir"
cd "$dir"
make_test_ca
size=$((300 * 1048576))
head -c "$size" /dev/urandom > image.bin
chmod 644 image.bin
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > nginx.conf <<CONF
worker_processes 1;
error_log $dir/error.log;
pid $dir/nginx.pid;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
  server { listen 127.0.0.1:$port ssl; ssl_certificate $dir/srv.pem; ssl_certificate_key $dir/srv.key; root $dir; }
}
CONF
/usr/sbin/nginx -p "$dir" -c "$dir/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 100); do curl -s --cacert ca.pem -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.05; done
sha=$(sha256sum image.bin | cut -c1-64)
head -c $((size / 2)) image.bin > half.part

echo "curl -o then sha256sum (3 runs):"
for _ in 1 2 3; do
  start=$(date +%s.%N)
  curl -s --cacert ca.pem -o curl.out "https://127.0.0.1:$port/image.bin"
  got=$(sha256sum curl.out | cut -c1-64)
  end=$(date +%s.%N)
  [ "$got" = "$sha" ] || { echo "curl copy does not match"; exit 1; }
  python3 -c "print(f'  {($end - $start) * 1000:.0f} ms')"
  rm -f curl.out
done
echo "sha256sum of the half file (3 runs):"
for _ in 1 2 3; do
  start=$(date +%s.%N); sha256sum half.part > /dev/null; end=$(date +%s.%N)
  python3 -c "print(f'  {($end - $start) * 1000:.0f} ms')"
done
KIT_BENCH_URL="https://127.0.0.1:$port/image.bin" KIT_BENCH_CA="$dir/ca.pem" KIT_BENCH_SHA="$sha" \
  KIT_BENCH_SIZE="$size" KIT_BENCH_DIR="$dir" KIT_BENCH_HALF="$dir/half.part" "$build/bench/kit_update_bench"
