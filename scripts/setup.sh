#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with (systemd: the service
# manager of the README's units, whose socket activation and unit check the tests use).
# Idempotent: when everything is present it returns without touching apt.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libgtest-dev libgmock-dev
  libboost-dev libboost-system-dev libboost-filesystem-dev
  libboost-thread-dev libboost-chrono-dev
  liblog4cpp5-dev
  libplist-dev
  libnftables-dev nftables
  thrift-compiler libthrift-dev python3-thrift
  clang-14 libclang-rt-14-dev clang-format-14
  openvpn obfs4proxy
  openjdk-17-jdk-headless
  iproute2 openssl procps util-linux
  dnsmasq-base isc-dhcp-client radvd
  libc-ares-dev
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
