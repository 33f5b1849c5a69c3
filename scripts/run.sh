#!/usr/bin/env bash
# Installs everything, builds the game service (Release, no tests) and starts it
# in the foreground on the sample configuration; Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

binary=build/release/cmd/tavrin-game-service/tavrin-game-service

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)" --target tavrin-game-service

if [ ! -x "$binary" ]; then
  echo "run.sh: $binary is missing after the build" >&2
  exit 1
fi
set -a
. examples/game.env
set +a
exec "$binary" -config examples/config.local.json
