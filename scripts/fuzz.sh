#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in their own build folder (the GCC presets are left
# alone) and runs each for a given time on a copy of its seed corpus, then prints executions and
# crashes per target.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]   (TALVORA_FUZZ_RUNS=N: also stop after N runs)
# Targets: protocol_fuzzer relay_core_fuzzer http_request_fuzzer bridge_fuzzer settings_file_fuzzer
# minisign_fuzzer (all by default). Crash inputs land in build/fuzz/artifacts/<target>/.
# bridge_fuzzer moves into a network namespace of its own (root, or unprivileged user namespaces).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
((${#targets[@]})) || targets=(protocol_fuzzer relay_core_fuzzer http_request_fuzzer bridge_fuzzer
  settings_file_fuzzer minisign_fuzzer)
build="${TALVORA_FUZZ_BUILD:-$root/build/fuzz}"
jobs="${TALVORA_FUZZ_JOBS:-2}"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTALVORA_FUZZ=ON \
  -DTALVORA_BUILD_APP=OFF -DTALVORA_BUILD_BENCH=OFF -DTALVORA_PANEL_TESTS=OFF >/dev/null
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

printf '%-22s %12s %10s %8s\n' target executions exec/s crashes
for target in "${targets[@]}"; do
  seeds="$root/fuzz/corpus/${target%_fuzzer}"
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  log="$build/$target.log"
  status=0
  "$build/fuzz/$target" -max_total_time="$seconds" ${TALVORA_FUZZ_RUNS:+-runs=$TALVORA_FUZZ_RUNS} \
    -print_final_stats=1 -max_len=8192 \
    -artifact_prefix="$artifacts/" "$corpus" "$seeds" >"$log" 2>&1 || status=$?
  runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  speed="$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)"
  crashes="$(find "$artifacts" -type f | wc -l)"
  printf '%-22s %12s %10s %8s\n' "$target" "${runs:-?}" "${speed:-?}" "$crashes"
  if ((status != 0)); then
    echo "$target stopped with status $status; see $log" >&2
  fi
done
