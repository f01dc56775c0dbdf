#!/usr/bin/env bash
# The engine's data path beside the bare routed path and Debian's
# wireguard-go, in one run over the same namespaces (client -> gateway ->
# origin; tools/tun-launcher/demo-net.sh). The three paths are up together
# and each figure is taken for the three in turn (a route in the client
# namespace picks the path), so that a busy machine weighs on all three alike:
#   - iperf3: 1 flow up, 1 flow down, 8 flows;
#   - new HTTP connections per second: wrk, 32 connections,
#     "Connection: close", a 200-byte file from nginx at the origin;
#   - one keep-alive connection's request latency, p50 / p99 (wrk -c1 -t1),
#     and its request cycle from packet times: wrk corrects its latencies
#     for coordinated omission, adding for a stall of T about T / cycle
#     samples, so that the same rare stall of the machine weighs more on a
#     path with a shorter cycle; the times between the requests as they
#     leave the client's interface (tcpdump) have no correction;
#   - DNS queries per second: dnsperf, 8 clients, dnsmasq at the origin;
#   - HTTPS at the origin (nginx, TLS 1.3 only, 4 workers, a certificate the
#     script makes): 8 parallel curl downloads of a large file (Gbit/s), new
#     HTTPS connections per second (wrk as above) and one keep-alive HTTPS
#     connection's latency p50 / p99; inner TLS 1.3 is what lets Vision leave
#     the outer layer, so these show the engine's raw path, and the gateway's
#     report says how much of the downloads went there (and was spliced);
#   - for the 8 flows, the new connections and their HTTPS kin, the busy time of the cores the
#     script runs on (taskset) per GB carried and per connection: every
#     process of a path counts (iperf3, wrk, nginx, the kernel, the engine and
#     the gateway), and a cost per unit holds still where the machine's noise
#     moves the rates;
#   - the engine's resident memory and threads with idle TCP flows;
#   - exec to "running" (median of 5 starts).
# The engine is the release build on a TUN with offload, as the helper opens
# it (tun-launcher), through the test gateway of the same build. It reads a
# queue of the TUN on each worker; the launcher attaches them and hands them
# over, as the helper does, whatever the mode of /dev/net/tun.
#
#   cmake --preset release && cmake --build build/release --target tivane-engine tun-launcher test-gateway
#   taskset -c 2-5 bench/data_path.sh [BUILD_DIR, default build/release]
#
# Settable by the environment (a quick run: DP_SECS=3 DP_FLOWS=2000):
#   DP_SECS      seconds of each iperf3, wrk and dnsperf run (default 10)
#   DP_ROUNDS    rounds of the interleaved runs; the median is shown (default 1)
#   DP_FLOWS     idle TCP flow counts (default "2000 10000"; empty for none)
#   DP_METRICS   the interleaved runs to take, of "up down p8 conn lat dns
#                https hconn hlat" (default all; "conn lat" for a connection-cost
#                A/B; "https hconn hlat" for the HTTPS ones: 8 downloads, new
#                connections, keep-alive latency)
#   DP_PERF=DIR  perf record -g of the engine and the gateway during each of
#                their runs but DNS, into DIR (METRIC.engine.data, METRIC.gateway.data);
#                DP_PERF_EVENTS records those events instead of the cycles
#                (sched:sched_switch,syscalls:sys_enter_futex: where threads sleep),
#                DP_PERF_CALLGRAPH the way to the stacks (default fp; dwarf)
#   DP_SYSCALLS=DIR  perf stat of the engine's and the gateway's CPU time, context
#                switches, migrations, system calls (all, epoll_ctl, eventfd2,
#                getpid, epoll_wait, futex, 8-byte writes: eventfd wakes) during
#                their new-connection and latency runs, into DIR; DP_SYSCALL_EVENTS
#                adds events (a malloc uprobe made with perf probe, say)
#   DP_THREADS=DIR  perf stat of each engine and gateway thread's CPU time during
#                their up, down, 8-flow and HTTPS download runs, into DIR; a table gives the
#                busiest thread, the next one and all, in % of one core (a
#                busiest thread near 100% bounds the figure, whatever the
#                machine's noise did to it)
#   DP_TAIL=DIR  where the engine's keep-alive requests wait: packets of its
#                plain latency runs taken at utun0 and at the uplink (tcpdump,
#                into DIR; nothing runs in the engine), each request paired with
#                its way out (TUN to the wire: the engine's read, stack, pipe,
#                VLESS writer and socket write), the gateway's answer and the
#                way back (wire to TUN); a histogram of each stage and the
#                stages of the slowest 1%
#   TIVANE_TEST_GATEWAY  another build of the gateway
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=$(realpath "${1:-build/release}")
secs=${DP_SECS:-10}
rounds=${DP_ROUNDS:-1}
flows=${DP_FLOWS-2000 10000}
metrics=${DP_METRICS:-up down p8 conn lat dns https hconn hlat}
perf_dir=${DP_PERF:-}
sys_dir=${DP_SYSCALLS:-}
thr_dir=${DP_THREADS:-}
tail_dir=${DP_TAIL:-}
[ "$(id -u)" -eq 0 ] || { echo "run as root (namespaces, TUN)" >&2; exit 1; }
engine=$build/engine/cmd/tivane-engine/tivane-engine
launcher=$build/tools/tun-launcher/tun-launcher
gateway=${TIVANE_TEST_GATEWAY:-$build/tools/test-gateway/test-gateway}
for b in "$engine" "$launcher" "$gateway"; do
  [ -x "$b" ] || { echo "missing $b: cmake --build $build --target tivane-engine tun-launcher test-gateway" >&2; exit 1; }
done
for t in iperf3 wrk dnsperf wireguard-go wg nginx dnsmasq python3 tcpdump curl openssl; do
  command -v "$t" >/dev/null || { echo "$t is not installed (scripts/setup)" >&2; exit 1; }
done
[ -z "$perf_dir$sys_dir$thr_dir" ] || command -v perf >/dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 1; }

DEMO_TAG=tvdp$$
source bench/lib.sh
source tools/tun-launcher/demo-net.sh
source tools/tun-launcher/demo-gateway.sh
PERF_PIDS=()
idles=()
# 10k flows took some 60k threads between engine and gateway on the
# thread-per-task runtime: more than the default pid_max. Put back on exit.
pid_max=$(cat /proc/sys/kernel/pid_max)
# A fiber's stack is two mappings, and the engine sizes its fiber limit from
# vm.max_map_count at start: 10k flows of three fibers need more than
# Debian's 65,530.
map_max=$(cat /proc/sys/vm/max_map_count)
bench_at_exit 'sysctl -qw kernel.pid_max="$pid_max" vm.max_map_count="$map_max"'
bench_at_exit demo_net_down
bench_at_exit 'for p in "${PERF_PIDS[@]}" "${TAIL_PIDS[@]}" "${idles[@]}" ${gateway2_pid:-} ${cycle_pid:-}; do kill "$p" 2>/dev/null || true; done'
[ "$pid_max" -ge 262144 ] || sysctl -qw kernel.pid_max=262144
[ "$map_max" -ge 262144 ] || sysctl -qw vm.max_map_count=262144
# A flow holds its socket in the engine and two in the gateway (toward the
# engine and the origin): 10k flows need more than a login's 20,000 where the
# hard limit cannot be raised, so the idle flows below share two gateways.
ulimit -n 65536 2>/dev/null || ulimit -n "$(ulimit -Hn)"
# The machine's load, printed with the table: on a shared machine it says how
# noisy the figures are.
load0=$(cut -d' ' -f1-3 /proc/loadavg)
demo_net_up
# wrk's closed connections leave TIME_WAIT sockets in the client (bare path,
# wireguard-go) and gateway (the engine's outbound) namespaces.
for ns in "$NS_C" "$NS_G"; do
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_tw_reuse=1 net.ipv4.ip_local_port_range="1024 65000"
done
head -c 200 /dev/urandom | base64 -w0 | head -c 200 > "$DEMO_DIR/origin/www/f200.txt"
ip netns exec "$NS_O" iperf3 -s -D -B "$ORIGIN_ADDR" -p 5201 --pidfile "$DEMO_DIR/origin/iperf3.pid"
printf 'demo.test A\nwww.demo.test A\n000dn.com A\n' > "$DEMO_DIR/queries.txt"

# HTTPS at the origin: its own nginx on 8443, TLS 1.3 only, with a throwaway
# certificate, and a sparse file larger than any run carries (read as zeros
# from the page cache, so that the disk never bounds a download). Four
# workers, so that the server is not one core's worth on every path alike.
hdir=$DEMO_DIR/https
mkdir -p "$hdir/www"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=origin \
  -keyout "$hdir/key.pem" -out "$hdir/cert.pem" 2>/dev/null
truncate -s 64G "$hdir/www/big.bin"
cp "$DEMO_DIR/origin/www/f200.txt" "$hdir/www/f200.txt"
cat > "$hdir/nginx.conf" <<NGINX
user root; worker_processes 4; worker_rlimit_nofile 65536; pid $hdir/nginx.pid; error_log $hdir/error.log;
events { worker_connections 8192; }
http { access_log off; keepalive_requests 1000000; client_body_temp_path $hdir; proxy_temp_path $hdir;
  fastcgi_temp_path $hdir; uwsgi_temp_path $hdir; scgi_temp_path $hdir;
  server { listen $ORIGIN_ADDR:8443 ssl; ssl_protocols TLSv1.3; ssl_certificate $hdir/cert.pem;
           ssl_certificate_key $hdir/key.pem; root $hdir/www; } }
NGINX
ip netns exec "$NS_O" nginx -c "$hdir/nginx.conf"
https_url="https://$ORIGIN_ADDR:8443"

inc() { ip netns exec "$NS_C" "$@"; }

# The bench cores: those this script may run on.
bench_cpus=" $(python3 -c 'import os; print(" ".join(map(str, sorted(os.sched_getaffinity(0)))))') "
hz=$(getconf CLK_TCK)
busy() {  # the bench cores' busy ticks so far: all but idle, iowait and steal
  awk -v set="$bench_cpus" '$1 ~ /^cpu[0-9]+$/ && index(set, " " substr($1, 4) " ") { s += $2 + $3 + $4 + $7 + $8 } END { print s + 0 }' /proc/stat
}
# cost TICKS RATE SCALE: the busy time of one run per unit carried: µs per
# connection for a rate in connections/s (SCALE 1), s per GB for one in
# Gbit/s (SCALE 8).
cost() {
  python3 -c 'import sys
t,r,scale,hz,secs=sys.argv[1],sys.argv[2],float(sys.argv[3]),float(sys.argv[4]),float(sys.argv[5])
if r=="-" or float(r)<=0: print("-"); sys.exit()
units=float(r)*secs/scale
c=float(t)/hz/units*(1e6 if scale==1 else 1)
print("%.0f" % c if c >= 100 else "%.3g" % c)' "$1" "$2" "$3" "$hz" "$secs"
}

# wireguard-go between the client and gateway namespaces, under names of
# this run's own, so that two runs on one machine do not collide.
wgc=wgc$$ wgg=wgg$$
bench_wg "$NS_C" "$wgc" 10.99.0.2/24 "$NS_G" "$wgg" 10.99.0.1/24 "$GW_ADDR:51820" 10.99.0.2/32
ip -n "$NS_O" route add 10.99.0.0/24 via "$GW_ORIGIN_ADDR"

# The engine: exec to "running" over 5 starts; the last one stays.
demo_gateway_up "$gateway" all
gateway_pid=$(cat "$DEMO_DIR/gateway/gateway.pid")
starts=()
for i in 1 2 3 4 5; do
  t0=$(date +%s%N)
  demo_engine_up "$DEMO_DIR/params.txt" "$launcher" "$engine" >/dev/null
  t1=$(date +%s%N)
  starts+=($(( (t1 - t0) / 1000000 )))
  if [ "$i" -lt 5 ]; then demo_engine_down; rm -f "$DEMO_DIR/engine.in"; fi
done
start_ms=$(printf '%s\n' "${starts[@]}" | sort -n | sed -n 3p)
grep -q "stack path: segmenting" "$DEMO_DIR/engine.err" ||
  echo "note: the engine does not report the segmenting stack path" >&2

# The path to the origin: a host route beats utun0's default.
use() {
  inc ip route del "$ORIGIN_ADDR/32" 2>/dev/null || true
  case $1 in
    bare) inc ip route add "$ORIGIN_ADDR/32" via "$GW_ADDR" dev "$DEMO_UPLINK" ;;
    wg) inc ip route add "$ORIGIN_ADDR/32" dev "$wgc" ;;
    tun) ;;
  esac
}

pid_of() { if [ "$1" = engine ]; then echo "$ENGINE_PID"; else echo "$gateway_pid"; fi; }

perf_start() {  # perf_start NAME: the engine and the gateway, if asked for
  if [ -n "$sys_dir" ] && { [ "$1" = conn ] || [ "$1" = lat ]; }; then
    mkdir -p "$sys_dir"
    local who
    for who in engine gateway; do
      # An 8-byte write is, in these two, a worker's eventfd wake.
      perf stat -x, -e task-clock,context-switches,cpu-migrations,raw_syscalls:sys_enter,syscalls:sys_enter_epoll_ctl,syscalls:sys_enter_eventfd2,syscalls:sys_enter_getpid \
        -e syscalls:sys_enter_epoll_wait,syscalls:sys_enter_futex -e syscalls:sys_enter_write --filter 'count == 8' \
        ${DP_SYSCALL_EVENTS:+-e "$DP_SYSCALL_EVENTS"} \
        -p "$(pid_of "$who")" -o "$sys_dir/$1.$who.r$r.csv" >/dev/null 2>&1 & PERF_PIDS+=($!)
    done
  fi
  [ -n "$perf_dir" ] || { [ -z "$sys_dir" ] || sleep 0.5; return 0; }
  mkdir -p "$perf_dir"
  local ev=(-F 999)
  [ -z "${DP_PERF_EVENTS:-}" ] || ev=(-e "$DP_PERF_EVENTS")
  perf record -q --call-graph "${DP_PERF_CALLGRAPH:-fp}" "${ev[@]}" -p "$ENGINE_PID" -o "$perf_dir/$1.engine.data" >/dev/null 2>&1 & PERF_PIDS+=($!)
  perf record -q --call-graph "${DP_PERF_CALLGRAPH:-fp}" "${ev[@]}" -p "$gateway_pid" -o "$perf_dir/$1.gateway.data" >/dev/null 2>&1 & PERF_PIDS+=($!)
  sleep 0.5
}
perf_stop() {
  local p
  for p in "${PERF_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  PERF_PIDS=()
}

# Each thread's CPU time over one run, as % of one core: the busiest thread,
# the next one and all, appended to DIR/busy.txt as "METRIC WHO B1 B2 ALL".
THR_PIDS=()
threads_start() {  # threads_start METRIC
  [ -n "$thr_dir" ] || return 0
  mkdir -p "$thr_dir"
  local who
  for who in engine gateway; do
    perf stat --per-thread -x, -e task-clock -p "$(pid_of "$who")" -o "$thr_dir/$1.$who.r$r.csv" >/dev/null 2>&1 & THR_PIDS+=($!)
  done
  thr_t0=$(date +%s%N)
}
threads_stop() {  # threads_stop METRIC
  [ -n "$thr_dir" ] && [ ${#THR_PIDS[@]} -gt 0 ] || return 0
  local p who ms=$(( ($(date +%s%N) - thr_t0) / 1000000 ))
  for p in "${THR_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  THR_PIDS=()
  for who in engine gateway; do
    python3 - "$thr_dir/$1.$who.r$r.csv" "$ms" "$1" "$who" >> "$thr_dir/busy.txt" <<'PY'
import sys
f, ms, metric, who = sys.argv[1], float(sys.argv[2]), sys.argv[3], sys.argv[4]
t = []
for line in open(f):
    p = line.strip().split(",")
    if line.startswith("#") or len(p) < 4 or p[3] != "task-clock":
        continue
    try:
        t.append(float(p[1]))
    except ValueError:
        pass  # "<not counted>": a thread that did not run
t.sort(reverse=True)
t += [0.0, 0.0]
print(metric, who, *("%.0f" % (100 * v / ms) for v in (t[0], t[1], sum(t))))
PY
  done
}

# Each prints one figure, or "-" when the run failed.
iperf() {
  inc timeout $((secs + 20)) iperf3 -c "$ORIGIN_ADDR" -p 5201 -t "$secs" -J "$@" 2>/dev/null |
    python3 -c 'import json,sys
try: print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"]/1e9))
except Exception: print("-")'
}
conns() {  # conns [URL]
  inc timeout $((secs + 20)) wrk -t 4 -c 32 -d "${secs}s" -H 'Connection: close' "${1:-http://$ORIGIN_ADDR/f200.txt}" 2>/dev/null |
    awk '/^Requests\/sec:/{r=$2} END{print r ? int(r) : "-"}'
}
# p50/p99 in microseconds, "P50 P99".
latency() {  # latency [URL]
  inc timeout $((secs + 20)) wrk -t 1 -c 1 -d "${secs}s" --latency "${1:-http://$ORIGIN_ADDR/f200.txt}" 2>/dev/null |
    python3 -c 'import re,sys
u={"us":1,"ms":1e3,"s":1e6}
p={}
for l in sys.stdin:
    m=re.match(r"\s+(50|99)%\s+([\d.]+)(us|ms|s)\s*$", l)
    if m: p[m.group(1)]=float(m.group(2))*u[m.group(3)]
print("%d %d" % (p["50"], p["99"]) if len(p)==2 else "- -")'
}
# The requests of the latency run as they leave the client by the path's
# interface: "P50 P99" of the times between them, in microseconds.
cycle_start() {  # cycle_start PATH
  local dev
  case $1 in bare) dev=$DEMO_UPLINK ;; wg) dev=$wgc ;; tun) dev=utun0 ;; esac
  # Not through inc: the pid must be tcpdump's own (ip netns exec execs it).
  ip netns exec "$NS_C" tcpdump -Q out -i "$dev" -s 96 -B 65536 -w "$DEMO_DIR/cycle.pcap" "tcp dst port 80" 2>/dev/null &
  cycle_pid=$!
  sleep 0.5
}
cycle_stop() {
  kill -INT "$cycle_pid" 2>/dev/null || true
  wait "$cycle_pid" 2>/dev/null || true
  cycle_pid=
}
cycle_figures() {
  tcpdump -r "$DEMO_DIR/cycle.pcap" -tt -nn 2>/dev/null | awk '!/length 0/{print $1}' |
    python3 -c 'import sys
t=[float(l) for l in sys.stdin]
d=sorted(b-a for a,b in zip(t,t[1:]))
print("%d %d" % (d[len(d)//2]*1e6, d[int(0.99*len(d))]*1e6) if len(d) > 100 else "- -")'
  rm -f "$DEMO_DIR/cycle.pcap"
}
# 8 parallel HTTPS downloads for secs seconds: Gbit/s of all together.
downloads() {
  inc python3 - "$https_url/big.bin" "$secs" <<'PY'
import subprocess, sys, time
url, secs = sys.argv[1], float(sys.argv[2])
t0 = time.monotonic()
ps = [subprocess.Popen(["curl", "-sk", "--tlsv1.3", "-o", "/dev/null", "--max-time", "%g" % secs,
                        "-w", "%{size_download}", url], stdout=subprocess.PIPE) for _ in range(8)]
got = [p.communicate()[0] for p in ps]
t = time.monotonic() - t0
try:
    n = sum(int(float(g)) for g in got)
except ValueError:
    n = 0
print("%.2f" % (n * 8 / t / 1e9) if n else "-")
PY
}
# The tun path's latency run at both ends of the engine, into $tail_dir.
TAIL_PIDS=()
tail_start() {
  [ -n "$tail_dir" ] || return 0
  mkdir -p "$tail_dir"
  ip netns exec "$NS_C" tcpdump -i utun0 -s 96 -B 65536 -w "$tail_dir/tun.r$r.pcap" "tcp port 80" 2>/dev/null &
  TAIL_PIDS+=($!)
  ip netns exec "$NS_C" tcpdump -i "$DEMO_UPLINK" -s 96 -B 65536 -w "$tail_dir/wire.r$r.pcap" "tcp port 443 and host $GW_ADDR" 2>/dev/null &
  TAIL_PIDS+=($!)
  sleep 0.5
}
tail_stop() {
  local p
  for p in "${TAIL_PIDS[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  TAIL_PIDS=()
}
dns() {
  inc timeout $((secs + 20)) dnsperf -s "$ORIGIN_ADDR" -c 8 -l "$secs" -d "$DEMO_DIR/queries.txt" 2>/dev/null |
    awk '/Queries per second:/{q=$4} END{print q ? int(q) : "-"}'
}

declare -A V  # "metric path" -> values of the rounds
record() { V["$1 $2"]="${V["$1 $2"]:-} $3"; }
for r in $(seq 1 "$rounds"); do
  echo "round $r of $rounds" >&2
  for m in $metrics; do
    for p in bare wg tun; do
      use "$p"
      [ "$p" = tun ] && [ "$m" != dns ] && perf_start "$m"
      [ "$p" = tun ] && case $m in up | down | p8 | https) threads_start "$m" ;; esac
      case $m in
        up) record up "$p" "$(iperf)" ;;
        down) record down "$p" "$(iperf -R)" ;;
        p8) b0=$(busy); v=$(iperf -P 8); b1=$(busy)
          record p8 "$p" "$v"; record cpg "$p" "$(cost $((b1 - b0)) "$v" 8)" ;;
        conn) b0=$(busy); v=$(conns); b1=$(busy)
          record conn "$p" "$v"; record cpc "$p" "$(cost $((b1 - b0)) "$v" 1)"
          # Requests of the run, to put the system calls per connection.
          [ -z "$sys_dir" ] || [ "$p" != tun ] || echo "${V["conn tun"]##* }*$secs" | bc > "$sys_dir/conn.requests.r$r" ;;
        lat) cycle_start "$p"
          [ "$p" != tun ] || tail_start
          read -r a b <<<"$(latency)"; record p50 "$p" "$a"; record p99 "$p" "$b"
          [ "$p" != tun ] || tail_stop
          cycle_stop; read -r a b <<<"$(cycle_figures)"; record c50 "$p" "$a"; record c99 "$p" "$b" ;;
        dns) record dns "$p" "$(dns)" ;;
        https) b0=$(busy); v=$(downloads); b1=$(busy)
          record https "$p" "$v"; record hcpg "$p" "$(cost $((b1 - b0)) "$v" 8)" ;;
        hconn) b0=$(busy); v=$(conns "$https_url/f200.txt"); b1=$(busy)
          record hconn "$p" "$v"; record hcpc "$p" "$(cost $((b1 - b0)) "$v" 1)" ;;
        hlat) read -r a b <<<"$(latency "$https_url/f200.txt")"; record hp50 "$p" "$a"; record hp99 "$p" "$b" ;;
      esac
      perf_stop
      [ "$p" != tun ] || threads_stop "$m"
      sleep 1
    done
  done
done
use tun

# Median of a metric's rounds ("-" if any failed).
med() {
  python3 -c 'import sys,statistics
v=sys.argv[1:]
m=None if not v or "-" in v else statistics.median(float(x) for x in v)
print("-" if m is None else "%.0f" % m if m >= 100 else "%.3g" % m)' ${V["$1 $2"]:-}
}
# Every figure of the table, in its order.
figures="up down p8 cpg conn cpc p50 p99 c50 c99 dns https hcpg hconn hcpc hp50 hp99"
declare -A M
for m in $figures; do for p in bare wg tun; do M["$m $p"]=$(med "$m" "$p"); done; done

# Idle TCP flows through the engine: resident memory and threads.
status() { awk -v k="$2:" '$1==k{print $2}' "/proc/$1/status"; }
rss0=$(status "$ENGINE_PID" VmRSS); thr0=$(status "$ENGINE_PID" Threads)
gthr0=$(status "$gateway_pid" Threads)
idle_rows=""
# A second gateway on the same port and keys (its listener takes SO_REUSEPORT
# too): the kernel spreads the idle flows' handshakes over the two, and each
# holds half of their descriptors.
ip netns exec "$NS_G" "$gateway" --config "$DEMO_DIR/gateway/settings.json" > "$DEMO_DIR/gateway/gateway2.out" 2>&1 &
gateway2_pid=$!
for _ in $(seq 1 50); do
  [ "$(ip netns exec "$NS_G" ss -Hltn '( sport = :443 )' | wc -l)" -ge 2 ] && break
  sleep 0.1
done
# Flows past what the descriptors carry (the engine's one per flow, the two
# gateways' two per flow between them) would fail and weigh on the engine
# while they do: the count is capped to fit. Each count adds flows to those
# already open, so that the cost between two counts is that of the flows added
# (the fixed costs, buffer caches and the threads' arenas, cancel) and not of
# a new burst of handshakes.
fd_room=$(( $(ulimit -n) - 200 ))
total=0
for asked in $flows; do
  n=$asked
  if [ "$n" -gt "$fd_room" ]; then
    n=$fd_room
    echo "note: $asked idle flows need $asked descriptors in the engine and $asked in each gateway; the limit of $(ulimit -n) carries $n" >&2
  fi
  [ "$n" -gt "$total" ] || continue
  rm -f "$DEMO_DIR/idle.ready"
  inc python3 - "$ORIGIN_ADDR" "$((n - total))" "$DEMO_DIR/idle.ready" <<'PY' &
import resource, socket, sys, time
addr, n, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (n + 100, n + 100))
socks = []
try:
    for i in range(n):
        socks.append(socket.create_connection((addr, 80), timeout=10))
except OSError as e:
    print("opened %d of %d flows: %s" % (len(socks), n, e), file=sys.stderr)
open(ready, "w").write(str(len(socks)))
time.sleep(300)
PY
  idles+=($!)
  for _ in $(seq 1 1200); do [ -s "$DEMO_DIR/idle.ready" ] && break; sleep 0.1; done
  total=$((total + $(cat "$DEMO_DIR/idle.ready" 2>/dev/null || echo 0)))
  # The client's connect ends at the engine's own stack; a flow is whole once
  # its connection to the origin is up too (the gateway's handshakes trail).
  # Counted until it reaches the flows opened or stays put for 3 s.
  at_origin=0 still=0
  while [ "$at_origin" -lt "$total" ] && [ "$still" -lt 30 ]; do
    sleep 0.1
    now=$(ip netns exec "$NS_O" ss -Htn state established '( sport = :80 )' | wc -l)
    if [ "$now" -gt "$at_origin" ]; then at_origin=$now still=0; else still=$((still + 1)); fi
  done
  sleep 3
  rss=$(status "$ENGINE_PID" VmRSS); thr=$(status "$ENGINE_PID" Threads)
  gthr="$(status "$gateway_pid" Threads) + $(status "$gateway2_pid" Threads)"
  per=$(python3 -c "print('%.1f' % (($rss - $rss0) / max($at_origin, 1)))")
  marginal=""
  if [ -n "${last_rss:-}" ] && [ "$at_origin" -gt "$last_at" ]; then
    marginal=$(python3 -c "print(', %.1f KiB per flow beyond the %d before' % (($rss - $last_rss) / ($at_origin - $last_at), $last_at))")
  fi
  last_rss=$rss last_at=$at_origin
  idle_rows+="| $at_origin idle TCP flows through to the origin (of $total opened$([ "$n" = "$asked" ] || echo "; $asked asked, the descriptor limit")) | $((rss / 1024)) MiB resident, $per KiB per flow$marginal | $thr (gateways $gthr) |"$'\n'
done
for p in "${idles[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done

# A figure with its ratio to the bare path's.
ratio() {
  python3 -c 'import sys
v,b=sys.argv[1],sys.argv[2]
print(v if "-" in (v,b) or float(b)==0 else "%s (%.2f× bare)" % (v, float(v)/float(b)))' "$1" "$2"
}
row() {  # row LABEL METRIC
  echo "| $1 | ${M["$2 bare"]} | $(ratio "${M["$2 wg"]}" "${M["$2 bare"]}") | $(ratio "${M["$2 tun"]}" "${M["$2 bare"]}") |"
}
us() { python3 -c 'import sys
v=sys.argv[1]
print(v if v=="-" else ("%.0f µs" % float(v) if float(v) < 1000 else "%.2f ms" % (float(v)/1000)))' "$1"; }
lat_row() {  # lat_row LABEL P50 P99
  local p out="| $1 |"
  for p in bare wg tun; do out+=" $(us "${M["$2 $p"]}") / $(us "${M["$3 $p"]}") |"; done
  echo "$out"
}
cat <<TABLE

$rounds round(s) of ${secs} s runs, the three paths in turn; medians. Load average ${load0} at the start, $(cut -d' ' -f1-3 /proc/loadavg) at the end.

| | bare path | wireguard-go | tivane-engine |
|---|---|---|---|
$(row "iperf3, 1 flow up (Gbit/s)" up)
$(row "iperf3, 1 flow down (Gbit/s)" down)
$(row "iperf3, 8 flows (Gbit/s)" p8)
$(row "the same, busy time of the bench cores per GB carried (s, every process)" cpg)
$(row "new HTTP connections per second (wrk, 32 connections, Connection: close, 200-byte file)" conn)
$(row "the same, busy time of the bench cores per connection (µs, every process)" cpc)
$(lat_row "one keep-alive connection, request latency p50 / p99" p50 p99)
$(lat_row "the same, request cycle p50 / p99 from packet times (no correction)" c50 c99)
$(row "DNS queries per second (dnsperf, 8 clients)" dns)
$(row "HTTPS, 8 parallel curl downloads (Gbit/s, nginx TLS 1.3)" https)
$(row "the same, busy time of the bench cores per GB carried (s, every process)" hcpg)
$(row "new HTTPS connections per second (wrk, 32 connections, Connection: close, 200-byte file)" hconn)
$(row "the same, busy time of the bench cores per connection (µs, every process)" hcpc)
$(lat_row "one keep-alive HTTPS connection, request latency p50 / p99" hp50 hp99)

| engine | memory | threads |
|---|---|---|
| idle, no flows | $((rss0 / 1024)) MiB resident | $thr0 (gateway $gthr0) |
${idle_rows}
exec to "running": ${start_ms} ms (median of 5 starts: ${starts[*]})

Each round, in order:
$(for m in $figures; do for p in bare wg tun; do [ -z "${V["$m $p"]:-}" ] || echo "- $m $p:${V["$m $p"]}"; done; done)
TABLE
# What the gateway carried of the HTTPS flows inside its outer layer and on
# the bare socket after Vision's switch (its report line for each connection).
if [[ " $metrics " == *" https "* ]]; then
  python3 - "$DEMO_DIR/gateway/gateway.out" "$ORIGIN_ADDR:8443" <<'PY'
import json, sys
n = switched = 0
t = {"down_raw": 0, "down_spliced": 0, "down_encrypted": 0, "up_raw": 0, "up_decrypted": 0}
for line in open(sys.argv[1], errors="replace"):
    try:
        j = json.loads(line)
    except ValueError:
        continue
    # The downloads: the new-connection runs' answers are 200 bytes.
    if j.get("event") != "conn" or not j.get("target", "").endswith(sys.argv[2]) or \
            j.get("down_raw", 0) + j.get("down_encrypted", 0) < 1e6:
        continue
    n += 1
    switched += j.get("down_command") == 2
    for k in t:
        t[k] += j.get(k, 0)
mb = lambda v: "%.1f MB" % (v / 1e6) if v >= 1e5 else "%d B" % v
print("\nThe gateway's HTTPS downloads: %d, %d of them switched to the bare socket downward; down %s raw "
      "(%s of it spliced), %s in the outer layer; up %s raw, %s in the outer layer." % (
          n, switched, mb(t["down_raw"]), mb(t["down_spliced"]), mb(t["down_encrypted"]), mb(t["up_raw"]),
          mb(t["up_decrypted"])))
PY
fi
if [ -n "$tail_dir" ] && ls "$tail_dir"/tun.r*.pcap >/dev/null 2>&1; then
  echo
  echo "Where the engine's keep-alive requests wait (packet times at utun0 and at the uplink, all rounds):"
  for f in "$tail_dir"/tun.r*.pcap; do
    w=${f/tun.r/wire.r}
    tcpdump -r "$f" -tt -nn 2>/dev/null | awk -v c="$ORIGIN_ADDR.80" '!/length 0/ && /length/ {print $1, ($5 == c ":" ? "out" : "in")}' | sed 's/^/T /'
    tcpdump -r "$w" -tt -nn 2>/dev/null | awk -v g="$GW_ADDR.443" '!/length 0/ && /length/ {print $1, ($3 == g ? "in" : "out")}' | sed 's/^/W /'
    echo "E"
  done | python3 -c '
import bisect, sys
stages = {"TUN to the wire (engine, out)": [], "wire to wire (gateway and origin)": [], "wire to TUN (engine, back)": []}
names = list(stages)
slow = []
def runs():
    T = {"out": [], "in": []}; W = {"out": [], "in": []}
    for l in sys.stdin:
        p = l.split()
        if p[0] == "E":
            yield T, W
            T = {"out": [], "in": []}; W = {"out": [], "in": []}
        else:
            (T if p[0] == "T" else W)[p[2]].append(float(p[1]))
def after(v, t):
    i = bisect.bisect_left(v, t)
    return v[i] if i < len(v) else None
for T, W in runs():
    for k in (T, W):
        for v in k.values(): v.sort()
    for t0 in T["out"]:
        t1 = after(W["out"], t0)
        t2 = after(W["in"], t1) if t1 else None
        t3 = after(T["in"], t2) if t2 else None
        if t3 is None or t3 - t0 > 0.1:
            continue
        d = [(t1 - t0) * 1e6, (t2 - t1) * 1e6, (t3 - t2) * 1e6]
        for n, x in zip(names, d): stages[n].append(x)
        slow.append(d)
if not slow:
    print("  no request could be paired"); sys.exit()
def q(v, f): return sorted(v)[min(len(v) - 1, int(f * len(v)))]
print("  %d requests" % len(slow))
print("  | stage | p50 | p90 | p99 | p99.9 | max (µs) |")
print("  |---|---|---|---|---|---|")
for n in names:
    v = stages[n]
    print("  | %s | %.0f | %.0f | %.0f | %.0f | %.0f |" % (n, q(v, .5), q(v, .9), q(v, .99), q(v, .999), max(v)))
edges = [8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 1e9]
print("  histogram, requests per stage time (µs):")
print("  | stage | " + " | ".join("<%d" % e if e < 1e9 else ">=8192" for e in edges) + " |")
print("  |---|" + "---|" * len(edges))
for n in names:
    c = [0] * len(edges)
    for x in stages[n]:
        c[next(i for i, e in enumerate(edges) if x < e)] += 1
    print("  | %s | %s |" % (n, " | ".join(map(str, c))))
slow.sort(key=sum)
top = slow[-max(1, len(slow) // 100):]
print("  the slowest 1%% (%d requests, %.0f µs and over in all): medians %s" % (len(top), sum(top[0]),
      ", ".join("%s %.0f µs" % (n, q([t[i] for t in top], .5)) for i, n in enumerate(names))))
'
fi
if [ -n "$thr_dir" ] && [ -s "$thr_dir/busy.txt" ]; then
  echo
  echo "| threads' CPU, % of one core (median of rounds) | engine: busiest / next / all | gateway: busiest / next / all |"
  echo "|---|---|---|"
  python3 - "$thr_dir/busy.txt" <<'PY'
import statistics, sys
runs = {}
for line in open(sys.argv[1]):
    metric, who, *v = line.split()
    runs.setdefault((metric, who), []).append([float(x) for x in v])
names = {"up": "iperf3, 1 flow up", "down": "iperf3, 1 flow down", "p8": "iperf3, 8 flows",
         "https": "HTTPS, 8 downloads"}
for metric in ("up", "down", "p8", "https"):
    cells = []
    for who in ("engine", "gateway"):
        r = runs.get((metric, who))
        cells.append(" / ".join("%.0f" % statistics.median(c) for c in zip(*r)) if r else "-")
    if cells != ["-", "-"]:
        print("| %s | %s | %s |" % (names[metric], cells[0], cells[1]))
PY
fi
