#!/usr/bin/env bash
# Builds the server and the proxy benchmark, then prints the figures beside
# their goals. Not part of the test command: it moves several GiB.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja >/dev/null
cmake --build build -j2 --target kavelin-serve kavelin_proxy_bench
./build/bench/kavelin_proxy_bench "$PWD/build/kavelin-serve"
