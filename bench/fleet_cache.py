#!/usr/bin/python3
"""bench/fleet's cache scenario: Debian's nginx as a caching reverse proxy between the agents and the
reference server, with a configuration of its own (the one docs/caching.md explains), run in the
cache namespace; and in front of it a relay that cuts every k-th agent connection half way, as the
server cuts downloads in the plain rollout.

    fleet_cache.py relay --listen IP:PORT --to IP:PORT --cut-every K --cut-after BYTES --summary FILE

runs the relay (inside the cache namespace) until SIGTERM, then writes its counts to FILE.
Standard library only (Debian's python3)."""
import argparse
import asyncio
import json
import os
import resource
import signal
import subprocess
import sys
import time

NGINX = "/usr/sbin/nginx"
NGINX_PORT = 8080
SLICE = "1m"

# The configuration of the scenario; docs/caching.md gives the same lines with their reasons.
CONF = """\
daemon off;
user root;
worker_processes 4;
worker_rlimit_nofile 65536;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;

events {{
    worker_connections 8192;
}}

http {{
    log_format fleet '$msec $status $body_bytes_sent $request_method $uri "$http_range" $upstream_cache_status';
    access_log {dir}/access.log fleet;

    proxy_cache_path {dir}/cache levels=1:2 keys_zone=packages:16m max_size=8g inactive=7d use_temp_path=off;
    proxy_temp_path {dir}/temp;
    client_body_temp_path {dir}/body;

    upstream origin {{
        server {origin};
        keepalive 16;
    }}

    server {{
        listen {listen};

        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_set_header Host $http_host;

        location {files} {{
            slice {slice};
            proxy_cache packages;
            proxy_cache_key $scheme$host$uri$is_args$args$slice_range;
            proxy_set_header Range $slice_range;
            proxy_cache_valid 200 206 7d;
            proxy_cache_lock on;
            proxy_cache_lock_timeout 120s;
            proxy_cache_lock_age 120s;
            proxy_cache_revalidate on;
            add_header X-Cache-Status $upstream_cache_status always;
            proxy_pass http://origin;
        }}

        location / {{
            proxy_pass http://origin;
        }}
    }}
}}
"""


def config(work, origin, files_prefix):
    return CONF.format(dir=work, origin=origin, listen=f"127.0.0.1:{NGINX_PORT}", files=files_prefix, slice=SLICE)


class Cache:
    """nginx in the cache namespace with the scenario's configuration, and the cutting relay in front."""

    def __init__(self, namespace, work, origin, files_prefix, listen, cut_every, cut_after):
        self.namespace, self.work = namespace, work
        self.listen, self.cut_every, self.cut_after = listen, cut_every, cut_after
        for sub in ("cache", "temp", "body"):
            os.makedirs(os.path.join(work, sub), exist_ok=True)
        self.conf = os.path.join(work, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(config(work, origin, files_prefix))
        self.summary = os.path.join(work, "relay.json")
        self.procs = []

    def start(self, deadline_s=15):
        check = subprocess.run(["ip", "netns", "exec", self.namespace, NGINX, "-t", "-c", self.conf, "-p", self.work,
                                "-e", os.path.join(self.work, "error.log")],
                               capture_output=True, text=True)
        if check.returncode != 0:
            raise RuntimeError(f"nginx refuses the configuration: {check.stderr.strip()}")
        err = open(os.path.join(self.work, "processes.err"), "a")
        self.procs.append(subprocess.Popen(["ip", "netns", "exec", self.namespace, NGINX, "-c", self.conf,
                                            "-p", self.work, "-e", os.path.join(self.work, "error.log")],
                                           stdin=subprocess.DEVNULL, stdout=err, stderr=err))
        self.procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.namespace, sys.executable, os.path.abspath(__file__), "relay",
             "--listen", self.listen, "--to", f"127.0.0.1:{NGINX_PORT}", "--cut-every", str(self.cut_every),
             "--cut-after", str(self.cut_after), "--summary", self.summary],
            stdin=subprocess.DEVNULL, stdout=err, stderr=err))
        err.close()
        host, port = self.listen.rsplit(":", 1)
        until = time.time() + deadline_s
        while time.time() < until:
            probe = subprocess.run(["ip", "netns", "exec", self.namespace, "curl", "-s", "-o", "/dev/null",
                                    "--max-time", "2", f"http://{host}:{port}/"], capture_output=True)
            if probe.returncode == 0:
                return
            time.sleep(0.2)
        raise RuntimeError(f"the cache did not answer within {deadline_s} s (see {self.work}/error.log)")

    def stop(self):
        for p in reversed(self.procs):
            if p.poll() is None:
                p.terminate()
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(5)
        self.procs = []


def access_lines(path):
    """The cache's access log: (time, status, body bytes, method, uri, range, cache status) each."""
    out = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split(" ", 5)
                if len(parts) < 6:
                    continue
                rng, _, cache_status = parts[5].rstrip("\n").rpartition(" ")
                out.append((float(parts[0]), int(parts[1]), int(parts[2]), parts[3], parts[4], rng.strip('"'),
                            cache_status))
    except FileNotFoundError:
        pass
    return out


# ---------------------------------------------------------------------------------------------------
# the relay


class Relay:
    """Forwards each accepted connection to the target; every `cut_every`-th connection is closed once
    `cut_after` bytes went to its client."""

    def __init__(self, target, cut_every, cut_after):
        self.target, self.cut_every, self.cut_after = target, cut_every, cut_after
        self.counts = {"connections": 0, "cut": 0, "to_clients": 0, "to_target": 0}

    async def serve(self, reader, writer):
        self.counts["connections"] += 1
        cut = self.cut_every > 0 and self.counts["connections"] % self.cut_every == 0
        host, port = self.target.rsplit(":", 1)
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            writer.close()
            return
        done = asyncio.Event()

        async def pump(src, dst, key, limit):
            sent = 0
            try:
                while not done.is_set():
                    data = await src.read(65536)
                    if not data:
                        break
                    if limit is not None and sent + len(data) >= limit:
                        data = data[:limit - sent]
                        dst.write(data)
                        self.counts[key] += len(data)
                        await dst.drain()
                        self.counts["cut"] += 1
                        break
                    dst.write(data)
                    sent += len(data)
                    self.counts[key] += len(data)
                    await dst.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                done.set()

        tasks = [asyncio.ensure_future(pump(reader, up_writer, "to_target", None)),
                 asyncio.ensure_future(pump(up_reader, writer, "to_clients", self.cut_after if cut else None))]
        await done.wait()
        for w in (writer, up_writer):
            w.close()
        for t in tasks:
            t.cancel()


def run_relay(opts):
    # Two descriptors for every agent connection: a thousand agents pass the default limit of 1024.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    relay = Relay(opts.to, opts.cut_every, opts.cut_after)

    def write_summary(*_):
        with open(opts.summary, "w") as f:
            json.dump(relay.counts, f)
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, write_summary)
    host, port = opts.listen.rsplit(":", 1)

    async def main():
        server = await asyncio.start_server(relay.serve, host, int(port), backlog=4096)
        async with server:
            await server.serve_forever()

    try:
        asyncio.run(main())
    finally:
        with open(opts.summary, "w") as f:
            json.dump(relay.counts, f)


def main():
    p = argparse.ArgumentParser(prog="fleet_cache.py")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("relay")
    r.add_argument("--listen", required=True)
    r.add_argument("--to", required=True)
    r.add_argument("--cut-every", type=int, default=10)
    r.add_argument("--cut-after", type=int, required=True)
    r.add_argument("--summary", required=True)
    opts = p.parse_args()
    run_relay(opts)


if __name__ == "__main__":
    main()
