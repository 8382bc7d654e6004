"""systemd: the service's readiness and stop notices, and the shipped unit's verification."""
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from harness import BINARY, PASSWORD, SOURCE, TOKEN, USER, Peer, Service, SignInModesCase, port_open, settings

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
            self.assertIn(f"started and listen on port {service.port}", service.log())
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


class KeyFile(SignInModesCase):
    """The JWT key: one that group or others can read is refused, as ssh refuses one, except a
    credential that systemd hands over, whose read access may come by an ACL shown as the group's bits."""

    client_id = "patchwindow-tests"

    def setUp(self):
        self.salesforce.control("reset")

    def start(self, path, **extra):
        env = settings(self.salesforce, self.teams, SALESFORCE_AUTH="jwt", SALESFORCE_API_VERSION="68.0",
                       SALESFORCE_PRIVATE_KEY_FILE=path, SALESFORCE_PWD=None, SALESFORCE_SECURITY_TOKEN=None, **extra)
        return Service(env, wait=False)

    def test_a_key_that_group_or_others_can_read_is_refused(self):
        for mode in (0o640, 0o604, 0o644):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.key, mode)
                service = self.start(self.key)
                try:
                    self.assertEqual(service.wait_exit(), 1)
                    self.assertIn(f"Le fichier '{self.key}' de SALESFORCE_PRIVATE_KEY_FILE can be read by group or "
                                  f"others (mode 0{mode:o}): a private key must be readable by its owner alone "
                                  "(chmod 600), consultez le fichier 'env.example'", service.log())
                    self.assertNotIn("BEGIN", service.log())
                finally:
                    service.stop()
        self.assertEqual(self.salesforce.control("state")["logins"], 0)  # refused before any sign-in
        # Readable by its owner alone, the same key signs in.
        os.chmod(self.key, 0o600)
        service = self.start(self.key)
        try:
            service.wait_listening()
        finally:
            service.stop()

    def test_a_credential_from_systemd_is_accepted_with_the_group_bits_of_its_acl(self):
        credentials = os.path.join(self.keys, "credentials")
        os.mkdir(credentials, 0o500 | 0o200)
        path = os.path.join(credentials, "salesforce-key")
        shutil.copy(self.key, path)
        os.chmod(path, 0o440)
        for directory, accepted in ((credentials, True), (os.path.join(self.keys, "elsewhere"), False)):
            with self.subTest(CREDENTIALS_DIRECTORY=directory):
                service = self.start(path, CREDENTIALS_DIRECTORY=directory)
                try:
                    if accepted:
                        service.wait_listening()
                    else:
                        self.assertEqual(service.wait_exit(), 1)
                        self.assertIn("can be read by group or others (mode 0440)", service.log())
                finally:
                    service.stop()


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
        self.assertIn("\nExecReload=/usr/bin/patchwindow check --offline\n", text)
        return text.replace("=/usr/bin/patchwindow", f"={os.path.abspath(BINARY)}")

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
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX",
            "LimitNOFILE": "65536", "Restart": "on-failure", "ExecStart": "/usr/bin/patchwindow",
            "UMask": "0077", "MemoryMax": "1G", "TasksMax": "256", "ProtectProc": "invisible",
            "MemoryDenyWriteExecute": "yes", "RestrictNamespaces": "yes", "PrivateUsers": "yes",
            # A start refused by Salesforce is tried again after 30 s, at most 5 times in 10 minutes.
            "RestartSec": "30s", "StartLimitIntervalSec": "10min", "StartLimitBurst": "5",
            # A reload reads a copy of the settings file that the service's own user can read.
            "RuntimeDirectory": "patchwindow",
        }
        for key, value in expected.items():
            self.assertEqual(settings_.get(key), value, key)
        every = lambda key: re.findall(rf"^{key}=(.*)$", text, re.M)
        # The JWT key and the link secret come in as credentials; without their files the unit
        # still starts, and the link secret's placeholder (a line feed) leaves links unsigned.
        self.assertEqual(every("LoadCredential"), ["salesforce-key:/etc/patchwindow/salesforce-key.pem",
                                                   "link-secret:/etc/patchwindow/link-secret"])
        self.assertEqual(every("SetCredential"), ["salesforce-key:absent", "link-secret:\\n"])
        self.assertEqual(every("Environment"), ["NOTICE_SPOOL_DIR=/var/lib/patchwindow/spool",
                                                "CHOICE_SPOOL_DIR=/var/lib/patchwindow/choices",
                                                "TEMPLATES_OVERRIDE_DIR=/etc/patchwindow/templates",
                                                "ENV_FILE=/run/patchwindow/patchwindow.env",
                                                "LINK_SECRET_FILE=%d/link-secret"])
        # A reload first checks the new templates and settings as the service's user (a refusal
        # fails the reload), then refreshes that copy from the settings file and signals the service.
        self.assertIn("/etc/patchwindow/patchwindow.env \"$$RUNTIME_DIRECTORY/patchwindow.env\"", settings_["ExecStartPre"])
        check, signal_ = every("ExecReload")
        self.assertEqual(check, "/usr/bin/patchwindow check --offline")
        self.assertTrue(signal_.startswith("+/bin/sh -c 'install "), signal_)
        self.assertIn("/etc/patchwindow/patchwindow.env \"$$RUNTIME_DIRECTORY/patchwindow.env\"", signal_)
        self.assertTrue(signal_.endswith('&& kill -HUP "$$MAINPID"\''), signal_)
        # An allow list first, then the privileged calls it holds taken out.
        self.assertEqual(re.findall(r"^SystemCallFilter=(.*)$", text, re.M), ["@system-service", "~@privileged"])
        # The start limit belongs to [Unit]: under [Service] systemd ignores it.
        unit_section = text.split("[Service]")[0]
        self.assertIn("\nStartLimitIntervalSec=10min\n", unit_section)
        self.assertIn("\nStartLimitBurst=5\n", unit_section)

    def test_systemd_analyze_security_exposure_is_at_most_1_5(self):
        with tempfile.TemporaryDirectory(prefix="pw-unit-") as d:
            path = os.path.join(d, "patchwindow.service")
            with open(path, "w") as f:
                f.write(self.shipped())
            r = subprocess.run(["systemd-analyze", "security", "--offline=yes", "--no-pager", path],
                               capture_output=True, text=True, timeout=60)
        level = re.search(r"Overall exposure level for patchwindow\.service: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(level, r.stdout + r.stderr)
        self.assertLessEqual(float(level.group(1)), 1.5, r.stdout)


if __name__ == "__main__":
    unittest.main()
