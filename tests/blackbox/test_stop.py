"""A stop asked for by a signal: requests in flight are answered, idle connections closed."""
import http.client
import signal
import socket
import threading
import time
import unittest
import urllib.parse

from harness import ServiceCase, Service, port_open, request, settings

ACCOUNT = "0015g00000MbVqAAAV"
FORM = urllib.parse.urlencode({"patch-preference": "Mardi à partir de 04:00"}).encode()


class GracefulStop(ServiceCase):
    def test_a_request_in_flight_gets_its_page_and_the_process_ends_with_0(self):
        self.salesforce.control("behaviour", {"rest": "slow:2"})
        idle = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=10)
        idle.request("GET", "/")
        idle.getresponse().read()
        result = {}

        def post():
            result["reply"] = request("POST", "/" + ACCOUNT, FORM,
                                      {"Content-Type": "application/x-www-form-urlencoded"})

        t = threading.Thread(target=post)
        t.start()
        time.sleep(0.5)  # the lookup is under way
        started = time.time()
        self.service.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        self.assertFalse(port_open(), "no new connections once the stop began")
        idle.sock.settimeout(5)
        self.assertEqual(idle.sock.recv(10), b"")  # the idle kept-alive connection was closed
        t.join(15)
        status, _, body = result["reply"]
        self.assertEqual(status, 200)
        self.assertIn("Votre choix est enregistré", body.decode())
        self.assertEqual(self.service.wait_exit(10), 0)
        self.assertLess(time.time() - started, 10)
        lines = self.service.log_lines()
        self.assertTrue(lines[-1] == "[INFO] stopped", lines[-3:])
        self.assertTrue(any(l.startswith("[INFO] stop requested by signal 15") for l in lines))
        # The next test class starts a service of its own.
        self.__class__.service = Service(settings(self.salesforce, self.teams))

    def test_a_second_signal_ends_the_process_at_once(self):
        self.salesforce.control("behaviour", {"rest": "hang"})
        t = threading.Thread(target=lambda: self.assertRaises(Exception, request, "GET", "/" + ACCOUNT), daemon=True)
        t.start()
        time.sleep(0.5)
        self.service.proc.send_signal(signal.SIGTERM)
        time.sleep(0.3)
        started = time.time()
        self.service.proc.send_signal(signal.SIGINT)
        self.assertEqual(self.service.wait_exit(5), 1)
        self.assertLess(time.time() - started, 2)
        self.assertIn("[INFO] second signal: stopping at once", self.service.log_lines())
        self.__class__.service = Service(settings(self.salesforce, self.teams))


if __name__ == "__main__":
    unittest.main()
