#!/usr/bin/python3
"""Benchmark: jxagent under 10,000 hostile links, against the same agent idle.

    bench/hostile_links/hostile_links_bench.py [--build build/release]
        [--links 10000] [--nofile 1024] [--queries 50]

One agent, logged on to the simulated server (tests/peers/sim_server.py), with
the descriptor limit of a systemd service (1024 unless --nofile says
otherwise). First it is measured idle: the round trip of the server's EXQUERY
(answered with EXINFO), the agent's CPU time and resident memory while the
queries run. Then flood_client.py processes open the hostile links from
127.0.0.66 to .68, addresses that are not on the agent's allowed list: a quarter stay
idle, half announce a 480,000-byte frame and send 32 KiB of it, a quarter send
the first bytes of a greeting-sized frame and stop. While they are held, the
same measurements are taken again. The report gives both and their ratios.

Not a test: it asserts nothing, it reports. Loopback only; every process it
starts is ended.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))
_ROOT = os.path.normpath(os.path.join(_HERE, "..", ".."))
sys.path.insert(0, os.path.join(_ROOT, "tests", "peers"))

# Addresses of this host that are not on the agent's allowed list.
STRANGERS = ("127.0.0.66", "127.0.0.67", "127.0.0.68")


def status_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(cp, pid, queries):
    """EXQUERY round trips (ms), the agent's CPU seconds and its resident
    memory (MB) over the queries."""
    import sim_server
    times = []
    cpu = cpu_seconds(pid)
    start = time.monotonic()
    for n in range(queries):
        sent = time.monotonic()
        cp.send_request("EXQUERY", {"srvtime": sim_server.timestamp(), "ping1": n}, number=9)
        cp.expect("EXINFO", timeout=120)
        times.append((time.monotonic() - sent) * 1000)
    elapsed = time.monotonic() - start
    return {
        "median_ms": statistics.median(times),
        "p95_ms": sorted(times)[max(0, int(len(times) * 0.95) - 1)],
        "max_ms": max(times),
        "cpu_s": cpu_seconds(pid) - cpu,
        "elapsed_s": elapsed,
        "rss_mb": status_kb(pid, "VmRSS") / 1024,
    }


def start_flood(port, count, source, extra):
    """A flood_client.py process holding `count` links; returns once open."""
    process = subprocess.Popen(
        [sys.executable, os.path.join(_ROOT, "tests", "peers", "flood_client.py"), str(port),
         str(count), "--source", source] + extra,
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = process.stdout.readline()
    if not line.startswith("open"):
        process.kill()
        raise SystemExit("flood client failed: %r" % line)
    process.connected = int(line.split()[1])
    return process


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default=os.path.join(_ROOT, "build", "release"))
    parser.add_argument("--links", type=int, default=10000)
    parser.add_argument("--nofile", type=int, default=1024)
    parser.add_argument("--queries", type=int, default=50)
    args = parser.parse_args()
    os.environ["JX_BINARY_DIR"] = os.path.abspath(args.build)
    os.environ.setdefault("JX_SOURCE_DIR", _ROOT)

    import flood_client
    import sim_server
    from agent_harness import Agent
    from sim_server import SimServer

    flood_client.raise_descriptor_limit(args.links + 100)
    floods = []
    with SimServer() as server, Agent() as agent:
        cp = sim_server.start_logged_on(
            agent, server, sim_server.TABLE.build("EXSTRTQ2", dict(
                sim_server.EXSTRTQ2_VALUES, ip_dist=0, ip_len=0), version=2))
        pid = agent.process.pid
        agent.wait_log("U02001093 ")
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (args.nofile, args.nofile))
        measure(cp, pid, 5)  # warm
        idle = measure(cp, pid, args.queries)

        peak_before = status_kb(pid, "VmHWM") / 1024
        cpu_before = cpu_seconds(pid)
        opened = time.monotonic()
        quarter = args.links // 4
        try:
            # Three strangers (their source ports do not meet).
            floods.append(start_flood(agent.port, quarter, STRANGERS[0], []))
            floods.append(start_flood(agent.port, 2 * quarter, STRANGERS[1],
                                      ["--announce", "480000"]))
            floods.append(start_flood(agent.port, args.links - 3 * quarter, STRANGERS[2],
                                      ["--announce", "4000"]))
            flood_s = time.monotonic() - opened
            flood_cpu = cpu_seconds(pid) - cpu_before
            hostile = measure(cp, pid, args.queries)
            peak_after = status_kb(pid, "VmHWM") / 1024
            alive = agent.process.poll() is None
        finally:
            for process in floods:
                process.stdin.close()
                process.wait()

    print("jxagent under %d hostile links from %s (descriptor limit %d), %s" % (
        args.links, ", ".join(STRANGERS), args.nofile, os.path.abspath(args.build)))
    print("%-34s %12s %12s %8s" % ("", "idle", "hostile", "ratio"))
    for key, label in (("median_ms", "EXQUERY answer, median (ms)"),
                       ("p95_ms", "EXQUERY answer, 95th pct (ms)"),
                       ("max_ms", "EXQUERY answer, max (ms)"),
                       ("cpu_s", "agent CPU during the queries (s)"),
                       ("elapsed_s", "wall time of the queries (s)"),
                       ("rss_mb", "resident memory after (MB)")):
        a, b = idle[key], hostile[key]
        print("%-34s %12.2f %12.2f %8s" % (label, a, b, "%.2f" % (b / a) if a else "-"))
    print("links connected: %d of %d (the rest wait in SYN_SENT: the agent accepts no more)" % (
        sum(p.connected for p in floods), args.links))
    print("opening the links: %.1f s wall, %.2f s agent CPU" % (flood_s, flood_cpu))
    print("peak resident memory: %.1f MB before the flood, %.1f MB after (+%.1f MB)" % (
        peak_before, peak_after, peak_after - peak_before))
    print("agent still running: %s" % ("yes" if alive else "NO"))


if __name__ == "__main__":
    main()
