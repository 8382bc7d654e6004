#!/usr/bin/env python3
"""GET / under load, against nginx serving the same rendered page as a static file, and the
service's memory idle, under load and with 5,000 idle kept-alive connections.

Run after `scripts/install-deps --bench` and `scripts/build release`: python3 bench/http_bench.py
"""
import os
import time
import urllib.request

from common import Nginx, Peer, Service, hold_idle_connections, rss_kb, settings, table, wrk, PASSWORD, TOKEN, USER

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))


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
        sockets = hold_idle_connections(5000)
        time.sleep(1)
        held = rss_kb(pid)
        for s in sockets:
            s.close()
        table(f"GET / ({len(page)} bytes), keep-alive, {SECONDS} s per run, wrk with 2 threads",
              ["connections", "patchwindow req/s", "p50 ms", "p99 ms", "nginx req/s", "p50 ms", "p99 ms", "ratio"], rows)
        table("patchwindow memory (RSS)", ["idle", "after load (peak seen)", "5,000 idle kept-alive connections"],
              [[f"{idle / 1024:.1f} MB", f"{loaded / 1024:.1f} MB ({peak / 1024:.1f} MB)", f"{held / 1024:.1f} MB"]])
    finally:
        if nginx:
            nginx.stop()
        service.stop()
        salesforce.stop()
        teams.stop()


if __name__ == "__main__":
    main()
