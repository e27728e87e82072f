#!/usr/bin/env bash
# Installs the Debian packages a build needs; with "test" also what the test suite
# needs, with "bench" also the benchmarks' baselines (socat, nginx) and the profiler
# (perf) their figures are explained with.
# Only missing packages are installed; runs apt through sudo when not root.
set -euo pipefail

BUILD_PKGS=(
  build-essential cmake ninja-build pkg-config python3
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-image-formats-plugins qt6-translations-l10n
  libssl-dev zlib1g-dev
  libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
  libsecret-1-dev fonts-noto-cjk libxcb1-dev
)
TEST_PKGS=(
  clang libclang-rt-14-dev
  qt6-websockets-dev
  xvfb xauth curl unzip zbar-tools iproute2 nftables util-linux ffmpeg openssl
  dbus-daemon dbus-bin gnome-keyring
  python3-dbus python3-gi desktop-file-utils libglib2.0-bin
  at-spi2-core python3-pyatspi xdotool
  chromium fonts-noto-color-emoji nodejs npm
)
BENCH_PKGS=(socat nginx-light linux-perf)

want=("${BUILD_PKGS[@]}")
case ${1:-} in
  test) want+=("${TEST_PKGS[@]}") ;;
  bench) want+=("${TEST_PKGS[@]}" "${BENCH_PKGS[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  # nodejs/npm may come from elsewhere (nodesource, nvm): a working command is enough
  case $p in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
  esac
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

SUDO=()
[[ $(id -u) -ne 0 ]] && SUDO=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# The benchmarks start their own nginx on a loopback port: keep the package from
# starting a system-wide one on port 80 while it is installed.
guard=""
if [[ ${1:-} == bench && ! -e /usr/sbin/policy-rc.d ]]; then
  guard=/usr/sbin/policy-rc.d
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$guard" >/dev/null
  "${SUDO[@]}" chmod +x "$guard"
  trap '"${SUDO[@]}" rm -f "$guard"' EXIT
fi
"${SUDO[@]}" apt-get update -q
"${SUDO[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
