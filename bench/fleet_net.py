#!/usr/bin/python3
"""The fleet's network: one network namespace per agent, one for the reference server and a hub
namespace whose bridges join them, all made and removed here. Nothing is configured in the host's
own namespace: every link is created inside a namespace of ours (`ip -n NS link add … netns …`).

Standard library only (Debian's python3); the work is done by iproute2 in batch mode, so a thousand
namespaces take a few seconds."""
import concurrent.futures
import json
import os
import signal
import subprocess
import time

PREFIX = "mfleet-"
HUB = PREFIX + "hub"
SERVER_NS = PREFIX + "srv"
SERVER_IP = "198.18.0.1"
SERVER_MAC = "02:6d:73:00:00:01"
# The caching proxy of the cache scenario, on the same link: the agents reach the server through it.
CACHE_NS = PREFIX + "cache"
CACHE_IP = "198.18.0.2"
CACHE_MAC = "02:6d:73:00:00:02"
# 198.18.0.0/15 is the range set aside for benchmark networks: nothing outside this machine's own
# namespaces answers there.
PREFIX_LEN = 15
# A bridge takes at most 1024 ports: agents are spread over bridges of this many ports each, every
# further bridge joined to the first one by a veth pair.
AGENTS_PER_BRIDGE = 1000
MAX_AGENTS = 250 * 500


def agent_ns(index):
    return f"{PREFIX}a{index:05d}"


def agent_ip(index):
    """Agent 0 is 198.18.1.1; 250 agents to each third octet, none on .0 or .255."""
    third = 1 + index // 250
    return f"198.{18 + third // 256}.{third % 256}.{1 + index % 250}"


def agent_mac(index):
    """A locally administered unicast address per agent: the agent names itself by it."""
    n = index + 1
    return f"02:6d:66:{n >> 16 & 0xff:02x}:{n >> 8 & 0xff:02x}:{n & 0xff:02x}"


def ip_batch(lines, namespace=None, check=True):
    """Runs iproute2 commands in one process (`ip -b -`), inside `namespace` when given."""
    argv = ["ip"] + (["-n", namespace] if namespace else []) + ["-b", "-"]
    done = subprocess.run(argv, input="\n".join(lines) + "\n", text=True, capture_output=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed: {done.stderr.strip()}")
    return done.stdout


def own_namespaces():
    """Every namespace of ours that exists now, left over from an earlier run or not."""
    listing = subprocess.run(["ip", "netns", "list"], text=True, capture_output=True).stdout
    return [line.split()[0] for line in listing.splitlines() if line.startswith(PREFIX)]


def pids_in(namespaces):
    """The processes in these namespaces (`ip netns pids`, one iproute2 process for all of them)."""
    if not namespaces:
        return set()
    out = ip_batch([f"netns pids {ns}" for ns in namespaces], check=False)
    return {int(word) for word in out.split() if word.isdigit()}


def kill_all_in(namespaces, grace=5.0):
    """SIGTERM to every process in the namespaces, SIGKILL to those still there after `grace`
    seconds; returns once none is left or after a further bounded wait."""
    pids = pids_in(namespaces)
    for sig, wait in ((signal.SIGTERM, grace), (signal.SIGKILL, 5.0)):
        for pid in pids:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:
                pass
        deadline = time.monotonic() + wait
        while pids and time.monotonic() < deadline:
            time.sleep(0.1)
            pids = {pid for pid in pids if os.path.exists(f"/proc/{pid}")}
        if not pids:
            return
        pids = pids_in(namespaces)


def remove_namespaces(namespaces):
    kill_all_in(namespaces)
    if namespaces:
        ip_batch([f"netns del {ns}" for ns in namespaces], check=False)


def clean_up():
    """Removes every namespace of ours and what runs in it; a no-op when there is none."""
    remove_namespaces(own_namespaces())


def build(count, parallel=8):
    """Makes the hub with its bridges, the server's namespace and `count` agent namespaces, each
    with one card eth0 (its own hardware address and an address of 198.18.0.0/15) and lo up.
    Neighbour entries are set permanent on both sides, so no ARP broadcast reaches a thousand
    ports when the fleet starts at once."""
    if count > MAX_AGENTS:
        raise ValueError(f"at most {MAX_AGENTS} agents")
    agents = range(count)
    ip_batch([f"netns add {ns}" for ns in [HUB, SERVER_NS, CACHE_NS] + [agent_ns(i) for i in agents]])

    bridges = max(1, -(-count // AGENTS_PER_BRIDGE))
    hub = ["link set lo up"]
    for b in range(bridges):
        hub += [f"link add br{b} type bridge", f"link set br{b} addrgenmode none up"]
        if b:
            hub += [f"link add up{b} type veth peer name down{b}",
                    f"link set up{b} addrgenmode none master br0 up",
                    f"link set down{b} addrgenmode none master br{b} up"]
    hub += [f"link add srv type veth peer name eth0 address {SERVER_MAC} netns {SERVER_NS}",
            "link set srv addrgenmode none master br0 up",
            f"link add cache type veth peer name eth0 address {CACHE_MAC} netns {CACHE_NS}",
            "link set cache addrgenmode none master br0 up"]
    for i in agents:
        hub += [f"link add a{i} type veth peer name eth0 address {agent_mac(i)} netns {agent_ns(i)}",
                f"link set a{i} addrgenmode none master br{i // AGENTS_PER_BRIDGE} up"]
    ip_batch(hub, HUB)

    card = ["link set lo up", "link set eth0 addrgenmode none"]
    to_agents = [f"neigh replace {agent_ip(i)} lladdr {agent_mac(i)} dev eth0 nud permanent" for i in agents]
    server = card + [f"addr add {SERVER_IP}/{PREFIX_LEN} dev eth0", "link set eth0 up",
                     f"neigh replace {CACHE_IP} lladdr {CACHE_MAC} dev eth0 nud permanent"]
    ip_batch(server + to_agents, SERVER_NS)
    cache = card + [f"addr add {CACHE_IP}/{PREFIX_LEN} dev eth0", "link set eth0 up",
                    f"neigh replace {SERVER_IP} lladdr {SERVER_MAC} dev eth0 nud permanent"]
    ip_batch(cache + to_agents, CACHE_NS)

    def agent_card(i):
        ip_batch(card + [f"addr add {agent_ip(i)}/{PREFIX_LEN} dev eth0", "link set eth0 up",
                         f"neigh replace {SERVER_IP} lladdr {SERVER_MAC} dev eth0 nud permanent",
                         f"neigh replace {CACHE_IP} lladdr {CACHE_MAC} dev eth0 nud permanent"], agent_ns(i))

    with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
        list(pool.map(agent_card, agents))


def all_namespaces(count):
    return [HUB, SERVER_NS, CACHE_NS] + [agent_ns(i) for i in range(count)]


def wire_bytes(namespace, card="eth0"):
    """The bytes the namespace's card has received and sent (Ethernet frames, every header included)."""
    out = subprocess.run(["ip", "-n", namespace, "-s", "-j", "link", "show", card], text=True,
                         capture_output=True, check=True).stdout
    stats = json.loads(out)[0]["stats64"]
    return stats["rx"]["bytes"] + stats["tx"]["bytes"]
