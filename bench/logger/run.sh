#!/usr/bin/env bash
# Builds the logger benchmark in Release, runs it, and measures dd writing as many bytes to the
# same disk as the physical limit. Prints one Markdown table.
#
#   bench/logger/run.sh [records_per_producer] [repetitions]
#
# BUILD_DIR (default build-bench) and DATA_DIR (default $BUILD_DIR/logger-bench-data, i.e. the
# disk of the build tree) can be overridden.
set -euo pipefail
cd "$(dirname "$0")/../.."
records=${1:-1000000}
reps=${2:-3}
build=${BUILD_DIR:-build-bench}
data=${DATA_DIR:-$build/logger-bench-data}
jobs=$(( $(nproc) < 8 ? $(nproc) : 8 ))

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DROOMWELL_BUILD_BENCH=ON -DROOMWELL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target logger_bench >/dev/null
bin=$(find "$build" -type f -name logger_bench -perm -u+x | head -n1)

echo "Records per producer: $records; median of $reps runs; lines of 100 bytes; data in $data"
echo
"$bin" "$data" "$records" "$reps"

# dd writes what the 4-producer run writes: records x 4 x 100 bytes.
mb=$(( records * 4 * 100 / 1000000 ))
mkdir -p "$data"
dd_row() {
  local label=$1; shift
  local out secs
  out=$(dd if=/dev/zero of="$data/dd.bin" bs=1M count="$mb" "$@" 2>&1 | tail -n1)
  secs=$(sed -E 's/.* copied, ([0-9.]+) s.*/\1/' <<<"$out")
  awk -v l="$label" -v s="$secs" -v mb="$mb" 'BEGIN { printf "| %s | - | - | %.0f | - | - | %.0f | - |\n", l, s * 1000, mb * 1.048576 / s }'
  rm -f "$data/dd.bin"
}
dd_row "dd bs=1M ${mb} MiB (page cache)"
dd_row "dd bs=1M ${mb} MiB conv=fdatasync (disk)" conv=fdatasync
rm -rf "$data"
