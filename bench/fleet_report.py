#!/usr/bin/python3
"""bench/fleet's figures: from the run directories (run.json, the server's request and transfer
files, its stamped output) to one markdown table and one PNG per scenario.

    fleet_report.py OUT RUN_DIR...     the table and the plots again from kept run directories

Standard library, and Debian's python3-matplotlib for the plots."""
import collections
import json
import math
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_cache  # noqa: E402
import fleet_net as net  # noqa: E402

WINDOW = 10  # seconds
POLL_PATH = "/api/patch/software/getSoftWareVersion"
REPORT_PATH = "/api/patch/software/declareInfo"
STARTUP_PATH = "/api/patch/software/terminalInfo"

Request = collections.namedtuple("Request", "time agent kind result path")


class AgentIndex:
    """Which agent sent a request: by its address when the server records it, else by the
    identifier the request carries (the poll's `mac`, the install report's `uniqueCode`)."""

    def __init__(self, count):
        self.by_ip = {net.agent_ip(i): i for i in range(count)}
        self.by_mac = {net.agent_mac(i): i for i in range(count)}

    def of(self, record, body):
        remote = record.get("remote")
        if remote in self.by_ip:
            return self.by_ip[remote]
        for field in record.get("query", "").split("&"):
            if field.startswith("mac="):
                return self.by_mac.get(field[4:])
        if isinstance(body, dict):
            return self.by_mac.get(body.get("uniqueCode"))
        return None


def parse_request(line, now):
    """One line of the request file; `now` stands in for a time that the server did not record."""
    try:
        record = json.loads(line)
    except ValueError:
        return None
    if not isinstance(record, dict):
        return None
    record.setdefault("time", now)
    return record


def classify(record, index):
    body = None
    if record.get("method") == "PUT":
        try:
            body = json.loads(record.get("body") or "null")
        except ValueError:
            body = None
    path = record.get("path", "")
    if record.get("method") == "GET" and path == POLL_PATH:
        kind = "poll"
    elif record.get("method") == "PUT" and path == REPORT_PATH:
        kind = "report"
    elif record.get("method") == "PUT" and path == STARTUP_PATH:
        kind = "startup"
    elif path.startswith("/dl/"):
        kind = "download"
    else:
        kind = "other"
    result = body.get("result") if isinstance(body, dict) else None
    return Request(float(record["time"]), index.of(record, body), kind, result, path)


def read_jsonl(path):
    """The complete lines of a JSON-lines file (a last line cut short by a stop is left out)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    out = []
    for line in data.split(b"\n"):
        try:
            out.append(json.loads(line))
        except ValueError:
            pass
    return out


def requests_of(run_dir, count):
    """The run's requests, classified. A server that records no time gets the time at which its
    output line for the request was read (the stamped output, in the same order)."""
    records = [r for r in read_jsonl(os.path.join(run_dir, "requests.jsonl")) if isinstance(r, dict)]
    if records and "time" not in records[0]:
        stamps = [t for t, line in served_lines(run_dir) if " -> " in line]
        for record, stamp in zip(records, stamps):
            record["time"] = stamp
        records = [r for r in records if "time" in r]
    index = AgentIndex(count)
    return [classify(r, index) for r in records]


def served_lines(run_dir):
    out = []
    try:
        with open(os.path.join(run_dir, "served.tsv")) as f:
            for line in f:
                stamp, _, text = line.rstrip("\n").partition("\t")
                out.append((float(stamp), text))
    except FileNotFoundError:
        pass
    return out


def window_counts(times, start, end, width=WINDOW):
    """Counts per window [start + k·width, start + (k+1)·width) for the windows that begin before
    end; times outside [start, end) are not counted."""
    bins = [0] * max(0, math.ceil((end - start) / width))
    for t in times:
        if start <= t < end:
            k = int((t - start) // width)
            if k < len(bins):
                bins[k] += 1
    return bins


def first_per_agent(requests, kind, since, result=None):
    """agent -> the time of its first request of `kind` at or after `since`."""
    first = {}
    for r in requests:
        if r.kind == kind and r.time >= since and r.agent is not None and (result is None or r.result == result):
            if r.agent not in first or r.time < first[r.agent]:
                first[r.agent] = r.time
    return first


def transfer_bytes(run_dir, path):
    return sum(t.get("bytes", 0) for t in read_jsonl(os.path.join(run_dir, "transfers.jsonl"))
               if isinstance(t, dict) and t.get("path") == path)


def status_counts(run_dir, prefix):
    """status -> how many answers to requests whose path begins with prefix the server printed."""
    counts = collections.Counter()
    for _, line in served_lines(run_dir):
        head, _, status = line.rpartition(" -> ")
        parts = head.split(" ", 1)
        if len(parts) == 2 and parts[1].startswith(prefix):
            counts[status.strip()] += 1
    return counts


def analyse(run_dir):
    """The figures of one run: the table's cells and the plot's series."""
    with open(os.path.join(run_dir, "run.json")) as f:
        run = json.load(f)
    n, ev = run["agents"], run["events"]
    requests = requests_of(run_dir, n)
    everyone = set(range(n))
    if run["name"].startswith("mass"):
        origin = ev["start"]
        span = (origin, origin + 3 * run["sleep"])
        reached = first_per_agent(requests, "poll", origin)
        what = "polled"
    elif run["name"] == "outage":
        origin = ev["server_back"]
        reached = first_per_agent(requests, "poll", origin)
        span = (origin, ev["end"])
        what = "polled again"
    elif run["name"].startswith("idle"):
        origin = ev["window_start"]
        span = (origin, ev["window_end"])
        reached = first_per_agent(requests, "poll", origin)
        what = "polled"
    else:  # the rollouts and the cache
        origin = ev["offered"]
        installs = first_per_agent(requests, "report", origin, result=1)
        marker = set(run.get("installed_marker", []))
        reached = dict(installs)
        run["installed_marker_only"] = len(marker - set(installs))
        span = (origin, ev["end"])
        what = "installed"
    counts = window_counts([r.time for r in requests], *span)
    # A server sees a fleet's bursts at a finer grain than the table's windows.
    busiest_second = max(window_counts([r.time for r in requests], *span, width=1), default=0)
    polls = window_counts([r.time for r in requests if r.kind == "poll"], *span)
    left_out = everyone - set(reached)
    if run["name"] in ("rollout", "cache"):
        left_out -= set(run.get("installed_marker", []))
    figures = {
        "name": run["name"], "label": run["label"], "command": run.get("command", "bench/fleet"), "commit": run.get("commit"),
        "agents": n, "started": ev["start"], "what": what, "sleep": run["sleep"], "server_workers": run.get("server_workers"),
        "peak": max(counts, default=0), "mean": statistics.mean(counts) if counts else 0,
        "poll_peak": max(polls, default=0), "poll_mean": statistics.mean(polls) if polls else 0,
        "time_to_all": (max(reached.values()) - origin) if reached and not left_out else None,
        "left_out": len(left_out),
        "pss_mean": mean_or_none(run["measured"]["pss_kib"], 1 / 1024),
        "pss_max": max(run["measured"]["pss_kib"], default=0) / 1024,
        "cpu_mean": mean_or_none(run["measured"]["cpu_s"]),
        "ended_early": len(run.get("ended_early", [])),
        "span": span, "busiest_second": busiest_second,
    }
    if run["name"].startswith("rollout") or run["name"] == "cache":
        served = transfer_bytes(run_dir, run["package_path"])
        figures["bytes_ratio"] = served / (n * run["package_bytes"]) if "--transfers" in run["server_options"] else None
        figures["downloads"] = status_counts(run_dir, "/dl/")
        figures["cut"] = sum(1 for t in read_jsonl(os.path.join(run_dir, "transfers.jsonl"))
                             if isinstance(t, dict) and t.get("cut"))
    if run["name"] == "cache":
        figures["cache"] = cache_figures(run_dir, run, served)
    if run["name"].startswith("idle"):
        figures["idle"] = idle_figures(run_dir, run, requests, span)
    if run["name"] == "rollout-outage":
        figures["delivery"] = delivery(run, requests)
    # The plot's series: every window of the run from the agents' start.
    plot_start = ev["start"]
    plot_end = plot_start + (ev["end"] - plot_start) // WINDOW * WINDOW  # whole windows only
    figures["series"] = {
        "origin": plot_start,
        "all": window_counts([r.time for r in requests], plot_start, plot_end),
        "polls": window_counts([r.time for r in requests if r.kind == "poll"], plot_start, plot_end),
        "installed": (sorted(t - plot_start for t in reached.values())
                      if run["name"].startswith("rollout") or run["name"] == "cache" else []),
        "events": {k: v - plot_start for k, v in ev.items()},
    }
    return figures


def cache_figures(run_dir, run, origin_bytes):
    """What the origin and the cache sent of the package, and how the cache answered."""
    size, n = run["package_bytes"], run["agents"]
    lines = [line for line in fleet_cache.access_lines(os.path.join(run_dir, "cache", "access.log"))
             if line[4] == run["package_path"]]
    sent = sum(line[2] for line in lines if line[1] in (200, 206))
    try:
        with open(os.path.join(run_dir, "cache", "relay.json")) as f:
            relay = json.load(f)
    except (OSError, ValueError):
        relay = {}
    return {"origin_ratio": origin_bytes / size, "cache_ratio": sent / (n * size),
            "answers": dict(collections.Counter(f"{line[1]} {line[6]}" for line in lines)),
            "relay_cut": relay.get("cut"), "relay_connections": relay.get("connections")}


def idle_figures(run_dir, run, requests, span):
    """Per agent and polling interval in the window: bytes on the server's card, requests, polls; the
    share of polls answered 304; one poll's HTTP bytes as curl measured it."""
    intervals = (span[1] - span[0]) / run["sleep"]
    per = run["agents"] * intervals
    in_window = [r for r in requests if span[0] <= r.time < span[1]]
    answers = status_counts(run_dir, POLL_PATH)
    polls = sum(answers.values())
    return {"list_etag": run["list_etag"], "intervals": intervals,
            "wire_per_agent_interval": (run["wire_end"] - run["wire_start"]) / per,
            "requests_per_agent_interval": len(in_window) / per,
            "polls_per_agent_interval": sum(1 for r in in_window if r.kind == "poll") / per,
            "not_modified_share": answers.get("304", 0) / polls if polls else 0,
            "poll_http": run.get("poll_http", {})}


def delivery(run, requests):
    """What the server received of each agent in the rollout with an outage: its install reports
    of the new version (result 1; goal one each: none is lost, more are duplicates) and its start-up
    reports (goal: one for each start, but those a newer one superseded)."""
    n, ev = run["agents"], run["events"]
    installed = set(run.get("installed_marker", []))
    installs = collections.Counter(r.agent for r in requests
                                   if r.kind == "report" and r.result == 1 and r.time >= ev["offered"])
    others = collections.Counter(r.result for r in requests if r.kind == "report" and r.result != 1)
    startups = collections.Counter(r.agent for r in requests if r.kind == "startup")
    restarted = set(run.get("restarted", []))
    outboxes = {int(k): v for k, v in run.get("outboxes", {}).items()}
    superseded = {i: outboxes.get(i, (0, 0, 0))[2] for i in range(n)}
    starts = {i: 1 + (i in restarted) for i in range(n)}
    late = [r.time for r in requests if r.kind in ("report", "startup") and r.time >= ev["server_back"]]
    return {
        "installed": len(installed),
        "installed_before_outage": run.get("installed_before_outage"),
        "reported_once": sum(1 for i in installed if installs[i] == 1),
        "install_lost": sum(1 for i in installed if installs[i] == 0),
        "install_duplicates": sum(max(0, installs[i] - 1) for i in range(n)),
        "other_results": dict(sorted(others.items(), key=lambda kv: str(kv[0]))),
        "starts": sum(starts.values()),
        "startup_received": sum(startups.values()),
        "startup_lost": sum(max(0, starts[i] - superseded[i] - startups[i]) for i in range(n)),
        "startup_duplicates": sum(max(0, startups[i] - (starts[i] - superseded[i])) for i in range(n)),
        "superseded": sum(superseded.values()),
        "dropped": sum(v[1] for v in outboxes.values()),
        "left_in_outboxes": sum(v[0] for v in outboxes.values()),
        "restarted": len(restarted),
        "last_report_after_back": (max(late) - ev["server_back"]) if late else None,
    }


def delivery_table(results):
    rows = [f for f in results if "delivery" in f]
    if not rows:
        return ""
    lines = ["| run | agents (restarted while down) | installed (before the outage) | install reports, result 1: "
             "agents with one, lost (goal 0), duplicates | start-up reports: starts, received, lost (goal 0), "
             "duplicates, superseded | kept at the end, dropped | last report after the server's return |",
             "|---|---|---|---|---|---|---|"]
    for f in rows:
        d = f["delivery"]
        lines.append(
            f"| {f['label']} | {f['agents']} ({d['restarted']}) | {d['installed']} ({d['installed_before_outage']}) | "
            f"{d['reported_once']}, {d['install_lost']} lost, {d['install_duplicates']} duplicates | "
            f"{d['starts']}, {d['startup_received']}, {d['startup_lost']} lost, {d['startup_duplicates']} duplicates, "
            f"{d['superseded']} superseded | {d['left_in_outboxes']}, {d['dropped']} | "
            f"{cell(d['last_report_after_back'], '.1f', ' s')} |")
    other = ", ".join(f"{n} × result {r}" for f in rows for r, n in f["delivery"]["other_results"].items())
    if other:
        lines.append("")
        lines.append(f"Other install reports received (downloads the server refused or cut, then retried): {other}.")
    return "\n".join(lines)


def mean_or_none(values, scale=1.0):
    return statistics.mean(values) * scale if values else None


def cell(value, fmt, unit=""):
    return "—" if value is None else f"{value:{fmt}}{unit}"


def table(results):
    lines = ["| run | agents | requests / 10 s: peak, mean | polls / 10 s: peak, mean | time to all | "
             "bytes served / (N × size) | PSS per agent: mean (max) | CPU per agent | left out (goal 0) |",
             "|---|---|---|---|---|---|---|---|---|"]
    for f in results:
        time_to_all = cell(f["time_to_all"], ".1f", f" s ({f['what']})")
        ratio = cell(f.get("bytes_ratio"), ".2f", "×") if "bytes_ratio" in f else "—"
        pss = "—" if f["pss_mean"] is None else f"{f['pss_mean']:.2f} ({f['pss_max']:.2f}) MiB"
        lines.append(f"| {f['label']} | {f['agents']} | {f['peak']}, {f['mean']:.1f} | "
                     f"{f['poll_peak']}, {f['poll_mean']:.1f} | {time_to_all} | {ratio} | {pss} | "
                     f"{cell(f['cpu_mean'], '.2f', ' s')} | {f['left_out']} not {f['what']} |")
    return "\n".join(lines)


def http_bytes(measured):
    if not measured:
        return "—"
    return f"{measured['request'] + measured['head'] + measured['body']} B ({measured['request']} + {measured['head']} + {measured['body']})"


def idle_table(results):
    rows = [f for f in results if "idle" in f]
    if not rows:
        return ""
    lines = ["| idle run | agents | bytes on the server's card per agent and SleepTime | requests per agent and SleepTime "
             "(polls) | polls answered 304 | one poll in HTTP bytes: request + answer head + body |",
             "|---|---|---|---|---|---|"]
    for f in rows:
        i = f["idle"]
        http = i["poll_http"].get("conditional") if i["list_etag"] else i["poll_http"].get("unconditional")
        lines.append(f"| {f['label']} | {f['agents']} | {i['wire_per_agent_interval']:.0f} B | "
                     f"{i['requests_per_agent_interval']:.2f} ({i['polls_per_agent_interval']:.2f}) | "
                     f"{100 * i['not_modified_share']:.0f} % | {http_bytes(http)} |")
    return "\n".join(lines)


def cache_table(results):
    rows = [f for f in results if "cache" in f]
    if not rows:
        return ""
    lines = ["| cache run | agents | origin bytes ÷ size (goal ≤ 1.05) | cache bytes ÷ (N × size) | time to all installed | "
             "not installed (goal 0) | agent connections cut |",
             "|---|---|---|---|---|---|---|"]
    for f in rows:
        c = f["cache"]
        cut = "—" if c["relay_cut"] is None else f"{c['relay_cut']} of {c['relay_connections']}"
        lines.append(f"| {f['label']} | {f['agents']} | {c['origin_ratio']:.3f}× | {c['cache_ratio']:.3f}× | "
                     f"{cell(f['time_to_all'], '.1f', ' s')} | {f['left_out']} | {cut} |")
    return "\n".join(lines)


def notes(results):
    out = []
    for f in results:
        s0, s1 = (t - f["series"]["origin"] for t in f["span"])
        line = (f"- {f['label']}: windows from {s0:.0f} s to {s1:.0f} s after the agents' start; "
                f"busiest second {f['busiest_second']} requests")
        if f["ended_early"]:
            line += f"; {f['ended_early']} agents ENDED before the run did"
        if "downloads" in f:
            answers = ", ".join(f"{n} × {s}" for s, n in sorted(f["downloads"].items()))
            line += f"; download answers {answers or 'none'}, {f['cut']} cut short by the server"
        if "cache" in f:
            answers = ", ".join(f"{n} × {s}" for s, n in sorted(f["cache"]["answers"].items()))
            line += f"; the cache's answers for the package (status, cache status) {answers or 'none'}"
        if "idle" in f:
            measured = f["idle"]["poll_http"]
            line += (f"; one poll without a condition {http_bytes(measured.get('unconditional'))}, "
                     f"with If-None-Match {http_bytes(measured.get('conditional'))}")
        out.append(line + ".")
    return "\n".join(out)


def plot(results, out_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    groups = collections.OrderedDict()
    for f in results:
        groups.setdefault(f.get("name", f["label"]).split("-j")[0].split(" ")[0], []).append(f)
    written = []
    for name, group in groups.items():
        fig, ax = plt.subplots(figsize=(9, 5.5))
        extra = None
        for f in group:
            s = f["series"]
            # Each window's count is drawn over the window; the last one closes the line.
            x = [k * WINDOW for k in range(len(s["all"]) + 1)]
            line, = ax.step(x, s["all"] + s["all"][-1:], where="post", label=f"{f['label']}: all requests")
            ax.step(x, s["polls"] + s["polls"][-1:], where="post", linestyle="--", color=line.get_color(),
                    label=f"{f['label']}: distribution polls")
            ev = s["events"]
            if "server_down" in ev and "server_back" in ev:
                ax.axvspan(ev["server_down"], ev["server_back"], color="grey", alpha=0.2, label="server down")
            if "offered" in ev:
                ax.axvline(ev["offered"], color="grey", linestyle=":", label="new version offered")
            if s["installed"]:
                twin = ax.twinx()
                offered = ev.get("offered", 0)
                twin.step([offered] + s["installed"], range(len(s["installed"]) + 1), where="post", color="green",
                          label="agents installed")
                twin.set_ylabel("agents installed")
                twin.set_ylim(0, f["agents"] * 1.05)
                extra = twin.get_legend_handles_labels()
        ax.set_ylim(bottom=0)
        ax.set_xlabel("seconds since the agents' start")
        ax.set_ylabel(f"requests per {WINDOW} s window")
        ax.set_title(f"bench/fleet: {name}, {group[0]['agents']} agents")
        ax.grid(alpha=0.3)
        handles, labels = ax.get_legend_handles_labels()
        if extra:
            handles, labels = handles + extra[0], labels + extra[1]
        # Below the axes, where no line runs.
        ax.legend(handles, labels, loc="upper center", bbox_to_anchor=(0.5, -0.15), ncol=2, fontsize=8)
        path = os.path.join(out_dir, f"{name}.png")
        fig.tight_layout()
        fig.savefig(path, dpi=100)
        plt.close(fig)
        written.append(path)
    return written


def header(results):
    first = results[0] if results else {}
    return (f"`{first.get('command', 'bench/fleet')}`: {os.cpu_count()} cores, commit {first.get('commit') or '?'}, "
            f"{time.strftime('%Y-%m-%dT%H:%MZ', time.gmtime(first.get('started', time.time())))}; SleepTime {first.get('sleep', 0):g} s, "
            f"server workers {first.get('server_workers', '?')}")


def write(run_dirs, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    results = [analyse(d) for d in run_dirs]
    parts = [header(results), table(results), idle_table(results), cache_table(results), notes(results),
             delivery_table(results)]
    text = "\n\n".join(part for part in parts if part) + "\n"
    with open(os.path.join(out_dir, "fleet.md"), "w") as f:
        f.write(text)
    with open(os.path.join(out_dir, "fleet.json"), "w") as f:
        json.dump([{k: v for k, v in r.items() if k != "series"} for r in results], f, indent=1)
    plot(results, out_dir)
    print(text)


if __name__ == "__main__":
    write(sys.argv[2:], sys.argv[1])
