#!/usr/bin/env bash
# Installs everything the build needs, builds, and installs the application
# for this user (cmake/install.cmake): ~/.local/lib/quillmarsh-helper/<version>
# with the link `current` that self-update moves, ~/.local/bin/quillmarsh-helper,
# and 溪石舟 in the desktop's menu. An install over an older one keeps the
# settings, the session and the login item. scripts/uninstall.sh removes it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
BUILD_DIR="${QLM_BUILD_DIR:-build}"
cmake --install "$BUILD_DIR" --prefix "$HOME/.local"
echo "==> Installed: start 溪石舟 from the menu, or run ~/.local/bin/quillmarsh-helper"
