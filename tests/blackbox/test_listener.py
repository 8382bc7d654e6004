"""Where the service listens: PORT and LISTEN_ADDRESS, and values of the wrong form."""
import http.client
import socket
import time
import unittest

from harness import (DEFAULT_PORT, UNSIGNED_WARNING, PeersCase, Service, free_port, listening_ports, port_open, settings,
                     soap_warning)

WRONG_FORM = "La variable d'environnement '{}' doit {}, consultez le fichier 'env.example'"
PORT_FORM = "être un numéro de port entre 1 et 65535"
ADDRESS_FORM = "être une adresse IPv4 ou IPv6, par exemple 127.0.0.1 ou ::1"
METRICS_FORM = "être de la forme adresse:port, par exemple 127.0.0.1:9464 ou [::1]:9464"


def reachable(host, port):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family) as s:
        s.settimeout(0.5)
        return s.connect_ex((host, port)) == 0


def get(host, port, path="/"):
    conn = http.client.HTTPConnection(host, port, timeout=10)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def wait_serving(service, host, port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if service.proc.poll() is not None:
            raise RuntimeError(f"service ended with {service.proc.returncode}:\n{service.log()}")
        if "started and listen on port" in service.log() and reachable(host, port):
            return
        time.sleep(0.05)
    raise RuntimeError("service did not start:\n" + service.log())


class Listener(PeersCase):
    def start(self, host, port=None, **env):
        """The service with `env`, once it serves on `host`; `port` as for harness.Service."""
        service = Service(env=settings(self.salesforce, self.teams, **env), wait=False, port=port)
        self.addCleanup(service.stop)
        wait_serving(service, host, service.port)
        return service

    def test_by_default_port_3000_on_every_interface_ipv4_and_ipv6(self):
        # The one test on the fixed port (ctest gives it a lock of its own): a program of another
        # suite that holds it, a running demo say, leaves it nothing to show.
        if port_open(DEFAULT_PORT):
            self.skipTest(f"port {DEFAULT_PORT} is taken by another program (a running demo?)")
        service = self.start("127.0.0.1", DEFAULT_PORT)
        self.assertEqual(get("127.0.0.1", 3000)[0], 200)
        self.assertEqual(get("::1", 3000)[0], 200)
        self.assertIn("[INFO] Halmerine | Patchs started and listen on port 3000 ...", service.log_lines())

    def test_port_moves_the_listener_and_the_start_up_line_names_it(self):
        port = free_port()
        service = self.start("127.0.0.1", PORT=str(port))
        self.assertEqual(get("127.0.0.1", port)[0], 200)
        self.assertEqual(listening_ports(service.proc.pid), {port})  # and not 3000
        self.assertIn(f"[INFO] Halmerine | Patchs started and listen on port {port} ...", service.log_lines())

    def test_an_ipv4_address_serves_there_only(self):
        service = self.start("127.0.0.1", LISTEN_ADDRESS="127.0.0.1")
        self.assertEqual(get("127.0.0.1", service.port)[0], 200)
        self.assertFalse(reachable("::1", service.port))

    def test_the_ipv6_loopback_serves_there_only(self):
        port = free_port()
        service = self.start("::1", LISTEN_ADDRESS="::1", PORT=str(port))
        status, body = get("::1", port, "/0015g00000MbVqAAAV")
        self.assertEqual(status, 200)
        self.assertIn("Boulangerie", body.decode())  # a lookup through the IPv6 listener
        self.assertFalse(reachable("127.0.0.1", port))
        self.assertIn(f"[INFO] Halmerine | Patchs started and listen on port {port} ...", service.log_lines())

    def test_a_taken_address_names_it_in_the_fatal_line(self):
        port = free_port()
        blocker = socket.socket(socket.AF_INET6)
        blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        blocker.bind(("::1", port))
        blocker.listen(1)
        self.addCleanup(blocker.close)
        service = Service(env=settings(self.salesforce, self.teams, LISTEN_ADDRESS="::1", PORT=str(port)), wait=False)
        self.addCleanup(service.stop)
        self.assertEqual(service.wait_exit(), 1)
        lines = service.log_lines()
        self.assertEqual(lines[-4:-1], [f"[INFO] Halmerine | Patchs started and listen on port {port} ...",
                                        soap_warning(), UNSIGNED_WARNING])
        self.assertTrue(lines[-1].startswith(f"listen tcp [::1]:{port}: bind: "), lines[-1])

    def test_values_of_the_wrong_form_stop_the_start_before_signing_in(self):
        cases = [
            ("PORT", "0", PORT_FORM),
            ("PORT", "65536", PORT_FORM),
            ("PORT", "30 00", PORT_FORM),
            ("PORT", "-1", PORT_FORM),
            ("PORT", "3000x", PORT_FORM),
            ("PORT", "http", PORT_FORM),
            ("LISTEN_ADDRESS", "localhost", ADDRESS_FORM),  # a name, not an address
            ("LISTEN_ADDRESS", "127.0.0.1:3000", ADDRESS_FORM),
            ("LISTEN_ADDRESS", "[::1]", ADDRESS_FORM),
            ("LISTEN_ADDRESS", "256.0.0.1", ADDRESS_FORM),
            ("LISTEN_ADDRESS", "127.1", ADDRESS_FORM),  # inet_aton's short form is no literal here
            ("METRICS_ADDRESS", "127.0.0.1", METRICS_FORM),
            ("METRICS_ADDRESS", "9464", METRICS_FORM),
            ("METRICS_ADDRESS", "::1:9464", METRICS_FORM),  # an IPv6 address needs its brackets
            ("METRICS_ADDRESS", "localhost:9464", METRICS_FORM),
            ("METRICS_ADDRESS", "127.0.0.1:0", METRICS_FORM),
            ("METRICS_ADDRESS", "[127.0.0.1]:9464", METRICS_FORM),
        ]
        for name, value, form in cases:
            with self.subTest(name=name, value=value):
                self.salesforce.control("reset")
                service = Service(env=settings(self.salesforce, self.teams, **{name: value}), wait=False)
                try:
                    self.assertEqual(service.wait_exit(), 1)
                    self.assertEqual(service.log_lines(), ["No .env file to load", WRONG_FORM.format(name, form)])
                finally:
                    service.stop()
                self.assertEqual(self.salesforce.control("state")["requests"], [])


if __name__ == "__main__":
    unittest.main()
