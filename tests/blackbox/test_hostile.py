"""Hostile clients: nothing a client sends crashes the service, stalls it or grows its memory
without bound. Each storm prints the service's memory before, at its peak and after."""
import os
import socket
import threading
import time
import unittest

from harness import SANITIZED, ServiceCase, raw, request


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


class Storms(ServiceCase):
    def report(self, storm, before, peak, after, extra=""):
        print(f"\n[{storm}] RSS before {before / 1024:.1f} MB, peak {peak / 1024:.1f} MB, "
              f"after {after / 1024:.1f} MB{extra}", flush=True)

    def assert_serving(self):
        status, _, _ = request("GET", "/", timeout=5)
        self.assertEqual(status, 200)


class Hostile(Storms):
    def test_over_long_heads_and_too_many_headers_get_431(self):
        long_line = b"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + b"a" * 100_000 + b"\r\n\r\n"
        many = b"GET / HTTP/1.1\r\nHost: x\r\n" + b"".join(b"X-%d: y\r\n" % i for i in range(20_000)) + b"\r\n"
        long_target = b"GET /" + b"a" * 100_000 + b" HTTP/1.1\r\nHost: x\r\n\r\n"
        for data in (long_line, many, long_target):
            reply = raw(data)
            self.assertTrue(reply.startswith(b"HTTP/1.1 431 "), reply[:60])
        self.assert_serving()

    def test_smuggling_attempts_are_refused_and_the_connection_closed(self):
        attempts = [
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nabc",
            b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
            # Heads that a proxy in front could read otherwise: codings besides chunked, no Host
            # or two, a folded line.
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity, chunked\r\n\r\n0\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n",
            b"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
            b"GET / HTTP/1.1\r\nHost: x\r\nX-A: b\r\n Transfer-Encoding: chunked\r\n\r\n"
            b"GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n",
        ]
        for data in attempts:
            reply = raw(data, timeout=5)
            self.assertTrue(reply.startswith(b"HTTP/1.1 400 "), (data[:60], reply[:60]))
            self.assertEqual(reply.count(b"HTTP/1.1 "), 1, data[:60])  # nothing smuggled was answered
        # HTTP/1.0 knew no Host.
        self.assertTrue(raw(b"GET / HTTP/1.0\r\n\r\n", timeout=5).startswith(b"HTTP/1.1 200 "))
        self.assert_serving()

    def test_a_client_that_leaves_in_the_middle_of_a_response(self):
        path = os.path.join(self.service.dir, "public", "big.bin")
        with open(path, "wb") as f:
            f.write(os.urandom(8 << 20))
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", self.service.port))
            s.sendall(b"GET /public/big.bin HTTP/1.1\r\nHost: x\r\n\r\n")
            s.recv(1000)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()  # reset while the server writes
        self.assert_serving()

    def test_ten_thousand_pipelined_requests_on_one_connection(self):
        pid = self.service.proc.pid
        before = rss_kb(pid)
        peak = before
        with socket.create_connection(("127.0.0.1", self.service.port)) as s:
            s.settimeout(30)
            sender = threading.Thread(target=lambda: s.sendall(b"GET /a/b HTTP/1.1\r\nHost: x\r\n\r\n" * 10_000))
            sender.start()
            received = b""
            while received.count(b"HTTP/1.1 404 ") < 10_000:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                received += chunk
                peak = max(peak, rss_kb(pid))
            sender.join()
        self.assertEqual(received.count(b"HTTP/1.1 404 "), 10_000)
        self.report("10,000 pipelined requests", before, peak, rss_kb(pid))

    def test_a_100_mib_body_to_the_page(self):
        pid = self.service.proc.pid
        before = rss_kb(pid)
        peak = before
        for path in ("/", "/0015g00000MbVqAAAV"):
            with socket.create_connection(("127.0.0.1", self.service.port)) as s:
                s.settimeout(20)
                # The answer is read while the body is sent: a server that answers and then stops
                # reading resets the connection, and a reset drops what the client had not read.
                reply = bytearray()

                def read_head():
                    try:
                        while b"\r\n\r\n" not in reply:
                            chunk = s.recv(65536)
                            if not chunk:
                                break
                            reply.extend(chunk)
                    except OSError:
                        pass

                reader = threading.Thread(target=read_head)
                reader.start()
                s.sendall(b"POST " + path.encode() + b" HTTP/1.1\r\nHost: x\r\n"
                          b"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 104857600\r\n\r\n")
                block = b"patch-preference=x&" + b"y" * (1 << 20)
                sent = 0
                try:
                    while sent < 100 << 20:
                        s.sendall(block[: min(len(block), (100 << 20) - sent)])
                        sent += min(len(block), (100 << 20) - sent)
                        peak = max(peak, rss_kb(pid))
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the server may stop reading a body nobody needs
                reader.join()
                # The base page reads no body; an account's page stops at its client's share
                # of the body memory (an eighth of 64 MiB), before the 10 MiB a body may be.
                wanted = b"HTTP/1.1 200 " if path == "/" else b"HTTP/1.1 503 "
                self.assertTrue(reply.startswith(wanted), bytes(reply[:60]))
        self.assert_serving()
        after = rss_kb(pid)
        if not SANITIZED:
            self.assertLess(peak - before, 64 * 1024, "memory grew with the body")
        self.report("100 MiB bodies", before, peak, after)


class Slowloris(Storms):
    # A client has 8 s to send a request's head; 1.5 s here.
    service_env = {"READ_TIMEOUT_MS": "1500"}

    def test_slowloris_connections_are_closed_and_others_are_served(self):
        pid = self.service.proc.pid
        before = rss_kb(pid)
        stalled = []
        for i in range(2000):
            # From 100 clients: one client's connections beyond its share are closed at once.
            s = socket.create_connection(("127.0.0.1", self.service.port), source_address=(f"127.0.0.{10 + i % 100}", 0))
            s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ")
            stalled.append(s)
        peak = rss_kb(pid)
        started = time.time()
        self.assert_serving()
        served_in = time.time() - started
        self.assertLess(served_in, 2)
        time.sleep(2)  # past the read time-out
        closed = 0
        for s in stalled:
            s.settimeout(2)
            try:
                if s.recv(100) == b"":
                    closed += 1
            except (socket.timeout, ConnectionResetError):
                pass
            s.close()
        self.assertEqual(closed, 2000)
        self.assert_serving()
        self.report("2,000 stalled heads", before, peak, rss_kb(pid), f", a normal request took {served_in * 1000:.1f} ms")


if __name__ == "__main__":
    unittest.main()
