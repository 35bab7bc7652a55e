#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, test and run the sandbox.
set -euo pipefail
cd "$(dirname "$0")/.."
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
pkgs=(
  build-essential cmake ninja-build pkg-config g++ clang-16 libclang-rt-16-dev
  libglib2.0-dev libglib2.0-bin libsecret-1-dev libsecret-tools libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev libinih-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  dbus dbus-daemon dbus-bin gnome-keyring python3-dbusmock python3-gi python3-botocore
  curl openssl util-linux pciutils usbutils e2fsprogs faketime
  libcli11-dev scdoc
  libpango1.0-dev gsettings-desktop-schemas gnome-shell-common dconf-service dconf-gsettings-backend
  devscripts equivs debhelper dpkg-dev fakeroot lintian mmdebstrap libxml2-utils
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from another source than Debian's archive; only ask for it when absent.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing missing packages (this takes a few minutes on a fresh machine): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The S3-compatible stand-in store used by tests and the sandbox.
if [ ! -f node_modules/s3rver/bin/s3rver.js ]; then
  echo "installing the S3-compatible stand-in store (s3rver, pinned in package.json) with npm"
  npm install --no-audit --no-fund --silent >/dev/null
fi
