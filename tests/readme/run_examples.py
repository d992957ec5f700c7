#!/usr/bin/env python3
"""Runs the README's examples against the real service, as a new user would type them.

The service is started with the command of the fenced ```sh block that follows the line
`<!-- service -->`, as written, through the checkout's scripts/run.sh on the binary under test
(VEXILO_NO_BUILD=1: nothing is installed or built). Only what a scratch run needs is set
apart from it: the listening address (a free loopback port; the examples' `localhost:8080` is
pointed at it), the repository, export and file folders inside a scratch folder, and the
metrics port (the examples' and the command's port 9000 is mapped to a free one).
Then every fenced ```sh block that follows a line `<!-- example -->` is run, in order, in one
bash session with `set -euo pipefail`, in the scratch folder holding `photo.jpg` and
`video.mp4`. A command that fails, or a block that prints `FAILED`, fails the test.
Usage: run_examples.py VEXILO_BINARY README.md
"""
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def blocks(readme: str, marker: str = "<!-- example -->") -> list[str]:
    out = []
    lines = readme.splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() == marker:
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
        readme = f.read()
    examples = blocks(readme)
    services = blocks(readme, "<!-- service -->")
    if not examples or len(services) != 1:
        print(f"the README needs examples and one service command; found {len(examples)} and {len(services)}")
        return 1
    run_sh = os.path.join(os.path.dirname(os.path.abspath(readme_path)), "scripts", "run.sh")
    work = tempfile.mkdtemp(prefix="readme-")
    log = open(os.path.join(work, "service.log"), "w")
    service = None
    try:
        subprocess.run(["convert", "-size", "640x480", "gradient:navy-orange", os.path.join(work, "photo.jpg")],
                       check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10",
                        "-t", "1", "-pix_fmt", "yuv420p", os.path.join(work, "video.mp4")], check=True)
        port = free_port()
        metrics_port = free_port()

        def ported(text: str) -> str:
            return (text.replace("localhost:8080", f"127.0.0.1:{port}")
                    .replace("localhost:9000", f"localhost:{metrics_port}")
                    .replace("127.0.0.1:9000", f"127.0.0.1:{metrics_port}"))

        env = dict(os.environ,
                   VEXILO_NO_BUILD="1",
                   VEXILO_BUILD_DIR=os.path.dirname(os.path.abspath(binary)),
                   VEXILO__SERVER__ADDRESS=f"127.0.0.1:{port}",
                   VEXILO__REPO__PATH=os.path.join(work, "glisk-repo"),
                   VEXILO__REPO__EXPORT_PATH=os.path.join(work, "exports"),
                   VEXILO__STORE__PATH=os.path.join(work, "files"))
        command = ported(services[0]).replace("scripts/run.sh", shlex.quote(run_sh))
        service = subprocess.Popen(["bash", "-c", command], cwd=work, env=env, stdout=log, stderr=subprocess.STDOUT,
                                   start_new_session=True)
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
        script = ported("set -euo pipefail\n" + "\n".join(examples))
        result = subprocess.run(["bash", "-c", script], cwd=work, capture_output=True, text=True, timeout=300)
        sys.stdout.write(result.stdout)
        sys.stderr.write(result.stderr)
        os.killpg(service.pid, signal.SIGTERM)
        try:
            service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            os.killpg(service.pid, signal.SIGKILL)
        ok = result.returncode == 0 and "FAILED" not in result.stdout
        if not ok:
            print(f"README examples failed (exit {result.returncode}); service log:")
            print(open(os.path.join(work, "service.log")).read()[-4000:])
        return 0 if ok else 1
    finally:
        if service is not None and service.poll() is None:
            os.killpg(service.pid, signal.SIGKILL)
            service.wait()
        log.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
