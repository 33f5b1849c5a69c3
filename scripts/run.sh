#!/usr/bin/env bash
# Installs everything, builds the programs (Release) and, once the game service
# exists, starts it on the sample configuration.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"

if [ -x build/release/cmd/tavrin-game-service/tavrin-game-service ]; then
  set -a
  . examples/game.env
  set +a
  exec build/release/cmd/tavrin-game-service/tavrin-game-service -config examples/config.local.json
fi
