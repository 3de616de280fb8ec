#!/usr/bin/env bash
# The one test command: installs what is missing, checks the sources' formatting, builds, runs
# every test under the default build and under AddressSanitizer+UBSan, the concurrency tests under
# ThreadSanitizer, the Windows build's tests under Wine, builds the release preset and the
# servers with clang, and ends with CTest's summary of the full default run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/setup.sh
jobs="${TALVORA_BUILD_JOBS:-$(nproc)}"

build() {
  cmake --preset "$1" >/dev/null
  cmake --build --preset "$1" -j "$jobs"
}

status=0
earlier=()  # what failed before the full run, repeated after its summary
# failed LABEL BUILD_DIR: marks the run failed and keeps the names of the tests that failed.
failed() {
  status=1
  local log="$2/Testing/Temporary/LastTestsFailed.log"
  if [[ -f $log ]]; then
    earlier+=("$1: $(cut -d: -f2- "$log" | paste -sd' ')")
  else
    earlier+=("$1")
  fi
}

echo "== format check"
# A formatting slip fails the run at the end; the builds and tests still run.
if ! bash scripts/check-format.sh; then failed "format check" /nonexistent; fi

for preset in asan tsan; do
  echo "== build and test: $preset"
  build "$preset"
  if ! ctest --preset "$preset" -j "$jobs" --timeout 300; then failed "$preset" "build/$preset"; fi
done

echo "== build and test: windows (cross-built, run under Wine)"
started=$SECONDS
TALVORA_WINDOWS_DEPS="$(bash scripts/windows/build-deps.sh)"
export TALVORA_WINDOWS_DEPS
echo "   third-party prefix ready after $((SECONDS - started)) s: $TALVORA_WINDOWS_DEPS"
build windows
echo "   built after $((SECONDS - started)) s"
# Now and then Wine fails to start a program at all (no output, gone within 0.1 s): a test is run
# a second time before it counts as failed, here only.
if ! ctest --preset windows -j "$jobs" --timeout 300 --repeat until-pass:2; then
  failed windows build/windows
fi
echo "   windows build and tests took $((SECONDS - started)) s"

# The README's package commands as written: the whole preset, as a user builds it.
echo "== build: release preset"
started=$SECONDS
if ! { cmake --preset release >/dev/null && CMAKE_BUILD_PARALLEL_LEVEL="$jobs" cmake --build --preset release; }; then
  failed "release build" /nonexistent
fi
echo "   release preset built in $((SECONDS - started)) s"

# Debian's clang (the fuzzing build's) on the servers alone: the quick proof that clang compiles
# their code, and that they build without the audio stack.
echo "== build and test: servers with clang (servers only)"
clang_build="$root/build/clang-servers"
if ! { cmake -S "$root" -B "$clang_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 -DTALVORA_SERVERS_ONLY=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null &&
  cmake --build "$clang_build" -j "$jobs" &&
  ctest --test-dir "$clang_build" -j "$jobs" --timeout 300 --output-on-failure; }; then
  echo "   the clang servers-only build or its tests failed"
  failed "clang servers" "$clang_build"
fi

if [[ $status -ne 0 ]]; then
  echo "== the format check, some sanitizer, Windows, release or clang runs failed (see above)"
fi
echo "== build and test: default (full suite)"
build default
# The full run comes last so that its summary closes the output; what failed before it is named
# once more after it, so that the end of the output always tells. Two at a time, as under ASan,
# which is slower and holds the same tests.
if ! ctest --preset default -j "$jobs" --timeout 600; then status=1; fi
for line in "${earlier[@]}"; do echo "== failed earlier: $line"; done
exit $status
