#!/usr/bin/env python3
"""The client side of soak.sh: honest clients driving a mix against one service for a time.

Usage: soak.py PORT PID MEDIA_DIR DURATION_S WINDOW_S CLIENTS [REPO_DIR] [METRICS_PORT]

Each client thread loops over a weighted mix: uploads (small, medium, repeated, animated GIF,
MP4), whole and ranged originals, new and repeated variants, deletes, backgrounded uploads
with their claims, uploads closed early and invalid uploads. Every request goes to 127.0.0.1.
At the end of each window it prints one row: the claims' latency percentiles, the share of
claims that took 4 s or more (an ingest here takes well under a second, so such a claim
missed its wake-up and ended on the repository's 5 s re-read), the service's mean RSS and
anonymous RSS over the window (sampled every second), the repository folder's size, and with METRICS_PORT the
upload notifications that reached a waiter per backgrounded upload.

With KEEP=N in the environment the clients hold at most N uploads and delete the oldest past
that, so the database stops growing once it holds about N uploads: memory that still rises
then rises with time, not with the database. Without it they forget uploads they no longer
track and the database keeps growing.
"""
import http.client
import os
import random
import re
import socket
import sys
import threading
import time
import urllib.parse

port, pid, media = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
duration, window, clients = float(sys.argv[4]), float(sys.argv[5]), int(sys.argv[6])
repo_dir = sys.argv[7] if len(sys.argv) > 7 and sys.argv[7] else None
metrics_port = int(sys.argv[8]) if len(sys.argv) > 8 and sys.argv[8] else None

files = {}
for name in os.listdir(media):
    with open(os.path.join(media, name), "rb") as f:
        files[name] = f.read()
small = [n for n in files if n.startswith("small")]
medium = [n for n in files if n.startswith("medium")]
KINDS = {"gif": "image/gif", "mp4": "video/mp4", "png": "image/png", "jpg": "image/jpeg"}

lock = threading.Lock()
aliases = []  # (alias, token) of live uploads
stats = {"requests": 0, "errors": 0, "claims": [], "backgrounded": 0}
error_samples = []
stop_at = time.monotonic() + duration
keep = int(os.environ.get("KEEP") or 0)


def conn():
    return http.client.HTTPConnection("127.0.0.1", port, timeout=60)


def multipart(name, data):
    b = "vexsoak%016x" % random.getrandbits(64)
    ctype = KINDS.get(name.rsplit(".", 1)[-1], "application/octet-stream")
    body = (f"--{b}\r\nContent-Disposition: form-data; name=\"images[]\"; filename=\"{name}\"\r\n"
            f"Content-Type: {ctype}\r\n\r\n").encode() + data + f"\r\n--{b}--\r\n".encode()
    return body, {"Content-Type": "multipart/form-data; boundary=" + b}


def request(method, path, body=None, headers=None, ok=(200,)):
    c = conn()
    try:
        c.request(method, path, body=body, headers=headers or {})
        r = c.getresponse()
        data = r.read()
        status = r.status
    except (OSError, http.client.HTTPException) as e:
        status, data = 0, str(e).encode()
    finally:
        c.close()
    with lock:
        stats["requests"] += 1
        if status not in ok:
            stats["errors"] += 1
            if len(error_samples) < 20:
                error_samples.append(f"{method} {path[:80]} -> {status} {data[:200]!r}")
    return status, data


def remember(data):
    import json
    try:
        f = json.loads(data)["files"][0]
    except (ValueError, KeyError, IndexError):
        return None
    oldest = None
    with lock:
        aliases.append((f["file"], f["delete_token"]))
        if keep and len(aliases) > keep:
            oldest = aliases.pop(0)
        elif not keep and len(aliases) > 400:  # forget one of the oldest: the database keeps growing
            aliases.pop(random.randrange(len(aliases) // 2))
    if oldest:
        request("DELETE", f"/image/delete/{oldest[1]}/{oldest[0]}", ok=(204, 404))
    return f["file"]


def upload(name):
    body, h = multipart(name, files[name])
    status, data = request("POST", "/image", body, h, ok=(201,))
    if status == 201:
        remember(data)


def fresh(name):
    """A copy of a still picture whose bytes differ: a new upload with an alias of its own. The
    service drops the inserted chunk or comment as it normalises the file, so the stored file
    and its hash are the original's: the database grows by aliases, not by files."""
    data = files[name]
    if name.endswith(".png"):
        # A private chunk after IHDR changes the hash and nothing the tools read.
        import struct
        import zlib
        payload = os.urandom(8)
        chunk = struct.pack(">I", len(payload)) + b"vxSk" + payload
        chunk += struct.pack(">I", zlib.crc32(b"vxSk" + payload) & 0xFFFFFFFF)
        return data[:33] + chunk + data[33:]
    # A JPEG comment segment after SOI.
    com = os.urandom(8)
    return data[:2] + b"\xff\xfe" + (len(com) + 2).to_bytes(2, "big") + com + data[2:]


def upload_fresh(name):
    body, h = multipart(name, fresh(name))
    status, data = request("POST", "/image", body, h, ok=(201,))
    if status == 201:
        remember(data)


def pick():
    with lock:
        return random.choice(aliases) if aliases else None


def original():
    a = pick()
    if a:
        request("GET", "/image/original/" + a[0], ok=(200, 404))


def ranged():
    a = pick()
    if a:
        request("GET", "/image/original/" + a[0], headers={"Range": "bytes=0-99"}, ok=(206, 404, 416))


def variant(new):
    a = pick()
    if not a:
        return
    size = random.randint(16, 400) if new else random.choice((64, 128))
    request("GET", f"/image/process.jpg?src={urllib.parse.quote(a[0])}&thumbnail={size}", ok=(200, 404))


def delete():
    with lock:
        if len(aliases) < 50:
            return
        a = aliases.pop(random.randrange(len(aliases)))
    request("DELETE", f"/image/delete/{a[1]}/{a[0]}", ok=(204, 404))


def backgrounded():
    import json
    name = random.choice(small)
    body, h = multipart(name, fresh(name))
    status, data = request("POST", "/image/backgrounded", body, h, ok=(202,))
    if status != 202:
        return
    try:
        upload_id = json.loads(data)["uploads"][0]["upload_id"]
    except (ValueError, KeyError, IndexError):
        return
    with lock:
        stats["backgrounded"] += 1
    start = time.monotonic()
    for _ in range(6):  # a claim waits 10 s at most and answers 204 without an outcome
        status, data = request("GET", "/image/backgrounded/claim?upload_id=" + upload_id, ok=(200, 204))
        if status != 204:
            break
    took = time.monotonic() - start
    if status == 200:
        remember(data)
        with lock:
            stats["claims"].append(took)


def early_close():
    name = random.choice(medium)
    body, h = multipart(name, fresh(name))
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        head = (f"POST /image HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {h['Content-Type']}\r\n"
                f"Content-Length: {len(body)}\r\n\r\n").encode()
        s.sendall(head + body[: len(body) // 2])
        time.sleep(random.uniform(0, 0.05))
        s.close()
    except OSError:
        pass
    with lock:
        stats["requests"] += 1


def invalid():
    body, h = multipart("broken.png", b"\x89PNG\r\n\x1a\n" + os.urandom(300))
    request("POST", "/image", body, h, ok=(400, 415, 422))


MIX = [
    (10, lambda: upload_fresh(random.choice(small))),
    (3, lambda: upload_fresh(random.choice(medium))),
    (4, lambda: upload(random.choice(small + medium))),  # repeated: the same bytes again
    (2, lambda: upload("anim.gif")),
    (1, lambda: upload("clip.mp4")),
    (14, original),
    (6, ranged),
    (5, lambda: variant(True)),
    (10, lambda: variant(False)),
    (4, delete),
    (6, backgrounded),
    (2, early_close),
    (2, invalid),
]
weights = [w for w, _ in MIX]


def client():
    while time.monotonic() < stop_at:
        random.choices(MIX, weights)[0][1]()


def rss_kb(field="VmRSS:"):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field):
                    return int(line.split()[1])
    except OSError:
        return 0
    return 0


def folder_mb(path):
    total = 0
    for root, _, names in os.walk(path):
        for n in names:
            try:
                total += os.lstat(os.path.join(root, n)).st_size
            except OSError:
                pass
    return total / 1e6


def notified():
    if not metrics_port:
        return None
    try:
        c = http.client.HTTPConnection("127.0.0.1", metrics_port, timeout=10)
        c.request("GET", "/metrics")
        text = c.getresponse().read().decode()
        c.close()
    except (OSError, http.client.HTTPException):
        return None
    m = re.search(r"^vexilo_postgres_upload_notifier_notified_total(?:\{[^}]*\})? (\S+)$", text, re.M)
    return float(m.group(1)) if m else 0.0


def pct(xs, p):
    if not xs:
        return float("nan")
    xs = sorted(xs)
    return xs[min(len(xs) - 1, int(p / 100 * len(xs)))] * 1000


for _ in range(clients):
    threading.Thread(target=client, daemon=True).start()

print(f"{'window':>6} {'end s':>6} {'requests':>8} {'errors':>6} {'claims':>6} {'p50 ms':>7} {'p95 ms':>7} "
      f"{'p99 ms':>7} {'re-poll':>7} {'RSS MB':>7} {'anon MB':>7} {'repo MB':>7} {'notified/upload':>15}", flush=True)
begin = time.monotonic()
index = 0
rows = []  # (p50, p99, rss) of each window
last_notified = notified()
while True:
    index += 1
    end = begin + index * window
    samples, anon = [], []
    while time.monotonic() < end:
        samples.append(rss_kb())
        anon.append(rss_kb("RssAnon:"))
        time.sleep(min(1.0, max(0.0, end - time.monotonic())))
    with lock:
        claims, stats["claims"] = stats["claims"], []
        requests, errors, bg = stats["requests"], stats["errors"], stats["backgrounded"]
        stats["requests"] = stats["errors"] = stats["backgrounded"] = 0
    n = notified()
    per_upload = "" if n is None or last_notified is None or bg == 0 else f"{(n - last_notified) / bg:.2f}"
    last_notified = n
    slow = sum(1 for c in claims if c >= 4.0)
    share = f"{100 * slow / len(claims):.1f}%" if claims else "n/a"
    rss = sum(samples) / len(samples) / 1024 if samples else 0
    anon_mb = sum(anon) / len(anon) / 1024 if anon else 0
    repo = f"{folder_mb(repo_dir):.1f}" if repo_dir else ""
    print(f"{index:>6} {end - begin:>6.0f} {requests:>8} {errors:>6} {len(claims):>6} {pct(claims, 50):>7.0f} "
          f"{pct(claims, 95):>7.0f} {pct(claims, 99):>7.0f} {share:>7} {rss:>7.1f} {anon_mb:>7.1f} {repo:>7} {per_upload:>15}",
          flush=True)
    rows.append((pct(claims, 50), pct(claims, 99), rss))
    if time.monotonic() >= stop_at:
        break

# The last window beside the first, measured in the same run.
if len(rows) > 1:
    (p50a, p99a, rssa), (p50b, p99b, rssb) = rows[0], rows[-1]
    print(f"last window / first: claim p50 {p50b / p50a:.2f}x, p99 {p99b / p99a:.2f}x; RSS {rssb - rssa:+.1f} MB")

# The clients end their last request; then the service's state after the load.
time.sleep(5)
print(f"after the load: RSS {rss_kb() / 1024:.1f} MB, anon {rss_kb('RssAnon:') / 1024:.1f} MB" + (f", repo {folder_mb(repo_dir):.1f} MB" if repo_dir else ""))
for e in error_samples:
    print("error:", e)
