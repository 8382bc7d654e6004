"""The Prometheus metrics: counts after a known mix of requests, the text format, the listener."""
import http.client
import socket
import subprocess
import sys
import unittest
import urllib.parse

from harness import (BINARY, PeersCase, Service, ServiceCase, free_address, free_port, latest, listening_ports, request,
                     settings)

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # Debian's python3-prometheus-client, for a Python of another origin
    sys.path.append("/usr/lib/python3/dist-packages")
    from prometheus_client.parser import text_string_to_metric_families

BOULANGERIE = "0015g00000MbVqAAAV"
UNKNOWN = "001000000000000AAA"
MARDI = "Mardi à partir de 04:00"
URLENCODED = {"Content-Type": "application/x-www-form-urlencoded"}


def form(choice):
    return urllib.parse.urlencode({"patch-preference": choice}).encode()


def scrape(method="GET", path="/metrics"):
    """A request to the metrics listener of the service started last."""
    conn = http.client.HTTPConnection("127.0.0.1", latest().metrics_port, timeout=10)
    try:
        conn.request(method, path)
        r = conn.getresponse()
        return r.status, r.getheader("Content-Type"), r.read().decode()
    finally:
        conn.close()


def samples(text):
    """Every sample of a Prometheus text, by name and labels."""
    found = {}
    for family in text_string_to_metric_families(text):
        for sample in family.samples:
            found[(sample.name, frozenset(sample.labels.items()))] = sample.value
    return found


class Metrics(ServiceCase):
    service_env = {"METRICS_ADDRESS": free_address()}

    def value(self, found, name, **labels):
        return found.get((name, frozenset(labels.items())))

    def test_counts_after_a_known_mix_of_requests(self):
        _, _, before = scrape()
        base = samples(before)
        self.assertEqual(self.value(base, "patchwindow_salesforce_sign_ins_total", mode="soap", kind="sign_in",
                                    outcome="ok"), 1)
        for _ in range(3):
            self.assertEqual(request("GET", "/")[0], 200)
        for _ in range(2):
            self.assertEqual(request("GET", "/public/style.css")[0], 200)
        self.assertEqual(request("GET", "/a/b")[0], 404)
        self.assertEqual(request("GET", "//x")[0], 301)
        for _ in range(2):
            self.assertEqual(request("GET", "/" + BOULANGERIE)[0], 200)
        self.assertEqual(request("GET", "/" + UNKNOWN)[0], 200)
        self.assertEqual(request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)[0], 200)
        self.assertEqual(request("POST", "/" + BOULANGERIE, form("Mardi"), URLENCODED)[0], 200)
        self.salesforce.control("behaviour", {"rest": "patch_refuse"})
        self.assertEqual(request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)[0], 200)
        self.salesforce.control("behaviour", {"rest": "ok"})
        self.teams.control("behaviour", {"mode": "status:500:down"})
        self.assertEqual(request("POST", "/" + BOULANGERIE, form(MARDI), URLENCODED)[0], 200)

        status, content_type, text = scrape()
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        found = samples(text)
        expected = [
            ("patchwindow_http_requests_total", dict(kind="page", code="200"), 3),
            ("patchwindow_http_requests_total", dict(kind="static", code="200"), 2),
            ("patchwindow_http_requests_total", dict(kind="other", code="404"), 1),
            ("patchwindow_http_requests_total", dict(kind="other", code="301"), 1),
            ("patchwindow_http_requests_total", dict(kind="account_link", code="200"), 7),
            ("patchwindow_page_flows_total", dict(outcome="found"), 2),
            ("patchwindow_page_flows_total", dict(outcome="not_found"), 1),
            ("patchwindow_page_flows_total", dict(outcome="written"), 2),
            ("patchwindow_page_flows_total", dict(outcome="refused_write"), 1),
            ("patchwindow_page_flows_total", dict(outcome="refused_choice"), 1),
            ("patchwindow_salesforce_exchanges_total", dict(kind="sign_in", outcome="ok"), 0),
            ("patchwindow_salesforce_exchanges_total", dict(kind="read", outcome="ok"), 6),
            ("patchwindow_salesforce_exchanges_total", dict(kind="read", outcome="refused"), 1),
            ("patchwindow_salesforce_exchanges_total", dict(kind="read", outcome="failed"), 0),
            ("patchwindow_salesforce_exchanges_total", dict(kind="write", outcome="ok"), 2),
            ("patchwindow_salesforce_exchanges_total", dict(kind="write", outcome="refused"), 1),
            ("patchwindow_salesforce_exchange_duration_seconds_count", dict(kind="read"), 7),
            ("patchwindow_salesforce_exchange_duration_seconds_count", dict(kind="write"), 3),
            ("patchwindow_salesforce_exchange_duration_seconds_bucket", dict(kind="write", le="+Inf"), 3),
            ("patchwindow_salesforce_sign_ins_total", dict(mode="soap", kind="sign_in", outcome="ok"), 0),
            ("patchwindow_salesforce_sign_ins_total", dict(mode="soap", kind="renewal", outcome="ok"), 0),
            ("patchwindow_teams_notices_total", dict(outcome="delivered"), 2),
            ("patchwindow_teams_notices_total", dict(outcome="failed"), 1),
        ]
        # The service is shared with the other tests of the class: what this mix added.
        for name, labels, count in expected:
            with self.subTest(name=name, **labels):
                self.assertEqual(self.value(found, name, **labels) - (self.value(base, name, **labels) or 0), count)
        self.assertEqual(self.value(found, "patchwindow_flows_in_flight"), 0)
        self.assertGreater(self.value(found, "patchwindow_salesforce_exchange_duration_seconds_sum", kind="read"), 0)
        # The metrics are not the customers' to read: /metrics on the service is the page.
        self.assertNotIn(b"patchwindow_", request("GET", "/metrics")[2])

    def test_build_info_names_the_version_and_commit(self):
        version = subprocess.run([BINARY, "--version"], capture_output=True, text=True, check=True).stdout.split()
        commit = version[3].rstrip(")") if len(version) > 2 else "unknown"
        info = [(labels, v) for (name, labels), v in samples(scrape()[2]).items() if name == "patchwindow_build_info"]
        self.assertEqual(info, [(frozenset({"version": version[1], "commit": commit}.items()), 1)])

    def test_a_session_renewed_after_a_refusal_is_counted(self):
        self.salesforce.control("expire_sessions")
        self.assertEqual(request("GET", "/" + BOULANGERIE)[0], 200)
        found = samples(scrape()[2])
        self.assertEqual(self.value(found, "patchwindow_salesforce_sign_ins_total", mode="soap", kind="renewal",
                                    outcome="ok"), 1)

    def test_the_listener_serves_only_get_metrics(self):
        self.assertEqual(scrape(path="/")[0], 404)
        self.assertEqual(scrape(path="/metrics/")[0], 404)
        self.assertEqual(scrape(path="/metrics?x=1")[0], 200)  # a query is ignored
        self.assertEqual(scrape("POST")[0], 405)
        # A kept-alive scraper gets one text after the other on its connection.
        conn = http.client.HTTPConnection("127.0.0.1", self.service.metrics_port, timeout=10)
        try:
            for _ in range(2):
                conn.request("GET", "/metrics")
                r = conn.getresponse()
                self.assertEqual(r.status, 200)
                self.assertIn("patchwindow_build_info", r.read().decode())
        finally:
            conn.close()


class Listener(PeersCase):
    def test_without_metrics_address_nothing_listens_for_metrics(self):
        service = Service(settings(self.salesforce, self.teams))
        try:
            self.assertEqual(request("GET", "/")[0], 200)
            self.assertEqual(listening_ports(service.proc.pid), {service.port})
        finally:
            service.stop()

    def test_metrics_on_the_ipv6_loopback(self):
        service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address("::1")))
        try:
            conn = http.client.HTTPConnection("::1", service.metrics_port, timeout=10)
            conn.request("GET", "/metrics")
            self.assertIn("patchwindow_build_info", conn.getresponse().read().decode())
            conn.close()
        finally:
            service.stop()

    def test_a_taken_metrics_port_ends_the_start_after_the_start_up_line(self):
        blocker = socket.socket()
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        port = free_port()
        blocker.bind(("127.0.0.1", port))
        blocker.listen(1)
        try:
            service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=f"127.0.0.1:{port}"), wait=False)
            try:
                self.assertEqual(service.wait_exit(), 1)
                lines = service.log_lines()
                self.assertEqual(lines[-2], f"[INFO] Halmerine | Patchs started and listen on port {service.port} ...")
                self.assertTrue(lines[-1].startswith(f"listen tcp 127.0.0.1:{port}: bind: "), lines[-1])
                self.assertIn("address already in use", lines[-1].lower())
            finally:
                service.stop()
        finally:
            blocker.close()


if __name__ == "__main__":
    unittest.main()
