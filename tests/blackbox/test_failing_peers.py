"""Failing peers: Salesforce and Teams that hang, reset, answer garbage or slowly. The service
answers what it can, stays up, and leaks no thread, descriptor or memory."""
import concurrent.futures
import os
import subprocess
import time
import unittest
import urllib.parse

from harness import SANITIZED, ServiceCase, request

ACCOUNT = "0015g00000MbVqAAAV"
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}


BURST = 32  # customers at once in the warm-up: each I/O thread keeps what they needed of the peers
# A request has 8 s to its response, the page's exchanges included: 2 s in the test of silent
# peers (4 s in a sanitizer build, where the warm-up's bursts take longer).
RESPONSE_TIMEOUT = 4 if SANITIZED else 2


def status_of(pid, port):
    """Threads, descriptors other than peer connections, peer connections, RSS in kB, of the
    service `pid` that listens on `port`."""
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    ss = subprocess.run(["ss", "-tnpH", "state", "established"], capture_output=True, text=True).stdout
    peers = sum(f"pid={pid}," in line and not line.split()[2].endswith(f":{port}") for line in ss.splitlines())
    fds = len(os.listdir(f"/proc/{pid}/fd"))
    return int(fields["Threads"]), fds - peers, peers, int(fields["VmRSS"].split()[0])


def burst(n, method, path, body=None, headers=None, timeout=20):
    """n customers at once, each from an address of its own behind the trusted proxy (one address
    alone has at most 16 flows at once)."""
    def one(i):
        try:
            return request(method, path, body, {**(headers or {}), "X-Forwarded-For": f"10.1.{i}.1"}, timeout=timeout)
        except Exception as e:  # a connection closed without a response
            return (None, {}, repr(e).encode())
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(one, range(n)))


class PeerLevels(ServiceCase):
    """What the service holds (threads, descriptors, peer connections, memory) before and after
    its peers fail."""
    # Storms of failed lookups from one client are what this measures, not what it limits.
    service_env = {"FAILED_LOOKUP_LIMIT": "0", "TRUSTED_PROXIES": "127.0.0.1"}

    def levels(self):
        return status_of(self.service.proc.pid, self.service.port)

    def warm_up(self):
        """A burst of customers busy with each peer: the pools of handles and kept connections
        are then as large as the bursts below need, and the levels measured after this are the
        ceiling."""
        burst(BURST + 8, "GET", "/" + ACCOUNT)
        burst(BURST + 8, "POST", "/" + ACCOUNT, FORM, URLENCODED)

    def check_levels(self, storm, before, started):
        threads0, other0, peers0, rss0 = before
        threads1, other1, peers1, rss1 = self.levels()
        print(f"\n[{storm}] threads {threads0} -> {threads1}, descriptors other than peer connections "
              f"{other0} -> {other1}, kept peer connections {peers0} -> {peers1}, "
              f"RSS {rss0 / 1024:.1f} MB -> {rss1 / 1024:.1f} MB, {time.time() - started:.0f} s", flush=True)
        self.assertEqual(threads1, threads0)
        self.assertLessEqual(other1, other0)
        self.assertLessEqual(peers1, 2 * BURST)
        if not SANITIZED:
            self.assertLess(rss1 - rss0, 8 * 1024)

    def back_to(self, before, timeout=30):
        """Waits until the levels are back where they were, at most `timeout` seconds."""
        threads0, other0, _, _ = before
        deadline = time.time() + timeout
        while time.time() < deadline:
            threads1, other1, peers1, _ = self.levels()
            if threads1 == threads0 and other1 <= other0 and peers1 <= 2 * BURST:
                return
            time.sleep(0.2)


class FailingPeers(PeerLevels):
    def test_storms_of_failing_replies_leak_nothing(self):
        self.warm_up()
        before, started = self.levels(), time.time()
        for behaviour in ("reset", "garbage", "truncated", "status:503:<html>busy</html>", "slow:1"):
            self.salesforce.control("behaviour", {"rest": behaviour})
            replies = burst(24, "GET", "/" + ACCOUNT)
            self.assertEqual({r[0] for r in replies}, {200}, behaviour)
            found = sum(b"Boulangerie" in r[2] for r in replies)
            self.assertEqual(found, 24 if behaviour.startswith("slow") else 0, behaviour)
        self.salesforce.control("behaviour", {"rest": "ok"})
        for mode in ("reset", "status:500:oops", "slow:1"):
            self.teams.control("behaviour", {"mode": mode})
            replies = burst(8, "POST", "/" + ACCOUNT, FORM, URLENCODED)
            self.assertEqual({r[0] for r in replies}, {200}, mode)
            self.assertTrue(all("Votre choix est enregistré".encode() in r[2] for r in replies), mode)
        self.teams.control("behaviour", {"mode": "ok"})
        self.check_levels("failing replies", before, started)


class SilentPeers(PeerLevels):
    # A notice queued after its first try is tried again after 30 s: 0.5 s here. A try has 60 s
    # to its end: 4 s here.
    service_env = {**PeerLevels.service_env, "RESPONSE_TIMEOUT_MS": str(RESPONSE_TIMEOUT * 1000),
                   "NOTICE_RETRY_BASE_MS": "500", "NOTICE_TRY_TIMEOUT_MS": "4000"}

    def test_peers_that_never_answer_hold_nothing_beyond_the_exchange_bound(self):
        self.warm_up()
        before, started = self.levels(), time.time()
        self.salesforce.control("behaviour", {"rest": "hang"})
        replies = burst(16, "GET", "/" + ACCOUNT)
        # The response time-out ends each request's connection without a page.
        self.assertEqual({r[0] for r in replies}, {None})
        self.assertLess(time.time() - started, RESPONSE_TIMEOUT + 4)
        self.salesforce.control("behaviour", {"rest": "ok"})
        self.teams.control("behaviour", {"mode": "hang"})
        burst(4, "POST", "/" + ACCOUNT, FORM, URLENCODED)
        self.teams.control("behaviour", {"mode": "ok"})
        # Meanwhile the service answers others: the page of a refused id needs no peer.
        self.assertEqual(request("GET", "/")[0], 200)
        # Once the exchanges given up have ended and the notices are delivered, everything is
        # back where it was.
        self.back_to(before)
        status, _, body = request("GET", "/" + ACCOUNT)
        self.assertIn(b"Boulangerie", body)
        self.check_levels("peers that never answer", before, started)


if __name__ == "__main__":
    unittest.main()
