"""SIGHUP: the templates and the reloadable settings read again, a broken set refused, never an end."""
import os
import shutil
import signal
import socket
import tempfile
import time
import unittest

from harness import PeersCase, Service, request, settings
from test_links import BOULANGERIE, NEW_SECRET, OLD_SECRET, linked

PROBE = ('{{define "base"}}<!DOCTYPE html>\n{{if .Found}}found {{.Account.Name}}{{else}}base{{end}} %s{{end}}'
         '{{define "teams-message"}}{{.Name}}{{end}}')


class Reload(PeersCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="pw-reload-")
        self.services = []

    def tearDown(self):
        for service in self.services:
            service.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self, **extra):
        service = Service(settings(self.salesforce, self.teams, **extra), templates={"base.html": PROBE % "v1"})
        self.services.append(service)
        return service

    def write(self, path, text):
        with open(path, "w") as f:
            f.write(text)

    def hangup(self, service, said):
        """Sends SIGHUP and waits for the line that tells its outcome; the process is still there."""
        before = service.log().count(said)
        service.proc.send_signal(signal.SIGHUP)
        deadline = time.time() + 20
        while service.log().count(said) == before:
            self.assertIsNone(service.proc.poll(), service.log())
            self.assertLess(time.time(), deadline, service.log())
            time.sleep(0.02)
        self.assertIsNone(service.proc.poll())

    def body(self, path="/"):
        status, headers, body = request("GET", path)
        self.assertEqual(status, 200)
        return headers, body.decode()

    def test_a_changed_template_is_served_and_a_broken_one_keeps_the_running_set(self):
        service = self.start()
        self.assertIn("base v1", self.body()[1])
        self.write(os.path.join(service.dir, "templates", "base.html"), PROBE % "v2")
        self.hangup(service, "[INFO] reloaded:")
        self.assertIn("base v2", self.body()[1])

        for broken in ('{{define "base"}}{{if .Found}}unclosed{{end}}', '{{define "other"}}no base{{end}}'):
            self.write(os.path.join(service.dir, "templates", "base.html"), broken)
            self.hangup(service, "[ERROR] reload refused, the running templates and settings stay:")
            self.assertIn("base v2", self.body()[1])
        # Signals in a row change nothing else, and the service still serves.
        for _ in range(5):
            service.proc.send_signal(signal.SIGHUP)
        self.assertIn("base v2", self.body()[1])
        self.assertIsNone(service.proc.poll())

    def test_settings_come_again_from_the_environment_file_and_dotenv_as_at_start(self):
        env_file = os.path.join(self.dir, "patchwindow.env")
        # As systemd starts it: the file's variables in the environment, and ENV_FILE naming it.
        self.write(env_file, f'LINK_SECRET="{OLD_SECRET}"\nCONTENT_SECURITY_POLICY="default-src \'none\'"\n')
        service = self.start(ENV_FILE=env_file, LINK_SECRET=OLD_SECRET, CONTENT_SECURITY_POLICY="default-src 'none'")
        headers, page = self.body(linked(BOULANGERIE, OLD_SECRET))
        self.assertIn("found", page)
        self.assertEqual(headers["content-security-policy"], "default-src 'none'")
        request("GET", linked(BOULANGERIE, NEW_SECRET), headers={"X-Forwarded-For": "203.0.113.9"})
        self.assertIn(f"[ERROR] link signature refused for id {BOULANGERIE} from 127.0.0.1", service.log())

        # The file now holds a new secret and no policy: .env gives one, as it would at start.
        self.write(env_file, f'LINK_SECRET="{NEW_SECRET}"\nPAGE_LIMIT=0\nTRUSTED_PROXIES=127.0.0.1\n')
        self.write(os.path.join(service.dir, ".env"), "CONTENT_SECURITY_POLICY=\"default-src 'self'\"\n")
        self.hangup(service, "[INFO] reloaded:")
        headers, page = self.body(linked(BOULANGERIE, NEW_SECRET))
        self.assertIn("found", page)
        self.assertEqual(headers["content-security-policy"], "default-src 'self'")
        # The old secret is refused now, and the proxy trusted names the client.
        status, _, body = request("GET", linked(BOULANGERIE, OLD_SECRET), headers={"X-Forwarded-For": "203.0.113.9"})
        self.assertIn("base", body.decode())
        self.assertIn(f"[ERROR] link signature refused for id {BOULANGERIE} from 203.0.113.9", service.log())

        # A value of the wrong form: the whole reload is refused, and the log never holds the value.
        self.write(env_file, 'LINK_SECRET="short-secret"\nCONTENT_SECURITY_POLICY="default-src *"\n')
        self.hangup(service, "[ERROR] reload refused")
        self.assertIn("'LINK_SECRET' doit contenir", service.log())
        self.assertNotIn("short-secret", service.log())
        headers, page = self.body(linked(BOULANGERIE, NEW_SECRET))
        self.assertIn("found", page)
        self.assertEqual(headers["content-security-policy"], "default-src 'self'")

    def test_reloads_keep_what_was_spent_and_one_dropping_the_link_secret_is_refused(self):
        env_file = os.path.join(self.dir, "patchwindow.env")
        self.write(env_file, f'LINK_SECRET="{OLD_SECRET}"\nPAGE_LIMIT=10\n')
        service = self.start(ENV_FILE=env_file, LINK_SECRET=OLD_SECRET, PAGE_LIMIT="10")
        link = linked(BOULANGERIE, OLD_SECRET)
        statuses = [request("GET", link)[0] for _ in range(6)]
        self.assertEqual(statuses, [200] * 5 + [429])  # bursts of half of ten
        # Every reload changes the limit; none hands out a fresh burst.
        for limit in (12, 14, 12, 10, 16):
            self.write(env_file, f'LINK_SECRET="{OLD_SECRET}"\nPAGE_LIMIT={limit}\n')
            self.hangup(service, "[INFO] reloaded:")
            self.assertEqual(request("GET", link)[0], 429, limit)

        # Without LINK_SECRET bare ids would open pages again: refused, signing stays on.
        self.write(env_file, "PAGE_LIMIT=0\n")
        self.hangup(service, "[ERROR] reload refused")
        self.assertIn("[ERROR] reload refused, the running templates and settings stay: LINK_SECRET is no longer set; "
                      "turning signed links off needs a restart", service.log_lines())
        status, _, body = request("GET", "/" + BOULANGERIE, headers={"X-Forwarded-For": "203.0.113.7"})
        self.assertIn("base", body.decode())

    def test_changed_settings_that_take_a_restart_are_named_in_one_warning_never_with_their_values(self):
        env_file = os.path.join(self.dir, "patchwindow.env")
        self.write(env_file, 'APP_NAME="Patchs one"\nPAGE_LIMIT=10\n')
        service = self.start(ENV_FILE=env_file, APP_NAME="Patchs one", PAGE_LIMIT="10")
        warning = "[WARN] reload: changed settings that only a restart applies, still running with their values at start:"
        # A reloadable setting alone: nothing to say.
        self.write(env_file, 'APP_NAME="Patchs one"\nPAGE_LIMIT=20\n')
        self.hangup(service, "[INFO] reloaded:")
        self.assertEqual([line for line in service.log_lines() if line.startswith(warning)], [])

        # The name, a secret, a setting set for the first time and one set empty (unset, as
        # everywhere), beside a reloadable one: one line, the names in the order of --help.
        self.write(env_file, 'APP_NAME="Patchs two"\nPAGE_LIMIT=30\nSALESFORCE_PWD="n3w-pa55word"\n'
                             'NOTICE_SPOOL_LIMIT=5\nTEAMS_NOTIF_FORMAT=\n')
        self.hangup(service, "[INFO] reloaded:")
        warned = [line for line in service.log_lines() if line.startswith(warning)]
        self.assertEqual(warned, [f"{warning} APP_NAME, SALESFORCE_PWD, NOTICE_SPOOL_LIMIT; restart the service to "
                                  "apply them (systemctl restart patchwindow)"])
        self.assertNotIn("n3w-pa55word", service.log())
        self.assertNotIn("Patchs two", service.log())

        # Back to the start's values: nothing left to restart for.
        self.write(env_file, 'APP_NAME="Patchs one"\nPAGE_LIMIT=10\n')
        self.hangup(service, "[INFO] reloaded:")
        self.assertEqual(len([line for line in service.log_lines() if line.startswith(warning)]), 1)

    def test_the_operators_templates_win_file_by_file_and_a_reload_reads_them(self):
        own = os.path.join(self.dir, "own-templates")  # none yet: the shipped set serves
        service = self.start(TEMPLATES_OVERRIDE_DIR=own)
        self.assertIn("base v1", self.body()[1])
        os.mkdir(own)
        self.write(os.path.join(own, "base.html"), PROBE % "ours")
        self.hangup(service, "[INFO] reloaded:")
        self.assertIn("base ours", self.body()[1])
        # The operator's file that does not parse is named, whole path and line; the running set stays.
        self.write(os.path.join(own, "base.html"), '{{define "base"}}\n{{if .Found}}unclosed{{end}}')
        self.hangup(service, "[ERROR] reload refused")
        self.assertIn(f"template: {own}/base.html:", service.log())
        self.assertIn("base ours", self.body()[1])
        os.remove(os.path.join(own, "base.html"))
        self.hangup(service, "[INFO] reloaded:")
        self.assertIn("base v1", self.body()[1])

        # At start too, the folder's file is the one served.
        self.write(os.path.join(own, "base.html"), PROBE % "ours at start")
        again = self.start(TEMPLATES_OVERRIDE_DIR=own)
        status, _, body = request("GET", "/", port=again.port)
        self.assertIn("base ours at start", body.decode())

    def test_systemd_hears_the_reload_begin_and_end(self):
        path = os.path.join(self.dir, "notify")
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(path)
        sock.settimeout(20)
        try:
            service = self.start(NOTIFY_SOCKET=path)
            self.assertEqual(sock.recv(4096).decode(), "READY=1")
            for said in ("[INFO] reloaded:", "[ERROR] reload refused"):
                if said.startswith("[ERROR]"):
                    os.remove(os.path.join(service.dir, "templates", "base.html"))
                service.proc.send_signal(signal.SIGHUP)
                begun = sock.recv(4096).decode()
                self.assertRegex(begun, r"^RELOADING=1\nMONOTONIC_USEC=\d+$")
                self.assertEqual(sock.recv(4096).decode(), "READY=1")
                self.assertIn(said, service.log())
        finally:
            sock.close()


if __name__ == "__main__":
    unittest.main()
