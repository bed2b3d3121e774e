#!/usr/bin/env python3
"""`kestal dev` against nginx on the same web/ folder, loaded by wrk at 50 connections.

  dev_bench.py path/to/kestal

Both servers run on loopback ports of their own; the rounds interleave the two servers
and the two file sizes, and each figure is the median over the rounds. A last run holds
200 open event streams on kestal while wrk loads it, then checks that every stream is
still open. Prints each figure next to its anchor. When `kestal dev` stops answering
(it exited, or refuses connections), the bench says so with its exit status and
standard error instead of a bare traceback.
"""
import os
import random
import re
import shutil
import signal
import socket
import statistics
import string
import subprocess
import sys
import tempfile
import time

ROUNDS = int(os.environ.get("DEV_BENCH_ROUNDS", "3"))
SECONDS = int(os.environ.get("DEV_BENCH_SECONDS", "5"))
CONNECTIONS = 50
STREAMS = 200
FILES = {"2 KB": ("small.txt", 2048), "200 KB": ("large.txt", 200 * 1024)}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, what):
    for _ in range(200):
        if proc.poll() is not None:
            sys.exit(f"dev_bench: {what} exited early")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"dev_bench: {what} does not listen on {port}")


def make_project(root):
    web = os.path.join(root, "project", "web")
    os.makedirs(web)
    rng = random.Random(18)
    for name, size in FILES.values():
        with open(os.path.join(web, name), "w") as f:
            f.write("".join(rng.choice(string.ascii_letters + " \n") for _ in range(size)))
    with open(os.path.join(web, "index.html"), "w") as f:
        f.write('<script src="/__kestal_embed_dev.js"></script>\n')
    with open(os.path.join(root, "project", "kestal.config.json"), "w") as f:
        f.write('{"templateVersion": "1.0.0", "agents": ["bench_agent"], '
                '"backendBaseUrl": "http://127.0.0.1:9"}\n')
    return web


class DevServer:
    """`kestal dev` with its output kept in files, so that a failure can show them."""

    def __init__(self, kestal, root):
        env = dict(os.environ, HOME=os.path.join(root, "home"),
                   KESTAL_BACKEND_URL="http://127.0.0.1:9",
                   KESTAL_NPM_REGISTRY_URL="http://127.0.0.1:9")
        os.makedirs(env["HOME"], exist_ok=True)
        self.out_path = os.path.join(root, "dev.out")
        self.err_path = os.path.join(root, "dev.err")
        self.out = open(self.out_path, "w+")
        self.err = open(self.err_path, "w+")
        self.proc = subprocess.Popen([kestal, "dev", "--port", "0"],
                                     cwd=os.path.join(root, "project"), env=env,
                                     stdout=self.out, stderr=self.err)
        self.port = None
        for _ in range(200):
            self.out.seek(0)
            m = re.search(r"Listening on http://localhost:(\d+)", self.out.read())
            if m:
                self.port = int(m.group(1))
                return
            if self.proc.poll() is not None:
                self.fail("exited before it listened")
            time.sleep(0.05)
        self.fail("did not start")

    def status(self):
        code = self.proc.poll()
        if code is None:
            return "still running"
        if code < 0:
            return f"killed by {signal.Signals(-code).name}"
        return f"exit status {code}"

    def fail(self, what):
        """Ends the bench with what happened to the server and everything it wrote."""
        time.sleep(0.2)  # a dying server may still be writing
        self.err.seek(0)
        stderr = self.err.read()
        sys.exit(f"dev_bench: kestal dev {what} ({self.status()}); its standard error:\n"
                 + (stderr if stderr else "(empty)\n"))

    def check_alive(self, what):
        if self.proc.poll() is not None:
            self.fail(f"died during {what}")


def start_nginx(root, web):
    port = free_port()
    conf = os.path.join(root, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes auto;
daemon off;
pid {root}/nginx.pid;
error_log {root}/nginx-error.log;
events {{ worker_connections 1024; }}
http {{
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_timeout 65;
  client_body_temp_path {root}/body;
  proxy_temp_path {root}/proxy;
  server {{
    listen 127.0.0.1:{port};
    root {web};
    add_header Cache-Control no-cache;
  }}
}}
""")
    proc = subprocess.Popen(["nginx", "-c", conf, "-p", root],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_for_port(port, proc, "nginx")
    return proc, port


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s)", text).groups()
    return float(value) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[unit]


def wrk(port, path):
    run = subprocess.run(["wrk", "-t2", f"-c{CONNECTIONS}", f"-d{SECONDS}s", "--latency",
                          f"http://127.0.0.1:{port}/{path}"],
                         capture_output=True, text=True)
    out = run.stdout
    if run.returncode != 0 or "Requests/sec" not in out:
        raise ConnectionError(f"wrk exited with {run.returncode}: {run.stderr.strip()}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = to_ms(re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1))
    errors = sum(int(n) for n in re.findall(r"(?:connect|read|write|timeout) (\d+)", out))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors += int(m.group(1)) if m else 0
    return rps, p99, errors


def open_streams(port, count):
    streams = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(b"GET /__kestal_dev_sse HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                  b"Accept: text/event-stream\r\n\r\n" % port)
        streams.append(s)
    for s in streams:
        s.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = s.recv(4096)
            if not chunk:
                raise ConnectionError("an event stream closed before its headers")
            head += chunk
        if b"text/event-stream" not in head:
            raise ConnectionError("an event stream got no stream headers")
    return streams


def still_open(streams):
    alive = 0
    for s in streams:
        s.setblocking(False)
        try:
            alive += 1 if s.recv(4096) else 0  # data: a reload event, still open
        except BlockingIOError:
            alive += 1  # nothing to read and not closed
        except OSError:
            pass
    return alive


def main():
    kestal = os.path.abspath(sys.argv[1])
    root = tempfile.mkdtemp(prefix="kestal-dev-bench-")
    os.chmod(root, 0o755)  # nginx workers run as an unprivileged user
    procs = []
    try:
        web = make_project(root)
        dev = DevServer(kestal, root)
        procs.append(dev.proc)
        kestal_port = dev.port
        nginx_proc, nginx_port = start_nginx(root, web)
        procs.append(nginx_proc)
        results = {}
        for _ in range(ROUNDS):
            for label, (name, _) in FILES.items():
                for server, port in (("nginx", nginx_port), ("kestal", kestal_port)):
                    try:
                        results.setdefault((label, server), []).append(wrk(port, name))
                    except OSError as e:
                        if server == "kestal":
                            dev.fail(f"stopped answering under wrk ({e})")
                        raise
                    if server == "kestal":
                        dev.check_alive(f"the {label} wrk round")
        for label in FILES:
            k = results[(label, "kestal")]
            n = results[(label, "nginx")]
            k_rps = statistics.median(r[0] for r in k)
            n_rps = statistics.median(r[0] for r in n)
            k_p99 = statistics.median(r[1] for r in k)
            n_p99 = statistics.median(r[1] for r in n)
            errors = sum(r[2] for r in k)
            print(f"dev {label:6s}: kestal {k_rps:9.0f} req/s, nginx {n_rps:9.0f} req/s, "
                  f"ratio {k_rps / n_rps:.2f} (anchor >= 1.00)")
            print(f"dev {label:6s}: p99 kestal {k_p99:6.2f} ms, nginx {n_p99:6.2f} ms "
                  f"(anchor <= 10 ms on 2 KB); kestal errors {errors}")
        dev.check_alive("the wrk rounds")
        try:
            streams = open_streams(kestal_port, STREAMS)
            rps, p99, errors = wrk(kestal_port, FILES["2 KB"][0])
        except OSError as e:
            dev.fail(f"refused the event streams or their wrk round ({e})")
        dev.check_alive("the event-stream round")
        alive = still_open(streams)
        print(f"dev 2 KB with {STREAMS} open event streams: kestal {rps:.0f} req/s, p99 {p99:.2f} ms, "
              f"errors {errors} (anchor: no error); streams still open {alive}/{STREAMS}")
        for s in streams:
            s.close()
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
