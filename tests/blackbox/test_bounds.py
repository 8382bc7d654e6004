"""What one client can hold of the service: every protocol line has a bound, and so has the
number of connections, on the customers' listener and on the metrics one."""
import os
import socket
import threading
import time
import unittest

from harness import (SANITIZED, PeersCase, Service, ServiceCase, answered, closed_soon, free_address, raw, request,
                     settings)

BOULANGERIE = "0015g00000MbVqAAAV"  # an account of tools/sample_accounts.json
CHUNKED = b"Host: x\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n"


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def chunk_line_attack(pid, port, head, total):
    """Sends a head, then `total` bytes of a chunk-size line that never ends, reading the reply
    meanwhile: (the reply, the service's peak RSS in KiB)."""
    peak = rss_kb(pid)
    reply = bytearray()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        def receive():
            try:
                while chunk := s.recv(65536):
                    reply.extend(chunk)
            except OSError:
                pass

        reader = threading.Thread(target=receive)
        reader.start()
        block = b"1" * (1 << 20)
        try:
            s.sendall(head)
            for _ in range(total // len(block)):
                s.sendall(block)
                peak = max(peak, rss_kb(pid))
        except OSError:
            pass  # the server has closed the connection
        reader.join(20)
        peak = max(peak, rss_kb(pid))
    return bytes(reply), peak


def chunked(*pieces):
    """A chunked body: each piece is (chunk-size line, data) or raw bytes."""
    return b"".join(p if isinstance(p, bytes) else p[0] + b"\r\n" + p[1] + b"\r\n" for p in pieces)


FORM = b"patch-preference=x"  # not a schedule: the page is shown and nothing is written


class ProtocolLines(ServiceCase):
    service_env = {"PAGE_LIMIT": "0"}

    def assert_serving(self):
        status, _, _ = request("GET", "/", timeout=5)
        self.assertEqual(status, 200)

    def test_chunk_size_lines_and_trailers_beyond_their_bounds_get_400(self):
        cases = [
            # (what, body, refused)
            ("a plain body", chunked((b"12", FORM), b"0\r\n\r\n"), False),
            ("a 4 KiB line with its extension", chunked((b"12;e=" + b"a" * 4000, FORM), b"0\r\n\r\n"), False),
            ("a 1 KiB trailer", chunked((b"12", FORM), b"0\r\nX-T: " + b"a" * 1024 + b"\r\n\r\n"), False),
            # Whole lines that came in one piece, found by their length all the same.
            ("5 KiB of leading zeros", chunked((b"0" * 5000 + b"12", FORM), b"0\r\n\r\n"), True),
            ("a 5 KiB extension", chunked((b"12;e=" + b"a" * 5000, FORM), b"0\r\n\r\n"), True),
            ("a 5 KiB extension on the last chunk", chunked((b"12", FORM), b"0;e=" + b"a" * 5000 + b"\r\n\r\n"), True),
            ("a 100 KiB trailer", chunked((b"12", FORM), b"0\r\nX-T: " + b"a" * 100_000 + b"\r\n\r\n"), True),
        ]
        for path in ("/" + BOULANGERIE, "/public/style.css"):
            for what, body, refused in cases:
                with self.subTest(path=path, case=what):
                    reply = raw(b"POST " + path.encode() + b" HTTP/1.1\r\n" + CHUNKED + body, timeout=10)
                    status = reply[9:12]
                    if refused:
                        self.assertEqual(status, b"400", reply[:80])
                        self.assertEqual(reply.count(b"HTTP/1.1 "), 1)
                    else:
                        self.assertNotEqual(status, b"400", reply[:80])
                        self.assertNotEqual(status, b"", "no answer")
        self.assert_serving()

    def test_a_chunk_size_line_without_end_gets_400_and_memory_stays_bounded(self):
        pid = self.service.proc.pid
        with open(os.path.join(self.service.dir, "public", "file.txt"), "w") as f:
            f.write("text\n")
        before = rss_kb(pid)
        # Nobody reads the body of the base page or of a file; the flow of a found account does.
        for path in ("/", "/public/file.txt", "/" + BOULANGERIE):
            reply, peak = chunk_line_attack(pid, self.service.port, b"POST " + path.encode() + b" HTTP/1.1\r\n" + CHUNKED, 300 << 20)
            print(f"\n[chunk-size line of 300 MiB to {path}] RSS before {before / 1024:.1f} MB, "
                  f"peak {peak / 1024:.1f} MB", flush=True)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), (path, reply[:60]))
            self.assertEqual(reply.count(b"HTTP/1.1 "), 1, path)
            if not SANITIZED:
                self.assertLess(peak - before, 16 * 1024, path)
        self.assert_serving()


def hold_served(port, count):
    """`count` connections that the service has taken, each answered once and kept alive. The
    harness's own probe of the port is counted until the service has seen it close (a while,
    under a sanitizer): one refused meanwhile is opened again."""
    held = []
    deadline = time.monotonic() + 20
    while len(held) < count:
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        if answered(s, "/") == 200:
            held.append(s)
        else:
            s.close()
            if time.monotonic() > deadline:
                raise AssertionError(f"only {len(held)} of {count} connections were taken")
            time.sleep(0.1)
    return held


class Connections(PeersCase):
    def test_connections_beyond_the_bound_are_closed_at_once_and_told_once_a_second(self):
        service = Service(settings(self.salesforce, self.teams, MAX_CONNECTIONS="20"))
        self.addCleanup(service.stop)
        started = time.monotonic()
        held = hold_served(service.port, 20)
        for _ in range(30):
            with socket.create_connection(("127.0.0.1", service.port)) as s:
                self.assertTrue(closed_soon(s, 2), "a connection beyond the bound was kept")
            time.sleep(0.05)
        took = time.monotonic() - started
        for s in held:
            s.close()
        deadline = time.monotonic() + 5
        while True:  # the service notices the closes on its own
            try:
                self.assertEqual(request("GET", "/", timeout=2)[0], 200)
                break
            except (ConnectionError, OSError, AssertionError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        lines = [l for l in service.log_lines() if l.startswith("[ERROR] connections:")]
        self.assertGreaterEqual(len(lines), 1, service.log())
        self.assertLessEqual(len(lines), int(took) + 1, service.log())
        self.assertEqual(lines[0], "[ERROR] connections: all 20 allowed by MAX_CONNECTIONS are open; "
                                   "new ones are closed at once (refused: 1)")

    def test_the_metrics_listener_holds_16_connections_and_closes_silent_ones(self):
        service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address()))
        self.addCleanup(service.stop)
        metrics = ("127.0.0.1", service.metrics_port)
        # Four clients of four connections each (one client holds four at most).
        silent = [socket.create_connection(metrics, source_address=(f"127.0.0.{3 + i // 4}", 0))
                  for i in range(16)]
        time.sleep(0.2)
        with socket.create_connection(metrics, source_address=("127.0.0.2", 0)) as s:
            self.assertTrue(closed_soon(s, 1), "a 17th connection was kept")
        # The customers' listener is not concerned.
        self.assertEqual(request("GET", "/", timeout=5)[0], 200)
        # Silent connections are closed at the read time-out, and scraping goes on.
        for s in silent:
            self.assertTrue(closed_soon(s, 10), "a silent connection was kept")
            s.close()
        with socket.create_connection(metrics, timeout=5) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 200 "))
        # A line that never ends costs the metrics listener a bounded buffer too.
        before = rss_kb(service.proc.pid)
        _, peak = chunk_line_attack(service.proc.pid, service.metrics_port, b"POST /metrics HTTP/1.1\r\n" + CHUNKED,
                                    100 << 20)
        if not SANITIZED:
            self.assertLess(peak - before, 16 * 1024)


if __name__ == "__main__":
    unittest.main()
