"""Two instances that share their limits through Redis (Debian's redis-server, started here on a
free loopback port), behind haproxy (Debian's, health-checking /readyz on each metrics listener,
round-robin): one client's page rate and the organisation's call budget hold across both as for
one instance; one instance's allowance reading closes the guard for the other; Redis stopped,
frozen and started again during load: pages are served all along, within the time-out, the limits
fall back and return, each with one [WARN] line."""
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from harness import PeersCase, Service, free_address, free_port, port_open, request, settings

REDIS = shutil.which("redis-server") or "/usr/bin/redis-server"
REDIS_CLI = shutil.which("redis-cli") or "/usr/bin/redis-cli"
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
MISSING = [name for name, path in (("redis-server", REDIS), ("redis-cli", REDIS_CLI), ("haproxy", HAPROXY))
           if not os.access(path, os.X_OK)]

BOULANGERIE = "0015g00000MbVqAAAV"
DUPONT = "0015g00000NxR2TAAV"
PROBE = ('{{define "base"}}<!DOCTYPE html>\nfound={{.Found}} unavailable={{.Unavailable}}{{end}}'
         '{{define "teams-message"}}{{.Name}}{{end}}')
REDIS_PASSWORD = "redis-Secret-7e1f"
TIMEOUT_MS = 50
FALLBACK = re.compile(r"\[WARN\] Redis at 127\.0\.0\.1:\d+/3\b.*: each instance keeps its own limits, at 1/2 of the "
                      r"settings \(INSTANCES\), until Redis answers again")
RETURN = re.compile(r"\[WARN\] Redis at 127\.0\.0\.1:\d+/3 answers again: the limits are shared by every instance "
                    r"again")


def wait_for(check, timeout=10, step=0.02):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return True
        time.sleep(step)
    return check()


class RedisServer:
    """redis-server in a temporary folder, with a password, neither saving nor appending."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="pw-redis-")
        self.port = free_port()
        self.proc = None
        self.start()

    def start(self):
        self.log = open(os.path.join(self.dir, "redis.log"), "ab")
        self.proc = subprocess.Popen([REDIS, "--port", str(self.port), "--bind", "127.0.0.1", "--dir", self.dir,
                                      "--save", "", "--appendonly", "no", "--requirepass", REDIS_PASSWORD],
                                     stdout=self.log, stderr=subprocess.STDOUT)
        if not wait_for(lambda: port_open(self.port)):
            raise RuntimeError("redis-server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)  # a frozen one would never take the SIGTERM
            self.proc.terminate()
            self.proc.wait()
        self.log.close()

    def command(self, *words):
        return subprocess.run([REDIS_CLI, "-p", str(self.port), "-a", REDIS_PASSWORD, "--no-auth-warning", *words],
                              capture_output=True, text=True, timeout=10).stdout

    def url(self, password=REDIS_PASSWORD):
        return f"redis://:{password}@127.0.0.1:{self.port}/3"

    def close(self):
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)


class Haproxy:
    """haproxy in front of the services, round-robin, each checked on its /readyz."""

    def __init__(self, services):
        self.dir = tempfile.mkdtemp(prefix="pw-haproxy-")
        self.port = free_port()
        servers = "\n".join(f"    server pw{i} 127.0.0.1:{s.port} check port {s.metrics_port} inter 200ms fall 2 rise 1"
                            for i, s in enumerate(services))
        config = os.path.join(self.dir, "haproxy.cfg")
        with open(config, "w") as f:
            f.write(f"""global
    maxconn 4096
defaults
    mode http
    timeout connect 2s
    timeout client 10s
    timeout server 10s
frontend customers
    bind 127.0.0.1:{self.port}
    option forwardfor
    default_backend patchwindow
backend patchwindow
    balance roundrobin
    option httpchk GET /readyz
    http-check expect status 200
{servers}
""")
        self.proc = subprocess.Popen([HAPROXY, "-f", config, "-db"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        if not wait_for(lambda: port_open(self.port)):
            raise RuntimeError("haproxy did not start")

    def get(self, path, source="127.0.0.2", timeout=10):
        return request("GET", path, port=self.port, source=source, timeout=timeout)

    def close(self):
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def scrape(service):
    with urllib.request.urlopen(f"http://127.0.0.1:{service.metrics_port}/metrics", timeout=5) as r:
        return r.read().decode()


def account_links_served(service):
    return sum(float(v) for v in re.findall(r'^patchwindow_http_requests_total\{[^}]*kind="account_link"[^}]*\} (\S+)$',
                                            scrape(service), re.M))


@unittest.skipIf(MISSING, f"{' and '.join(MISSING)} cannot be found: scripts/install-deps installs them")
class SharedLimits(PeersCase):
    limits = {}

    def setUp(self):
        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"login": "ok", "rest": "ok"})
        self.redis = RedisServer()
        self.addCleanup(self.redis.close)

    def start(self, count=2, **limits):
        env = settings(self.salesforce, self.teams, REDIS_URL=self.redis.url(), INSTANCES="2",
                       REDIS_TIMEOUT_MS=str(TIMEOUT_MS), TRUSTED_PROXIES="127.0.0.1", **limits)
        services = []
        for _ in range(count):
            service = Service({**env, "METRICS_ADDRESS": free_address()}, templates={"page.html": PROBE})
            self.addCleanup(service.stop)
            services.append(service)
        proxy = Haproxy(services)
        self.addCleanup(proxy.close)
        # haproxy sends customers only to instances whose /readyz it has seen answer.
        self.assertTrue(wait_for(lambda: proxy.get("/healthz")[0] == 200))
        return services, proxy

    def rest_calls(self):
        return len([r for r in self.salesforce.control("state")["requests"] if "/services/data/" in r["path"]])

    def test_one_clients_page_rate_holds_across_two_instances_as_for_one(self):
        # 30 a minute in bursts of 15: one token every 2 s.
        services, proxy = self.start(PAGE_LIMIT="30")
        began = time.monotonic()
        statuses = [proxy.get("/" + BOULANGERIE)[0] for _ in range(40)]
        took = time.monotonic() - began
        served = statuses.count(200)
        # One instance would serve the burst and what refilled meanwhile; two unshared, twice that.
        self.assertGreaterEqual(served, 15)
        self.assertLessEqual(served, 15 + int(took / 2) + 1, statuses)
        self.assertEqual(statuses.count(429), 40 - served)
        # Both instances served that client: round-robin spread it.
        for service in services:
            self.assertGreaterEqual(account_links_served(service), 15)
        # Another client has its own budget.
        self.assertEqual(proxy.get("/" + BOULANGERIE, source="127.0.0.3")[0], 200)
        # Redis forgets its scripts (SCRIPT FLUSH, a restart): each connection loads it again
        # (NOSCRIPT) and the limits stay shared: the first client is still refused.
        def loads():
            return int(re.search(r"cmdstat_script\|load:calls=(\d+)", self.redis.command("INFO", "commandstats"))[1])

        loaded = loads()
        self.redis.command("SCRIPT", "FLUSH")
        for _ in range(4):
            self.assertEqual(proxy.get("/" + BOULANGERIE, source="127.0.0.2")[0], 429)
        self.assertGreater(loads(), loaded)
        for service in services:
            self.assertIn("[INFO] the limits are shared through Redis at 127.0.0.1:%d/3" % self.redis.port,
                          service.log_lines())
            self.assertIn("\npatchwindow_redis_up 1\n", scrape(service))
            self.assertFalse([line for line in service.log_lines() if FALLBACK.search(line)])
            self.assertNotIn(REDIS_PASSWORD, service.log())

    def test_the_organisations_call_budget_holds_across_two_instances_as_for_one(self):
        services, proxy = self.start(SALESFORCE_CALLS_PER_MINUTE="12")
        before = self.rest_calls()
        # Many customers, each under its own page rate: only the budget of all calls bounds them.
        sources = [f"127.0.0.{i}" for i in range(10, 50)]
        began = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            bodies = list(pool.map(lambda source: proxy.get("/" + BOULANGERIE, source=source)[2], sources))
        took = time.monotonic() - began
        calls = self.rest_calls() - before
        found = sum(b"found=true" in body for body in bodies)
        # A minute's worth at once (12) and one every 5 s after; unshared, each instance would make 12.
        self.assertGreaterEqual(calls, 12)
        self.assertLessEqual(calls, 12 + int(took / 5) + 1)
        self.assertEqual(found, calls)
        self.assertEqual(sum(b"unavailable=true" in body for body in bodies), len(sources) - found)

    def test_one_instances_reading_of_the_allowance_closes_the_guard_for_the_other(self):
        self.salesforce.control("limits", {"used": 90000, "max": 100000})
        self.addCleanup(self.salesforce.control, "limits", {"used": 10, "max": 15000})
        (first, second), _ = self.start(SALESFORCE_API_SHARE="80")
        # The first instance reads the usage from its reply and hands it to Redis with its next request.
        self.assertIn(b"found=true", request("GET", "/" + BOULANGERIE, port=first.port)[2])
        self.assertIn(b"unavailable=true", request("GET", "/" + BOULANGERIE, port=first.port)[2])
        calls = self.rest_calls()
        # The second has made no call and read nothing itself: the shared reading closes it too.
        for _ in range(3):
            self.assertIn(b"unavailable=true", request("GET", "/" + DUPONT, port=second.port)[2])
        self.assertEqual(self.rest_calls(), calls)
        closing = ("[ERROR] Salesforce API usage 90000/100000 is past SALESFORCE_API_SHARE (80 %): "
                   "pages make no Salesforce call until it falls")
        for service in (first, second):
            self.assertEqual([line for line in service.log_lines() if "SALESFORCE_API_SHARE" in line], [closing])

    def test_with_redis_frozen_stopped_and_started_pages_are_served_within_the_time_out(self):
        services, proxy = self.start(PAGE_LIMIT="0")
        results = []  # (phase, status, seconds)
        phase = ["shared"]
        stop = threading.Event()

        def load(source):
            while not stop.is_set():
                began = time.monotonic()
                try:
                    status = proxy.get("/" + BOULANGERIE, source=source, timeout=5)[0]
                except OSError as e:
                    status = repr(e)
                results.append((phase[0], status, time.monotonic() - began))

        threads = [threading.Thread(target=load, args=(f"127.0.0.{i}",), daemon=True) for i in range(20, 24)]
        for thread in threads:
            thread.start()
        try:
            time.sleep(0.5)
            # Frozen: the connections stay open and nothing answers, so each call waits its time-out.
            phase[0] = "frozen"
            self.redis.proc.send_signal(signal.SIGSTOP)
            for service in services:
                self.assertTrue(wait_for(lambda: any(FALLBACK.search(l) for l in service.log_lines())), service.log())
            time.sleep(1.5)
            phase[0] = "thawed"
            self.redis.proc.send_signal(signal.SIGCONT)
            for service in services:
                self.assertTrue(wait_for(lambda: any(RETURN.search(l) for l in service.log_lines())), service.log())
            # Stopped: the connections close and no new one is taken.
            phase[0] = "stopped"
            self.redis.stop()
            for service in services:
                self.assertTrue(wait_for(lambda: len([l for l in service.log_lines() if FALLBACK.search(l)]) >= 2),
                                service.log())
                self.assertTrue(wait_for(lambda: "\npatchwindow_redis_up 0\n" in scrape(service)))
            time.sleep(1.5)
            phase[0] = "started"
            self.redis.start()
            for service in services:
                self.assertTrue(wait_for(lambda: len([l for l in service.log_lines() if RETURN.search(l)]) >= 2),
                                service.log())
                self.assertTrue(wait_for(lambda: "\npatchwindow_redis_up 1\n" in scrape(service)))
            time.sleep(0.5)
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        by_phase = {}
        for name, status, seconds in results:
            by_phase.setdefault(name, []).append((status, seconds))
        for name in ("shared", "frozen", "stopped", "started"):
            statuses = [status for status, _ in by_phase.get(name, [])]
            self.assertTrue(statuses, name)
            self.assertEqual(set(statuses), {200}, (name, statuses[:20]))
        outage = [seconds for name in ("frozen", "stopped") for _, seconds in by_phase[name]]
        normal = [seconds for _, seconds in by_phase["shared"] + by_phase["started"]]
        print(f"\nRedis outage: {len(outage)} pages served, slowest {max(outage) * 1000:.0f} ms "
              f"(time-out {TIMEOUT_MS} ms); with Redis up: {len(normal)} pages, slowest {max(normal) * 1000:.0f} ms")
        # A page waits on Redis at most its time-out; the rest is the stand-in's reply and haproxy.
        self.assertLess(max(outage), max(normal) + TIMEOUT_MS / 1000 + 0.25)
        for service in services:
            lines = service.log_lines()
            self.assertEqual(len([l for l in lines if FALLBACK.search(l)]), 2, lines)
            self.assertEqual(len([l for l in lines if RETURN.search(l)]), 2, lines)
            self.assertNotIn(REDIS_PASSWORD, service.log())

    def test_a_refused_password_falls_back_and_never_reaches_the_log(self):
        service = Service(settings(self.salesforce, self.teams, REDIS_URL=self.redis.url("wrong-Password-9"),
                                   INSTANCES="2", PAGE_LIMIT="4"),
                          templates={"page.html": PROBE})
        self.addCleanup(service.stop)
        # 4 a minute in bursts of 2: at 1/2, this instance's own bucket holds 1.
        statuses = [request("GET", "/" + BOULANGERIE, port=service.port)[0] for _ in range(3)]
        self.assertEqual(statuses, [200, 429, 429])
        lines = [l for l in service.log_lines() if "Redis" in l]
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], FALLBACK)
        self.assertIn("WRONGPASS", lines[0])
        self.assertNotIn("wrong-Password-9", service.log())


if __name__ == "__main__":
    unittest.main()
