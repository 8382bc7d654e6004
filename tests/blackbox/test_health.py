"""Health and readiness on the metrics listener: what a load balancer or an orchestrator asks."""
import http.client
import os
import shutil
import signal
import threading
import time
import unittest

from harness import PeersCase, Service, free_address, request, settings
from test_metrics import scrape

ACCOUNT = "0015g00000MbVqAAAV"


def probe(path, method="GET"):
    """(status, content type, body) of a request to the metrics listener."""
    return scrape(method, path)


class Health(PeersCase):
    def setUp(self):
        self.salesforce.control("reset")
        self.teams.control("reset")
        self.service = Service(settings(self.salesforce, self.teams, METRICS_ADDRESS=free_address(),
                                        RENEWAL_RETRY_BASE_MS="500"))

    def tearDown(self):
        self.salesforce.control("release")
        self.service.stop()

    def wait_ready(self, expected, timeout=10):
        deadline = time.time() + timeout
        while (answer := probe("/readyz"))[2] != expected and time.time() < deadline:
            time.sleep(0.05)
        return answer

    def test_a_service_that_serves_is_healthy_and_ready(self):
        self.assertEqual(probe("/healthz"), (200, "text/plain; charset=utf-8", "ok\n"))
        self.assertEqual(probe("/readyz"), (200, "text/plain; charset=utf-8", "ready\n"))
        self.assertEqual(probe("/readyz?verbose")[0], 200)
        self.assertEqual(probe("/readyz", "POST")[0], 405)
        self.assertEqual(probe("/readyz/")[0], 404)

    def test_head_is_answered_wherever_get_is_with_gets_head_and_no_body(self):
        for path in ("/healthz", "/readyz", "/metrics"):
            with self.subTest(path=path):
                conn = http.client.HTTPConnection("127.0.0.1", self.service.metrics_port, timeout=10)
                try:
                    conn.request("GET", path)
                    got = conn.getresponse()
                    body = got.read()
                    # The same kept-alive connection: a HEAD answer that held a body would leave
                    # bytes that the next response's status line would then be read from.
                    conn.request("HEAD", path)
                    head = conn.getresponse()
                    self.assertEqual((head.status, head.read()), (200, b""))
                    self.assertEqual(head.getheader("Content-Type"), got.getheader("Content-Type"))
                    if path != "/metrics":  # a scrape's length changes from one to the next
                        self.assertEqual(head.getheader("Content-Length"), str(len(body)))
                    conn.request("GET", "/healthz")
                    self.assertEqual(conn.getresponse().read(), b"ok\n")
                finally:
                    conn.close()
        conn = http.client.HTTPConnection("127.0.0.1", self.service.metrics_port, timeout=10)
        try:
            conn.request("PUT", "/healthz")
            refused = conn.getresponse()
            self.assertEqual((refused.status, refused.getheader("Allow")), (405, "GET, HEAD"))
        finally:
            conn.close()

    def test_not_ready_while_salesforce_fails_renewals_and_ready_again_once_one_succeeds(self):
        self.salesforce.control("behaviour", {"login": "reset"})
        self.salesforce.control("expire_sessions")
        self.assertEqual(request("GET", "/" + ACCOUNT)[0], 200)  # the renewal fails; the page goes on
        self.assertEqual(probe("/readyz"), (503, "text/plain; charset=utf-8",
                                            "not ready: the Salesforce session could not be renewed\n"))
        self.assertEqual(probe("/healthz")[0], 200, "the process still serves")
        # No visitor is sent to a service that is not ready: the probe itself starts the next try
        # once it is due (RENEWAL_RETRY_BASE_MS shortens the wait to 0.5 s).
        self.salesforce.control("behaviour", {"login": "ok"})
        attempts = self.salesforce.control("state")["login_attempts"]
        self.assertEqual(self.wait_ready("ready\n")[0], 200)
        self.assertEqual(self.salesforce.control("state")["login_attempts"], attempts + 1)
        self.assertIn("[ERROR] the Salesforce session could not be renewed; going on with the current one, "
                      "next try in 0.5 s", self.service.log_lines())

    def test_not_ready_while_the_spool_cannot_be_written(self):
        spool = os.path.join(self.service.dir, "spool")
        self.assertEqual(probe("/readyz")[0], 200)
        shutil.rmtree(spool)
        self.assertEqual(probe("/readyz"), (503, "text/plain; charset=utf-8",
                                            "not ready: the notice spool cannot be written (access spool: No such "
                                            "file or directory)\n"))
        os.mkdir(spool, 0o700)
        self.assertEqual(probe("/readyz")[0], 200)

    def test_not_ready_while_stopping_and_the_probes_answer_until_the_end(self):
        self.salesforce.control("behaviour", {"rest": "hold"})
        result = {}
        held = threading.Thread(target=lambda: result.update(reply=request("GET", "/" + ACCOUNT)))
        held.start()
        deadline = time.time() + 10
        while self.salesforce.control("state")["held"] < 1:
            self.assertLess(time.time(), deadline, "the lookup never reached Salesforce")
            time.sleep(0.05)
        self.assertEqual(probe("/readyz")[0], 200)
        self.service.proc.send_signal(signal.SIGTERM)
        answer = self.wait_ready("not ready: stopping\n")
        self.assertEqual(answer, (503, "text/plain; charset=utf-8", "not ready: stopping\n"))
        self.assertEqual(probe("/healthz")[0], 200, "the process serves what it holds")
        self.assertIsNone(self.service.proc.poll(), "the request in flight holds the stop")
        self.salesforce.control("release")
        held.join(10)
        self.assertEqual(result["reply"][0], 200)
        self.assertEqual(self.service.wait_exit(10), 0)


if __name__ == "__main__":
    unittest.main()
