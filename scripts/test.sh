#!/usr/bin/env bash
# Installs, builds and runs every test: C++ unit tests, the pages' unit and
# browser tests, and the end-to-end tests under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh "$@"
BUILD_DIR="${QLM_BUILD_DIR:-build}"
cd "$BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 900
