"""Floods of page requests: abandoned requests leave no backlog, and the wait is bounded."""
import concurrent.futures
import selectors
import socket
import threading
import time
import unittest

from harness import SANITIZED, ServiceCase, latest_port, request

BOULANGERIE = "0015g00000MbVqAAAV"
DUPONT = "0015g00000NxR2TAAV"
MAX_FLOWS = 1024
# What the flood may still cost Salesforce: requests whose client had not yet closed when
# they were read (the pool of 32 workers that once bounded this is gone).
FLOOD_EXCHANGES = 40


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def flood_request(i):
    # Fifteen headers of 4000 bytes: 60 KB of head, just under the 64 KiB the server reads.
    pad = "".join(f"X-Pad-{n:02d}: {chr(97 + n) * 4000}\r\n" for n in range(15))
    return f"GET /{BOULANGERIE}?n={i} HTTP/1.1\r\nHost: 127.0.0.1\r\n{pad}\r\n".encode()


def send_and_close(i):
    with socket.create_connection(("127.0.0.1", latest_port()), timeout=10) as s:
        s.sendall(flood_request(i))


class Flood(ServiceCase):
    def rest_count(self):
        return len(self.rest_requests())

    def test_a_flood_of_abandoned_requests_leaves_no_backlog(self):
        pid = self.service.proc.pid
        # Steady state first: a few rounds of customers.
        with concurrent.futures.ThreadPoolExecutor(40) as pool:
            list(pool.map(lambda _: request("GET", "/" + BOULANGERIE), range(64)))
        time.sleep(0.5)
        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"rest": "slow:1"})
        before = rss_kb(pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kb(pid))
                time.sleep(0.01)

        sampler = threading.Thread(target=sample)
        sampler.start()
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(50) as pool:
            list(pool.map(send_and_close, range(500)))
        flood_end = time.monotonic()
        # The customer is another client: the flood's own lookups may fill the bound of one client.
        status, _, body = request("GET", "/" + DUPONT, source="127.0.0.2")
        wait = time.monotonic() - flood_end
        self.assertEqual(status, 200)
        self.assertIn("Dupont &amp; Fils", body.decode())
        # Whatever the flood set going ends within a few of the stand-in's seconds.
        deadline = time.monotonic() + 20
        count = self.rest_count()
        while time.monotonic() < deadline:
            time.sleep(1.5)
            now = self.rest_count()
            if now == count:
                break
            count = now
        time.sleep(1)
        sampling.set()
        sampler.join()
        after = rss_kb(pid)
        flood_exchanges = count - 1  # the customer's own lookup
        print(f"\n[flood] 500 connections x 60 KB in {flood_end - started:.2f} s; stand-in Salesforce requests "
              f"from the flood: {flood_exchanges}; customer served {wait:.2f} s after the flood; RSS before "
              f"{before / 1024:.1f} MB, peak {peak[0] / 1024:.1f} MB, after {after / 1024:.1f} MB", flush=True)
        self.assertLessEqual(flood_exchanges, FLOOD_EXCHANGES)
        # A sanitizer build reads the flood's heads several times slower and holds freed memory
        # back on purpose: the wait and the memory are measured without one.
        if not SANITIZED:
            self.assertLess(wait, 2.0)
            self.assertLessEqual(after, before * 1.10)


class Admission(ServiceCase):
    # Each connection comes from an address of its own through a trusted proxy, so that the bound
    # on all flows is reached before any per-client bound; the rate of Salesforce calls is not
    # what this test is about. The stand-in holds every lookup until the test releases them, and
    # the requests have a minute to their response (8 s in service): the admitted flows hold the
    # bound however long the connections take to open.
    service_env = {"TRUSTED_PROXIES": "127.0.0.1", "SALESFORCE_CALLS_PER_MINUTE": "0", "RESPONSE_TIMEOUT_MS": "60000"}

    def test_beyond_the_bound_on_flows_the_answer_is_503_at_once(self):
        self.salesforce.control("behaviour", {"rest": "hold"})
        sockets = []
        selector = selectors.DefaultSelector()
        try:
            for i in range(MAX_FLOWS + 44):
                s = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
                s.sendall(f"GET /{BOULANGERIE}?n={i} HTTP/1.1\r\nHost: x\r\n"
                          f"X-Forwarded-For: 10.{i >> 8}.{i & 255}.1\r\n\r\n".encode())
                s.setblocking(False)
                selector.register(s, selectors.EVENT_READ)
                sockets.append(s)
            # Until the release, only the requests beyond the bound are answered: read until 44
            # answers have come, and half a second more for any beyond them.
            replies = {}
            deadline = time.monotonic() + 50
            while time.monotonic() < deadline:
                answered = sum("quelques secondes".encode() in r for r in replies.values())
                if answered >= 44:
                    deadline = min(deadline, time.monotonic() + 0.5)
                for key, _ in selector.select(timeout=0.1):
                    data = key.fileobj.recv(65536)
                    replies[key.fileobj] = replies.get(key.fileobj, b"") + data
                    if not data:
                        selector.unregister(key.fileobj)
            busy = [r for r in replies.values() if r]
            self.assertEqual(len(busy), 44)
            head, _, body = busy[0].partition(b"\r\n\r\n")
            self.assertTrue(head.startswith(b"HTTP/1.1 503 "), head)
            self.assertIn(b"\r\nRetry-After: 5\r\n", head)
            self.assertIn(b"\r\nContent-Type: text/plain; charset=utf-8\r\n", head)
            self.assertIn(b"\r\nConnection: close", head)
            self.assertIn("réessayer dans quelques secondes", body.decode())
            self.assertTrue(all(r.startswith(b"HTTP/1.1 503 ") for r in busy))
            # Only the admitted requests have reached Salesforce.
            self.assertLessEqual(len(self.rest_requests()), MAX_FLOWS)
            self.assertLessEqual(self.salesforce.control("state")["held"], MAX_FLOWS)
        finally:
            self.salesforce.control("release")
            for s in sockets:
                s.close()


if __name__ == "__main__":
    unittest.main()
