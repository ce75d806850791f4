#!/usr/bin/python3
"""bench/fleet's runner: N agents, each in a network namespace of its own, against the reference
management server in another, through the scenarios mass start, outage, rollout and an outage in the middle of a rollout. Writes one
run.json per run into the work directory; fleet_report.py turns them into the table and the plots.

Called by bench/fleet (which builds the binaries and holds the lock):
    fleet.py run --agent BIN --devserver BIN --work DIR --out DIR [options]
    fleet.py clean          removes every namespace of ours and what runs in it
Standard library only (Debian's python3)."""
import argparse
import concurrent.futures
import fcntl
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_cache  # noqa: E402
import fleet_net as net  # noqa: E402
import fleet_report as report  # noqa: E402
import footprint  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SERVER_PORT = 8000
SERVER_URL = f"http://{net.SERVER_IP}:{SERVER_PORT}"
# The agents of the cache scenario are given the cache's address instead.
CACHE_URL = f"http://{net.CACHE_IP}:{SERVER_PORT}"
COLLECTOR_MARKER = "/telegraf/usr/bin/telegraf"
PACKAGE = "fleetpkg"
BASE_VERSION, NEW_VERSION = "1.0.0", "1.0.1"
# How long the server may take to listen before the run fails; the scenarios' own waits are
# bounded by their options.
SERVER_START_SECONDS = 15


def log(text):
    print(f"[fleet {time.strftime('%H:%M:%S')}] {text}", file=sys.stderr, flush=True)


def write_atomically(path, text):
    """The server reads scenario.json at every request: it must never see half a file."""
    tmp = f"{path}.tmp"
    with open(tmp, "w") as f:
        f.write(text)
    os.replace(tmp, path)


def pause(seconds):
    """A bounded wait; a signal's handler (SystemExit) ends it at once."""
    if seconds > 0:
        time.sleep(seconds)


# ---------------------------------------------------------------------------------------------------
# the reference server


class Offer:
    """What the server's scenario holds: the package record every agent has, or the new one."""

    def __init__(self, scenario_dir, downloads=None, server_url=SERVER_URL, list_etag=True, script_seconds=0):
        self.dir = scenario_dir
        self.downloads = downloads
        self.server_url, self.list_etag = server_url, list_etag
        os.makedirs(os.path.join(scenario_dir, "files", "dl"), exist_ok=True)
        script = INSTALL_SCRIPT
        if script_seconds:
            # An install that takes its time, as a real one does: the server may go away meanwhile.
            script = script.replace('date +%s.%N', f'sleep {script_seconds:g}\ndate +%s.%N')
        self.script = self._file("install.sh", script.encode())

    def _file(self, name, data):
        with open(os.path.join(self.dir, "files", "dl", name), "wb") as f:
            f.write(data)
        return {"path": f"/dl/{name}", "md5": hashlib.md5(data).hexdigest()}

    def package(self, version, size):
        """A package file of `size` random bytes for `version`; its record."""
        data = os.urandom(size) if size else f"{PACKAGE} {version}\n".encode()
        # The agent stores a download under the part of its name before the last "_" plus the
        # extension: fleetpkg_b101.bin becomes fleetpkg.bin, which the install script checks.
        file = self._file(f"{PACKAGE}_b{version.replace('.', '')}.bin", data)
        return {"name": PACKAGE, "version": version, "downloadPath": file["path"], "filehash": file["md5"],
                "installShellPath": self.script["path"], "scripthash": self.script["md5"]}

    def offer(self, record):
        scenario = {
            "distributionList": {PACKAGE: record},
            "influxDbAddress": {"influxdb": GATEWAY},
            "dictItems": {"clientServerAddress": {"result": [{"value": self.server_url}]},
                          "remoteDomains": {"result": [{"text": "fleet", "value": self.server_url}]}},
            "listETag": self.list_etag,
        }
        if self.downloads:
            scenario["downloads"] = self.downloads
        write_atomically(os.path.join(self.dir, "scenario.json"), json.dumps(scenario, indent=1))


# The package's install script: it checks the package is there and leaves the marker the runner
# looks for beside the agent's download directory.
INSTALL_SCRIPT = """#!/bin/sh
set -e
dir=$(dirname "$0")
test -s "$dir/fleetpkg.bin"
date +%s.%N >"$dir/../installed"
"""
# The gateway the packaged conf/telegraf.json names: the server confirms it, so no agent
# re-initialises its collector.
GATEWAY = "127.0.0.1:8089"


class Server:
    """The reference server in its namespace. Its standard output (one line per request served,
    with the status) is read by a thread that stamps each line with the time it was read."""

    def __init__(self, binary, scenario_dir, run_dir, workers):
        self.binary, self.scenario_dir, self.run_dir, self.workers = binary, scenario_dir, run_dir, workers
        self.requests = os.path.join(run_dir, "requests.jsonl")
        self.transfers = os.path.join(run_dir, "transfers.jsonl")
        self.served = os.path.join(run_dir, "served.tsv")
        self.proc = None
        self.options = server_options(binary)

    def start(self):
        argv = ["ip", "netns", "exec", net.SERVER_NS, self.binary, "--scenario", self.scenario_dir,
                "--host", net.SERVER_IP, "--port", str(SERVER_PORT), "--requests", self.requests]
        if "--transfers" in self.options:
            argv += ["--transfers", self.transfers]
        if "--workers" in self.options:
            argv += ["--workers", str(self.workers)]
        errors = open(os.path.join(self.run_dir, "server.err"), "a")
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=errors, stdin=subprocess.DEVNULL,
                                     text=True, bufsize=1)
        errors.close()
        listening = threading.Event()
        threading.Thread(target=self._stamp, args=(self.proc, listening), daemon=True).start()
        if not listening.wait(SERVER_START_SECONDS):
            raise RuntimeError(f"the reference server did not listen within {SERVER_START_SECONDS} s "
                               f"(see {self.run_dir}/server.err)")
        return time.time()

    def _stamp(self, proc, listening):
        with open(self.served, "a") as out:
            for line in proc.stdout:
                if line.startswith("listening on "):
                    listening.set()
                out.write(f"{time.time():.3f}\t{line}")
                out.flush()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(5)
        self.proc = None
        return time.time()


def server_options(binary):
    """The options this build of the server knows (older builds lack --transfers and --workers)."""
    done = subprocess.run([binary, "--help"], capture_output=True, text=True)
    return {word for word in (done.stdout + done.stderr).split() if word.startswith("--")}


class RequestTail:
    """Reads the server's request file as it grows, for the waits of the scenarios: which agents
    have polled, and which have reported an install, since a given moment."""

    def __init__(self, path, index):
        self.path, self.index = path, index
        self.offset, self.rest = 0, b""
        self.records = []

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                chunk = f.read()
        except FileNotFoundError:
            return
        self.offset += len(chunk)
        lines = (self.rest + chunk).split(b"\n")
        self.rest = lines.pop()
        now = time.time()
        for line in lines:
            record = report.parse_request(line, now)
            if record:
                self.records.append(report.classify(record, self.index))

    def agents_with(self, kind, since):
        self.update()
        return {r.agent for r in self.records if r.kind == kind and r.time >= since and r.agent is not None}


# ---------------------------------------------------------------------------------------------------
# the agents


STUB_PS = """#!/bin/sh
# Stands in for ps: the agent's collector probe runs `ps aux` every poll interval, and with a
# thousand agents on one machine the real listing would measure the machine, not the agent. The
# collector stand-in of every agent is reported as running.
echo 'USER         PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND'
echo 'root 2 0.0 0.0 2484 512 ? S 00:00 0:00 /opt/telegraf/usr/bin/telegraf --config /opt/telegraf/telegraf.conf'
"""
STUB_SYSTEMCTL = "#!/bin/sh\nexit 0\n"
STAND_IN_COLLECTOR = '#!/bin/bash\nexec -a "$0" sleep infinity\n'


class Fleet:
    """N program directories under ROOT/agents, set up like bench/compare's sandbox, and the agents
    started in them, each in its own namespace."""

    def __init__(self, opts, root):
        self.opts, self.root = opts, root
        self.agents_dir = os.path.join(root, "agents")
        self.bin = os.path.join(root, "bin")
        self.shared = os.path.join(root, "shared")
        self.procs = []
        self._shared_files()

    def _shared_files(self):
        os.makedirs(self.bin, exist_ok=True)
        os.makedirs(self.shared, exist_ok=True)
        for path, text in ((os.path.join(self.bin, "ps"), STUB_PS),
                           (os.path.join(self.bin, "systemctl"), STUB_SYSTEMCTL),
                           (os.path.join(self.shared, "telegraf"), STAND_IN_COLLECTOR)):
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, 0o755)
        shutil.copytree(os.path.join(REPO, "static"), os.path.join(self.shared, "static"), dirs_exist_ok=True)
        with open(os.path.join(REPO, "packaging", "conf", "app.conf")) as f:
            self.app_conf = f.read()
        with open(os.path.join(REPO, "packaging", "conf", "init.json")) as f:
            self.init_json = json.load(f)
        with open(os.path.join(REPO, "packaging", "conf", "telegraf.json")) as f:
            self.telegraf_json = f.read()
        with open(os.path.join(REPO, "packaging", "telegraf", "telegrafinit.conf")) as f:
            self.template = f.read()

    def dir_of(self, i):
        return os.path.join(self.agents_dir, f"{i:05d}")

    def app_conf_for(self, jitter):
        lines = []
        for line in self.app_conf.splitlines():
            key = line.split("=", 1)[0].strip()
            if key == "log_console":
                line = "log_console = false"
            lines.append(line)
        if jitter:
            # Keys before any section are the agent's: the packaged file has no section.
            lines.append(f"pollJitter = {jitter}")
        return "\n".join(lines) + "\n"

    def prepare(self, jitter, programs, server_url=SERVER_URL):
        """Fresh program directories for every agent (the last run's are removed)."""
        shutil.rmtree(self.agents_dir, ignore_errors=True)
        app_conf = self.app_conf_for(jitter)
        programs_json = json.dumps(programs, indent=1)
        for i in range(self.opts.agents):
            top = self.dir_of(i)
            program = os.path.join(top, "morva")
            for sub in ("conf", "logs"):
                os.makedirs(os.path.join(program, sub))
            for sub in ("downloads", "client-helper", "telegraf/usr/bin"):
                os.makedirs(os.path.join(top, sub))
            os.symlink(os.path.join(self.shared, "static"), os.path.join(program, "static"))
            os.symlink(os.path.join(self.shared, "telegraf"), os.path.join(top, "telegraf/usr/bin/telegraf"))
            init = dict(self.init_json, ServerAddress=server_url, DownloadPath=os.path.join(top, "downloads/"),
                        SleepTime=int(self.opts.sleep * 1e9))
            for name, text in (("conf/app.conf", app_conf), ("conf/init.json", json.dumps(init, indent=1)),
                               ("conf/telegraf.json", self.telegraf_json), ("conf/programs.json", programs_json)):
                with open(os.path.join(program, name), "w") as f:
                    f.write(text)
            with open(os.path.join(top, "telegraf", "telegrafinit.conf"), "w") as f:
                f.write(self.template)

    def environment(self):
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        env["PATH"] = f"{self.bin}:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
        return env

    def start(self, parallel=8):
        """Starts every agent at the same moment: each is spawned held behind a lock of ours and
        they are let go together, so that the start is as sudden with a thousand agents as with ten
        (spawning alone takes some milliseconds for each, more while earlier agents start).
        Returns (spawned, released) times."""
        env = self.environment()
        lock_path = os.path.join(self.root, "start.lock")
        held = open(lock_path, "w")
        fcntl.flock(held, fcntl.LOCK_EX)

        def launch(i):
            top = self.dir_of(i)
            with open(os.path.join(top, "agent.out"), "w") as out:
                return subprocess.Popen(
                    ["/bin/sh", "-c", 'flock -s "$0" true && exec "$@"', lock_path,
                     "ip", "netns", "exec", net.agent_ns(i), self.opts.agent],
                    cwd=os.path.join(top, "morva"), env=env, stdin=subprocess.DEVNULL, stdout=out,
                    stderr=subprocess.STDOUT)

        spawning = time.time()
        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            self.procs = list(pool.map(launch, range(self.opts.agents)))
        released = time.time()
        fcntl.flock(held, fcntl.LOCK_UN)
        held.close()
        return spawning, released

    def restart(self, indexes):
        """Kills these agents as a crash or a power cut would (SIGKILL to everything in their
        namespaces) and starts them again at once."""
        pids = net.pids_in([net.agent_ns(i) for i in indexes])
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for i in indexes:
            try:
                self.procs[i].wait(10)
            except subprocess.TimeoutExpired:
                pass
        env = self.environment()
        for i in indexes:
            top = self.dir_of(i)
            with open(os.path.join(top, "agent.out"), "a") as out:
                self.procs[i] = subprocess.Popen(["ip", "netns", "exec", net.agent_ns(i), self.opts.agent],
                                                 cwd=os.path.join(top, "morva"), env=env, stdin=subprocess.DEVNULL,
                                                 stdout=out, stderr=subprocess.STDOUT)

    def outboxes(self):
        """agent -> (reports kept in its outbox, its counts of dropped and superseded reports); an
        agent without an outbox (a build before it) has (0, 0, 0)."""
        state = {}
        for i in range(self.opts.agents):
            run_dir = os.path.join(self.dir_of(i), "morva", "run")
            try:
                kept = sum(1 for name in os.listdir(os.path.join(run_dir, "outbox")) if name.endswith(".json"))
            except FileNotFoundError:
                kept = 0
            try:
                with open(os.path.join(run_dir, "outbox.json")) as f:
                    counts = json.load(f)
            except (FileNotFoundError, ValueError):
                counts = {}
            state[i] = (kept, counts.get("dropped", 0), counts.get("superseded", 0))
        return state

    def ended(self):
        """Indexes of agents whose process has ended on its own."""
        return [i for i, p in enumerate(self.procs) if p.poll() is not None]

    def measure(self):
        """PSS (KiB) of each agent with its descendants, without the collector stand-in, and the CPU
        seconds of each agent with the children it has waited for (its commands and scripts)."""
        tree = footprint.children_of()
        ticks = os.sysconf("SC_CLK_TCK")
        pss, cpu = [], []
        for p in self.procs:
            if p.poll() is not None:
                continue
            pss.append(footprint.figures(p.pid, [COLLECTOR_MARKER], tree)["pss_kib"])
            try:
                with open(f"/proc/{p.pid}/stat") as f:
                    stat = f.read()
                cpu.append(sum(int(v) for v in stat[stat.rindex(")") + 2:].split()[11:15]) / ticks)
            except OSError:
                pass
        return {"pss_kib": pss, "cpu_s": cpu}

    def installed(self):
        return {i for i in range(self.opts.agents) if os.path.exists(os.path.join(self.dir_of(i), "installed"))}

    def stop(self):
        net.kill_all_in([net.agent_ns(i) for i in range(self.opts.agents)])
        for p in self.procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        self.procs = []


# ---------------------------------------------------------------------------------------------------
# the scenarios


class Run:
    """One run: its server, its record (run.json) and the steps every scenario shares."""

    def __init__(self, ctx, name, label, jitter, downloads=None, server_url=SERVER_URL, list_etag=True,
                 script_seconds=0):
        self.ctx, self.opts = ctx, ctx.opts
        self.dir = os.path.join(ctx.work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.server_url = server_url
        self.cache = None
        self.offer = Offer(os.path.join(self.dir, "scenario"), downloads, server_url, list_etag, script_seconds)
        self.server = Server(self.opts.devserver, self.offer.dir, self.dir, self.opts.server_workers)
        self.record = {"name": name, "label": label, "command": user_command(sys.argv[2:]), "commit": ctx.commit,
                       "agents": self.opts.agents, "jitter": jitter,
                       "sleep": self.opts.sleep, "events": {}, "server_options": sorted(self.server.options),
                       "server_workers": self.opts.server_workers}
        self.jitter = jitter
        self.tail = RequestTail(self.server.requests, report.AgentIndex(self.opts.agents))

    def event(self, name, when=None):
        self.record["events"][name] = time.time() if when is None else when

    def begin(self, base):
        self.offer.offer(base)
        self.event("server_up", self.server.start())
        self.ctx.fleet.prepare(self.jitter, {PACKAGE: base}, self.server_url)
        spawning, released = self.ctx.fleet.start()
        self.event("spawning", spawning)
        self.event("start", released)
        log(f"{self.record['label']}: {self.opts.agents} agents spawned in {released - spawning:.2f} s "
            "and started together")

    def wait_for(self, what, done, deadline, step=1.0):
        """Waits until done() or the deadline (epoch s); logs progress every half minute."""
        shown = time.time()
        while time.time() < deadline:
            if done():
                return True
            if time.time() - shown >= 30:
                log(f"{self.record['label']}: waiting for {what}")
                shown = time.time()
            pause(step)
        return done()

    def finish(self):
        self.record["measured"] = self.ctx.fleet.measure()
        self.record["ended_early"] = self.ctx.fleet.ended()
        self.event("end")
        self.ctx.fleet.stop()
        if self.cache:
            self.cache.stop()
        self.server.stop()
        with open(os.path.join(self.dir, "run.json"), "w") as f:
            json.dump(self.record, f, indent=1)
        return self.dir


def mass_start(ctx, jitter):
    label = f"mass start, pollJitter {jitter}" if jitter else "mass start, no jitter"
    run = Run(ctx, f"mass-j{jitter}", label, jitter)
    base = run.offer.package(BASE_VERSION, 0)
    run.begin(base)
    start = run.record["events"]["start"]
    pause(start + 3 * ctx.opts.sleep + report.WINDOW - time.time())
    return run.finish()


def outage(ctx):
    jitter = ctx.opts.jitter
    run = Run(ctx, "outage", f"outage {ctx.opts.outage_seconds:g} s, pollJitter {jitter}", jitter)
    base = run.offer.package(BASE_VERSION, 0)
    run.begin(base)
    pause(run.record["events"]["start"] + 1.5 * ctx.opts.sleep - time.time())
    run.event("server_down", run.server.stop())
    log(f"outage: server down for {ctx.opts.outage_seconds:g} s")
    pause(ctx.opts.outage_seconds)
    back = run.server.start()
    run.event("server_back", back)
    log("outage: server back")
    # An agent whose poll found no server pauses 300 s (within the jitter), then polls again.
    deadline = back + 300 * (1 + jitter / 100) + ctx.opts.sleep * 1.5 + 30
    everyone = set(range(ctx.opts.agents))
    all_polled = run.wait_for("every agent to poll again",
                              lambda: run.tail.agents_with("poll", back) >= everyone, deadline)
    log(f"outage: every agent polled again: {all_polled}")
    pause(ctx.opts.sleep)
    return run.finish()


def rollout(ctx):
    o = ctx.opts
    size = o.rollout_mib << 20
    downloads = {"cutAfterBytes": size // 2, "cutEvery": o.cut_every, "maxConcurrent": o.concurrent,
                 "retryAfter": o.retry_after}
    if o.download_rate:
        downloads["bytesPerSecond"] = o.download_rate
    run = Run(ctx, "rollout", f"rollout {o.rollout_mib} MiB, pollJitter {o.jitter}", o.jitter, downloads)
    base = run.offer.package(BASE_VERSION, 0)
    new = run.offer.package(NEW_VERSION, size)
    run.record.update(package_path=new["downloadPath"], package_bytes=size, downloads=downloads)
    run.begin(base)
    pause(run.record["events"]["start"] + 1.5 * o.sleep - time.time())
    run.offer.offer(new)
    offered = time.time()
    run.event("offered", offered)
    log(f"rollout: {new['version']} offered to {o.agents} agents")
    everyone = set(range(o.agents))
    done = run.wait_for("every agent to install", lambda: ctx.fleet.installed() >= everyone,
                        offered + o.rollout_seconds, step=0.5)
    log(f"rollout: every agent installed: {done}")
    pause(2)  # the last install reports and list writes follow the script
    run.record["installed_marker"] = sorted(ctx.fleet.installed())
    return run.finish()


def idle(ctx, list_etag):
    """The fleet polling a list that does not change, its server with or without a validator: the
    bytes on the server's card over whole polling intervals, and one poll's HTTP bytes."""
    o = ctx.opts
    what = "with" if list_etag else "without"
    run = Run(ctx, f"idle-{'etag' if list_etag else 'plain'}", f"idle, list {what} ETag, pollJitter {o.jitter}",
              o.jitter, list_etag=list_etag)
    base = run.offer.package(BASE_VERSION, 0)
    run.record.update(list_etag=list_etag, idle_intervals=o.idle_intervals)
    run.begin(base)
    # Every agent's first pass is over within one SleepTime (the jitter's splay), its second within two.
    pause(run.record["events"]["start"] + 2 * o.sleep - time.time())
    run.event("window_start")
    run.record["wire_start"] = net.wire_bytes(net.SERVER_NS)
    pause(o.idle_intervals * o.sleep)
    run.record["wire_end"] = net.wire_bytes(net.SERVER_NS)
    run.event("window_end")
    run.record["poll_http"] = {"unconditional": replay_poll(run, conditional=False),
                               "conditional": replay_poll(run, conditional=True)}
    log(f"{run.record['label']}: one poll's HTTP bytes {run.record['poll_http']}")
    return run.finish()




# The headers curl sends of its own, which the agent's recorded request may not have.
CURL_OWN_HEADERS = ("User-Agent", "Accept")


def replay_poll(run, conditional):
    """The HTTP bytes of one poll (request, answer head and body), the last poll an agent sent during
    the window sent again from its namespace with exactly its header fields: its If-None-Match
    only when `conditional`. Measured by curl's size counters."""
    polls = [r for r in report.read_jsonl(run.server.requests)
             if isinstance(r, dict) and r.get("method") == "GET" and r.get("path") == report.POLL_PATH]
    if not polls:
        return None
    last = polls[-1]
    headers = dict(last.get("headers", {}))
    headers.pop("If-None-Match", None)
    if conditional:
        tagged = [p for p in polls if "If-None-Match" in p.get("headers", {})]
        if not tagged:
            return None
        headers["If-None-Match"] = tagged[-1]["headers"]["If-None-Match"]
    argv = ["ip", "netns", "exec", net.agent_ns(0), "curl", "-s", "-o", "/dev/null", "--max-time", "10",
            "-w", "%{size_request} %{size_header} %{size_download} %{http_code}"]
    for name, value in headers.items():
        argv += ["-H", f"{name}: {value}"]
    for name in CURL_OWN_HEADERS:
        if name not in headers:
            argv += ["-H", f"{name}:"]
    argv.append(f"{SERVER_URL}{last['path']}?{last['query']}")
    done = subprocess.run(argv, capture_output=True, text=True)
    try:
        request, head, body, status = (int(v) for v in done.stdout.split())
    except ValueError:
        return None
    return {"request": request, "head": head, "body": body, "status": status}


def cache(ctx):
    """The rollout of a package through nginx as a caching reverse proxy: the agents ask the cache,
    the cache asks the server, and every cut_every-th connection from an agent to the cache is cut
    half way (by the relay in front of nginx) where the server cut downloads in the plain rollout."""
    o = ctx.opts
    size = o.rollout_mib << 20
    downloads = {"maxConcurrent": o.concurrent, "retryAfter": o.retry_after}
    if o.download_rate:
        downloads["bytesPerSecond"] = o.download_rate
    run = Run(ctx, "cache", f"cache rollout {o.rollout_mib} MiB, pollJitter {o.jitter}", o.jitter, downloads,
              server_url=CACHE_URL)
    base = run.offer.package(BASE_VERSION, 0)
    new = run.offer.package(NEW_VERSION, size)
    run.record.update(package_path=new["downloadPath"], package_bytes=size, downloads=downloads,
                      cut_every=o.cut_every)
    run.cache = fleet_cache.Cache(net.CACHE_NS, os.path.join(run.dir, "cache"), f"{net.SERVER_IP}:{SERVER_PORT}",
                                  "/dl/", f"{net.CACHE_IP}:{SERVER_PORT}", o.cut_every, size // 2)
    run.event("server_up", run.server.start())
    run.cache.start()
    run.offer.offer(base)
    run.ctx.fleet.prepare(run.jitter, {PACKAGE: base}, CACHE_URL)
    spawning, released = run.ctx.fleet.start()
    run.event("spawning", spawning)
    run.event("start", released)
    pause(run.record["events"]["start"] + 1.5 * o.sleep - time.time())
    run.offer.offer(new)
    offered = time.time()
    run.event("offered", offered)
    log(f"cache: {new['version']} offered to {o.agents} agents through the cache")
    everyone = set(range(o.agents))
    done = run.wait_for("every agent to install", lambda: ctx.fleet.installed() >= everyone,
                        offered + o.rollout_seconds, step=0.5)
    log(f"cache: every agent installed: {done}")
    pause(2)
    run.record["installed_marker"] = sorted(ctx.fleet.installed())
    return run.finish()


def rollout_outage(ctx):
    """A rollout during which the server goes away for --outage-seconds once half the agents have
    installed, while the install scripts of others (--script-seconds each) still run; every
    --restart-every-th agent is killed and started again while it is away. Counts
    what the server received of each agent: one install report (result 1) and one start-up report
    for each start, however the outage fell."""
    o = ctx.opts
    size = o.rollout_mib << 20
    downloads = {"cutAfterBytes": size // 2, "cutEvery": o.cut_every, "maxConcurrent": o.concurrent,
                 "retryAfter": o.retry_after}
    if o.download_rate:
        downloads["bytesPerSecond"] = o.download_rate
    label = (f"rollout {o.rollout_mib} MiB, install scripts of {o.script_seconds:g} s, server down "
             f"{o.outage_seconds:g} s midway, pollJitter {o.jitter}")
    run = Run(ctx, "rollout-outage", label + (f", {o.agent_label}" if o.agent_label else ""), o.jitter, downloads,
              script_seconds=o.script_seconds)
    base = run.offer.package(BASE_VERSION, 0)
    new = run.offer.package(NEW_VERSION, size)
    run.record.update(package_path=new["downloadPath"], package_bytes=size, downloads=downloads)
    run.begin(base)
    pause(run.record["events"]["start"] + 1.5 * o.sleep - time.time())
    run.offer.offer(new)
    offered = time.time()
    run.event("offered", offered)
    everyone = set(range(o.agents))
    half = (o.agents + 1) // 2
    run.wait_for("half the agents to install", lambda: len(ctx.fleet.installed()) >= half,
                 offered + o.rollout_seconds, step=0.2)
    down = run.server.stop()
    run.event("server_down", down)
    run.record["installed_before_outage"] = len(ctx.fleet.installed())
    log(f"rollout-outage: {run.record['installed_before_outage']} installed, server down for "
        f"{o.outage_seconds:g} s")
    restarted = list(range(0, o.agents, o.restart_every)) if o.restart_every else []
    pause(min(30, o.outage_seconds / 2))
    ctx.fleet.restart(restarted)
    run.record["restarted"] = restarted
    log(f"rollout-outage: {len(restarted)} agents killed and started again while the server is away")
    pause(down + o.outage_seconds - time.time())
    back = run.server.start()
    run.event("server_back", back)
    log("rollout-outage: server back")

    def delivered():
        reported = run.tail.agents_with("report", offered)
        return (ctx.fleet.installed() >= everyone and reported >= everyone
                and all(kept == 0 for kept, _, _ in ctx.fleet.outboxes().values()))

    # An agent whose poll found no server asks again after 300 s (within the jitter); its kept
    # reports go before that poll. Those that had not installed yet download afterwards.
    deadline = back + 300 * (1 + o.jitter / 100) + 3 * o.sleep + o.rollout_seconds / 4
    done = run.wait_for("every install reported and every outbox empty", delivered, deadline)
    log(f"rollout-outage: every install reported and every outbox empty: {done}")
    pause(2)
    run.record["installed_marker"] = sorted(ctx.fleet.installed())
    run.record["outboxes"] = {str(i): list(v) for i, v in ctx.fleet.outboxes().items()}
    return run.finish()


# ---------------------------------------------------------------------------------------------------


class Context:
    def __init__(self, opts):
        self.opts = opts
        self.work = opts.work
        self.fleet = Fleet(opts, opts.work)
        self.commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                                     cwd=REPO).stdout.strip()


def user_command(argv):
    """The command line as the user gave it to bench/fleet, without what the wrapper adds."""
    shown, skip = [], False
    for arg in argv:
        if skip:
            skip = False
        elif arg in ("--agent", "--devserver", "--work", "--out"):
            skip = True
        else:
            shown.append(arg)
    return " ".join(["bench/fleet"] + shown)


def byte_count(text):
    """A whole number of bytes with an optional k, M or G (1024-based), as the agent's settings."""
    scale = {"k": 1 << 10, "M": 1 << 20, "G": 1 << 30}.get(text[-1:], 1)
    return int(text[:-1] if scale > 1 else text) * scale


SCENARIOS = ("mass", "outage", "rollout", "rollout-outage", "idle", "cache")


def scenarios(text):
    """The scenarios named, in the order they run; "all" is every one."""
    names = text.split(",")
    unknown = [n for n in names if n not in SCENARIOS + ("all",)]
    if unknown:
        raise argparse.ArgumentTypeError(f"no scenario {', '.join(unknown)}")
    return set(SCENARIOS) if "all" in names else set(names)


def parse(argv):
    p = argparse.ArgumentParser(prog="bench/fleet")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run")
    r.add_argument("--agent", required=True)
    r.add_argument("--devserver", required=True)
    r.add_argument("--work", required=True)
    r.add_argument("--out", required=True)
    r.add_argument("--agents", type=int, default=200)
    r.add_argument("--scenario", type=scenarios, default="all",
                   help=f"one of {', '.join(SCENARIOS)} or all, or several joined by commas")
    r.add_argument("--sleep", type=float, default=20, help="the agents' SleepTime, seconds")
    r.add_argument("--jitter", type=int, default=10, help="pollJitter of the jittered runs, percent")
    r.add_argument("--outage-seconds", type=float, default=600)
    r.add_argument("--rollout-seconds", type=float, default=1200)
    r.add_argument("--rollout-mib", type=int, default=20)
    r.add_argument("--concurrent", type=int, default=20)
    r.add_argument("--cut-every", type=int, default=10)
    r.add_argument("--retry-after", type=int, default=10)
    r.add_argument("--download-rate", type=byte_count, default=4 << 20,
                   help="the server's throttle for each download, bytes/s with k/M/G (0 = none)")
    r.add_argument("--server-workers", type=int, default=64)
    r.add_argument("--idle-intervals", type=int, default=3, help="SleepTimes measured in each idle run")
    r.add_argument("--agent-label", default="", help="rollout-outage: words that name the agent build in the table")
    r.add_argument("--script-seconds", type=float, default=10,
                   help="rollout-outage: how long each install script takes, so that the outage finds some running")
    r.add_argument("--restart-every", type=int, default=10,
                   help="rollout-outage: every N-th agent is killed and started again while the server is away (0: none)")
    sub.add_parser("clean")
    opts = p.parse_args(argv)
    if opts.command == "run" and not 1 <= opts.agents <= net.MAX_AGENTS:
        p.error(f"--agents takes 1 to {net.MAX_AGENTS}")
    return opts


def run(opts):
    ctx = Context(opts)
    log(f"network: {opts.agents} agent namespaces, the server's and the hub")
    began = time.time()
    net.build(opts.agents)
    log(f"network ready in {time.time() - began:.1f} s")
    runs = []
    if "mass" in opts.scenario:
        runs.append(mass_start(ctx, 0))
        runs.append(mass_start(ctx, opts.jitter))
    if "outage" in opts.scenario:
        runs.append(outage(ctx))
    if "rollout" in opts.scenario:
        runs.append(rollout(ctx))
    if "idle" in opts.scenario:
        runs.append(idle(ctx, False))
        runs.append(idle(ctx, True))
    if "cache" in opts.scenario:
        runs.append(cache(ctx))
    if "rollout-outage" in opts.scenario:
        runs.append(rollout_outage(ctx))
    report.write(runs, opts.out)
    log(f"table and figures in {opts.out}")


def main():
    opts = parse(sys.argv[1:])

    def stop(signum, _frame):
        raise SystemExit(128 + signum)

    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop)
    if opts.command == "clean":
        net.clean_up()
        return
    stale = net.own_namespaces()
    if stale:
        log(f"removing {len(stale)} namespaces left by an earlier run")
        net.clean_up()
    try:
        run(opts)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        log("cleaning up: processes and namespaces")
        net.clean_up()


if __name__ == "__main__":
    main()
