#!/usr/bin/env bash
# Installs every Debian package that building, testing and running Vexilo needs.
# Idempotent: it installs only what is missing and says nothing when all is present.
set -euo pipefail

packages=(
  # toolchain and build speed
  g++ cmake ninja-build ccache pkg-config git
  # libraries of the stack
  libboost1.81-all-dev nlohmann-json3-dev libtomlplusplus-dev libyaml-dev libcli11-dev
  libspdlog-dev libfmt-dev libpq-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  libpugixml-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  # the service's allocator (src/allocator.cpp)
  libjemalloc-dev
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # the throw-away PostgreSQL 15 server of the repository tests (scripts/pg-server.sh)
  postgresql
  # peers of the glisk log and tree benchmarks (bench/glisk/)
  libleveldb-dev librocksdb-dev liblmdb-dev
  # ThreadSanitizer and AddressSanitizer runs of the engine's stress tests (scripts/ci/glisk-tsan.sh)
  clang-14 libclang-rt-14-dev
  # the HTTP peer comparison (bench/http/run.sh)
  wrk nginx
  # the ranged-download client of the serving tests (tests/handlers/serve_e2e_test.cpp)
  aria2
  # the veth pairs, pacing and outages of the shaped-link tests (tests/http/link_outage_e2e_test.cpp)
  iproute2 nftables
  # the metrics scrape check (promtool)
  prometheus
  # media tools the service runs
  imagemagick ffmpeg libimage-exiftool-perl libjxl-tools libavif-bin webp
  # heif-convert, the magick front's decoder of AVIFs with alpha (ImageMagick 6 reads none), and
  # heif-info, with which the tests read what a stored AVIF holds
  libheif-examples
  # the magick front's frame-by-frame WebP decoder and scaler (tools/magick/webp-frames)
  python3 libwebpdemux2 libswscale6 libavutil57
  # setpriv, which starts the kept exiftool so that it dies with the service
  util-linux
  # the peer of the child-process runner benchmark
  hyperfine
  # the README examples' JSON reader (tests/readme)
  jq
  # jpegtran and cjpeg, which write the arithmetic-coded and the large progressive JPEGs of the
  # upload tests (no other tool does)
  libjpeg-turbo-progs
  # the libvips peer of the first-variant benchmarks (bench/generate, bench/handlers/first_variant.sh)
  libvips-tools
  # the S3 peer of the object-store tests (s3rver runs on node), the signing oracle and awscli
  python3-botocore awscli
)
# Node.js and npm for s3rver: Debian's packages, unless a Node.js that ships its own npm (as
# NodeSource's does, which conflicts with Debian's npm package) is already installed.
command -v node >/dev/null || packages+=(nodejs)
command -v npm >/dev/null || packages+=(npm)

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

# The project's `magick` front over ImageMagick 6 (tools/magick), unless a real ImageMagick 7
# `magick` is already on the search path. Re-running only refreshes changed files.
magick_dir=/usr/local/lib/vexilo-magick
magick_src=$(cd "$(dirname "$0")/.." && pwd)/tools/magick
current=$(command -v magick || true)
if [ -z "$current" ] || [ "$(readlink -f "$current")" = "$magick_dir/magick" ] ||
  ! "$current" -version 2>/dev/null | grep -q 'ImageMagick 7'; then
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  for f in magick policy.xml webp-frames; do
    if ! cmp -s "$magick_src/$f" "$magick_dir/$f"; then
      "${sudo_cmd[@]}" install -D -m 0755 "$magick_src/$f" "$magick_dir/$f"
    fi
  done
  if [ "$(readlink /usr/local/bin/magick 2>/dev/null)" != "$magick_dir/magick" ]; then
    "${sudo_cmd[@]}" ln -sf "$magick_dir/magick" /usr/local/bin/magick
  fi
fi
