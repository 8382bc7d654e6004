"""What one client can hold of the pools that all clients share: the customer connections, the
memory of request heads being read, and the metrics listener's connections. Each client beyond
its share is refused while the others are served. Clients are loopback addresses: 127.0.0.1 and
its neighbours, all local once the loopback interface is up."""
import http.client
import select
import socket
import time
import unittest

from harness import SANITIZED, PeersCase, Service, answered, closed_soon, free_address, latest_port, request, settings



def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def loopback_neighbours_usable():
    try:
        with socket.socket() as s:
            s.bind(("127.0.0.5", 0))
        return True
    except OSError:
        return False


def all_answered(sockets, path):
    """The statuses of one GET on each of `sockets`, all sent first: on a busy machine, answering
    them one after another may take longer than a connection waits for its first request."""
    for s in sockets:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    return [answered(s, sent=True) for s in sockets]


def connect(source, port=None):
    """A connection from `source` to the service started last (on `port` when given)."""
    return socket.create_connection(("127.0.0.1", port or latest_port()), timeout=5, source_address=(source, 0))


@unittest.skipUnless(loopback_neighbours_usable(), "127.0.0.2 to 127.0.0.5 cannot be bound (run inside "
                     "`unshare -n` with the loopback interface up)")
class Shares(PeersCase):
    def start(self, **env):
        service = Service(settings(self.salesforce, self.teams, **env))
        self.addCleanup(service.stop)
        return service

    def hold(self, source, count):
        held = [connect(source) for _ in range(count)]
        self.addCleanup(lambda: [s.close() for s in held])
        return held

    def test_one_client_holds_its_share_of_the_connections_and_others_are_served(self):
        # A share of 64, the least one (a sixteenth of 1,000 is fewer); 127.0.0.3 is a proxy. The
        # client is 127.0.0.4: the harness probes the port from 127.0.0.1, a connection counted
        # until the service has seen it close.
        service = self.start(MAX_CONNECTIONS="1000", TRUSTED_PROXIES="127.0.0.3")
        held = self.hold("127.0.0.4", 64)
        self.assertEqual(all_answered(held, "/a/b"), [404] * 64)
        beyond = connect("127.0.0.4")
        self.assertTrue(closed_soon(beyond), "a 65th connection of one client was kept")
        beyond.close()
        self.assertEqual(request("GET", "/", timeout=5, source="127.0.0.2")[0], 200)
        # A trusted proxy carries many customers: its connections count in MAX_CONNECTIONS alone.
        proxied = self.hold("127.0.0.3", 80)
        self.assertEqual(all_answered(proxied, "/a/b"), [404] * 80)
        # A connection that ends gives its place back.
        held.pop().close()
        deadline = time.monotonic() + 5
        while True:
            with connect("127.0.0.4") as again:
                if answered(again, "/a/b") == 404:
                    break
            self.assertLess(time.monotonic(), deadline, "the client's place was not given back")
            time.sleep(0.1)
        lines = [l for l in service.log_lines() if "CONNECTIONS_PER_CLIENT" in l]
        self.assertEqual(lines[:1], ["[ERROR] connections: client 127.0.0.4 holds all 64 allowed by "
                                     "CONNECTIONS_PER_CLIENT; its new ones are closed at once (refused: 1)"])

    def test_unfinished_heads_share_one_budget_and_a_usual_request_is_still_served(self):
        service = self.start(HEAD_MEMORY_LIMIT="1")
        pid = service.proc.pid
        before = rss_kb(pid)
        count = 400
        unfinished = b"GET / HTTP/1.1\r\nHost: x\r\nX-Fill: " + b"a" * (60 * 1024)  # never ends
        sockets = []
        self.addCleanup(lambda: [s.close() for s in sockets])
        for i in range(count):
            s = connect(f"127.0.0.{10 + i % 100}")
            s.sendall(unfinished)
            sockets.append(s)
        # A connection refused is answered at once; those still silent after a while are held.
        peak = rss_kb(pid)
        replies = {}
        deadline = time.monotonic() + 3
        while len(replies) < count and time.monotonic() < deadline:
            waiting = [s for s in sockets if s.fileno() not in replies]
            readable, _, _ = select.select(waiting, [], [], 0.2)
            for s in readable:
                try:
                    replies[s.fileno()] = s.recv(4096)
                except ConnectionResetError:
                    replies[s.fileno()] = b"reset"
            peak = max(peak, rss_kb(pid))
        for reply in replies.values():
            self.assertTrue(reply.startswith(b"HTTP/1.1 503 "), reply[:80])
            self.assertIn(b"\r\nRetry-After: 5\r\n", reply)
        refused, silent = len(replies), count - len(replies)
        self.assertEqual(refused + silent, count)
        # Each head held has read its 60 KiB: a 1 MiB budget holds a few dozen at most.
        self.assertLessEqual(silent, (1 << 20) // (58 * 1024))
        self.assertGreater(silent, 0)
        status, _, _ = request("GET", "/", timeout=5, source="127.0.0.2")
        self.assertEqual(status, 200)
        print(f"\n[{count} unfinished 60 KiB heads, HEAD_MEMORY_LIMIT=1] {refused} answered 503, {silent} held; "
              f"RSS before {before / 1024:.1f} MB, after the heads {peak / 1024:.1f} MB, "
              f"now {rss_kb(pid) / 1024:.1f} MB", flush=True)
        if not SANITIZED:
            # Without the budget the heads alone would take 400 x 64 KiB or more.
            self.assertLess(peak - before, 16 * 1024)

    def test_no_one_client_can_hold_the_metrics_listener(self):
        metrics = self.start(METRICS_ADDRESS=free_address()).metrics_port
        # Twenty connections from one address, kept alive with a probe every 1.5 s (within the
        # 2 s idle bound), each opened again when the listener closes it.
        attackers = [connect("127.0.0.1", metrics) for _ in range(20)]
        self.addCleanup(lambda: [s.close() for s in attackers])
        served = [answered(s) == 200 for s in attackers]
        self.assertEqual(sum(served), 4, served)
        probes = []
        for _ in range(4):
            for i, s in enumerate(attackers):
                if answered(s) != 200:
                    s.close()
                    attackers[i] = connect("127.0.0.1", metrics)
                    answered(attackers[i])
            conn = http.client.HTTPConnection("127.0.0.1", metrics, timeout=5, source_address=("127.0.0.2", 0))
            try:
                conn.request("GET", "/healthz")
                probes.append(conn.getresponse().status)
            except OSError as e:
                probes.append(repr(e))
            finally:
                conn.close()
            time.sleep(1.5)
        self.assertEqual(probes, [200] * 4)

    def test_a_metrics_connection_serves_100_requests_then_closes(self):
        metrics = self.start(METRICS_ADDRESS=free_address()).metrics_port
        with connect("127.0.0.1", metrics) as s:
            self.assertEqual([answered(s) for _ in range(100)], [200] * 100)
            self.assertTrue(closed_soon(s), "a 101st request was awaited")


if __name__ == "__main__":
    unittest.main()
