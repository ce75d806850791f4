#!/usr/bin/python3
"""Measuring helpers of bench/compare: process figures from /proc, request times from the reference
server's request file, the UDP sender, the wrk and openssl parsers, the start-up commands of a
traced agent, and the final table. Standard library only (Debian's python3)."""
import argparse
import json
import os
import re
import socket
import statistics
import subprocess
import sys
import time

# ---------------------------------------------------------------------------------------------------
# processes


def children_of():
    """ppid -> [pid] for every process now."""
    tree = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        tree.setdefault(ppid, []).append(int(entry))
    return tree


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


def process_tree(root, exclude=(), tree=None):
    """root and its descendants, leaving out (with their own descendants) processes whose command line
    holds one of the `exclude` texts. `tree` is a snapshot of children_of(), for callers that measure
    many processes at once; taken anew when absent."""
    tree = children_of() if tree is None else tree
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        if pid != root and any(text in cmdline(pid) for text in exclude):
            continue
        if not os.path.exists(f"/proc/{pid}"):
            continue
        out.append(pid)
        todo.extend(tree.get(pid, []))
    return out


def fields(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                name, _, rest = line.partition(":")
                parts = rest.split()
                if parts and parts[0].isdigit():
                    values[name.strip()] = int(parts[0])
    except OSError:
        pass
    return values


def run_ns(pid):
    """CPU time of all live threads of a process, in ns (schedstat: exact, where utime and stime
    count 10 ms ticks)."""
    total = 0
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return 0
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def figures(root, exclude=(), tree=None):
    pids = process_tree(root, exclude, tree)
    out = {"procs": len(pids), "pss_kib": 0, "uss_kib": 0, "threads": 0, "cpu_ms": 0.0, "hwm_kib": 0}
    for pid in pids:
        rollup = fields(f"/proc/{pid}/smaps_rollup")
        status = fields(f"/proc/{pid}/status")
        out["pss_kib"] += rollup.get("Pss", 0)
        out["uss_kib"] += rollup.get("Private_Clean", 0) + rollup.get("Private_Dirty", 0)
        out["threads"] += status.get("Threads", 0)
        out["hwm_kib"] += status.get("VmHWM", 0)
        out["cpu_ms"] += run_ns(pid) / 1e6
    return out


def cmd_figures(args):
    print(json.dumps(figures(args.pid, args.exclude)))


def cmd_libraries(args):
    """PSS and USS (KiB) of every mapped file of a process, from /proc/PID/smaps: name<TAB>pss<TAB>uss."""
    per = {}
    name = None
    with open(f"/proc/{args.pid}/smaps") as f:
        for line in f:
            head = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = head[5] if len(head) > 5 else "[anon]"
                per.setdefault(name, [0, 0])
            elif head and head[0] == "Pss:":
                per[name][0] += int(head[1])
            elif head and head[0] in ("Private_Clean:", "Private_Dirty:"):
                per[name][1] += int(head[1])
    for name, (pss, uss) in sorted(per.items(), key=lambda item: -item[1][0]):
        print(f"{name}\t{pss}\t{uss}")


# ---------------------------------------------------------------------------------------------------
# the reference server's request file


def cmd_watch(args):
    """Polls the request file every 0.5 ms; for each text, in order, prints the wall time (epoch s)
    when a request line holding it first appeared and the CPU time (ms) of the process tree of the pid
    in args.pidfile at that moment. Exits 1 on timeout."""
    deadline = time.time() + args.timeout
    texts = list(args.texts)
    seen = b""
    offset = 0
    pid = None
    while texts:
        now = time.time()
        if now > deadline:
            print("timeout", flush=True)
            sys.exit(1)
        try:
            with open(args.file, "rb") as f:
                f.seek(offset)
                chunk = f.read()
        except OSError:
            chunk = b""
        if chunk:
            offset += len(chunk)
            seen += chunk
            while texts and texts[0].encode() in seen:
                if pid is None:
                    try:
                        with open(args.pidfile) as p:
                            pid = int(p.read())
                    except (OSError, ValueError):
                        pid = 0
                cpu = sum(run_ns(p) for p in process_tree(pid, args.exclude)) / 1e6 if pid else 0.0
                print(f"{now:.6f} {cpu:.1f}", flush=True)
                seen = seen[seen.index(texts[0].encode()):]
                texts.pop(0)
            continue
        time.sleep(0.0005)


# ---------------------------------------------------------------------------------------------------
# external commands of a start


def parse_trace(path):
    """(time, path, argv, env) of each command that the traced agent (any of its threads) started
    itself, from `strace -f -ttt -v -s 65535 -e trace=execve,clone,clone3,fork,vfork`. A child's
    exec may come before its parent's clone returns (vfork, posix_spawn), so the process relations
    are gathered first."""
    line_re = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
    pending = {}
    events = []
    with open(path, errors="replace") as f:
        for raw in f:
            m = line_re.match(raw.rstrip("\n"))
            if not m:
                continue
            pid, when, text = int(m.group(1)), float(m.group(2)), m.group(3)
            if text.endswith("<unfinished ...>"):
                pending[pid] = (when, text[: -len("<unfinished ...>")])
                continue
            r = re.match(r"<\.\.\. \w+ resumed>(.*)$", text)
            if r:
                when, head = pending.pop(pid, (when, ""))
                text = head + r.group(1)
            events.append((when, pid, text))
    if not events:
        return []
    agent = events[0][1]
    created = {}  # child pid -> (creator pid, is a thread)
    for _, pid, text in events:
        c = re.match(r"(clone3?|v?fork)\((.*)\)\s+=\s+(\d+)", text)
        if c:
            created[int(c.group(3))] = (pid, "CLONE_THREAD" in c.group(2))
    group = {agent}
    grew = True
    while grew:
        grew = False
        for child, (parent, thread) in created.items():
            if thread and parent in group and child not in group:
                group.add(child)
                grew = True
    started = set()
    commands = []
    for when, pid, text in sorted(events, key=lambda e: e[0]):
        if not text.startswith("execve(") or not re.search(r"\)\s+=\s+0$", text):
            continue
        if pid in started or pid not in created:
            continue
        parent, thread = created[pid]
        if thread or parent not in group:
            continue
        started.add(pid)
        lists = quoted_lists(text[len("execve("):])
        if len(lists) < 3:
            continue
        commands.append((when, lists[0][0], lists[1], lists[2]))
    return commands


def quoted_lists(text):
    """The strings of `"a", ["b", "c"], ["d"]` as [["a"], ["b", "c"], ["d"]], brackets inside the
    strings left alone."""
    groups, current, depth, i = [], None, 0, 0
    while i < len(text):
        ch = text[i]
        if ch == '"':
            j = i + 1
            while j < len(text) and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            value = decode(text[i + 1:j])
            if depth == 0:
                groups.append([value])
            else:
                current.append(value)
            i = j + 1
            continue
        if ch == "[":
            depth += 1
            current = []
        elif ch == "]" and depth:
            depth -= 1
            groups.append(current)
        elif ch == ")" and depth == 0:
            break
        i += 1
    return groups


def decode(text):
    return text.encode("latin-1", errors="replace").decode("unicode_escape").encode("latin-1", errors="replace").decode(
        errors="replace")


def cmd_startcommands(args):
    """Writes as JSON the commands a traced start ran before the given time, leaving out those whose
    command line holds one of the `exclude` texts (a collector that never ends)."""
    out = []
    for when, path, argv, env in parse_trace(args.trace):
        if when > args.before or any(text in " ".join(argv) for text in args.exclude):
            continue
        out.append({"path": path, "argv": argv, "env": env})
    json.dump(out, sys.stdout)


def cmd_runcommands(args):
    """Runs the commands of a startcommands file one after the other, as the agent did (same
    executable, arguments, environment and working directory); prints their wall time in seconds."""
    with open(args.commands) as f:
        commands = json.load(f)
    start = time.perf_counter()
    for c in commands:
        env = dict(e.split("=", 1) for e in c["env"] if "=" in e)
        subprocess.run(c["argv"], executable=c["path"], env=env, cwd=args.cwd, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"{time.perf_counter() - start:.6f}")


# ---------------------------------------------------------------------------------------------------
# UDP


LEFT_OUT = re.compile(rb"(\d+) entries like the next one left out")
ENTRY_TIME = re.compile(rb"^(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\.(\d{3})\t")


def counted_entries(path, marker):
    """(time, count so far) at each entry of the agent's log that holds `marker`. The count takes in
    the entries that its throttle of entries caused by others left out: the throttle writes their
    number just before the next entry of the kind that it lets through, so the count is exact at
    every entry in the log."""
    try:
        with open(path, "rb") as f:
            lines = f.read().split(b"\n")
    except OSError:
        return []
    wanted = marker.encode()
    counted, total = [], 0
    for i, line in enumerate(lines):
        if wanted not in line:
            continue
        total += 1
        left_out = LEFT_OUT.search(lines[i - 1]) if i > 0 else None
        if left_out:
            total += int(left_out.group(1))
        stamp = ENTRY_TIME.match(line)
        if stamp:
            seconds = time.mktime(time.strptime(stamp.group(1).decode(), "%Y-%m-%d %H:%M:%S"))
            counted.append((seconds + int(stamp.group(2)) / 1000, total))
    return counted


def entry_rate(counted, since, until):
    """Entries per second between the first counted entry at or after `since` and the last one at or
    before `until` (0 with fewer than two)."""
    inside = [entry for entry in counted if since <= entry[0] <= until]
    if len(inside) < 2 or inside[-1][0] <= inside[0][0]:
        return 0.0
    (t0, c0), (t1, c1) = inside[0], inside[-1]
    return (c1 - c0) / (t1 - t0)


def cmd_udp(args):
    """Sends the datagram to 127.0.0.1:port at `rate` per second (bursts every 5 ms) for `seconds`;
    prints the agent's decrypts per second after a warm-up of 0.5 s, from the entries of its log
    (counted_entries, entry_rate)."""
    with open(args.datagram, "rb") as f:
        datagram = f.read()
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    target = ("127.0.0.1", args.port)
    per_tick = max(1, int(args.rate * 0.005))
    start = time.time()
    next_tick = start
    while time.time() - start < args.seconds + 0.5:
        for _ in range(per_tick):
            try:
                sock.sendto(datagram, target)
            except OSError:
                pass
        next_tick += 0.005
        pause = next_tick - time.time()
        if pause > 0:
            time.sleep(pause)
    end = time.time()
    print(f"{entry_rate(counted_entries(args.log, args.marker), start + 0.5, end):.1f}")


# ---------------------------------------------------------------------------------------------------
# wrk and openssl


def cmd_wrk(args):
    """wrk --latency on the URL; prints requests/s and the 99th percentile in ms."""
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{args.seconds}s", "--latency", args.url], capture_output=True,
                         text=True).stdout
    rps = re.search(r"Requests/sec:\s+([\d.]+)", out)
    p99 = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    if not rps or not p99:
        print(out, file=sys.stderr)
        sys.exit(1)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if errors:
        print(f"wrk: {errors.group(1)} answers were not 2xx/3xx", file=sys.stderr)
    print(f"{float(rps.group(1)):.1f} {float(p99.group(1)) * scale:.3f}")


def cmd_rsaspeed(args):
    """openssl speed rsa2048: private-key operations (sign) per second."""
    out = subprocess.run(["openssl", "speed", "-seconds", str(args.seconds), "rsa2048"], capture_output=True,
                         text=True).stdout
    m = re.search(r"^rsa\s+2048 bits\s+\S+\s+\S+\s+([\d.]+)", out, re.M)
    if not m:
        print(out, file=sys.stderr)
        sys.exit(1)
    print(m.group(1))


# ---------------------------------------------------------------------------------------------------
# the table

# key, figure, unit, peer key (None: a fixed limit), limit text, goal (op, bound), decimals
ROWS = [
    ("pss", "PSS, all processes", "MiB", "peer_pss", None, ("<=", 1.0), 1),
    ("uss", "private memory (USS)", "MiB", "peer_uss", None, ("<=", 2.0), 1),
    ("threads", "threads at idle", "", "peer_threads", None, ("abs<=", 6), 0),
    ("start", "exec → first distribution request", "s", "start_cmds", None, ("<=", 1.5), 3),
    ("start_cpu", "  CPU until then", "ms", None, "", None, 0),
    ("install", "install pass, {pkg} MiB package, poll → report", "s", "install_peer", "curl -o + md5sum + script",
     ("<=", 0.7), 2),
    ("install_download", "  of it the package: download and digest", "s", "install_download_peer",
     "curl -o + md5sum", None, 2),
    ("web_rps", "web GET /service/getCheckPassUrl, wrk -t2 -c16", "req/s", 5000.0, "limit 5000", (">=", 1.0), 0),
    ("web_p99", "  p99 latency", "ms", 5.0, "limit 5 ms", ("<=", 1.0), 2),
    ("udp", "UDP one-block datagrams decrypted", "/s", "rsa_speed", "openssl speed rsa2048 sign/s", (">=", 0.9), 0),
    ("idle_cpu", "idle CPU over {idle} s", "ms", "peer_idle_cpu", None, ("<=", 0.5), 1),
    ("burst", "resident growth after an Error burst (16 threads × 20)", "MiB", 1.0, "limit 1 MiB", ("<=", 1.0), 2),
    ("hwm_big", "peak RSS, {pkg} MiB install", "MiB", "hwm_small", "the same, {small} MiB install", ("<=", 1.1), 1),
]


def spread(values, decimals):
    if not values:
        return "—"
    fmt = f"{{:,.{decimals}f}}"
    med = fmt.format(statistics.median(values))
    if len(values) == 1:
        return med
    return f"{med} ({fmt.format(min(values))}–{fmt.format(max(values))})"


class Notes(dict):
    def __missing__(self, key):
        return "?"


def cmd_table(args):
    runs = {}
    notes = Notes()
    with open(args.results) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) < 3:
                continue
            run, key, value = parts[0], parts[1], parts[2]
            if run == "note":
                notes[key] = value
                continue
            runs.setdefault(run, {})[key] = float(value)
    print("| figure | morva | peer or limit | ratio | goal | met |")
    print("|---|---|---|---|---|---|")
    for key, figure, unit, peer, limit, goal, decimals in ROWS:
        figure = figure.format_map(notes)
        mine = [r[key] for r in runs.values() if key in r]
        if not mine:
            continue
        unit_text = f" {unit}" if unit and unit != "/s" else ("/s" if unit == "/s" else "")
        mine_text = spread(mine, decimals) + unit_text
        if peer is None:
            peer_text, ratios = limit or "", []
        elif isinstance(peer, float):
            peer_text, ratios = limit, [r[key] / peer for r in runs.values() if key in r]
        else:
            paired = [(r[key], r[peer]) for r in runs.values() if key in r and peer in r and r[peer] > 0]
            theirs = [p for _, p in paired]
            label = (limit or notes.get(peer + "_label", "")).format_map(notes)
            peer_text = spread(theirs, decimals) + unit_text + (f" ({label})" if label else "")
            ratios = [m / p for m, p in paired]
        ratio_text = spread(ratios, 2) + "×" if ratios else ""
        goal_text, met = "", ""
        if goal:
            op, bound = goal
            if op == "abs<=":
                goal_text = f"≤ {bound}"
                met = "yes" if statistics.median(mine) <= bound else "no"
            elif ratios:
                goal_text = f"{'≤' if op == '<=' else '≥'} {bound}×"
                med = statistics.median(ratios)
                met = "yes" if (med <= bound if op == "<=" else med >= bound) else "no"
        print(f"| {figure} | {mine_text} | {peer_text} | {ratio_text} | {goal_text} | {met} |")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("figures")
    p.add_argument("pid", type=int)
    p.add_argument("--exclude", action="append", default=[])
    p.set_defaults(run=cmd_figures)
    p = sub.add_parser("libraries")
    p.add_argument("pid", type=int)
    p.set_defaults(run=cmd_libraries)
    p = sub.add_parser("watch")
    p.add_argument("file")
    p.add_argument("pidfile")
    p.add_argument("texts", nargs="+")
    p.add_argument("--timeout", type=float, default=60)
    p.add_argument("--exclude", action="append", default=[])
    p.set_defaults(run=cmd_watch)
    p = sub.add_parser("startcommands")
    p.add_argument("trace")
    p.add_argument("before", type=float)
    p.add_argument("--exclude", action="append", default=[])
    p.set_defaults(run=cmd_startcommands)
    p = sub.add_parser("runcommands")
    p.add_argument("commands")
    p.add_argument("cwd")
    p.set_defaults(run=cmd_runcommands)
    p = sub.add_parser("udp")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--datagram", required=True)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--rate", type=float, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--marker", required=True)
    p.set_defaults(run=cmd_udp)
    p = sub.add_parser("wrk")
    p.add_argument("url")
    p.add_argument("--seconds", type=int, default=5)
    p.set_defaults(run=cmd_wrk)
    p = sub.add_parser("rsaspeed")
    p.add_argument("--seconds", type=int, default=3)
    p.set_defaults(run=cmd_rsaspeed)
    p = sub.add_parser("table")
    p.add_argument("results")
    p.set_defaults(run=cmd_table)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
