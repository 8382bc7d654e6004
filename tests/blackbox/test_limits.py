"""What one visitor can make the service spend: page flows per client (an IPv4 address or an IPv6
/64), failed lookups, writes per account, flows at once per client, the memory of request bodies,
and the Salesforce organisation's allowance; and outages told as outages, never as invalid links."""
import concurrent.futures
import http.client
import os
import resource
import select
import socket
import stat
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import SANITIZED, PeersCase, Service, ServiceCase, free_address, request, settings

BOULANGERIE = "0015g00000MbVqAAAV"
DUPONT = "0015g00000NxR2TAAV"
THIRD = "0015g00000Q4hLmAAJ"
UNKNOWN = "001000000000000AAA"
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}
PROBE = ('{{define "base"}}<!DOCTYPE html>\nfound={{.Found}} success={{.Success}} unavailable={{.Unavailable}} '
         'name={{.Account.Name}}{{end}}{{define "teams-message"}}{{.Name}}{{end}}')
# The limits at their defaults (the harness turns the page and write limits off elsewhere).
DEFAULTS = {"PAGE_LIMIT": None, "WRITE_LIMIT": None}


def raise_descriptor_limit(n=8192):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(soft, n), hard), hard))


def get_from(source, path, forwarded_for=None, method="GET", body=None, headers=None, timeout=20):
    """One request from a chosen loopback address (another client), optionally through the trusted proxy."""
    sent = dict(headers or {})
    if forwarded_for:
        sent["X-Forwarded-For"] = forwarded_for
    return request(method, path, body=body, headers=sent, timeout=timeout, source=source)


class Customer(threading.Thread):
    """Another customer, on 127.0.0.2, who opens its own link every half second while an attack runs."""

    def __init__(self):
        super().__init__(daemon=True)
        self.stop = threading.Event()
        self.results = []  # (status, found, seconds)

    def run(self):
        while not self.stop.is_set():
            began = time.monotonic()
            try:
                status, _, body = get_from("127.0.0.2", "/" + DUPONT, timeout=5)
                self.results.append((status, b"found=true" in body, time.monotonic() - began))
            except OSError as e:
                self.results.append((repr(e), False, time.monotonic() - began))
            self.stop.wait(0.5)

    def finish(self):
        self.stop.set()
        self.join()
        return self.results


class Limits(ServiceCase):
    templates = {"page.html": PROBE}
    service_env = {**DEFAULTS, "TRUSTED_PROXIES": "127.0.0.1"}

    def rest(self, method="GET"):
        return [r for r in self.rest_requests() if r["method"] == method]

    def test_one_link_hammered_costs_at_most_its_clients_budget_and_others_are_served(self):
        customer = Customer()
        customer.start()
        stop = time.monotonic() + 3
        statuses = []

        def hammer(_):
            conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10)
            seen = []
            while time.monotonic() < stop:
                conn.request("GET", "/" + BOULANGERIE)
                r = conn.getresponse()
                r.read()
                seen.append(r.status)
                if r.getheader("Connection", "").lower() == "close":
                    conn.close()
                    conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10)
            conn.close()
            return seen

        with concurrent.futures.ThreadPoolExecutor(64) as pool:
            for seen in pool.map(hammer, range(64)):
                statuses += seen
        served = customer.finish()
        lookups = [r for r in self.rest() if BOULANGERIE in r["path"]]
        # Bursts of 30, then one a second.
        self.assertLessEqual(len(lookups), 30 + 4, len(statuses))
        self.assertGreater(statuses.count(429), 100)
        self.assertEqual(set(statuses), {200, 429})
        self.assertTrue(served)
        self.assertTrue(all(status == 200 and found and took < 2 for status, found, took in served), served)

    def test_the_page_rate_answers_429_with_retry_after_and_no_exchange(self):
        for i in range(30):
            status, _, body = get_from("127.0.0.1", "/" + BOULANGERIE, "198.51.100.7")
            self.assertIn(b"found=true", body, i)
        status, headers, body = get_from("127.0.0.1", "/" + BOULANGERIE, "198.51.100.7")
        self.assertEqual(status, 429)
        self.assertIn(b"found=false", body)
        self.assertEqual(headers["retry-after"], "1")
        self.assertEqual(len(self.rest()), 30)

    def test_concurrent_unknown_ids_cannot_overdraw_the_failed_lookups_and_a_64_is_one_client(self):
        self.salesforce.control("behaviour", {"rest": "slow:0.3"})
        with concurrent.futures.ThreadPoolExecutor(300) as pool:
            replies = list(pool.map(
                lambda i: get_from("127.0.0.1", f"/001000000000{i:03d}AAA", "203.0.113.9"), range(300)))
        self.assertLessEqual(len(self.rest()), 20)
        self.assertEqual({r[0] for r in replies}, {200, 429})

        self.salesforce.control("reset")
        self.salesforce.control("behaviour", {"login": "ok", "rest": "ok"})
        # Every address of one /64 draws on one budget of twenty; the next /64 has its own.
        statuses = [get_from("127.0.0.1", f"/001000000001{i:03d}AAA", f"2001:db8:5:5::{i:x}")[0] for i in range(25)]
        self.assertEqual(statuses, [200] * 20 + [429] * 5)
        self.assertEqual(len(self.rest()), 20)
        self.assertEqual(get_from("127.0.0.1", "/" + UNKNOWN, "2001:db8:5:6::1")[0], 200)

    def test_slow_bodies_from_one_address_never_hold_another_customers_page(self):
        raise_descriptor_limit()
        sockets = []
        customer = Customer()
        try:
            for _ in range(1030):
                s = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
                s.sendall(f"POST /{BOULANGERIE} HTTP/1.1\r\nHost: x\r\nContent-Type: application/"
                          "x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\n".encode())
                sockets.append(s)
            customer.start()
            time.sleep(3)
            served = customer.finish()
            self.assertTrue(all(status == 200 and found for status, found, _ in served), served)
            refused = 0
            for s in sockets:
                s.settimeout(0.05)
                try:
                    refused += s.recv(64).startswith(b"HTTP/1.1 429 ")
                except OSError:
                    pass
            # Sixteen flows at once per client: the others are refused at once.
            self.assertGreaterEqual(refused, 1030 - 16 - 30)
        finally:
            for s in sockets:
                s.close()

    def test_an_accounts_writes_are_bounded_and_past_the_bound_nothing_is_written_or_told(self):
        pages = [get_from("127.0.0.1", "/" + BOULANGERIE, f"192.0.2.{i}", "POST", FORM, URLENCODED)[2]
                 for i in range(4)]
        self.assertEqual([b"success=true" in p for p in pages], [True, True, True, False])
        self.assertIn(b"unavailable=false", pages[-1])
        self.assertEqual(len(self.rest("PATCH")), 3)
        self.assertEqual(len(self.teams.control("notices")), 3)
        self.assertIn(f"[ERROR] write limit reached for account {BOULANGERIE}: the choice is not written",
                      self.service.log_lines())

    def test_bodies_held_at_once_share_one_memory_budget(self):
        # Under one client's share (an eighth of the 64 MiB), far over the budget for sixty.
        body = b"patch-preference=" + b"x" * (7 * 1024 * 1024 - 17)

        def post(i):
            """Sends the body while watching for an answer: one refused before its body is read
            comes at once, and the rest of the body is then not sent."""
            with socket.create_connection(("127.0.0.1", self.service.port), timeout=60) as s:
                s.sendall(f"POST /{BOULANGERIE} HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.2.{i}.1\r\n"
                          f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n"
                          "Connection: close\r\n\r\n".encode())
                s.setblocking(False)
                view, sent = memoryview(body), 0
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline:
                    readable, writable, _ = select.select([s], [s] if sent < len(body) else [], [], 1)
                    try:
                        if readable:
                            answer = s.recv(64)
                            return int(answer.split(b" ")[1]) if answer.startswith(b"HTTP/1.1 ") else "closed"
                        if writable:
                            sent += s.send(view[sent:sent + 256 * 1024])
                    except BlockingIOError:
                        pass
                    except OSError:
                        return "closed"
                return "no answer"

        peak = [0]
        done = threading.Event()

        def sample():
            while not done.is_set():
                with open(f"/proc/{self.service.proc.pid}/status") as f:
                    rss = int(next(line for line in f if line.startswith("VmRSS:")).split()[1])
                peak[0] = max(peak[0], rss)
                time.sleep(0.02)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        # Bodies arrive side by side and take their memory as they arrive: the big ones run out
        # of it together, while the small submissions of other clients go on being served.
        with concurrent.futures.ThreadPoolExecutor(70) as pool:
            big = pool.map(post, range(60))
            small = [pool.submit(get_from, "127.0.0.1", "/" + DUPONT, f"192.0.2.{200 + i}", "POST", FORM, URLENCODED)
                     for i in range(10)]
            statuses = list(big)
            small = [f.result()[0] for f in small]
        done.set()
        sampler.join()
        print(f"\n[60 bodies of 7 MiB] answers {sorted(map(str, statuses))[:3]}..., "
              f"503: {statuses.count(503)}, peak RSS {peak[0] / 1024:.0f} MB", flush=True)
        self.assertIn(503, statuses)  # beyond the budget, refused as they arrive
        self.assertEqual(small, [200] * 10)
        if not SANITIZED:
            self.assertLess(peak[0], 128 * 1024)


class ManyAddresses(ServiceCase):
    """What a thousand addresses can spend: a link hammered costs its account's budget, guessed ids
    the budget that all failed lookups share, and one client's bodies its share of the memory."""
    templates = {"page.html": PROBE}
    service_env = {"TRUSTED_PROXIES": "127.0.0.1", "ACCOUNT_READ_LIMIT": "60", "SHARED_FAILED_LOOKUP_LIMIT": None,
                   "PAGE_LIMIT": None}

    def attack(self, path_of, seconds=3):
        """255 /64s of one /56, through the trusted proxy, each at about two requests a second."""
        stop = time.monotonic() + seconds
        statuses = []

        def one(i):
            seen = []
            n = 0
            while time.monotonic() < stop:
                status, _, body = get_from("127.0.0.1", path_of(i, n), f"2001:db8:0:{i:x}::1", timeout=10)
                seen.append((status, body))
                n += 1
                time.sleep(0.5)
            return seen

        with concurrent.futures.ThreadPoolExecutor(255) as pool:
            for seen in pool.map(one, range(255)):
                statuses += seen
        return statuses

    def lookups(self, id_part):
        return [r for r in self.rest_requests() if r["method"] == "GET" and id_part in r["path"]]

    def test_a_link_hammered_from_many_addresses_costs_its_accounts_budget(self):
        self.assertIn(b"found=true", get_from("127.0.0.2", "/" + DUPONT)[2])  # the customer's own, found before
        customer = Customer()
        customer.start()
        before = len(self.lookups(BOULANGERIE))
        began = time.monotonic()
        statuses = self.attack(lambda i, n: "/" + BOULANGERIE)
        took = time.monotonic() - began
        served = customer.finish()
        # Bursts of ten, then one a second, whatever the addresses.
        self.assertLessEqual(len(self.lookups(BOULANGERIE)) - before, 10 + int(took) + 1)
        self.assertGreater([status for status, _ in statuses].count(429), 500)
        self.assertTrue(all(status == 200 and found and took < 2 for status, found, took in served), served)

    def test_guessed_ids_from_many_addresses_share_one_budget_and_known_accounts_pass(self):
        self.assertIn(b"found=true", get_from("127.0.0.2", "/" + DUPONT)[2])
        customer = Customer()
        customer.start()
        before = len(self.lookups("0015g00000Z"))
        began = time.monotonic()
        statuses = self.attack(lambda i, n: f"/0015g00000Z{i:03d}{n:04d}")
        took = time.monotonic() - began
        served = customer.finish()
        # 120 a minute in bursts of sixty, for every client together.
        self.assertLessEqual(len(self.lookups("0015g00000Z")) - before, 60 + 2 * int(took + 1))
        refused = [body for status, body in statuses if status == 503]
        self.assertTrue(refused)
        # Never "invalid link" while the budget is spent.
        self.assertTrue(all(b"unavailable=true" in body for body in refused))
        self.assertTrue(all(status == 200 and found and took < 2 for status, found, took in served), served)

    def test_declared_bodies_reserve_nothing_and_one_client_holds_only_its_share(self):
        held = []
        try:
            for length in (44040192, 23068656):
                s = socket.create_connection(("127.0.0.1", self.service.port), timeout=10)
                s.sendall(f"POST /{BOULANGERIE} HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 198.51.100.66\r\n"
                          "Content-Type: multipart/form-data; boundary=b\r\n"
                          f"Content-Length: {length}\r\n\r\n".encode())
                held.append(s)
            time.sleep(0.3)
            # Others' choices are recorded while those heads wait for bodies that never come.
            for i in range(5):
                page = get_from("127.0.0.1", "/" + THIRD, f"192.0.2.{40 + i}", "POST", FORM, URLENCODED)[2]
                self.assertIn(b"success=true", page)
            # A client past its share of the memory (an eighth of 64 MiB) is refused; others are not.
            big = b"patch-preference=" + b"x" * (9 << 20)
            self.assertEqual(get_from("127.0.0.1", "/" + THIRD, "198.51.100.67", "POST", big, URLENCODED)[0], 503)
        finally:
            for s in held:
                s.close()


class Outages(ServiceCase):
    """The shipped page: an outage is told as one, and never charged as a failed lookup."""
    service_env = DEFAULTS

    def test_salesforce_answering_503_shows_the_unavailable_page_and_no_429_afterwards(self):
        self.salesforce.control("behaviour", {"rest": "status:503:<html>maintenance</html>"})
        for _ in range(25):
            status, _, body = request("GET", "/" + BOULANGERIE)
            self.assertEqual(status, 200)
            self.assertIn("Service momentanément indisponible", body.decode())
            self.assertNotIn("Lien non valide", body.decode())
        self.salesforce.control("behaviour", {"rest": "ok"})
        status, _, body = request("GET", "/" + BOULANGERIE)
        self.assertEqual(status, 200)
        self.assertIn(b"Boulangerie", body)
        # An unknown id is still an invalid link.
        self.assertIn("Lien non valide", request("GET", "/" + UNKNOWN)[2].decode())


class Allowance(PeersCase):
    def test_past_the_share_pages_make_no_salesforce_call_and_the_sign_in_still_works(self):
        self.salesforce.control("reset")
        # As Salesforce writes it: entries separated by ";".
        self.salesforce.control("limits", {"header": "api-usage=90000/100000; api-bursts=1/750"})
        service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(),
                                   SALESFORCE_API_SHARE="80"),
                          templates={"page.html": PROBE})
        try:
            # The first reply brings the reading; from then on no page calls Salesforce.
            self.assertIn(b"found=true", request("GET", "/" + BOULANGERIE)[2])
            calls = len([r for r in self.salesforce.control("state")["requests"] if "/services/data/" in r["path"]])
            for _ in range(5):
                status, _, body = request("GET", "/" + DUPONT)
                self.assertEqual(status, 200)
                self.assertIn(b"unavailable=true", body)
            after = len([r for r in self.salesforce.control("state")["requests"] if "/services/data/" in r["path"]])
            self.assertEqual(after, calls)
            errors = [l for l in service.log_lines() if "SALESFORCE_API_SHARE" in l]
            self.assertEqual(errors, ["[ERROR] Salesforce API usage 90000/100000 is past SALESFORCE_API_SHARE (80 %): "
                                      "pages make no Salesforce call until it falls"])
            with urllib.request.urlopen(f"http://127.0.0.1:{service.metrics_port}/metrics", timeout=5) as r:
                scraped = r.read().decode()
            self.assertIn("\npatchwindow_salesforce_api_usage 90000\n", scraped)
            self.assertIn("\npatchwindow_salesforce_api_limit 100000\n", scraped)
            self.assertIn("\npatchwindow_salesforce_api_bursts 1\n", scraped)
            self.assertIn("\npatchwindow_salesforce_api_bursts_limit 750\n", scraped)
        finally:
            service.stop()
            self.salesforce.control("limits", {"used": 10, "max": 15000})


# The sanitizers' runtime needs descriptors of its own to check a pointer (it probes memory
# through a pipe): with none left it reports the service's own objects as invalid.
@unittest.skipIf(SANITIZED, "a sanitizer runtime cannot run without descriptors")
class DescriptorShortage(PeersCase):
    """With no descriptor left for an exchange, a valid link shows the outage, never an invalid link."""

    def test_a_descriptor_shortage_never_turns_a_valid_link_into_an_invalid_one(self):
        raise_descriptor_limit()
        limit = 96
        wrapper = tempfile.NamedTemporaryFile("w", suffix=".sh", delete=False)
        wrapper.write(f"#!/bin/sh\nulimit -n {limit}\nexec {harness.BINARY} \"$@\"\n")
        wrapper.close()
        os.chmod(wrapper.name, stat.S_IRWXU)
        binary, harness.BINARY = harness.BINARY, wrapper.name
        sockets = []
        try:
            service = Service(settings(self.salesforce, self.teams, MAX_CONNECTIONS="1000",
                                       CONNECTIONS_PER_CLIENT="1000"),
                              templates={"page.html": PROBE})
        finally:
            harness.BINARY = binary
        try:
            pid = service.proc.pid
            held = lambda: len(os.listdir(f"/proc/{pid}/fd"))  # noqa: E731
            # Idle connections take every descriptor but the one the customer's connection needs;
            # each is awaited until the service holds it (idle ones close after 8 s, so no wait is long).
            while held() < limit - 1 and len(sockets) < limit:
                before = held()
                sockets.append(socket.create_connection(("127.0.0.1", service.port), timeout=5))
                deadline = time.monotonic() + 2
                while held() <= before and time.monotonic() < deadline:
                    time.sleep(0.002)
            self.assertEqual(held(), limit - 1, service.log())
            try:
                status, _, body = get_from("127.0.0.2", "/" + BOULANGERIE, timeout=10)
            except OSError as e:
                self.fail(f"{e!r}; the service's log:\n{service.log()}")
            self.assertEqual(status, 200)
            self.assertIn(b"unavailable=true", body)
            for s in sockets:
                s.close()
            sockets = []
            time.sleep(0.3)
            self.assertIn(b"found=true", get_from("127.0.0.2", "/" + BOULANGERIE)[2])
        finally:
            for s in sockets:
                s.close()
            service.stop()
            os.unlink(wrapper.name)


if __name__ == "__main__":
    unittest.main()
