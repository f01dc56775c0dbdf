#!/usr/bin/env bash
# One flow's goodput client -> REALITY -> test gateway -> origin across three
# network namespaces, beside raw kernel TCP (forwarded by the middle
# namespace) and one stunnel4 TLS layer over the same path, in one run:
#   - curl of a file over inner TLS 1.3 (Vision's direct copy on both ends);
#   - iperf3 -R without inner TLS (stays inside the outer layer);
#   - CPU seconds per GB of the client core and of the gateway;
#   - time to first byte of new flows with two preconnected spares and none.
# Needs root, nginx, iperf3, stunnel4, curl. Figures are for the release build:
#   cmake --preset release && cmake --build build/release --target test-gateway test-gateway-client
#   sudo bench/vless_goodput.sh [build/release] [MB]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
build=$(realpath "${1:-build/release}")
mb=${2:-1024}
gw_bin=$build/tools/test-gateway/test-gateway
cl_bin=$build/tools/test-gateway/test-gateway-client
for b in "$gw_bin" "$cl_bin"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

bench_dir dir vless-goodput
bench_chain vgp-$$ 10.203
C=$BENCH_C G=$BENCH_G O=$BENCH_O
# The raw baseline is routed by the middle namespace's kernel.
ip -n $C route add 10.203.2.0/24 via 10.203.1.2
ip -n $O route add 10.203.1.0/24 via 10.203.2.1
ip netns exec $G sysctl -qw net.ipv4.ip_forward=1

# Origin: nginx with TLS 1.3 and a file of mb MiB (sparse: read from the page cache).
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=origin \
  -keyout "$dir/key.pem" -out "$dir/cert.pem" 2>/dev/null
truncate -s "${mb}M" "$dir/big"
echo hello > "$dir/small"
cat > "$dir/nginx.conf" <<EOF
user root; worker_processes 1; daemon on; pid $dir/nginx.pid; error_log $dir/nginx.err;
events { worker_connections 256; }
http { access_log off; sendfile on; client_body_temp_path $dir; proxy_temp_path $dir;
  fastcgi_temp_path $dir; uwsgi_temp_path $dir; scgi_temp_path $dir;
  server { listen 10.203.2.2:443 ssl; ssl_protocols TLSv1.3; ssl_certificate $dir/cert.pem;
           ssl_certificate_key $dir/key.pem; root $dir; } }
EOF
ip netns exec $O nginx -p "$dir" -c "$dir/nginx.conf"
ip netns exec $O iperf3 -s -D -p 5201 -B 10.203.2.2

# Gateway with its camouflage site.
id=6d1f1b2c-3a4b-4c5d-8e6f-7a8b9c0d1e2f
bench_reality_gateway "$gw_bin" "$dir" $G 10.203.1.2 tivane-vision-01 $id
gw_pid=$BENCH_GW_PID pub=$BENCH_GW_PUB

# stunnel4: one TLS layer from the client namespace to the middle one.
cat > "$dir/st-server.conf" <<EOF
foreground = no
pid = $dir/st-server.pid
[s]
accept = 10.203.1.2:8444
connect = 10.203.2.2:443
cert = $dir/cert.pem
key = $dir/key.pem
[i]
accept = 10.203.1.2:8445
connect = 10.203.2.2:5201
cert = $dir/cert.pem
key = $dir/key.pem
EOF
cat > "$dir/st-client.conf" <<EOF
foreground = no
pid = $dir/st-client.pid
client = yes
[s]
accept = 127.0.0.1:9444
connect = 10.203.1.2:8444
[i]
accept = 127.0.0.1:9445
connect = 10.203.1.2:8445
EOF
ip netns exec $G stunnel4 "$dir/st-server.conf"
ip netns exec $C stunnel4 "$dir/st-client.conf"

client() {  # port to testpre
  ip netns exec $C "$cl_bin" --server 10.203.1.2:443 --id $id --pbk "$pub" --sid 0a1b2c3d \
    --sni www.example.com --listen "$1" --to "$2" --testpre "$3" >"$dir/client.$1.out" 2>&1 &
  echo $!
}
wait_ready() { for _ in $(seq 100); do grep -q ready "$1" 2>/dev/null && return; sleep 0.1; done; }
cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
sleep 1

curl_mbps() {  # url: the best of three downloads, after one to warm the path
  ip netns exec $C curl -sk --tlsv1.3 -o /dev/null "$1"
  for _ in 1 2 3; do
    ip netns exec $C curl -sk --tlsv1.3 -o /dev/null -w '%{size_download} %{time_total}\n' "$1"
  done | awk '{v = $1 * 8 / $2 / 1e6; if (v > m) m = v} END {printf "%.0f", m}'
}
iperf_mbps() {  # host port
  ip netns exec $C iperf3 -c "$1" -p "$2" -R -t 5 -J |
    python3 -c 'import json,sys; print(round(json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e6))'
}

echo "vless_goodput: ${mb} MiB file, one flow each, same run"
raw_curl=$(curl_mbps https://10.203.2.2/big)
st_curl=$(curl_mbps https://127.0.0.1:9444/big)
cl=$(client 9443 10.203.2.2:443 0); wait_ready "$dir/client.9443.out"
cl_cpu0=$(cpu "$cl"); gw_cpu0=$(cpu "$gw_pid")
vl_curl=$(curl_mbps https://127.0.0.1:9443/big)
cl_cpu=$(echo "$(cpu "$cl") - $cl_cpu0" | bc -l); gw_cpu=$(echo "$(cpu "$gw_pid") - $gw_cpu0" | bc -l)
kill "$cl"; wait "$cl" 2>/dev/null || true

raw_ip=$(iperf_mbps 10.203.2.2 5201)
st_ip=$(iperf_mbps 127.0.0.1 9445)
cl=$(client 9446 10.203.2.2:5201 0); wait_ready "$dir/client.9446.out"
ci0=$(cpu "$cl"); gi0=$(cpu "$gw_pid")
vl_ip_json=$(ip netns exec $C iperf3 -c 127.0.0.1 -p 9446 -R -t 5 -J)
vl_ip=$(python3 -c 'import json,sys; print(round(json.loads(sys.argv[1])["end"]["sum_received"]["bits_per_second"]/1e6))' "$vl_ip_json")
vl_ip_bytes=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["end"]["sum_received"]["bytes"])' "$vl_ip_json")
ci=$(echo "$(cpu "$cl") - $ci0" | bc -l); gi=$(echo "$(cpu "$gw_pid") - $gi0" | bc -l)
kill "$cl"; wait "$cl" 2>/dev/null || true

gb=$(echo "$mb * 4 / 1024" | bc -l)  # four downloads counted
ipgb=$(echo "$vl_ip_bytes / 1073741824" | bc -l)
printf "curl TLS 1.3  raw TCP %6s Mbit/s | stunnel4 %6s Mbit/s | VLESS+Vision %6s Mbit/s (%.2f of raw, %.2f of stunnel4)\n" \
  "$raw_curl" "$st_curl" "$vl_curl" "$(echo "$vl_curl / $raw_curl" | bc -l)" "$(echo "$vl_curl / $st_curl" | bc -l)"
printf "  CPU s/GB: client %.2f, gateway %.2f\n" "$(echo "$cl_cpu / $gb" | bc -l)" "$(echo "$gw_cpu / $gb" | bc -l)"
printf "iperf3 -R     raw TCP %6s Mbit/s | stunnel4 %6s Mbit/s | VLESS+Vision %6s Mbit/s (%.2f of raw, %.2f of stunnel4)\n" \
  "$raw_ip" "$st_ip" "$vl_ip" "$(echo "$vl_ip / $raw_ip" | bc -l)" "$(echo "$vl_ip / $st_ip" | bc -l)"
printf "  CPU s/GB: client %.2f, gateway %.2f\n" "$(echo "$ci / $ipgb" | bc -l)" "$(echo "$gi / $ipgb" | bc -l)"

# Time to first byte of a new flow: two spares kept against none (median of 15).
ttfb() {  # port testpre
  local cl; cl=$(client "$1" 10.203.2.2:443 "$2"); wait_ready "$dir/client.$1.out"
  ip netns exec $C curl -sk -o /dev/null "https://127.0.0.1:$1/small"  # the first flow fills the pool
  sleep 0.5
  for _ in $(seq 15); do
    ip netns exec $C curl -sk -o /dev/null -w '%{time_starttransfer}\n' "https://127.0.0.1:$1/small"
    sleep 0.2
  done | sort -n | awk '{a[NR]=$1} END {printf "%.2f", a[int((NR+1)/2)] * 1000}'
  kill "$cl"; wait "$cl" 2>/dev/null || true
}
t0=$(ttfb 9447 0); t2=$(ttfb 9448 2)
printf "TTFB of a new flow (inner TLS 1.3 + GET): no spare %s ms, two spares %s ms (%.2f)\n" \
  "$t0" "$t2" "$(echo "$t2 / $t0" | bc -l)"
kill "$gw_pid"; wait "$gw_pid" 2>/dev/null || true
