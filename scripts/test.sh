#!/usr/bin/env bash
# test.sh: installs what is missing, builds, and runs every test inside a
# private network namespace that it enters itself.
# Environment: KAVRI_SANITIZE=1 also runs the engine tests in an
# AddressSanitizer + UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh build -DKAVRI_WERROR=ON
jobs="$(nproc)"
bash scripts/netns.sh ctest --test-dir build --output-on-failure -j "$jobs"
if [ "${KAVRI_SANITIZE:-0}" = "1" ]; then
  bash scripts/build.sh build-asan -DKAVRI_WERROR=ON -DCMAKE_BUILD_TYPE=Debug \
    -DKAVRI_SANITIZE=address,undefined -DKAVRI_BUILD_BENCH=OFF -DKAVRI_BUILD_APP=OFF
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    bash scripts/netns.sh ctest --test-dir build-asan --output-on-failure -j "$jobs" -L engine
fi
if [ "${KAVRI_FUZZ_BUILD:-0}" = "1" ]; then
  CC=clang CXX=clang++ bash scripts/build.sh build-fuzz -DKAVRI_FUZZ=ON -DKAVRI_WERROR=ON
fi
