#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan, build-fuzz/) and runs each one for
# FUZZ_SECONDS on a scratch copy of its seed corpus; the repository's corpora are only read.
# Fails when any target finds a crash, a leak, a timeout or a broken invariant; the reproducer
# is kept in build-fuzz/artifacts/.
#
# FUZZ_SECONDS   run time per target (default 30)
# FUZZ_TARGETS   targets to run, without the fuzz_ prefix (default: all)
# FUZZ_PARALLEL  targets run at once (default: half the processors, 1 to 6)
# JOBS           build jobs (default: nproc, at most 8)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${FUZZ_SECONDS:-30}
targets=${FUZZ_TARGETS:-handle_rpc envelope records http profile_toml config_toml log_line}
cpus=$(nproc)
parallel=${FUZZ_PARALLEL:-$(( cpus / 2 ))}
(( parallel < 1 )) && parallel=1
(( parallel > 6 )) && parallel=6
jobs=${JOBS:-$(( cpus < 8 ? cpus : 8 ))}

declare -A max_len=([handle_rpc]=4096 [envelope]=4096 [records]=4096 [http]=8192 [profile_toml]=2048 [config_toml]=2048
                    [log_line]=4096)

build=$root/build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DROOMWELL_BUILD_FUZZ=ON \
  -DROOMWELL_BUILD_TESTS=OFF -DROOMWELL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j"$jobs" --target roomwell_fuzz

# Scratch space on tmpfs when there is one: the file targets write (and fsync) per input.
scratch_base=/tmp
[[ -d /dev/shm && -w /dev/shm ]] && scratch_base=/dev/shm
work=$(mktemp -d "$scratch_base/roomwell-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
artifacts=$build/artifacts
mkdir -p "$artifacts"

run_target() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/tmp"
  cp -r "$root/fuzz/corpus/$t/." "$dir/corpus/"
  local dict=()
  [[ -f $root/fuzz/$t.dict ]] && dict=(-dict="$root/fuzz/$t.dict")
  TMPDIR=$dir/tmp \
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:handle_abort=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/fuzz_$t" "$dir/corpus" -max_total_time="$seconds" -max_len="${max_len[$t]}" -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "${dict[@]}" >"$dir/log" 2>&1
}

declare -A pids=()
failed=()
wait_one() {
  local t
  for t in "${!pids[@]}"; do
    if ! kill -0 "${pids[$t]}" 2>/dev/null; then
      if wait "${pids[$t]}"; then status=ok; else status=FAILED; failed+=("$t"); fi
      local last
      last=$(grep -E '^#[0-9]+' "$work/$t/log" | tail -n 1 || true)
      printf '%-14s %-6s %s\n' "$t" "$status" "$last"
      unset "pids[$t]"
      return
    fi
  done
  sleep 1
}

echo "fuzzing ${seconds}s per target, $parallel at once: $targets"
for t in $targets; do
  [[ -n ${max_len[$t]:-} ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
  while (( ${#pids[@]} >= parallel )); do wait_one; done
  run_target "$t" &
  pids[$t]=$!
done
while (( ${#pids[@]} > 0 )); do wait_one; done

if (( ${#failed[@]} > 0 )); then
  for t in "${failed[@]}"; do
    echo "---- fuzz_$t log (last 60 lines)" >&2
    tail -n 60 "$work/$t/log" >&2
  done
  echo "fuzzing failed: ${failed[*]}; reproducers in $artifacts" >&2
  exit 1
fi
echo "fuzzing passed"
