#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on
# Debian 12: system packages, then the pages' npm packages.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev
  libkeybinder-3.0-dev libsecret-1-dev libdbusmenu-glib-dev libx11-dev libxdamage-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsodium-dev libbrotli-dev libcpp-httplib-dev libidn2-dev libarchive-dev libpsl-dev publicsuffix
  libgtest-dev googletest
  xvfb xauth xdotool x11-utils imagemagick dbus dbus-daemon dbus-x11 fonts-noto-cjk
  gnome-keyring libsecret-tools libglib2.0-bin curl python3 python3-dbusmock
  chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi
if [ "${#missing[@]}" -gt 0 ]; then
  echo "==> apt-get install ${missing[*]}"
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

echo "==> npm ci (web/)"
(cd web && npm ci --no-audit --no-fund)
