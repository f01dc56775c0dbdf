#!/usr/bin/env bash
# Eight flows over one mux connection against eight connections of their own,
# in one run: iperf3 -P 8 -R from the origin through the test gateway, once
# with the client multiplexing (one mux connection carries iperf3's control
# flow and its eight data flows) and once with one VLESS connection per flow.
# Reports the summed goodput, the gateway connections seen with ss, and the
# CPU seconds per GB of both programs. Needs root and iperf3. Release build:
#   cmake --preset release && cmake --build build/release --target test-gateway test-gateway-client
#   sudo bench/mux_substreams.sh [build/release] [seconds]
set -uo pipefail
source "$(dirname "$0")/lib.sh"
build=$(realpath "${1:-build/release}")
secs=${2:-5}
gw_bin=$build/tools/test-gateway/test-gateway
cl_bin=$build/tools/test-gateway/test-gateway-client
for b in "$gw_bin" "$cl_bin"; do [ -x "$b" ] || { echo "missing $b" >&2; exit 1; }; done

bench_dir dir mux-substreams
bench_chain mxs-$$ 10.204
C=$BENCH_C G=$BENCH_G O=$BENCH_O
ip netns exec $O iperf3 -s -D -p 5201 -B 10.204.2.2

id=00000000-0000-4000-8000-0000000000aa
bench_reality_gateway "$gw_bin" "$dir" $G 10.204.1.2 "" $id
gw_pid=$BENCH_GW_PID pub=$BENCH_GW_PUB

cpu() { awk '{print ($14 + $15) / 100}' "/proc/$1/stat"; }
run() {  # port, extra client flags: writes "Mbit/s peak-connections client-cpu/GB gateway-cpu/GB" to result.PORT
  local port=$1; shift
  ip netns exec $C "$cl_bin" --server 10.204.1.2:443 --id $id --pbk "$pub" --sid 0a1b2c3d --sni www.example.com \
    --flow "" --listen "$port" --to 10.204.2.2:5201 "$@" >"$dir/client.$port.out" 2>&1 &
  local cl=$!
  for _ in $(seq 100); do grep -q ready "$dir/client.$port.out" 2>/dev/null && break; sleep 0.1; done
  local c0 g0; c0=$(cpu "$cl"); g0=$(cpu "$gw_pid")
  ip netns exec $C iperf3 -c 127.0.0.1 -p "$port" -P 8 -R -t "$secs" -J >"$dir/iperf.$port.json" &
  local ip=$! peak=0
  while kill -0 $ip 2>/dev/null; do
    n=$(ip netns exec $G ss -Htn state established src 10.204.1.2:443 | wc -l)
    [ "$n" -gt "$peak" ] && peak=$n
    sleep 0.2
  done
  wait $ip
  local c1 g1; c1=$(cpu "$cl"); g1=$(cpu "$gw_pid")
  # Idle mux connections end 16 to 32 s after their last flow (the
  # managers are not closed with the core): do not wait for that.
  kill "$cl"; sleep 1; kill -9 "$cl" 2>/dev/null; wait "$cl" 2>/dev/null
  python3 - "$dir/iperf.$port.json" "$peak" "$c0" "$c1" "$g0" "$g1" >"$dir/result.$port" <<'PY'
import json, sys
j = json.load(open(sys.argv[1]))["end"]["sum_received"]
gb = j["bytes"] / 2**30
c = float(sys.argv[4]) - float(sys.argv[3]); g = float(sys.argv[6]) - float(sys.argv[5])
print(f'{j["bits_per_second"]/1e6:.0f} {sys.argv[2]} {c/gb:.2f} {g/gb:.2f}')
PY
}
run 5411 --mux 9
run 5412
read -r m_bps m_conns m_ccpu m_gcpu <"$dir/result.5411"
read -r p_bps p_conns p_ccpu p_gcpu <"$dir/result.5412"
echo "mux_substreams: iperf3 -P 8 -R, ${secs} s each, same run"
printf "one mux connection   %6s Mbit/s, %s gateway connections, CPU s/GB client %s gateway %s\n" \
  "$m_bps" "$m_conns" "$m_ccpu" "$m_gcpu"
printf "eight connections    %6s Mbit/s, %s gateway connections, CPU s/GB client %s gateway %s\n" \
  "$p_bps" "$p_conns" "$p_ccpu" "$p_gcpu"
printf "mux / separate: %.2f\n" "$(echo "$m_bps / $p_bps" | bc -l)"
kill "$gw_pid"; wait "$gw_pid" 2>/dev/null || true
