#!/usr/bin/env bash
# Installs what is missing, builds Kavelin and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -G Ninja -DBUILD_TESTING=OFF
cmake --build build --target kavelin
exec ./build/kavelin --run "$@"
