#!/usr/bin/env bash
# Configures and builds into build/ (or $QLM_BUILD_DIR) with extra CMake
# arguments passed through. The development executable for the stand-in
# cloud (quillmarsh-helper-dev) is built too.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${QLM_BUILD_DIR:-build}"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE="${QLM_BUILD_TYPE:-RelWithDebInfo}" -DQLM_DEV_CLOUD=ON "$@"
cmake --build "$BUILD_DIR" -j"$(nproc)"
