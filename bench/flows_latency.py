#!/usr/bin/env python3
"""The customer flows against peers that answer each exchange after a set latency (200 ms, a
realistic Salesforce round trip): GET and POST of an account's link at 64, 256 and 1,024
connections. For each: requests per second, the physical limit (connections / (latency x
exchanges per request)), their ratio, p50 and p99, the service's threads and RSS (highest seen
during the run), and how many connections it opened to the peers.

Run after `scripts/install-deps --bench` and `scripts/build release`:
    python3 bench/flows_latency.py            # PW_BINARY=... measures another build
"""
import os
import subprocess
import tempfile
import sys
import threading
import time
import json
import urllib.request

from common import ROOT, Service, bench_settings, post_script, rss_kb, table, wrk

SECONDS = int(os.environ.get("BENCH_SECONDS", "10"))
LATENCY = float(os.environ.get("BENCH_LATENCY", "0.2"))
ACCOUNT = "0015g00000MbVqAAAV"
# Exchanges per request: a GET looks the account up; a POST looks it up, writes it and
# posts the notice.
EXCHANGES = {"GET": 1, "POST": 3}
CONNECTIONS = [int(n) for n in os.environ.get("BENCH_CONNECTIONS", "64,256,1024").split(",")]
METHODS = os.environ.get("BENCH_METHODS", "GET,POST").split(",")


class LatencyPeers:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "bench", "latency_peers.py"),
                                      "--latency", str(LATENCY)], stdout=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().split("listening on ", 1)[1].strip()

    def stats(self):
        with urllib.request.urlopen(self.url + "/_stats") as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Sampler:
    """The service's threads and RSS, highest seen while it runs."""

    def __init__(self, pid):
        self.pid, self.threads, self.rss, self.running = pid, 0, 0, True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            with open(f"/proc/{self.pid}/status") as f:
                fields = dict(line.split(":", 1) for line in f)
            self.threads = max(self.threads, int(fields["Threads"]))
            self.rss = max(self.rss, rss_kb(self.pid))
            time.sleep(0.2)

    def stop(self):
        self.running = False
        self.thread.join()


def many_clients_script(base):
    """A wrk script (a new file; the caller removes it) that sends each request from another
    client, named in X-Forwarded-For, after the lines of `base` (a script file, removed here)."""
    lines = ""
    if base:
        with open(base) as f:
            lines = f.read()
        os.unlink(base)
    script = tempfile.NamedTemporaryFile("w", suffix=".lua", delete=False)
    script.write(lines + 'counter = 0\n'
                 'request = function()\n'
                 '  counter = counter + 1\n'
                 '  wrk.headers["X-Forwarded-For"] = "10." .. (counter % 250) .. "." .. math.random(0, 250) .. ".1"\n'
                 '  return wrk.format()\n'
                 'end\n')
    script.close()
    return script.name


def main():
    peers = LatencyPeers()
    # What is measured is the flows, not the limits that bound a visitor: the per-visitor limits are
    # off, and each request names another client behind a trusted proxy, as customers behind a
    # reverse proxy would (one address may hold 16 flows at once).
    env = bench_settings(peers.url)
    env.update({"PAGE_LIMIT": "0", "FAILED_LOOKUP_LIMIT": "0", "ACCOUNT_READ_LIMIT": "0",
                "SHARED_FAILED_LOOKUP_LIMIT": "0", "SALESFORCE_CALLS_PER_MINUTE": "0", "WRITE_LIMIT": "0",
                "TRUSTED_PROXIES": "127.0.0.1"})
    service = Service(env)
    get = many_clients_script(None)
    post = many_clients_script(post_script())
    rows = []
    try:
        for method, script in (("GET", get), ("POST", post)):
            if method not in METHODS:
                continue
            for connections in CONNECTIONS:
                before = peers.stats()
                sampler = Sampler(service.proc.pid)
                rps, p50, p99, errors = wrk(f"http://127.0.0.1:3000/{ACCOUNT}", connections, SECONDS, script)
                sampler.stop()
                after = peers.stats()
                limit = connections / (LATENCY * EXCHANGES[method])
                rows.append([method, connections, f"{rps:.0f}", f"{limit:.0f}", f"{rps / limit:.2f}", f"{p50:.0f}",
                             f"{p99:.0f}", errors, sampler.threads, f"{sampler.rss / 1024:.1f}",
                             after["connections"] - before["connections"],
                             after["exchanges"] - before["exchanges"]])
                time.sleep(1)
        table(f"/{ACCOUNT} against peers answering after {LATENCY * 1000:.0f} ms, {SECONDS} s per run, wrk -t2",
              ["method", "connections", "req/s", "physical limit", "ratio", "p50 ms", "p99 ms", "non-2xx",
               "threads", "RSS MB", "peer connections opened", "peer exchanges"], rows)
        print(f"most exchanges in flight at the peers at once: {peers.stats()['most_in_flight']}")
    finally:
        os.unlink(get)
        os.unlink(post)
        service.stop()
        peers.stop()


if __name__ == "__main__":
    main()
