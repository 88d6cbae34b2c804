#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need. Idempotent; run as root.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  clang libclang-rt-14-dev            # libFuzzer targets
  libssl-dev openssl                  # TLS 1.3, X.509, hashes; the openssl tool for test fixtures
  libsodium-dev                       # Ed25519 group arithmetic for SPAKE2
  rapidjson-dev                       # strict SAX JSON reading
  libsecret-1-dev libglib2.0-dev      # the keychain (Secret Service)
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-spake2              # interoperability check of our SPAKE2
  avahi-daemon avahi-utils            # an independent DNS-SD responder/browser for interop tests
  gnome-keyring dbus dbus-x11 libsecret-tools   # a real Secret Service for one integration test
  iproute2 procps
  qt6-base-dev qt6-qpa-plugins       # the user interface (Widgets); offscreen rendering in tests
  fonts-dejavu-core                   # a font with every Polish glyph for offscreen rendering
  libx11-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev   # the live X11 desktop backend
  xvfb xauth xclip x11-xserver-utils  # X servers the X11 tests start, another clipboard app, xrandr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
echo "install-deps: all packages present"
