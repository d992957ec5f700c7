#!/usr/bin/env python3
"""How long a request the event loop answers by itself waits while the service is under load.

Sends requests for a path no route serves (the router answers it on the
connection's own event-loop thread, with no repository, store or pool work) over one
keep-alive connection, one every few milliseconds, for the given seconds; prints the largest
and the 99th-percentile answer time in milliseconds. The probe's own scheduling adds to the
figures, so they are an upper bound of the event-loop lag; on a loaded machine they hold the
time a loop thread waits for a processor too. The service's loop watch (VEXILO_LOOP_WATCH,
read by serve_common.sh from its log) gives the other half: how long one step keeps a loop
thread busy.
Usage: lag_probe.py PORT SECONDS
"""
import socket
import sys
import time

port, seconds = int(sys.argv[1]), float(sys.argv[2])
request = b"GET /lag-probe-unrouted HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def read_response(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return rest[length:]


times = []
sock = socket.create_connection(("127.0.0.1", port))
sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
buf = b""
end = time.monotonic() + seconds
while time.monotonic() < end and len(times) < 100000:
    start = time.monotonic()
    sock.sendall(request)
    buf = read_response(sock, buf)
    times.append((time.monotonic() - start) * 1000)
    time.sleep(0.005)
times.sort()
if not times:
    print("n/a n/a")
else:
    print(f"{times[-1]:.2f} {times[int(len(times) * 0.99) - 1 if len(times) > 1 else 0]:.2f}")
