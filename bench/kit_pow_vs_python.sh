#!/usr/bin/env bash
# Proof-of-work worst case (10,000,001 SHA-256 hashes of salt + decimal n):
# TivaneKit's search beside a Python hashlib loop, in one run.
#   bench/kit_pow_vs_python.sh [build/release]
set -euo pipefail
build=${1:-build/release}
"$build/bench/kit_bench" --benchmark_filter='BM_ProofOfWorkWorstCase'
/usr/bin/python3 - <<'PY'
import hashlib, time
salt = b"tivane-bench-salt"
target = bytes(32)
start = time.perf_counter()
base = hashlib.sha256(salt)
for n in range(10_000_001):
    h = base.copy()
    h.update(str(n).encode())
    if h.digest() == target:
        break
print(f"python hashlib loop: {time.perf_counter() - start:.2f} s for 10,000,001 hashes")
PY
