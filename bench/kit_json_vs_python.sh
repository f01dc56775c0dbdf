#!/usr/bin/env bash
# Decoding a large account (500 locations, 1,000 devices): TivaneKit's typed
# decoder beside Python's json.loads on the same file, in one run.
#   bench/kit_json_vs_python.sh [build/release]
set -euo pipefail
build=${1:-build/release}
file=$(mktemp /tmp/kit-account-XXXXXX.json)
trap 'rm -f "$file"' EXIT
KIT_BENCH_ACCOUNT_FILE=$file "$build/bench/kit_bench" --benchmark_filter='BM_DecodeLargeAccount' \
  --benchmark_min_time=2
/usr/bin/python3 - "$file" <<'PY'
import json, sys, timeit
text = open(sys.argv[1]).read()
n = 50
t = timeit.timeit(lambda: json.loads(text), number=n) / n
print(f"python json.loads: {t * 1000:.3f} ms per decode of {len(text)} bytes")
PY
