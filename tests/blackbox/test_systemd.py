"""systemd: the service's readiness and stop notices, and the shipped unit's verification."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BINARY, PASSWORD, SOURCE, TOKEN, USER, Peer, Service, port_open, settings

UNIT = os.path.join(SOURCE, "packaging", "systemd", "patchwindow.service")


class Notify(unittest.TestCase):
    def setUp(self):
        self.salesforce = Peer("fake_salesforce.py", "--user", USER, "--password", PASSWORD, "--token", TOKEN)
        self.teams = Peer("fake_teams.py")
        self.dir = tempfile.mkdtemp(prefix="pw-notify-")
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.path = os.path.join(self.dir, "notify")
        self.socket.bind(self.path)
        self.socket.settimeout(20)

    def tearDown(self):
        self.socket.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        self.salesforce.stop()
        self.teams.stop()

    def test_ready_once_listening_then_stopping_when_a_graceful_stop_begins(self):
        service = Service(settings(self.salesforce, self.teams, NOTIFY_SOCKET=self.path), wait=False)
        try:
            message = self.socket.recv(4096).decode()
            self.assertEqual(message, "READY=1")
            # Ready means serving: the start-up line is out and the port answers.
            self.assertIn("started and listen on port 3000", service.log())
            self.assertTrue(port_open())
            service.proc.send_signal(signal.SIGTERM)
            self.assertEqual(self.socket.recv(4096).decode(), "STOPPING=1")
            self.assertEqual(service.wait_exit(), 0)
        finally:
            service.stop()

    def test_a_failed_start_says_nothing(self):
        service = Service(settings(self.salesforce, self.teams, NOTIFY_SOCKET=self.path, SALESFORCE_PWD="wrong"),
                          wait=False)
        try:
            self.assertEqual(service.wait_exit(), 1)
        finally:
            service.stop()
        self.socket.settimeout(0.5)
        self.assertRaises(socket.timeout, self.socket.recv, 4096)


class Unit(unittest.TestCase):
    def verify(self, text):
        """systemd-analyze verify of a unit file with this text: (status, what it reported)."""
        with tempfile.TemporaryDirectory(prefix="pw-unit-") as d:
            path = os.path.join(d, "patchwindow.service")
            with open(path, "w") as f:
                f.write(text)
            r = subprocess.run(["systemd-analyze", "verify", "--man=no", path], capture_output=True, text=True,
                               timeout=60)
            return r.returncode, (r.stdout + r.stderr).strip()

    def shipped(self):
        with open(UNIT) as f:
            text = f.read()
        # verify wants the command to exist: the copy runs the binary just built instead of
        # /usr/bin/patchwindow, which is there only once the package is installed.
        self.assertIn("\nExecStart=/usr/bin/patchwindow\n", text)
        return text.replace("\nExecStart=/usr/bin/patchwindow\n", f"\nExecStart={os.path.abspath(BINARY)}\n")

    def test_systemd_analyze_verify_accepts_the_unit_without_a_word(self):
        self.assertEqual(self.verify(self.shipped()), (0, ""))

    def test_verify_reports_what_it_does_not_accept(self):
        # Unknown keys and bad values are only warnings to verify: the test above asks for silence.
        status, said = self.verify(self.shipped().replace("ProtectSystem=strict", "ProtectSystem=very"))
        self.assertRegex(said, r"patchwindow\.service:\d+: Failed to parse protect system value")

    def test_the_unit_holds_the_settings_of_a_confined_notify_service(self):
        with open(UNIT) as f:
            text = f.read()
        settings_ = dict(re.findall(r"^(\w+)=(.*)$", text, re.M))
        expected = {
            "Type": "notify", "EnvironmentFile": "/etc/patchwindow/patchwindow.env",
            "WorkingDirectory": "/usr/share/patchwindow", "StateDirectory": "patchwindow",
            "DynamicUser": "yes", "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes",
            "PrivateDevices": "yes", "NoNewPrivileges": "yes", "CapabilityBoundingSet": "",
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX", "SystemCallFilter": "@system-service",
            "LimitNOFILE": "65536", "Restart": "on-failure", "ExecStart": "/usr/bin/patchwindow",
        }
        for key, value in expected.items():
            self.assertEqual(settings_.get(key), value, key)


if __name__ == "__main__":
    unittest.main()
