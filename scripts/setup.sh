#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vexilo needs.
# Idempotent: it installs only what is missing and says nothing when all is present.
set -euo pipefail

packages=(
  # toolchain and build speed
  g++ cmake ninja-build ccache pkg-config git
  # libraries of the stack
  libboost1.81-all-dev nlohmann-json3-dev libtomlplusplus-dev libcli11-dev
  libspdlog-dev libfmt-dev libpq-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libpugixml-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # media tools the service runs
  imagemagick ffmpeg libimage-exiftool-perl libjxl-tools libavif-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
