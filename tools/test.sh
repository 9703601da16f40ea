#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh

echo "== C++ build and tests"
cmake -S . -B build -G Ninja -DBUILD_TESTING=ON
cmake --build build
(cd build && ctest --output-on-failure)

echo "== C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-asan -G Ninja -DBUILD_TESTING=ON -DKAVELIN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
cmake --build build-asan
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure)

echo "== Page: type check and unit tests"
npx tsc --noEmit -p .
npx vitest run

echo "== Browser tests against the real server"
KAVELIN_SERVE="$PWD/build/kavelin-serve" npx playwright test

echo "== Desktop shell end to end (Xvfb, Chromium, the real executable)"
KAVELIN_EXE="$PWD/build/kavelin" npx vitest run -c tests/e2e/vitest.config.ts

echo "== Windows build, tried under wine"
bash tools/wine-smoke.sh
