"""Socket activation: the service takes its listening sockets from systemd (or a launcher that
passes them the same way) and never refuses a connection while it restarts on them."""
import fcntl
import http.client
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from harness import BINARY, SOURCE, PeersCase, Service, free_port, request, settings

UNITS = os.path.join(SOURCE, "packaging", "systemd")


def listening(port, host="127.0.0.1", kind=socket.SOCK_STREAM):
    """A socket bound to `port` (listening, for a stream), as a socket unit holds one."""
    s = socket.socket(socket.AF_INET, kind)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((host, port))
    if kind == socket.SOCK_STREAM:
        s.listen(4096)
    return s


class Activated(Service):
    """The service started as systemd starts a socket-activated one: the sockets `passed`
    ((socket, name) pairs) are its descriptors 3 onwards, named in LISTEN_FDNAMES, and LISTEN_PID
    is its own pid, which only the child knows: a shell (bash, which moves descriptors above 9)
    sets it, then becomes the service."""

    def __init__(self, passed, env, args=(), **options):
        """`args`: the command's arguments (`check`); its standard output then goes to the log too."""
        # Far above 3 onwards, so that moving them there overwrites none of them.
        self.held = [fcntl.fcntl(s.fileno(), fcntl.F_DUPFD, 64) for s, _ in passed]
        self.names = [name for _, name in passed]
        self.args = list(args)
        try:
            super().__init__(env, **options)
        finally:
            for fd in self.held:
                os.close(fd)

    def _start(self):
        self.log_file = open(self.log_path, "wb")
        moves = " ".join(f"{3 + i}<&{fd} {fd}<&-" for i, fd in enumerate(self.held))
        env = dict(self.env, LISTEN_FDS=str(len(self.held)), LISTEN_FDNAMES=":".join(self.names))
        command = ["/bin/bash", "-c", f'export LISTEN_PID=$$; exec "$0" "$@" {moves}', BINARY, *self.args]
        self.proc = subprocess.Popen(command, cwd=self.dir, env=env, pass_fds=self.held,
                                     stdout=self.log_file if self.args else subprocess.DEVNULL, stderr=self.log_file)


class SocketActivate(Service):
    """The service under Debian's systemd-socket-activate, which listens on `listen` (addresses),
    names the sockets `names`, and starts the service at the first connection."""

    def __init__(self, listen, names, env):
        self.listen, self.names, self.given = listen, names, env
        super().__init__(env, wait=False)

    def _start(self):
        self.log_file = open(self.log_path, "wb")
        # The launcher passes on only the variables that -E names.
        command = ["systemd-socket-activate", *[f"--listen={a}" for a in self.listen],
                   "--fdname=" + ":".join(self.names), *[f"-E{k}={v}" for k, v in self.given.items()], BINARY]
        self.proc = subprocess.Popen(command, cwd=self.dir, stdout=subprocess.DEVNULL, stderr=self.log_file)


class Sockets(PeersCase):
    def env(self, **extra):
        # PORT names a port that the service must not bind: with sockets passed, it binds nothing.
        return settings(self.salesforce, self.teams, **{"PORT": str(self.unbound), **extra})

    def setUp(self):
        self.unbound = free_port()

    def test_systemd_socket_activate_starts_the_service_at_the_first_connection_which_is_served(self):
        http_port, metrics_port = free_port(), free_port()
        service = SocketActivate([f"127.0.0.1:{http_port}", f"127.0.0.1:{metrics_port}"], ["http", "metrics"],
                                 self.env(METRICS_ADDRESS=f"127.0.0.1:{self.unbound}"))
        try:
            deadline = time.time() + 10
            while f"Listening on 127.0.0.1:{metrics_port}" not in service.log() and time.time() < deadline:
                time.sleep(0.05)
            # The first connection waits in the queue while the service starts, signs in and takes it.
            status, _, body = request("GET", "/robots.txt", port=http_port)
            self.assertEqual(status, 200)
            status, _, body = request("GET", "/metrics", port=metrics_port)
            self.assertEqual(status, 200)
            self.assertIn(b"patchwindow", body)
            lines = service.log_lines()
            self.assertIn(f"[INFO] metrics listening on 127.0.0.1:{metrics_port}, a socket from systemd", lines)
            self.assertIn(f"[INFO] listening on 127.0.0.1:{http_port}, a socket from systemd", lines)
            self.assertTrue(any(l.endswith(f"started and listen on port {http_port} ...") for l in lines), lines)
            with socket.socket() as s:  # neither PORT nor METRICS_ADDRESS's port was bound
                self.assertNotEqual(s.connect_ex(("127.0.0.1", self.unbound)), 0)
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(service.wait_exit(), 0)
        finally:
            service.stop()

    def test_sockets_that_do_not_fit_end_the_start(self):
        udp = listening(0, kind=socket.SOCK_DGRAM)
        cases = [
            # (names of the stream sockets passed, extra settings, the fatal line's text)
            (["web"], {}, 'socket 3 from systemd is named "web": its unit names it http for the customers or metrics '
                          "for the metrics listener (FileDescriptorName=)"),
            (["http", "metrics"], {}, 'a socket named "metrics" comes from systemd, but METRICS_ADDRESS is not set'),
            (["metrics"], {"METRICS_ADDRESS": "127.0.0.1:9"},
             "the sockets from systemd hold none for the customers: its unit names it http"),
            # Two unnamed sockets: which one is the customers' cannot be told.
            (["unknown", "unknown"], {}, 'socket 3 from systemd is named "unknown"'),
            ([], {}, 'socket 3 ("http") from systemd is not a listening TCP socket'),
        ]
        try:
            for names, extra, fatal in cases:
                with self.subTest(names=names):
                    streams = [listening(0) for _ in names]
                    passed = list(zip(streams, names)) or [(udp, "http")]
                    service = Activated(passed, self.env(**extra), wait=False)
                    try:
                        self.assertEqual(service.wait_exit(), 1)
                        self.assertIn(fatal, service.log())
                        self.assertNotIn("started and listen", service.log())
                    finally:
                        service.stop()
                        for s in streams:
                            s.close()
        finally:
            udp.close()

    def test_a_lone_unnamed_socket_is_the_customers(self):
        held = listening(0)
        port = held.getsockname()[1]
        service = Activated([(held, "unknown")], self.env(PORT=str(port)))
        try:
            self.assertEqual(request("GET", "/robots.txt", port=port)[0], 200)
            self.assertIn(f"[INFO] listening on 127.0.0.1:{port}, a socket from systemd", service.log_lines())
        finally:
            service.stop()
            held.close()

    def test_check_binds_nothing_when_the_sockets_come_from_systemd(self):
        held = listening(0)
        # On the port that the socket holds, where a bind would fail.
        service = Activated([(held, "http")], self.env(PORT=str(held.getsockname()[1])), args=["check"], wait=False)
        try:
            self.assertEqual(service.wait_exit(timeout=60), 0, service.log())
            self.assertIn("[INFO] the listening sockets come from systemd", service.log())
            self.assertIn("configuration OK", service.log())
        finally:
            service.stop()
            held.close()


class Restarts(PeersCase):
    """Clients open a new connection for every request while the service is stopped (SIGTERM)
    and the next one started on the same socket, as `systemctl restart` does with a socket unit."""

    clients = 6
    restarts = 4

    def test_a_restart_under_load_refuses_and_resets_no_connection(self):
        held = listening(0)
        port = held.getsockname()[1]
        env = settings(self.salesforce, self.teams, PORT=str(port))
        counts = {"served": 0, "refused": 0, "reset": 0, "other": 0, "waited": 0}
        failures = []
        lock = threading.Lock()
        running = threading.Event()
        running.set()
        gaps = []  # (from, to): no process held the socket between
        began_at = []  # (when, outcome) of every request

        def client(number):
            paths = ["/robots.txt", "/style.css", "/"]
            sent = 0
            while running.is_set():
                began = time.monotonic()
                outcome = "served"
                try:
                    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
                    conn.request("GET", paths[(number + sent) % len(paths)])
                    r = conn.getresponse()
                    r.read()
                    conn.close()
                    if r.status not in (200, 404):
                        outcome = "other"
                        failures.append(f"status {r.status}")
                except ConnectionRefusedError:
                    outcome = "refused"
                except (ConnectionResetError, BrokenPipeError, http.client.RemoteDisconnected) as e:
                    outcome = "reset"
                    failures.append(repr(e))
                except OSError as e:
                    outcome = "other"
                    failures.append(repr(e))
                sent += 1
                with lock:
                    counts[outcome] += 1
                    began_at.append((began, outcome))

        service = Activated([(held, "http")], env)
        threads = [threading.Thread(target=client, args=(n,)) for n in range(self.clients)]
        try:
            for t in threads:
                t.start()
            for _ in range(self.restarts):
                time.sleep(0.5)
                service.proc.send_signal(signal.SIGTERM)
                self.assertEqual(service.wait_exit(), 0, service.log())
                gone = time.monotonic()
                service.stop()
                service = Activated([(held, "http")], env)
                gaps.append((gone, time.monotonic()))
            time.sleep(0.5)
        finally:
            running.clear()
            for t in threads:
                t.join(timeout=60)
            service.stop()
            held.close()
        counts["waited"] = sum(1 for began, outcome in began_at
                               if outcome == "served" and any(start <= began < end for start, end in gaps))
        print(f"\nrestarts under load: {self.restarts} restarts, {counts['served']} requests served "
              f"({counts['waited']} sent while no process held the socket), {counts['refused']} refused, "
              f"{counts['reset']} reset, {counts['other']} other failures", flush=True)
        self.assertEqual((counts["refused"], counts["reset"], counts["other"]), (0, 0, 0), failures[:5])
        self.assertGreater(counts["served"], 100)
        # The restarts did fall in the load: connections came while no process held the socket.
        self.assertGreater(counts["waited"], 0)


class Units(unittest.TestCase):
    def test_systemd_analyze_verify_accepts_the_socket_units_beside_the_service_without_a_word(self):
        with tempfile.TemporaryDirectory(prefix="pw-units-") as d:
            for name in ("patchwindow.socket", "patchwindow-metrics.socket"):
                shutil.copy(os.path.join(UNITS, name), d)
            with open(os.path.join(UNITS, "patchwindow.service")) as f:
                # verify wants the command to exist: the binary just built stands for /usr/bin/patchwindow.
                service = f.read().replace("\nExecStart=/usr/bin/patchwindow\n", f"\nExecStart={os.path.abspath(BINARY)}\n")
            with open(os.path.join(d, "patchwindow.service"), "w") as f:
                f.write(service)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no",
                                *[os.path.join(d, n) for n in ("patchwindow.socket", "patchwindow-metrics.socket")]],
                               capture_output=True, text=True, timeout=60)
            self.assertEqual((r.returncode, (r.stdout + r.stderr).strip()), (0, ""))

    def test_the_sockets_carry_the_names_that_the_service_takes(self):
        def keys(name):
            with open(os.path.join(UNITS, name)) as f:
                return dict(re.findall(r"^(\w+)=(.*)$", f.read(), re.M))
        self.assertEqual(keys("patchwindow.socket")["FileDescriptorName"], "http")
        self.assertEqual(keys("patchwindow.socket")["ListenStream"], "3000")
        self.assertEqual(keys("patchwindow-metrics.socket")["FileDescriptorName"], "metrics")
        # A name of its own: the metrics socket says which service it is for.
        self.assertEqual(keys("patchwindow-metrics.socket")["Service"], "patchwindow.service")
        with open(os.path.join(UNITS, "patchwindow.service")) as f:
            service = f.read()
        # Starting the service starts its socket first; no Also=, which would have an upgrade
        # restart the socket with the service.
        for line in ("Wants=patchwindow.socket", "After=patchwindow.socket"):
            self.assertIn(f"\n{line}\n", service)
        self.assertNotRegex(service, r"(?m)^Also=")


if __name__ == "__main__":
    unittest.main()
