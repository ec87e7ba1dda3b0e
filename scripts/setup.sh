#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: apt-get
# runs only when something is missing, and its index is refreshed once.
set -euo pipefail

# clang and its sanitizer runtimes build the second compiler's and the
# sanitizer flavours; lld links the executables (CMakeLists.txt says why); procps carries the sysctl and kill that the tests call;
# dnsutils the dig that resolves through a client namespace's stub; iptables
# the ISP side's DNS redirect and the snapshot's firewall listing. ngtcp2,
# nghttp3 and libsodium carry the QUIC transport (Debian 12's OpenSSL has no
# QUIC API, and gives BLAKE2b only at 512 bits); the ngtcp2 example peers,
# v2ray, microsocks and python3-cryptography are reference peers of the tests;
# tcpdump and curl watch and drive the engine's TUN inbound. Qt 6 Widgets
# draws the client's windows (offscreen for tests, xcb under Xvfb for the
# tray, whose host trayer is); imagemagick compares screenshots with their
# baselines; the fonts stand in for the one the windows ask for.
packages=(
  build-essential cmake ninja-build ccache pkg-config clang-format
  clang libclang-rt-14-dev lld
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libmnl-dev
  libcpp-httplib-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libnghttp3-dev libgnutls28-dev libsodium-dev
  iproute2 procps wireguard-tools wireguard-go dnsutils iptables tcpdump curl
  ngtcp2-client ngtcp2-server v2ray microsocks python3-cryptography
  openssl
  qt6-base-dev qt6-qpa-plugins xvfb xauth trayer imagemagick
  fonts-noto-core fonts-open-sans fonts-dejavu-core
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "setup: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
