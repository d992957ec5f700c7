#!/usr/bin/env bash
# The first thumbnail of an upload through the real HTTP path against vipsthumbnail on the same
# file, in the same run: a 4000x3000 JPEG is uploaded once, then every request
# GET /image/process.webp?src=<alias>&thumbnail=N asks for a size never asked before (so each
# one converts, discovers the output, stores it and relates it), interleaved with
# `vipsthumbnail -s N` to WebP and with the magick front's conversion alone. Prints the
# medians of each, their ratios to vipsthumbnail, the processes the service started per
# variant (from its "vexilo.process.start" metrics) and the load.
# Usage: bench/handlers/first_variant.sh [build-dir]   (defaults to build/)
# ROUNDS (default 5) rounds of SIZES (default 7) sizes each. BEFORE=BINARY runs another build
# of the service beside it, its requests interleaved with the others (a before/after figure).
set -euo pipefail

build=${1:-build}
source "$(dirname "$0")/serve_common.sh"
top=$(cd "$(dirname "$0")/../.." && pwd)
rounds=${ROUNDS:-5}
sizes=${SIZES:-7}

command -v vipsthumbnail >/dev/null || { echo "$0: vipsthumbnail is missing (scripts/setup.sh installs it)" >&2; exit 1; }

convert-im6.q16 -size 4000x3000 plasma:fractal -quality 90 jpg:"$work/big.jpg"
metrics_port=$(free_port)
start_vexilo first VEXILO__METRICS__PROMETHEUS_ADDRESS="127.0.0.1:$metrics_port"
alias=$(upload "$work/big.jpg")
port=$vex_port before_port="" before_alias=""
if [ -n "${BEFORE:-}" ]; then
  bin=$BEFORE start_vexilo before
  before_port=$vex_port
  before_alias=$(upload "$work/big.jpg")
fi

PATH="$top/tools/magick:$PATH" python3 - "$port" "$alias" "$work" "$rounds" "$sizes" "$metrics_port" \
  "$before_port" "$before_alias" <<'PY'
import os, statistics, subprocess, sys, time, urllib.request

port, alias, work, rounds, sizes, metrics_port = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]), sys.argv[6]
before_port, before_alias = sys.argv[7], sys.argv[8]
big = os.path.join(work, "big.jpg")

def starts():
    # The process starts by command so far, from the service's Prometheus scrape.
    try:
        text = urllib.request.urlopen(f"http://127.0.0.1:{metrics_port}/metrics", timeout=10).read().decode()
    except OSError:
        return None
    out = {}
    for line in text.splitlines():
        if line.startswith("vexilo_process_start") and 'command="' in line:
            command = line.split('command="', 1)[1].split('"', 1)[0]
            out[command] = out.get(command, 0) + float(line.rsplit(" ", 1)[1])
    return out

def timed(fn):
    t = time.perf_counter()
    fn()
    return (time.perf_counter() - t) * 1000

def service(n, port=port, alias=alias):
    url = f"http://127.0.0.1:{port}/image/process.webp?src={alias}&thumbnail={n}"
    with urllib.request.urlopen(url, timeout=120) as r:
        body = r.read()
        if r.status != 200 or not body.startswith(b"RIFF"):
            raise SystemExit(f"GET {url}: {r.status}")

def run(*command, env=None):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=env)

front_env = dict(os.environ, MAGICK_TEMPORARY_PATH=os.path.join(work, "tmp"))
vips, front, svc, old = [], [], [], []
before = starts()
for r in range(rounds):
    for k in range(sizes):
        n = 200 + r * sizes + k
        svc.append(timed(lambda: service(n)))
        if before_port:
            old.append(timed(lambda: service(n, before_port, before_alias)))
        vips.append(timed(lambda: run("vipsthumbnail", big, "-s", str(n), "-o", os.path.join(work, "vips.webp"))))
        front.append(timed(lambda: run("magick", "convert", "JPEG:" + big, "-sample", f"{n}x{n}>",
                                       "WEBP:" + os.path.join(work, "front.webp"), env=front_env)))
after = starts()

v, f, s = statistics.median(vips), statistics.median(front), statistics.median(svc)
print(f"{os.cpu_count()} processors, load {' '.join(open('/proc/loadavg').read().split()[:3])}")
print(f"first thumbnail=N WebP of a 4000x3000 JPEG, medians of {len(svc)} interleaved sizes:")
print(f"  vipsthumbnail            {v:8.1f} ms")
print(f"  service (HTTP)           {s:8.1f} ms  {s / v:5.2f}x vipsthumbnail")
if old:
    o = statistics.median(old)
    print(f"  BEFORE build (HTTP)      {o:8.1f} ms  {o / v:5.2f}x vipsthumbnail")
print(f"  magick front alone       {f:8.1f} ms  {f / v:5.2f}x vipsthumbnail")
if before is not None and after is not None:
    per = {c: (after.get(c, 0) - before.get(c, 0)) / len(svc) for c in sorted(after)}
    print("  processes per variant:   " + ", ".join(f"{c} {n:.1f}" for c, n in per.items() if n))
PY
