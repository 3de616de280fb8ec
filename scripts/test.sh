#!/usr/bin/env bash
# The one test command: installs what is missing, builds, runs every test under the default build
# and under AddressSanitizer+UBSan, the concurrency tests under ThreadSanitizer, the Windows
# build's tests under Wine, and ends with CTest's summary of the full default run.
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
for preset in asan tsan; do
  echo "== build and test: $preset"
  build "$preset"
  if ! ctest --preset "$preset" -j "$jobs" --timeout 300; then status=1; fi
done

echo "== build and test: windows (cross-built, run under Wine)"
started=$SECONDS
TALVORA_WINDOWS_DEPS="$(bash scripts/windows/build-deps.sh)"
export TALVORA_WINDOWS_DEPS
echo "   third-party prefix ready after $((SECONDS - started)) s: $TALVORA_WINDOWS_DEPS"
build windows
echo "   built after $((SECONDS - started)) s"
if ! ctest --preset windows -j "$jobs" --timeout 300; then status=1; fi
echo "   windows build and tests took $((SECONDS - started)) s"

if [[ $status -ne 0 ]]; then
  echo "== some sanitizer or Windows runs failed (see above)"
fi
echo "== build and test: default (full suite)"
build default
# The full run comes last so that its summary closes the output.
if ! ctest --preset default --timeout 600; then status=1; fi
exit $status
