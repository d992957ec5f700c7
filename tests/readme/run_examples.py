#!/usr/bin/env python3
"""Runs the README's examples against the real service, as a new user would type them.

Every fenced ```sh block that follows a line `<!-- example -->` is run, in order, in one bash
session with `set -euo pipefail`, in a scratch folder holding `photo.jpg` and `video.mp4`. The
service is started on a free loopback port with its repository and files in that folder and the
API key `my-secret-key`; the examples' `localhost:8080` is pointed at it. A command that fails,
or a block that prints `FAILED`, fails the test.
Usage: run_examples.py VEXILO_BINARY README.md
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def blocks(readme: str) -> list[str]:
    out = []
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == "<!-- example -->":
            j = i + 1
            while j < len(lines) and not lines[j].startswith("```"):
                j += 1
            if j < len(lines) and lines[j].strip() == "```sh":
                k = j + 1
                body = []
                while k < len(lines) and not lines[k].startswith("```"):
                    body.append(lines[k])
                    k += 1
                out.append("\n".join(body))
                i = k
        i += 1
    return out


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> int:
    binary, readme_path = sys.argv[1], sys.argv[2]
    with open(readme_path, encoding="utf-8") as f:
        examples = blocks(f.read())
    if not examples:
        print("no examples found in the README")
        return 1
    work = tempfile.mkdtemp(prefix="readme-")
    log = open(os.path.join(work, "service.log"), "w")
    try:
        subprocess.run(["convert", "-size", "640x480", "gradient:navy-orange", os.path.join(work, "photo.jpg")],
                       check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                        "-t", "1", "-pix_fmt", "yuv420p", os.path.join(work, "video.mp4")], check=True)
        port = free_port()
        env = dict(os.environ,
                   VEXILO__SERVER__ADDRESS=f"127.0.0.1:{port}",
                   VEXILO__SERVER__API_KEY="my-secret-key",
                   VEXILO__REPO__PATH=os.path.join(work, "glisk-repo"),
                   VEXILO__REPO__EXPORT_PATH=os.path.join(work, "exports"),
                   VEXILO__STORE__PATH=os.path.join(work, "files"))
        metrics_port = free_port()
        env["VEXILO__METRICS__PROMETHEUS_ADDRESS"] = f"127.0.0.1:{metrics_port}"
        service = subprocess.Popen([binary, "run"], env=env, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            with open(os.path.join(work, "service.log")) as f:
                if "Starting server on" in f.read():
                    break
            if service.poll() is not None:
                break
            time.sleep(0.1)
        else:
            print("the service did not start")
            return 1
        if service.poll() is not None:
            print("the service exited:", open(os.path.join(work, "service.log")).read())
            return 1
        script = "set -euo pipefail\n" + "\n".join(examples)
        script = script.replace("localhost:8080", f"127.0.0.1:{port}").replace("localhost:9000", f"127.0.0.1:{metrics_port}")
        result = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True, timeout=300)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        service.send_signal(signal.SIGTERM)
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            service.kill()
        ok = result.returncode == 0 and "FAILED" not in result.stdout
        if not ok:
            print(f"README examples failed (exit {result.returncode}); service log:")
            print(open(os.path.join(work, "service.log")).read()[-4000:])
        return 0 if ok else 1
    finally:
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
