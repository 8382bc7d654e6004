#!/usr/bin/env python3
"""GET / under load, against nginx serving the same rendered page as a static file, and the
service's memory idle, under load and with 5,000 idle kept-alive connections; then GET / with
the Prometheus metrics on against the same with them off.

Run after `scripts/install-deps --bench` and `scripts/build release`: python3 bench/http_bench.py
(`--metrics` runs the metrics comparison alone).
"""
import os
import statistics
import sys
import time
import urllib.request

from common import (Nginx, Peer, Service, hold_idle_connections, private_kb, rss_kb, settings, table, wrk,
                    PASSWORD, TOKEN, USER)

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))


def settled_private_kb(pid, longest=10):
    """The service's private memory once it has stopped falling. A connection keeps its read
    buffer for a brief wait after a response, and what a burst held goes back to the system at
    most once a second after that: a reading taken at a fixed moment may come before either.
    Readings are 1.2 s apart, so that one such give-back always falls between two of them."""
    last = private_kb(pid)
    for _ in range(int(longest / 1.2)):
        time.sleep(1.2)
        now = private_kb(pid)
        if now >= last:
            return now
        last = now
    return last


def main():
    salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
    teams = Peer("fake_teams.py")
    service = Service(settings(salesforce, teams))
    nginx = None
    try:
        pid = service.proc.pid
        page = urllib.request.urlopen("http://127.0.0.1:3000/").read()
        time.sleep(1)
        idle = rss_kb(pid)
        static = os.path.join(service.dir, "nginx-root")
        os.makedirs(static)
        with open(os.path.join(static, "index.html"), "wb") as f:
            f.write(page)
        nginx = Nginx(f"server {{ listen 127.0.0.1:3001; root {static}; }}")

        rows, peak = [], idle
        for connections in (1, 64, 256):
            ours = wrk("http://127.0.0.1:3000/", connections, SECONDS)
            peak = max(peak, rss_kb(pid))
            theirs = wrk("http://127.0.0.1:3001/", connections, SECONDS)
            rows.append([connections, f"{ours[0]:.0f}", f"{ours[1]:.2f}", f"{ours[2]:.2f}",
                         f"{theirs[0]:.0f}", f"{theirs[1]:.2f}", f"{theirs[2]:.2f}", f"{ours[0] / theirs[0]:.2f}"])
        loaded = rss_kb(pid)
        private_before = settled_private_kb(pid)
        sockets = hold_idle_connections(5000)
        private_held = settled_private_kb(pid)
        held = rss_kb(pid)
        for s in sockets:
            s.close()
        table(f"GET / ({len(page)} bytes), keep-alive, {SECONDS} s per run, wrk with 2 threads",
              ["connections", "patchwindow req/s", "p50 ms", "p99 ms", "nginx req/s", "p50 ms", "p99 ms", "ratio"], rows)
        table("patchwindow memory (RSS)", ["idle", "after load (peak seen)", "5,000 idle kept-alive connections"],
              [[f"{idle / 1024:.1f} MB", f"{loaded / 1024:.1f} MB ({peak / 1024:.1f} MB)", f"{held / 1024:.1f} MB"]])
        added = private_held - private_before
        table("private memory that 5,000 idle kept-alive connections add",
              ["before", "with them", "added", "per connection"],
              [[f"{private_before / 1024:.1f} MB", f"{private_held / 1024:.1f} MB", f"{added / 1024:.1f} MB",
                f"{added / 5000:.2f} kB"]])
    finally:
        if nginx:
            nginx.stop()
        service.stop()
        salesforce.stop()
        teams.stop()


def metrics_cost(rounds=int(os.environ.get("BENCH_ROUNDS", "5")), connections=64):
    """GET / with METRICS_ADDRESS unset and set, in alternate runs so that both see the same machine."""
    salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
    teams = Peer("fake_teams.py")
    runs = {"off": [], "on": []}
    try:
        for _ in range(rounds):
            for mode, extra in (("off", {}), ("on", {"METRICS_ADDRESS": "127.0.0.1:9464"})):
                service = Service(settings(salesforce, teams, **extra))
                try:
                    urllib.request.urlopen("http://127.0.0.1:3000/").read()
                    runs[mode].append(wrk("http://127.0.0.1:3000/", connections, SECONDS))
                    if extra:  # the requests were counted: the cost measured is the real one
                        text = urllib.request.urlopen("http://127.0.0.1:9464/metrics").read().decode()
                        counted = [line for line in text.splitlines()
                                   if line.startswith("patchwindow_http_requests_total{")
                                   and 'kind="page"' in line and 'code="200"' in line]
                        assert counted and float(counted[0].split()[-1]) > 1000, counted
                finally:
                    service.stop()
    finally:
        salesforce.stop()
        teams.stop()
    rows = []
    for mode in ("off", "on"):
        rps = [r[0] for r in runs[mode]]
        rows.append([mode, " ".join(f"{x:.0f}" for x in rps), f"{statistics.median(rps):.0f}",
                     f"{statistics.median(r[1] for r in runs[mode]):.2f}",
                     f"{statistics.median(r[2] for r in runs[mode]):.2f}"])
    off = statistics.median(r[0] for r in runs["off"])
    on = statistics.median(r[0] for r in runs["on"])
    table(f"GET / with metrics off and on, {connections} connections, {rounds} alternate runs of {SECONDS} s each",
          ["metrics", "req/s per run", "median req/s", "p50 ms", "p99 ms"], rows)
    print(f"metrics on / off: {on / off:.3f} ({(on / off - 1) * 100:+.1f} %)")


if __name__ == "__main__":
    if "--metrics" not in sys.argv[1:]:
        main()
    metrics_cost()
