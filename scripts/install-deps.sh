#!/usr/bin/env bash
# Installs every Debian package that building and testing tandrel needs.
# Idempotent: packages already present are left alone. Run as root (or with sudo).
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git lld
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev ca-certificates
  nlohmann-json3-dev
  libsqlite3-dev
  libre2-dev
  libutf8proc-dev
  zlib1g-dev libzip-dev
  libpcre2-dev
  libjpeg62-turbo-dev libpng-dev libgif-dev libwebp-dev
  lsof
  ripgrep
  libfmt-dev
  libidn2-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 time util-linux
  iproute2
  bubblewrap libseccomp-dev
)
# Node.js and npm fetch the coding agents the tests talk to. A machine whose Node.js comes from
# elsewhere (NodeSource's package bundles npm) keeps it: Debian's npm would conflict with it.
if ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
echo "installing: ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
